// Portability shims: poll, temporary files from templates, closing
// descriptors, and stubs.
#pragma once

#include <poll.h>

#include "runtime/u16types.h"

// poll(2) itself: the kernel's returned events pass through unchanged, so a
// closed descriptor gives POLLNVAL for its entry and any descriptor number
// works.
int vunPoll(struct pollfd* fds, unsigned long nfds, int timeout);

// A new file (mode 0600, close-on-exec) named from the template, whose six
// units before the last suffixlen units must be "XXXXXX": the descriptor, or
// -1 with EINVAL (bad template), the open's errno after 1000 failures in a
// row, or EEXIST with an emptied template when every name was taken.
int VUN_mkstemps(VUN_UTF16* tmpl, int suffixlen);
int VUN_mkstempsR(char* tmpl, int suffixlen);

// Closes every descriptor from lowfd up.
void VunClosefrom(int lowfd);

int RlimitSetParam(const VUN_UTF16* name, const VUN_UTF16* value);
int RlimitTestParam(const VUN_UTF16* name, const VUN_UTF16* value);
void UxportDummy();

// Test seam: replaces the opens of VUN_mkstemps/VUN_mkstempsR and the number
// of names tried; NULL and 0 restore them.
using VunOpen16 = int (*)(const VUN_UTF16* path, int flags, int mode);
using VunOpen8 = int (*)(const char* path, int flags, int mode);
void VUN_mkstemps_set_test_hooks(VunOpen16 open16, VunOpen8 open8, unsigned long tries);
