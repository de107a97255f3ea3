// Access control lists of listening handles: ordered "permit"/"deny" rules on
// peer addresses, loaded from a text or a file and checked by the accept.
#pragma once

#include <cstdio>

#include "ni/ni.h"

using NI_ACL_STAT = int;
inline constexpr NI_ACL_STAT NI_ACL_PERMIT = 1, NI_ACL_DENY = 2;
inline constexpr unsigned NI_ACL_MAX_RULES = 256;

// ---- calls on a table entry (NI codes)
int NiIAclCreate(NITAB* hdl, const VUN_UTF16* aclText, const VUN_UTF16* aclFile, unsigned char denyIfNoMatch);
int NiIAclDump(NITAB* hdl, FILE** ppTF, VUN_UTF16* pBuffer, unsigned len);
int NiIAclFlush(NITAB* hdl);
int NiIAclGetStatus(NITAB* hdl);
// The next line of the text, terminated in place; null when none is left.
VUN_UTF16* NiIAclGetNextLine(VUN_UTF16** cursor, VUN_UTF16* end);

// The accept's one question, asked under the list lock: 0 admits (no list, or
// the list permits), anything else refuses.
int NiIAclAdmit(NITAB* listen, const NI_NODEADDR* peer);
// Deletes the entry's list, if any, whatever the entry's state (closing).
void NiIAclRelease(NITAB* hdl);
// Test seam: the next count list allocations fail.
void NiIAclFailNextAllocForTest(int count);
// Test seam: while rc is not 0, the accept's question on a handle with a list answers rc.
void NiIAclForceAdmitResultForTest(int rc);

// ---- public calls on a handle
int NiAclCreate(NI_HDL hdl, const VUN_UTF16* pAclString, const VUN_UTF16* pAclFile);
int NiAclDelete(NI_HDL hdl);
int NiAclDump(NI_HDL hdl, FILE** ppTF, VUN_UTF16* pBuffer, int len);
int NiAclFlush(NI_HDL hdl);
int NiAclCheckAddr(NI_HDL hdl, const NI_NODEADDR* pNodeAddr);
int NiAclGetStatus(NI_HDL hdl);
