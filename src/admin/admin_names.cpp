// Names of the opcodes, the ADE* codes and the admin-storage request types.
#include <algorithm>
#include <vector>

#include "admin/admin.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

struct OpcodeRow {
    int opcode;
    const VUN_UTF16* name;
};

// Rows may stand in any order, since the index is built by scanning them, but an opcode listed
// twice would get the name of its later row. Unused numbers such as 24 and 30 simply have no row.
// AD_MAX_OPCODE in admin.h is a constant of its own and doesn't follow a row added here.
const OpcodeRow AdOpcodeTextTable[] = {
    {0, u"AD_GENERAL"},
    {1, u"AD_PROFILE"},
    {2, u"AD_WPSTAT"},
    {3, u"AD_QUEUE"},
    {4, u"AD_STARTSTOP"},
    {5, u"AD_WPCONF"},
    {6, u"AD_USRLST"},
    {7, u"AD_WPKILL"},
    {8, u"AD_TIMEINFO"},
    {9, u"AD_TM_RECONNECT"},
    {10, u"AD_ALRT_GET_STATE"},
    {11, u"AD_ALRT_OPERATION"},
    {12, u"AD_ALRT_SET_PARAM"},
    {13, u"AD_DB_RECONNECT"},
    {14, u"AD_ECHO"},
    {15, u"AD_MSGSERVER"},
    {16, u"AD_WPCONF2"},
    {17, u"AD_GENERAL2"},
    {18, u"AD_SET_LIST_PARAM"},
    {19, u"AD_DUMP_STATUS"},
    {20, u"AD_RZL"},
    {21, u"AD_RZL_STRG"},
    {22, u"AD_COUNT_WPS"},
    {23, u"AD_QUEUE2"},
    {25, u"AD_EM"},
    {26, u"AD_ES"},
    {27, u"AD_SHUTDOWN_STATE"},
    {28, u"AD_SHUTDOWN_INFO"},
    {29, u"AD_SHUTDOWN_ERROR"},
    {31, u"AD_DISPLACE"},
    {32, u"AD_GET_TIMETAB"},
    {33, u"AD_SET_TIMETAB"},
    {40, u"AD_MSBUF"},
    {41, u"AD_ARFC_NOREQ"},
    {42, u"AD_ENQID_INFO"},
    {43, u"AD_DEL_USER"},
    {44, u"AD_SPO_ADM"},
    {45, u"AD_NTAB_SYNC"},
    {46, u"AD_SHARED_PARAMETER"},
    {47, u"AD_RESET_TRACE"},
    {48, u"AD_RESET_USR02"},
    {49, u"AD_WALL_CREATE"},
    {50, u"AD_WALL_DELETE"},
    {51, u"AD_WALL_MODIFY"},
    {52, u"AD_SERVER_STATE"},
    {60, u"AD_SELFIDENT"},
    {61, u"AD_DP_TRACE_CHANGE"},
    {62, u"AD_DP_DUMP_NIHDL"},
    {63, u"AD_DP_CALL_DELAYED"},
    {64, u"AD_GW_ADM"},
    {65, u"AD_DP_WAKEUP_MODE"},
    {66, u"AD_KOSM_SYS_EVENT"},
    {67, u"AD_SHARED_PARAM_ALL_WPS"},
    {68, u"AD_SECSESSION_UPDATE"},
    {69, u"AD_SECSESSION_TERMINATE"},
    {70, u"AD_ASRF_REQUEST"},
    {71, u"AD_GET_NILIST"},
    {72, u"AD_LOAD_INFO"},
    {73, u"AD_TEST"},
    {74, u"AD_HANDLE_ACL"},
    {75, u"AD_ENQ_LOG_RESET"},
    {76, u"AD_OAUTHBUFFRESET"},
    {77, u"AD_RESET_BUFFERED_TABLE"},
    {78, u"AD_SESSION_REQUEST"},
    {79, u"AD_PROFILE2"},
    {80, u"AD_DUVI_ASYNC"},
    {81, u"AD_BATCH_INFO"},
    {82, u"AD_SOFT_CANCEL"},
    {83, u"AD_CREATE_SNAPSHOT"},
    {84, u"AD_KERNEL_UPDATE_INFO"},
    {85, u"AD_SYNC_LOAD_FMT"},
    {86, u"AD_GET_NILIST_PORT"},
    {87, u"AD_CHECK_SERVICE"},
    {88, u"AD_KRB_UPDATE_KEYTAB"},
    {89, u"AD_RSAU_CHECK_FILE"},
    {90, u"AD_ARFC_NOREQ_2"},
    {91, u"AD_RESET_BUF_TAB_PARAM"},
    {92, u"AD_VIRTUAL_DDIC_MODE"},
    {93, u"AD_GENERAL3"},
    {94, u"AD_LOAD_INFO_V2"},
};

// Opcode -> row, built once; -1 for unnamed opcodes.
struct OpcodeIndex {
    // Starts below every opcode, so the first row scanned always replaces it.
    int highest = -1;
    std::vector<int> rows;
};

// The static local is built by the first caller while other threads wait, as C++ guarantees, and
// is only read afterwards, so lookups need no lock.
const OpcodeIndex& Index() {
    static const OpcodeIndex index = [] {
        OpcodeIndex ix;
        for (const OpcodeRow& r : AdOpcodeTextTable) ix.highest = std::max(ix.highest, r.opcode);
        // Every slot starts as -1, so the gaps between opcodes stay marked as unnamed. With 94 as
        // the highest opcode there are 96 slots, 0 to 95.
        ix.rows.assign(static_cast<size_t>(ix.highest) + 2, -1);
        int row = 0;
        // Stores the row's position in the table, not the opcode: opcode 23 is in row 23, but as
        // 24 has no row, opcode 25 gets row 24.
        for (const OpcodeRow& r : AdOpcodeTextTable) ix.rows[static_cast<size_t>(r.opcode)] = row++;
        return ix;
    }();
    return index;
}

struct CodeName {
    int code;
    const VUN_UTF16* name;
};

// The longest name here has 20 characters and just fits, with its closing zero, the 21 units that
// AdErrorText copies into. A longer one needs that limit raised, and the buffers of its callers
// too.
const CodeName kCodeNames[] = {
    {AD_OK, u"VUN_O_K"},
    {ADEINVAL, u"ADEINVAL"},
    {ADEBLKTOOLARGE, u"ADEBLKTOOLARGE"},
    {ADEHEAD_DESTROYED, u"ADEHEAD_DESTROYED"},
    {ADEHEAPOVERFLOW, u"ADEHEAPOVERFLOW"},
    {ADACCESSDENIED, u"ADACCESSDENIED"},
    {ADNOTRACE, u"ADNOTRACE"},
    {ADCALLBACKNOTDEFINED, u"ADCALLBACKNOTDEFINED"},
};

// Numbers without a row, such as 14 or 30, are shown by AdStrgText as plain decimals.
const CodeName kStrgNames[] = {
    {10, u"PERM_TYPE_READALL"},
    {11, u"PERM_TYPE_READALL_I"},
    {12, u"PERM_TYPE_READALL_C"},
    {13, u"PERM_TYPE_READALL_LC"},
    {15, u"PERM_TYPE_READALL_OFFSET_I"},
    {16, u"PERM_TYPE_READALL_OFFSET_C"},
    {17, u"PERM_TYPE_READALL_OFFSET_LC"},
    {20, u"PERM_TYPE_READALL_OFFSET"},
    {21, u"PERM_TYPE_READ_I"},
    {22, u"PERM_TYPE_READ_C"},
    {23, u"PERM_TYPE_READ_LC"},
    {31, u"PERM_TYPE_WRITE_I"},
    {32, u"PERM_TYPE_WRITE_C"},
    {33, u"PERM_TYPE_WRITE_LC"},
    {41, u"PERM_TYPE_DEL_I"},
    {42, u"PERM_TYPE_DEL_C"},
    {43, u"PERM_TYPE_DEL_LC"},
    {51, u"PERM_TYPE_CREATE_I"},
    {52, u"PERM_TYPE_CREATE_C"},
    {53, u"PERM_TYPE_CREATE_LC"},
    {90, u"PERM_TYPE_DUMP"},
};

}  // namespace

// A named opcode yields a literal that stays valid for good; an unnamed one yields the thread's
// buffer, so a caller who keeps the text must copy it.
const VUN_UTF16* AdOpcodeText(unsigned char opcode) {
    const OpcodeIndex& ix = Index();
    // The range test has to come first: an opcode from 96 to 255 would index past the end of rows.
    // Opcode 24 passes it, finds -1 and falls through to the number.
    if (opcode <= ix.highest && ix.rows[opcode] >= 0) return AdOpcodeTextTable[ix.rows[opcode]].name;
    // Per thread: Java threads trace side by side.
    thread_local VUN_UTF16 text[32];
    sprintf_sU16(text, 32, u"AD_OPCODE_%d", static_cast<int>(opcode));
    return text;
}

// Scans the few codes in turn. buf may be null: a known code still gives its name, an unknown one
// an empty text.
const VUN_UTF16* AdErrorText(int code, VUN_UTF16* buf) {
    for (const CodeName& c : kCodeNames) {
        if (c.code == code) {
            // The literal is returned rather than buf, so this result outlives the caller's
            // buffer; the copy serves callers that read buf itself.
            if (buf != nullptr) strcpy_sU16(buf, 21, c.name);
            return c.name;
        }
    }
    if (buf == nullptr) return u"";
    // The longest int, -2147483648, takes 11 characters and a zero, well within 21 units.
    sprintf_sU16(buf, 21, u"%d", code);
    return buf;
}

const VUN_UTF16* AdStrgText(int type) {
    for (const CodeName& c : kStrgNames)
        if (c.code == type) return c.name;
    // Not the buffer of AdOpcodeText, so one trace line can show an unnamed opcode and an unnamed
    // type together. Two unnamed types in one line would both show the later number.
    thread_local VUN_UTF16 text[32];
    sprintf_sU16(text, 32, u"%d", type);
    return text;
}
