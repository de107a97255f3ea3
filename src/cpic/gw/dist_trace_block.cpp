// The 45-byte distributed-trace block a conversation carries: from the
// caller's identifiers, from the process's own, or from the hexadecimal
// identifiers of a started program's arguments.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cpic/cpic.h"
#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "runtime/u16string.h"

namespace {

// Fills a conversation's 45-byte trace block in place, field by field at the dtblock offsets.
// STIGetDt tries the started program's arguments first and falls back to STICreateDt, which copies
// the caller's identifiers or, without them, builds the block from process-wide values and the
// clock. The three builders clear the block before writing, so unused creator bytes stay zero. The
// two slot functions return silently when the slot has no block.
constexpr int kHexIdUnits = 32;

// One hexadecimal digit: '0'..'9', 'A'..'F' and 'a'..'f'. Other characters
// keep the value the block has always given them (up to '9' less '0', else
// less 'A' plus 10), so that partners relate the same ids as before.
int hexValue(VUN_UTF16 c) {
    // Traced: '7' gives 7, 'C' falls through to the last line and gives 67 - 65 + 10 = 12, and 'c'
    // gives the same 12 one line earlier.
    if (c <= u'9') return int(c) - '0';
    if (c >= u'a' && c <= u'f') return int(c) - 'a' + 10;
    return int(c) - 'A' + 10;
}

void hexId(unsigned char* out, const VUN_UTF16* text) {
    // Two characters make one byte, high digit first: "4F" gives 4 * 16 + 15 = 79. Exactly 32
    // units are read without looking for a terminator, so the caller must have checked the length.
    for (int i = 0; i < kHexIdUnits / 2; ++i) {
        out[i] = static_cast<unsigned char>(hexValue(text[2 * i]) * 16 + hexValue(text[2 * i + 1]));
    }
}

}  // namespace

void CpicDtFromCaller(unsigned char* block, const DISTRIBUTED_TRACING_1* dt) {
    std::memset(block, 0, DT_BLOCK_LEN);
    block[dtblock::kVersion] = dt->version;
    int written = 0;
    // creator_id has no terminator when all 8 units are used, which is why its length is taken
    // with strnlenU16 and a bound.
    StCpyUcToNet(block + dtblock::kCreator, &written, dtblock::kCreatorLen, dt->creator_id,
                 static_cast<int>(strnlenU16(dt->creator_id, dtblock::kCreatorLen)), 0, 0);
    std::memcpy(block + dtblock::kRootId, dt->root_id, dtblock::kIdLen);
    std::memcpy(block + dtblock::kConnId, dt->connection_id, dtblock::kIdLen);
    GwPutInt32(block + dtblock::kCounter, dt->counter);
}

void CpicDtTimeId(unsigned char* id, uint32_t first_seconds, uint32_t second_seconds) {
    char text[dtblock::kIdLen + 1];
    std::snprintf(text, sizeof text, "%08X%08X", static_cast<unsigned>(first_seconds),
                  static_cast<unsigned>(second_seconds));
    // Copies the 16 digits without snprintf's terminator; a 17th byte would land in the counter
    // that follows the connection id in the block.
    std::memcpy(id, text, dtblock::kIdLen);
}

void CpicDtFromProcess(unsigned char* block, unsigned char version, const unsigned char* creator,
                       const unsigned char* root_id, uint32_t first_seconds, uint32_t second_seconds) {
    std::memset(block, 0, DT_BLOCK_LEN);
    block[dtblock::kVersion] = version;
    std::memcpy(block + dtblock::kCreator, creator, dtblock::kCreatorLen);
    std::memcpy(block + dtblock::kRootId, root_id, dtblock::kIdLen);
    CpicDtTimeId(block + dtblock::kConnId, first_seconds, second_seconds);
    GwPutInt32(block + dtblock::kCounter, 1);
}

bool CpicDtFromArgs(unsigned char* block, unsigned char version, const VUN_UTF16* root_id,
                    const VUN_UTF16* connection_id, const VUN_UTF16* creator) {
    if (root_id == nullptr || connection_id == nullptr || creator == nullptr) return false;
    // Both lengths are checked before the block is cleared, so a false result leaves it as it was.
    if (strlenU16(root_id) != kHexIdUnits || strlenU16(connection_id) != kHexIdUnits) return false;
    std::memset(block, 0, DT_BLOCK_LEN);
    block[dtblock::kVersion] = version;
    int written = 0;
    StCpyUcToNet(block + dtblock::kCreator, &written, dtblock::kCreatorLen, creator,
                 static_cast<int>(strlenU16(creator)), 1, 0);
    hexId(block + dtblock::kRootId, root_id);
    hexId(block + dtblock::kConnId, connection_id);
    GwPutInt32(block + dtblock::kCounter, 1);
    return true;
}

void STICreateDt(const VUN_UTF16* name, const DISTRIBUTED_TRACING_1* dt, CONV_PROTO* slot) {
    if (slot == nullptr || slot->dt_block == nullptr) return;
    if (dt != nullptr) {
        CpicDtFromCaller(slot->dt_block, dt);
        CpicSlotTrc(slot, 2, u"%s: dt structure copied\n", name);
        return;
    }
    uint32_t first = static_cast<uint32_t>(std::time(nullptr));
    // The clock is read twice, so the halves of the connection id differ only when the second
    // changes in between.
    uint32_t second = static_cast<uint32_t>(std::time(nullptr));
    CpicDtFromProcess(slot->dt_block, cpic_dt_version, cpic_creator_id_a7, cpic_root_id, first, second);
    CpicSlotTrc(slot, 2, u"%s: dt structure created\n", name);
}

void STIGetDt(const VUN_UTF16* name, CONV_PROTO* slot) {
    if (slot == nullptr || slot->dt_block == nullptr) return;
    const VUN_UTF16* root = StSearchPar(u"DT_ROOT_ID=", 0);
    const VUN_UTF16* conn = StSearchPar(u"DT_CONNECTION_ID=", 0);
    const VUN_UTF16* creator = StSearchPar(u"DT_CREATOR_ID=", 0);
    // An argument that was not found reaches this call as null and is refused there, which leads
    // to the process's own identifiers.
    if (!CpicDtFromArgs(slot->dt_block, cpic_dt_version, root, conn, creator)) {
        STICreateDt(name, nullptr, slot);
        return;
    }
    CpicSlotTrc(slot, 2, u"%s: dt structure copied from command line\n", name);
}
