// The buffered NI layer as the rest of NI sees it: its start and stop, the
// hooks the core and the public handle calls reach it through, and the
// stand-ins of the access-list layer that NI start and stop call.
#pragma once

#include "ni/ni.h"

// ---- start and stop of the layer (creates its locks; reads NIBUF_NEW_WRITE_FLAG_MODE_OFF)
int NiBufIInit();
int NiBufIExit();

// ---- access-list layer start and stop (stand-ins until the ACL layer lands: both 0)
int NiIAclInit();
int NiIAclExit();
