// The start and stop of SNC: configuration from the environment and the
// profile parameters, the GSS-API libraries of up to four slots, default
// descriptors, the own identity and its credentials; and the stand-alone
// check of the cryptographic library.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "process/dptrc.h"
#include "runtime/a7e8conv.h"
#include "runtime/thread_slot.h"
#include "snc/host_bridge.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

// Result of the last start. SncInit hands it out again while SNC is running; after a failed start
// snc_initialized is false, so the next call starts afresh instead of reading it.
int snc_init_rc = 0;
int snc_prg = 10;
int snc_refresh_watermark = 600;
int snc_req_lifetime = -1;
int sncqop_min = 0;
int sncqop_max = 0;
int sncqop_use = 0;
int sncqop_maxavail = 0;
// Owned heap copies. Null makes SncPGetLibname search its sources; a name once found stays through
// SncDone, so a later start uses it without a new search.
char* snc_libname[SNC_MAX_ADAPTERS] = {};
int snc_libsrc[SNC_MAX_ADAPTERS] = {};
// Owned text for the trace, telling where the slot's library name came from. It is replaced
// together with the name.
char* snc_trcbegin[SNC_MAX_ADAPTERS] = {};

namespace {

constexpr char kSncStartModule[] = "krn/snc/sncxxin";
constexpr char kCaller[] = "SncInit";
constexpr char kPlatform[] = "Linux x86_64 (glibc)";
constexpr char kDefaultLibrary[] = "libgssapi_krb5.so.2";

// Start, stop, check and library names run one at a time: they create and
// delete the global mutex and write the configuration.
std::mutex snc_start_mtx;
// The storage behind snc_global_mtx. The pointer is set only after ThrMtxInit succeeds and is
// cleared before ThrMtxDelete, so its being non-null means that the mutex exists.
THR_MUTEX snc_global_mtx_obj;

// By program type: identity parameter, initiating and accepting credentials
// at start, context transfer required, "snc/enable" read, verbose trace.
const unsigned char snc_need[10][6] = {
    {0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 0, 1}, {1, 1, 1, 1, 0, 1}, {1, 1, 0, 0, 1, 1}, {3, 0, 1, 0, 0, 1},
    {0, 1, 0, 0, 0, 0}, {4, 0, 1, 0, 1, 0}, {2, 1, 1, 0, 0, 1}, {2, 1, 1, 0, 0, 1}, {0, 0, 0, 0, 0, 0},
};
// Indexed by the first column of snc_need: program type 4 has 3 there and so reads "identity/ms".
// Index 0 means that the type reads no identity parameter, and CheckIdentities then never uses the
// null.
const char* const snc_identities[] = {nullptr, "identity/as", "identity/gw", "identity/ms", "identity/lpd"};
const char* const prot_level[] = {"None", "Authentication Level", "Integrity Level", "Privacy Level",
                                  "Default Level"};

// A row of the label table. The search in SncPMechPrefix has no count and stops at the null
// prefix, so that row must stay last.
struct MechName {
    int id;
    const char* prefix;
};
// Ids 2-4 are the internal adapters; the others label other products'
// mechanisms in traces.
const MechName snc_mech_names[] = {
    {2, "krb5"},   {3, "vunsso"}, {4, "vunntlm"}, {5, "ext05"},  {6, "ext06"},  {8, "ext08"},
    {9, "ext09"},  {10, "ext10"}, {11, "ext11"},  {12, "ext12"}, {14, "ext14"}, {15, "ext15"},
    {16, "ext16"}, {17, "ext17"}, {18, "ext18"},  {19, "ext19"}, {20, "ext20"}, {21, "ext21"},
    {22, "ext22"}, {23, "ext23"}, {25, "ext25"},  {26, "ext26"}, {0, nullptr},
};

const char* LevelName(int level) { return level >= 0 && level <= 4 ? prot_level[level] : "????"; }

int Clamp(int v, int low, int high) { return v < low ? low : v > high ? high : v; }

// Frees the name records and the error record before the descriptor that holds them, then clears
// the slot. An empty slot is left alone, which lets SncIInit call this on a first set-up.
void FreeDescriptor(SNC_HDL_DESC** slot) {
    SNC_HDL_DESC* d = *slot;
    if (d == nullptr) return;
    SncPFreeXPName(&d->me);
    SncPFreeXPName(&d->peer);
    SncIFreeErrRecord(d);
    std::free(d);
    *slot = nullptr;
}

}  // namespace

// Splits the seconds into hours, minutes and seconds: 3725 becomes "01h 02m 05s". A finite
// lifetime is written to the thread's one buffer, so the text holds only until the next such call
// in the same thread; two results cannot go into one trace call.
const char* SncPCredLifetime(OM_uint32 seconds) {
    if (seconds == GSS_C_INDEFINITE) return "Indefinite";
    if (seconds == 0) return "Expired";
    // Per thread: one process-wide buffer would be torn by two threads.
    thread_local char text[48];
    std::snprintf(text, sizeof text, "%02uh %02um %02us", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

char* SncPMechPrefix(int id, char* buffer) {
    buffer[0] = 0;
    // Limits a positive number to four digits, so that the text fits the 32 bytes. Id 12345 is
    // looked up in full but shown as "mid2345 (0x0929)".
    int shown = id % 10000;
    for (const MechName* row = snc_mech_names; row->prefix != nullptr; ++row) {
        if (row->id != id) continue;
        // Fills the label up to seven characters so that trace columns line up: "krb5" gets three
        // blanks, "vunntlm" none.
        int pad = 7 - int(std::strlen(row->prefix));
        std::snprintf(buffer, 32, "\"%.7s\"%.*s (0x%04x)", row->prefix, pad > 0 ? pad : 0, "       ",
                      unsigned(shown));
        return buffer;
    }
    std::snprintf(buffer, 32, "mid%04d (0x%04x)", shown, unsigned(shown));
    return buffer;
}

// A positive length is an upper limit, not an exact count: "krb5" with 2 gives "kr", and with 10
// it still gives "krb5". With such a limit the text needs no terminator inside it. The caller owns
// the copy and frees it with std::free.
char* SncPNewString(const char* text, int length) {
    if (text == nullptr) return nullptr;
    size_t n = length <= 0 ? std::strlen(text) : strnlen(text, size_t(length));
    auto* copy = static_cast<char*>(SncPXAlloc(n + 1, false));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, n);
    copy[n] = 0;
    return copy;
}

// Looks for the value in three places: the profile, the profile's default, then deflt. Only the
// first clears *missing. *text points into a record that later calls reuse, so a caller that needs
// the value beyond its next lookup must copy it. The three outputs are set before anything can
// fail, so they are usable even when there is no record.
void SncIProfileParam(const char* area, const char* name, const char* deflt, bool* missing, const char** text,
                      int* value) {
    static ThreadRecord<std::string> found_values;
    thread_local char full[256];
    *missing = true;
    *value = 0;
    *text = "";
    std::string* found = found_values.Mine();
    if (found == nullptr) return;
    // From here on the text of the previous lookup is gone. A deflt that points into this record
    // would be read as empty below.
    found->clear();
    if (deflt == nullptr) {
        SncPDevTraceErr(kSncStartModule, __LINE__, "SncIProfileParam(): p_default = (NULL) !?");
        deflt = "";
    }
    std::snprintf(full, sizeof full, "%.16s/%.40s", area, name);
    const char* v = SncPvungparam(full);
    if (*v != 0) {
        *missing = false;
    } else {
        // A value found here is used, yet *missing stays true. CheckIdentities therefore rejects
        // an identity that comes only from the default, while QopParam accepts a level from it.
        v = SncPvungdefparam(full);
        if (*v == 0) v = deflt;
    }
    found->assign(v);
    *text = found->c_str();
    const char* p = found->c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    // Text that does not begin with a number leaves *value at 0: "3" gives 3 and "2x" gives 2, but
    // "yes" gives 0. For snc/enable that means a word such as "yes" does not switch SNC on.
    if ((*p >= '0' && *p <= '9') || *p == '-' || *p == '+') *value = std::atoi(p);
    if (SncTraced(4))
        SncPDevTrace(3, "  <<- SncIProfileParam(): (%.16s) %.16s/%.40s = \"%.256s\" value=%d\n",
                     *missing ? "default" : "custom", area, name, found->c_str(), *value);
}

// Searches once per slot and keeps the answer; later calls only return it, with a trace line when
// caller is given. Each source found later replaces the earlier one: the builtin default for slot
// 0, then the environment, then the profile. Null means that the slot is out of range, has no
// source, or memory failed. The caller must hold the start mutex, since the search writes the
// configuration.
const char* SncPGetLibname(const char* caller, int slot) {
    if (slot < 0 || slot >= SNC_MAX_ADAPTERS) return nullptr;
    char suffix[8] = "";
    char label[8] = "";
    if (slot > 0) {
        // Slots count from 0 but the names count from 1, and the first has no number: slot 1 reads
        // SNC_LIB_64_2, SNC_LIB_2 and snc/gssapi_lib_2.
        std::snprintf(suffix, sizeof suffix, "_%d", slot + 1);
        std::snprintf(label, sizeof label, " #%d", slot + 1);
    }
    if (snc_libname[slot] == nullptr) {
        const char* chosen = nullptr;
        int source = 0;
        char description[96] = "";
        if (slot == 0) {
            chosen = kDefaultLibrary;
            source = 1;
            std::snprintf(description, sizeof description, "builtin default");
        }
        char variable[32];
        std::snprintf(variable, sizeof variable, "SNC_LIB_64%s", suffix);
        const char* env = std::getenv(variable);
        // SNC_LIB is read only when SNC_LIB_64 does not exist at all. An SNC_LIB_64 that is set
        // but empty hides SNC_LIB and leaves the choice to the default and the profile.
        if (env == nullptr) {
            std::snprintf(variable, sizeof variable, "SNC_LIB%s", suffix);
            env = std::getenv(variable);
            if (env != nullptr && *env != 0) source = 4;
        } else if (*env != 0) {
            source = 2;
        }
        if (env != nullptr && *env != 0) {
            chosen = env;
            std::snprintf(description, sizeof description, "environment variable %.32s", variable);
        }
        char param[32];
        std::snprintf(param, sizeof param, "gssapi_lib%s", suffix);
        bool missing = true;
        const char* text = nullptr;
        int value = 0;
        SncIProfileParam("snc", param, "", &missing, &text, &value);
        if (*text != 0) {
            chosen = text;
            source = 5;
            std::snprintf(description, sizeof description, "profile parameter \"snc/%.32s\"", param);
        }
        // The choice may still point into the environment or into the record of SncIProfileParam,
        // both of which can change later, so the slot keeps its own copy.
        snc_libname[slot] = chosen != nullptr ? SncPNewString(chosen, 0) : nullptr;
        snc_libsrc[slot] = snc_libname[slot] != nullptr ? source : 0;
        std::free(snc_trcbegin[slot]);
        snc_trcbegin[slot] = SncPNewString(description, 0);
    }
    if (caller != nullptr && snc_libname[slot] != nullptr && SncTraced(1))
        SncPDevTrace(
            1, "%.32s(): Trying %.128s as\n    gssapi library name%.16s: \"%.255s\".\n", caller,
            snc_trcbegin[slot] != nullptr && *snc_trcbegin[slot] != 0 ? snc_trcbegin[slot] : "by API call",
            label, snc_libname[slot]);
    return snc_libname[slot];
}

// Replaces the slot's name, or searches the environment and the profile again when name is null or
// empty. Such a reset also returns SNCERR_NO_RESOURCE when a further slot has no source, because
// success here means that the slot ends up with a name.
int SncPSetLibname(const char* name, int slot) {
    if (slot < 0 || slot >= SNC_MAX_ADAPTERS) return SNCERR_NO_RESOURCE;
    // The old text goes before the new one is copied, so name must not be a pointer that
    // SncPGetLibname returned for this slot.
    std::free(snc_libname[slot]);
    snc_libname[slot] = nullptr;
    if (name != nullptr && *name != 0) {
        snc_libname[slot] = SncPNewString(name, 0);
        snc_libsrc[slot] = 6;
        std::free(snc_trcbegin[slot]);
        snc_trcbegin[slot] = SncPNewString("filename supplied through SncSetParam(LIBNAME)", 0);
    } else {
        SncPGetLibname(nullptr, slot);
    }
    return snc_libname[slot] != nullptr ? 0 : SNCERR_NO_RESOURCE;
}

int SncISetLibname(const char* name, int slot) {
    std::lock_guard<std::mutex> start(snc_start_mtx);
    // The libraries are loaded: a new name could never take effect.
    if (snc_initialized.load()) return SNCERR_PARAM_DENIED;
    return SncPSetLibname(name, slot);
}

// The mutex covers the lookup but not the use of the result: the pointer stays valid until the
// slot gets another name. The start itself calls SncPGetLibname directly, because it already holds
// this mutex and locking it twice would hang.
const char* SncIGetLibname(int slot) {
    std::lock_guard<std::mutex> start(snc_start_mtx);
    return SncPGetLibname(nullptr, slot);
}

// Traces the account of the real user id beside the USER variable, so that a difference between
// the two shows up when credentials are not found.
void SncPShowCurrentUser() {
    if (!SncTraced(1)) return;
    uid_t uid = getuid();
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    const char* user = getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr
                           ? found->pw_name
                           : "<?"
                             "?>";
    char who[128];
    std::snprintf(who, sizeof who, "UserId=\"%.64s\" (%lu)", user, (unsigned long)uid);
    const char* env = std::getenv("USER");
    char var[96];
    std::snprintf(var, sizeof var, "envvar USER=\"%.64s\"", env != nullptr ? env : "<undefined>");
    SncPDevTrace(1, "      %.96s, %.96s\n", who, var);
}

// After a failure for a configured identity, asks which credential the library would use by
// default and traces its name. It helps only when the library reported a missing credential or a
// bad name. It overwrites d->me, which is acceptable because the callers then return the error and
// the start is undone.
void SncPShowMyCredDebugHint(const char* value, SNC_HDL_DESC* d, int usage, int rc) {
    if (value == nullptr || *value == 0 || rc != SNCERR_GSSAPI) return;
    // A GSS-API major status also carries calling errors and supplementary bits; the mask leaves
    // the routine error, which alone can be compared with the two codes.
    OM_uint32 routine = d->last_major & GSS_ROUTINE_ERROR_MASK;
    if (routine != GSS_S_NO_CRED && routine != GSS_S_BAD_NAME) return;
    if (SncPSetNewName(d, &d->me, nullptr, 0, false) != 0) return;
    const char* role = usage == GSS_C_ACCEPT ? "acceptor" : "initiator";
    if (SncPNameFromCred(d, &d->me, usage, nullptr) == 0 && d->me.printable_nt != 0) {
        if (SncTraced(1))
            SncPDevTrace(1, "    (debug hint: default %.32s = \"%.256s\")\n", role, d->me.printable);
    } else {
        SncPDevTraceErr(kSncStartModule, __LINE__, "    (debug hint: no default %.32s cred available)\n",
                        role);
    }
}

// Builds a zeroed descriptor for adapter i and puts it in the slot in place of the old one.
// Adapter i must be loaded and the sncqop levels set before the call, since the limits are worked
// out from both. When memory fails the slot keeps what it had.
int SncIInit(int threshold, SNC_HDL_DESC** slot, int i) {
    auto* d = static_cast<SNC_HDL_DESC*>(SncPXAlloc(sizeof(SNC_HDL_DESC), true));
    if (d == nullptr) return SNCERR_NO_RESOURCE;
    const SNC_ADAPTER* a = snc_ads[i];
    d->magic = SNC_HDL_MAGIC;
    d->idx = uint32_t(i);
    d->mech_id = uint32_t(a->mech_id);
    d->privacy_avail = a->has_conf;
    d->integrity_avail = a->has_integ;
    // The zeroed record would otherwise name adapter 0, whatever i is.
    d->me.adapter_idx = uint16_t(i);
    d->peer.adapter_idx = uint16_t(i);
    int m = a->maxavail;
    d->qop_maxavail = uint32_t(m);
    bool trace = SncTraced(threshold) && ct_level.load() != 0;
    if (m < sncqop_max) {
        d->qop_max = uint32_t(m);
        if (trace)
            SncPDevTrace(1, "%.32s(): \"%.32s\" limits snc/data_protection/max = %d (%.30s)\n", "SncIInit",
                         a->prefix, m, SncIQOPName(m));
    } else {
        d->qop_max = uint32_t(sncqop_max);
    }
    // A weaker adapter lowers only its own descriptor: lowering the process
    // minimum would weaken every later session of every mechanism.
    if (m < sncqop_min) {
        d->qop_min = uint32_t(m);
        if (trace)
            SncPDevTrace(1, "%.32s(): \"%.32s\" limits snc/data_protection/min = %d (%.30s)\n", "SncIInit",
                         a->prefix, m, SncIQOPName(m));
    } else {
        d->qop_min = uint32_t(sncqop_min);
    }
    // The level in use is held between the two limits just set. With process levels max 3, min 1,
    // use 3 and an adapter that reaches 2, the descriptor gets max 2, min 1, use 2; with a process
    // minimum of 3 it gets 2 for each.
    d->qop_use = uint32_t(sncqop_use) < d->qop_max ? uint32_t(sncqop_use) : d->qop_max;
    if (d->qop_use < d->qop_min) d->qop_use = d->qop_min;
    FreeDescriptor(slot);
    *slot = d;
    return 0;
}

void SncIDropAdapter(int i) {
    // The mechanism set belongs to the library: free it before unloading.
    if (snc_ads[i] != nullptr) {
        // The descriptor goes first, because the slot that points to it lies inside the adapter
        // record freed next.
        FreeDescriptor(&snc_ads[i]->default_hdl);
        SncIFreeAdapter(&snc_ads[i]);
    }
    // Tested apart from the record, so a library whose adapter slot stayed empty is unloaded as
    // well. The handle -1 stands for no library, and storing it afterwards keeps a second call
    // from unloading twice.
    if (snc_dl_hdl[i] != -1) DlUnloadLib(&snc_dl_hdl[i]);
    snc_dl_hdl[i] = -1;
}

void SncIDone() {
    // Visits each slot instead of trusting snc_ads_count, so that a start that failed half-way is
    // cleared too.
    for (int i = 0; i < SNC_MAX_ADAPTERS; ++i) SncIDropAdapter(i);
    snc_ads_count = 0;
}

namespace {

// Further slots while the result is 0; a library that does not load ends the
// scan and is ignored.
int LoadFurtherSlots(int prg, const unsigned char* need) {
    int rc = 0;
    for (int j = 1; j < SNC_MAX_ADAPTERS && rc == 0; ++j) {
        const char* name = SncPGetLibname(kCaller, j);
        // The first slot without a name ends the scan: with slot 1 unset, a name configured for
        // slot 2 is not looked at.
        if (name == nullptr) break;
        // j numbers the configured library, i the adapter. They drift apart when a library asks to
        // be ignored: if j=1 leaves index 1 empty, the library of j=2 is loaded into index 1.
        int i = snc_ads_count;
        rc = SncPDLInit(i, name, need[3] != 0);
        if (rc != 0) {
            if (SncTraced(1))
                SncPDevTrace(1,
                             prg == 0 ? "%.32s(): ignoring Library #%d \"%.256s\"\n"
                                      : "%.32s(): ignoring Library #%d %.256s\n",
                             kCaller, j + 1, name);
            // Adapters loaded before this one stay in use, and the start still succeeds. A failure
            // of SncIInit below is different: it leaves the loop with its code and fails the
            // start.
            return 0;
        }
        if (snc_ads[i] == nullptr) continue;
        rc = SncIInit(2, &snc_ads[i]->default_hdl, i);
        // The process-wide value is the strongest level that one of the adapters reaches; the
        // limits of a weaker one stay in its own descriptor.
        if (rc == 0 && snc_ads[i]->maxavail > sncqop_maxavail) sncqop_maxavail = snc_ads[i]->maxavail;
    }
    return rc;
}

// One protection parameter of the profile, traced when verbose or found.
int QopParam(const char* name, int deflt, int low, int high, bool verbose) {
    // Room for the one-digit levels passed here. The default travels as text, because
    // SncIProfileParam turns it back into the number.
    char text[4];
    std::snprintf(text, sizeof text, "%d", deflt);
    bool missing = true;
    const char* found = nullptr;
    int value = 0;
    SncIProfileParam("snc", name, text, &missing, &found, &value);
    // A value outside the range moves to the nearer bound. For a range of 1 to 3, 9 becomes 3, and
    // a word, which reads as 0, becomes 1.
    value = Clamp(value, low, high);
    if ((verbose || !missing) && SncTraced(1))
        SncPDevTrace(1, "%.32s(): %.32s %.16s/%.40s=%.32s, using %d (%.30s)\n", kCaller,
                     missing ? "missing" : "  found", "snc", name, missing ? " " : found, value,
                     LevelName(value));
    return value;
}

// Identities and credentials of every adapter for the program type.
int CheckIdentities(const unsigned char* need) {
    for (int i = 0; i < snc_ads_count; ++i) {
        if (snc_ads[i] == nullptr) continue;
        SNC_HDL_DESC* d = snc_ads[i]->default_hdl;
        char label[8];
        std::snprintf(label, sizeof label, i == 0 ? ":   " : " #%d:", i + 1);
        char prefix[32];
        char mech_label[48];
        std::snprintf(mech_label, sizeof mech_label, "%.7s %.32s", label,
                      SncPMechPrefix(int(d->mech_id), prefix));
        std::string value;
        if (need[0] != 0) {
            // Each adapter has its own parameter: for "identity/as" the first reads
            // snc/identity/as and the second snc/identity/as_2.
            char param[48];
            if (i == 0)
                std::snprintf(param, sizeof param, "%.40s", snc_identities[need[0]]);
            else
                std::snprintf(param, sizeof param, "%.40s_%d", snc_identities[need[0]], i + 1);
            bool missing = true;
            const char* text = nullptr;
            int number = 0;
            SncIProfileParam("snc", param, "void", &missing, &text, &number);
            // The "void" passed above is never tried as an identity; an absent parameter stops the
            // start here.
            if (missing) {
                SncPDevTraceErr(kSncStartModule, __LINE__,
                                "%.32s(): Missing profile parameter \"%.16s/%.40s\" !", kCaller, "snc",
                                param);
                return SNCERR_INIT;
            }
            // A copy, because the text belongs to the lookup record while the value is still
            // needed for the traces and the debug hint below.
            value = text;
            int rc = SncPSetNewName(d, &d->me, value.c_str(), 0, false);
            if (rc != 0) {
                SncPShowMyCredDebugHint(value.c_str(), d, GSS_C_ACCEPT, rc);
                return rc;
            }
            if (SncTraced(1))
                SncPDevTrace(1, "%.32s(): %.32s%.7s %.16s/%.40s=%.256s\n", kCaller, "  found", label, "snc",
                             param, value.c_str());
        }
        OM_uint32 lifetime = 0;
        if (need[2] != 0) {
            int rc = SncPNameFromCred(d, &d->me, GSS_C_ACCEPT, &lifetime);
            if (rc != 0) {
                if (SncTraced(1))
                    SncPDevTrace(1, "  FATAL SNCERR -- Accepting Credentials%s not available!\n", mech_label);
                // For a program type without an identity parameter the value is still empty, and
                // the hint then returns at once.
                SncPShowMyCredDebugHint(value.c_str(), d, GSS_C_ACCEPT, rc);
                return rc;
            }
            if (SncTraced(1))
                SncPDevTrace(1, "%.32s(): Accepting  Cred%s ok, lifetime=%.64s\n", kCaller, mech_label,
                             SncPCredLifetime(lifetime));
        }
        if (need[1] != 0) {
            int rc = SncPNameFromCred(d, &d->me, GSS_C_INITIATE, &lifetime);
            if (rc != 0) {
                if (SncTraced(1))
                    SncPDevTrace(1, "  FATAL SNCERR -- Initiating Credendtials%s not available!\n",
                                 mech_label);
                return rc;
            }
            if (SncTraced(1))
                SncPDevTrace(1, "%.32s(): Initiating Cred%s ok, lifetime=%.64s\n", kCaller, mech_label,
                             SncPCredLifetime(lifetime));
        }
    }
    return 0;
}

// Environment settings read by every program type.
void ReadEnvironment(int* use, int* min) {
    snc_refresh_watermark = 600;
    if (const char* v = std::getenv("SNC_REF_WATERMARK"); v != nullptr && *v != 0) {
        long n = std::strtol(v, nullptr, 10);
        // Values below 600, and text that is no number, keep the 600 seconds set above; the upper
        // bound is six hours. So 300 gives 600, 7200 stays, and 50000 gives 21600.
        if (n >= 21600)
            snc_refresh_watermark = 21600;
        else if (n >= 600)
            snc_refresh_watermark = int(n);
    }
    if (SncTraced(2))
        SncPDevTrace(2, "%.32s(): security context refresh watermark at %.64s\n", kCaller,
                     SncPCredLifetime(OM_uint32(snc_refresh_watermark)));
    snc_req_lifetime = -1;
    if (const char* v = std::getenv("SNC_CTX_LIFETIME"); v != nullptr && *v != 0) {
        long n = std::strtol(v, nullptr, 10);
        // A positive lifetime is raised to at least ten seconds above the watermark, since a
        // shorter context would be due for refresh as soon as it exists. With a watermark of 600,
        // 300 becomes 610 and 3600 stays. This is why the watermark is read first. Text that is no
        // number reads as 0, the mechanism default.
        if (n < 0)
            snc_req_lifetime = -1;
        else if (n == 0)
            snc_req_lifetime = 0;
        else
            snc_req_lifetime = int(n > snc_refresh_watermark + 10 ? (n > 0x7FFFFFFF ? 0x7FFFFFFF : n)
                                                                  : snc_refresh_watermark + 10);
        if (SncTraced(2))
            SncPDevTrace(2, "%.32s(): will ask for security context lifetime %.64s\n", kCaller,
                         snc_req_lifetime < 0    ? "indefinite"
                         : snc_req_lifetime == 0 ? "mechanism default"
                                                 : SncPCredLifetime(OM_uint32(snc_req_lifetime)));
    }
    *use = 3;
    *min = 3;
    if (const char* v = std::getenv("SNC_QOP"); v != nullptr) {
        int n = std::atoi(v);
        // Other values are ignored. SNC_QOP=2 makes both the level in use and the minimum 2.
        // Program type 0 takes these two as they are; for the other types they only serve as
        // defaults of the profile parameters.
        if (n >= 1 && n <= 3) {
            if (SncTraced(1))
                SncPDevTrace(1, "%.32s(): from environment SNC_QOP=%d (%.30s)\n", kCaller, n, LevelName(n));
            *use = n;
            if (n < *min) *min = n;
        }
    }
}

// Does the work of the start, with snc_start_mtx held and prg already checked. The order matters:
// global mutex, empty slots, environment, protection levels, adapter 0, further adapters,
// identities, and the availability flag last. It may return 0 with SNC unavailable, when SNC is
// disabled or adapter 0 asked to be ignored. On an error it returns at once and leaves the undoing
// to SncInit.
int StartLocked(int prg, unsigned char* sec_avail) {
    const unsigned char* need = snc_need[prg];
    if (SncTraced(1)) {
        SncPDevTrace(1, "%.32s(): Initializing Secure Network Communication (SNC)\n", kCaller);
        SncPDevTrace(1, "      %.80s (mt,ascii,VUN_UC/size_t/void* = %u/%u/%u)\n", kPlatform, 16u,
                     unsigned(sizeof(size_t) * 8), unsigned(sizeof(void*) * 8));
    }
    snc_prg = prg;
    snc_sec_avail = false;
    *sec_avail = 0;
    int thr = ThrMtxInit(&snc_global_mtx_obj);
    // The pointer is still null on this path, so SncInit does not try to delete a mutex that was
    // never made.
    if (thr != 0) {
        char why[64];
        SncI_strmaxcpy_UC2char(why, ThrErrToStr(thr), sizeof why);
        SncPDevTraceErr(kSncStartModule, __LINE__, "%.32s(): ThrMtxInit(snc_global_mtx) failed: %.64s\n",
                        kCaller, why);
        return SNCERR_THREAD_MALFUNCT;
    }
    // The release store pairs with the acquire load in SncGlobalLock: a thread that sees the
    // pointer also sees the initialised mutex.
    snc_global_mtx.store(&snc_global_mtx_obj, std::memory_order_release);
    snc_initialized = true;
    for (int i = 0; i < SNC_MAX_ADAPTERS; ++i) {
        snc_ads[i] = nullptr;
        snc_dl_hdl[i] = -1;
    }
    SncPShowCurrentUser();
    int use = 3, min = 3;
    ReadEnvironment(&use, &min);

    int rc = 0;
    if (prg == 0) {
        // Reads no profile parameter at all.
        rc = SncPDLInit(0, SncPGetLibname(kCaller, 0), need[3] != 0);
        if (rc != 0) return rc;
        // A result of 0 with an empty slot means that the library asked to be ignored. SNC then
        // counts as started, but snc_sec_avail stays false.
        if (snc_ads[0] == nullptr) return 0;
        sncqop_max = 3;
        sncqop_min = min;
        sncqop_use = use;
        sncqop_maxavail = snc_ads[0]->maxavail;
        // Type 0 reads no profile parameter; say so when one is set.
        if (SncPvungparam("snc/data_protection/max")[0] != 0 ||
            SncPvungparam("snc/data_protection/min")[0] != 0 ||
            SncPvungparam("snc/data_protection/use")[0] != 0) {
            if (SncTraced(1))
                SncPDevTrace(1, "%.32s(): snc/data_protection/* ignored by program type 0\n", kCaller);
        }
        // Needs the four levels set above, as the descriptor's limits come from them. With
        // SNC_QOP=2 and an adapter that reaches 3, it gets max 3, min 2, use 2.
        rc = SncIInit(2, &snc_ads[0]->default_hdl, 0);
        if (rc == 0) rc = LoadFurtherSlots(prg, need);
        if (rc == 0) snc_sec_avail = true;
        return rc;
    }

    if (need[4] != 0) {
        bool missing = true;
        const char* text = nullptr;
        int value = 0;
        SncIProfileParam("snc", "enable", "0", &missing, &text, &value);
        // Disabled is a successful start without security, not an error: snc_initialized stays
        // true, and SncIAdapterFlag then answers SNCERR_NO_SEC instead of SNCERR_INIT_FIRST. An
        // absent parameter counts as 0 as well, but only an explicit setting is traced.
        if (value == 0) {
            if (!missing && SncTraced(1))
                SncPDevTrace(1, "%.32s(): %.16s/%.40s=%d, external security disabled\n", kCaller, "snc",
                             "enable", value);
            return 0;
        }
    }
    bool verbose = need[5] != 0;
    // Read in this order because each result bounds the next. With max=2 and nothing else set, the
    // default minimum 3 is cut to 2, and the level in use can then only be 2.
    sncqop_max = QopParam("data_protection/max", 3, 1, 3, verbose);
    sncqop_min = QopParam("data_protection/min", min, 1, sncqop_max, verbose);
    sncqop_use =
        QopParam("data_protection/use", use > sncqop_min ? use : sncqop_min, sncqop_min, sncqop_max, verbose);
    if (sncqop_min == 1 && SncTraced(1))
        SncPDevTrace(1, "%.32s(): WARNING: snc/data_protection/min=1 allows unprotected data\n", kCaller);

    // A silent lookup first, because the trace below depends on the source it records. The second
    // call only adds the line that names the source; the name itself is already stored.
    SncPGetLibname(nullptr, 0);
    if (verbose && snc_libsrc[0] == 5) {
        if (SncTraced(1))
            SncPDevTrace(1, "%.32s(): found  %.16s/%.40s=%.256s\n", kCaller, "snc", "gssapi_lib",
                         snc_libname[0]);
    } else {
        SncPGetLibname(kCaller, 0);
        if (verbose && snc_libsrc[0] <= 4 && SncTraced(1))
            SncPDevTrace(1,
                         "%.32s(): %.16s/%.40s UNDEFINED in profile!\n      YOU DEFINITELY SHOULD SET "
                         "%.16s/%.40s !!\n",
                         kCaller, "snc", "gssapi_lib", "snc", "gssapi_lib");
    }
    rc = SncPDLInit(0, snc_libname[0], need[3] != 0);
    if (rc != 0) return rc;
    if (snc_ads[0] == nullptr) return 0;
    rc = SncIInit(1, &snc_ads[0]->default_hdl, 0);
    if (rc != 0) return rc;
    // Set before the further slots are loaded, since LoadFurtherSlots only ever raises it.
    sncqop_maxavail = snc_ads[0]->maxavail;
    rc = LoadFurtherSlots(prg, need);
    if (rc != 0) return rc;
    rc = CheckIdentities(need);
    if (rc != 0) return rc;
    // Last, so that another thread that sees the flag set finds the adapters, descriptors and
    // credentials complete.
    snc_sec_avail = true;
    return 0;
}

}  // namespace

// Starts SNC once. While it runs, further calls ignore their program type and return the stored
// result with the current availability. A failed start is fully undone, so the caller may try
// again, also with another type. A return of 0 does not mean that SNC can be used; *sec_avail
// tells that.
int SncInit(int prg, const char* ini_fname, unsigned char* sec_avail, void*) {
    std::lock_guard<std::mutex> start(snc_start_mtx);
    if (snc_ntf.load() == nullptr) SncSetTraceFile(stderr);
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(prg=%d, ini_fname=%.256s, &sec_avail=%p)\n", kCaller, prg,
                     ini_fname != nullptr ? ini_fname : "(NULL)", static_cast<void*>(sec_avail));
    // snc_need has ten rows and is indexed with prg unchecked later on. The null test must also
    // come before the first write through sec_avail.
    if (prg < 0 || prg >= 10 || sec_avail == nullptr) {
        SncPApiTrace(nullptr, kCaller, SNCERR_FUNC_ARGS, 0);
        return SNCERR_FUNC_ARGS;
    }
    *sec_avail = snc_sec_avail.load();
    int rc;
    if (snc_initialized.load()) {
        if (SncTraced(3)) SncPDevTrace(3, "%.32s(): already initialized, ignoring this call\n", kCaller);
        rc = snc_init_rc;
    } else {
        rc = StartLocked(prg, sec_avail);
        if (rc != 0) {
            if (snc_global_mtx.load() != nullptr) {
                // Withdrawn before the mutex is deleted, so that a lock object made from now on
                // finds null and takes no mutex, rather than one that is gone.
                snc_global_mtx.store(nullptr, std::memory_order_release);
                ThrMtxDelete(&snc_global_mtx_obj);
            }
            SncIDone();
            snc_sec_avail = false;
            snc_initialized = false;
        }
        snc_init_rc = rc;
    }
    *sec_avail = snc_sec_avail.load();
    // A failure gets its exit line at any trace level. The last argument is cast because the call
    // is variadic: a plain 0 would pass as an int where a size_t length belongs.
    if (SncTraced(2) || rc != 0)
        SncPApiTrace(nullptr, kCaller, rc, SncTrcKinds(SNC_TRC_OUT | SNC_TRC_TEXT), "sec_avail",
                     *sec_avail ? "true" : "false", size_t(0));
    return rc;
}

// Stops SNC and puts the state back so that SncInit can run again. The configured library names
// are kept for that start. Without a running SNC it changes nothing, and the code
// SNCERR_INIT_FIRST appears only in the trace, as there is no return value.
void SncDone() {
    std::lock_guard<std::mutex> start(snc_start_mtx);
    if (SncTraced(3)) SncPDevTrace(3, "->> %s()\n", "SncDone");
    int rc = 0;
    if (!snc_initialized.load()) {
        rc = SNCERR_INIT_FIRST;
    } else {
        // Lowered before the adapters go, so that a call checking the flag from here on is turned
        // away instead of meeting an unloaded library.
        snc_sec_avail = false;
        SncIDone();
        if (snc_global_mtx.load() != nullptr) {
            snc_global_mtx.store(nullptr, std::memory_order_release);
            ThrMtxDelete(&snc_global_mtx_obj);
        }
        SncIFreeThreadRecords();
        snc_initialized = false;
        snc_init_rc = 0;
    }
    if (SncTraced(2) || rc != 0) SncPApiTrace(nullptr, "SncDone", rc, 0);
}

// Reads one flag of adapter 0. The errors tell apart a missing start, a start without security, an
// empty slot 0 and an unknown type; *value is 0 in each of these cases.
int SncIAdapterFlag(int type, int* value) {
    *value = 0;
    if (!snc_sec_avail.load()) return snc_initialized.load() ? SNCERR_NO_SEC : SNCERR_INIT_FIRST;
    if (snc_ads[0] == nullptr) return SNCERR_NOT_AVAIL;
    if (type == 4)
        *value = snc_ads[0]->crypto_lib_family;
    else if (type == 5)
        *value = snc_ads[0]->snc_check_supported;
    else
        return SNCERR_UNKNOWN_PARAM;
    return 0;
}

// Tries out the library named by VUNCRYPTOLIB with the given identity, without starting SNC, and
// then unloads it. Each step runs only if those before it succeeded. Results: 0 fine, -1 SNC
// already running, -3 identity or library name not given, -4 load, -5 descriptor, -6 identity, -7
// credentials, -8 only one of the two library flags set, -9 neither set or not readable.
int SncCheck(const VUN_UTF16* identity) {
    std::lock_guard<std::mutex> start(snc_start_mtx);
    const char* caller = "SncCheck";
    auto line = [&](const char* format, int rc) {
        if (SncTraced(2)) SncPDevTrace(2, format, caller, rc);
    };
    if (SncTraced(2))
        SncPDevTrace(2, "%.32s(): Starting to check Secure Network Communication (SNC) initialization\n",
                     caller);
    if (snc_initialized.load()) {
        if (SncTraced(2)) SncPDevTrace(2, "%.32s(): SNC already running, aborting check!\n", caller);
        // No SNC call was made: the last code seen is 0.
        if (SncTraced(2)) SncPDevTrace(2, "%.32s(): Finished (rc=%d)\n", caller, 0);
        return -1;
    }
    // No start has set the levels, yet SncIInit works out the descriptor from them. The widest
    // range lets the adapter's own maximum decide.
    sncqop_max = 3;
    sncqop_min = 1;
    sncqop_use = 3;
    int result = 0;
    int last = 0;
    const char* name = nullptr;
    std::string library;
    if (identity == nullptr || identity[0] == 0) {
        if (SncTraced(2))
            SncPDevTrace(2, "%.32s(): Invalid parameter for SNC identity, aborting check!\n", caller);
        result = -3;
    } else {
        name = UcsToA7sVola(identity);
        library = SncPvungparam("VUNCRYPTOLIB");
        if (library.empty()) {
            if (SncTraced(2))
                SncPDevTrace(2,
                             "%.32s(): Parameter %s not set, unable to determine name of SNC library, "
                             "aborting check!\n",
                             caller, "VUNCRYPTOLIB");
            result = -3;
        }
    }
    auto unknown = [&](const char* head, int rc) {
        if (!SncTraced(2)) return;
        if (head != nullptr)
            SncPDevTrace(2, head, caller, rc);
        else
            SncPDevTrace(2, "%.32s(): ", caller);
        SncPDevTrace(
            2,
            "The check works only with the cryptographic library and its single sign-on product from "
            "release 2.0 on\n");
        SncPDevTrace(2, "Aborting check!\n");
    };
    if (result == 0) {
        // The true makes the context-transfer calls a requirement, as for program types 1 and 2.
        last = SncPDLInit(0, library.c_str(), true);
        if (last != 0) {
            line("%.32s(): An error occurred when trying to load the SNC library (rc=%d), aborting check!\n",
                 last);
            result = -4;
        }
    }
    // An adapter that asked to be ignored leaves nothing to set up: the
    // flag query below answers for it.
    const bool adapter = result == 0 && snc_ads[0] != nullptr;
    if (adapter) {
        last = SncIInit(1, &snc_ads[0]->default_hdl, 0);
        if (last != 0) {
            line(
                "%.32s(): An error occurred when trying to initialize the SNC library (rc=%d), aborting "
                "check!\n",
                last);
            result = -5;
        }
    }
    // Stays null after an earlier failure or for an ignored adapter, and both identity steps are
    // then skipped.
    SNC_HDL_DESC* d = adapter && result == 0 ? snc_ads[0]->default_hdl : nullptr;
    if (d != nullptr) {
        last = SncPSetNewName(d, &d->me, name, 0, false);
        if (last != 0) {
            line("%.32s(): An error occurred when trying to set the SNC identity (rc=%d), aborting check!\n",
                 last);
            result = -6;
        }
    }
    if (d != nullptr && result == 0) {
        OM_uint32 lifetime = 0;
        last = SncPNameFromCred(d, &d->me, GSS_C_ACCEPT, &lifetime);
        if (last != 0) {
            line(
                "%.32s(): An error occurred when trying to acquire accepting credentials for SNC identity "
                "(rc=%d), "
                "aborting check!\n",
                last);
            result = -7;
        } else {
            // Both kinds of credential must be there; a missing one of either kind gives -7, and
            // only the trace tells which.
            last = SncPNameFromCred(d, &d->me, GSS_C_INITIATE, &lifetime);
            if (last != 0) {
                line(
                    "%.32s(): An error occurred when trying to acquire initiating credentials for SNC "
                    "identity "
                    "(rc=%d), aborting check!\n",
                    last);
                result = -7;
            }
        }
    }
    if (result == 0) {
        // SncIAdapterFlag refuses to answer while security is unavailable, so the flag is raised
        // for the two queries and lowered straight after. For an ignored adapter they return
        // SNCERR_NOT_AVAIL, which leads to -9.
        snc_sec_avail = true;
        int family = 0, supported = 0;
        int rc4 = SncIAdapterFlag(4, &family);
        int rc5 = SncIAdapterFlag(5, &supported);
        snc_sec_avail = false;
        if (rc4 != 0 || rc5 != 0) {
            last = rc4 != 0 ? rc4 : rc5;
            unknown("%.32s(): Unknown SNC Library (rc=%d)\n", last);
            result = -9;
        } else if (family != 0 && supported != 0) {
            result = 0;
        } else {
            // One flag without the other gives -8, none gives -9.
            result = family != 0 || supported != 0 ? -8 : -9;
            unknown(nullptr, 0);
        }
    }
    // Undo the probe.
    SncIDropAdapter(0);
    // StartLocked does not reset the count, and LoadFurtherSlots takes its next index from it, so
    // it must be 0 again before a later start.
    snc_ads_count = 0;
    SncIFreeThreadRecords();
    // Shows the last SNC code, not the result of the check: without VUNCRYPTOLIB the function
    // returns -3 while this line says rc=0.
    if (SncTraced(2)) SncPDevTrace(2, "%.32s(): Finished (rc=%d)\n", caller, last);
    return result;
}
