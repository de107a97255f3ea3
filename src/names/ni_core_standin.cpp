/*
 * Defines the two process-wide settings, which start at 0.
 */
#include "names/ni_core_standin.h"

std::atomic<int> NI_USE_IP_PROTO{0};
std::atomic<int> niHandleLinkLocalAddr{0};
