// UUIDs for the Java side: time-based UUIDs from the system's generator,
// re-ordered into the system's own byte order, and their text forms.
#pragma once

#include <cstddef>

#include "runtime/u16types.h"

// Results of the creation calls.
enum { PF_UUID_OK = 0, PF_UUID_LOCK_FAILED = 2, PF_UUID_BAD_VERSION = 3 };

int pfget_uuid(unsigned char* uuid);
int pfget_uuid_r(unsigned char* uuid);
int pfcreate_vun_uuid(unsigned char* uuid);
int pfcreate_vun_uuid_save(unsigned char* uuid);
int pfcreate_vun_uuid_spec(unsigned char* uuid, int ignored, int ordered);
int pfcreate_vun_uuid_force(unsigned char* uuid);
int pfcreate_vun_uuids(unsigned char* uuids, int count);
int pfuuid_init();
int pfuuid_check_variant_version(const unsigned char* uuid);

// Standard layout to the system's order (16 bytes each).
void pfuuid_reorder(const unsigned char* standard, unsigned char* ordered);

int pfuuid_net(const unsigned char* uuid, unsigned char* out, unsigned* len);
int pfuuid_host(const unsigned char* in, int len, unsigned char* uuid);
int pfuuid_print(const unsigned char* uuid, VUN_UTF16* buf, unsigned* len);

// Cursor codecs: 0 all converted, 2 out of room (cursors show where to go on),
// 1 missing pointer or malformed text.
int pfuuid_encodeBase64Uc(VUN_UTF16** out, VUN_UTF16* outEnd, const unsigned char** in,
                          const unsigned char* inEnd, size_t* groups);
int pfuuid_decodeBase64Uc(unsigned char** out, unsigned char* outEnd, const VUN_UTF16** in,
                          const VUN_UTF16* inEnd, void* ignored);
int pfuuid_encodeBase32Uc(VUN_UTF16** out, VUN_UTF16* outEnd, const unsigned char** in,
                          const unsigned char* inEnd);
int pfuuid_decodeBase32Uc(unsigned char** out, unsigned char* outEnd, const VUN_UTF16** in,
                          const VUN_UTF16* inEnd);
