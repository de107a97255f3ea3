// The natives of the Java class LG: which application server (host, port,
// SNC name) a logon group should use, and the servers of a group. Each sets
// the layer's time-out, calls the logon-group layer and hands its answer to
// Java as UTF-8 byte arrays, int arrays or String[n][k][2] rows; none throws
// an exception of its own. Results: 0; 1 for a Java argument that cannot be
// used or a result that does not fit; 2 for a pending Java exception (left
// pending); a layer code r as r when negative, -1000 - r when positive; a
// refused time-out r as 1000 - r, 2000 + r.
#include <jni.h>

#include <cstdlib>
#include <cstring>

#include "jni/bridge_trace.h"
#include "jni/hux3_main.h"
#include "jni/java_conversions.h"
#include "lg/lg.h"
#include "ms/ms.h"
#include "ni/route/route.h"
#include "process/thr.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "runtime/utfwrap.h"

namespace {

constexpr const VUN_UTF16* kLgNativesFile = u"jni/lg_natives";
constexpr int kGroupUnits = 100;
constexpr int kMshostUnits = 2049;
constexpr int kMsservUnits = 14;
constexpr int kHostBytes = 1024;
constexpr int kSncBytes = 256;
constexpr int kAddrBytes = 100;
constexpr int kLgTimeout = 10000;

#define LG_NATIVE_NAME(part) u"Java_com_vun_conn_rfc_driver_LG_" #part

// The two host lookups run one at a time (a section of its own, not the
// bridge's); zero-filled, it is set up by its first lock.
THR_CRIT_SECTION lg_cs_doru{};

class DoruSection {
public:
    DoruSection() { ThrCSLock(&lg_cs_doru); }
    ~DoruSection() { ThrCSUnlock(&lg_cs_doru); }
    DoruSection(const DoruSection&) = delete;
    DoruSection& operator=(const DoruSection&) = delete;
};

template <class... Args>
void errLineLgNatives(int line, const VUN_UTF16* format, Args... args) {
    HuxErrLine(kLgNativesFile, line, format, args...);
}

// A failed layer call: the thread's error information describes it.
int MapLayer(int r) {
    LgReset();
    LgErrSet(r);
    return r < 0 ? r : -1000 - r;
}

// The layer's time-out for this call; a refusal is mapped apart.
int SetTimeout(const VUN_UTF16* name) {
    const int r = LgSetParam(LG_PARAM_TIMEOUT, kLgTimeout);
    if (r == 0) return 0;
    errLineLgNatives(__LINE__, u"DORU> Error %s LgSetParam failed(%d)\n", name, r);
    LgReset();
    LgErrSet(r);
    return r < 0 ? 1000 - r : 2000 + r;
}

// A Java string into a native buffer: false when null, not convertible or
// longer than the buffer.
bool JavaText(JNIEnv* env, jstring text, VUN_UTF16* target, int capacity, int line) {
    return text != nullptr && jStrToUcs_ex(env, text, target, capacity, kLgNativesFile, line) == 0;
}

// The message server's host as every line of the natives shows it: a route
// string's passwords masked. Made only while the trace is on.
class ShownHost {
public:
    explicit ShownHost(const VUN_UTF16* host) {
        if (ct_level < 1 || host == nullptr) return;
        // Room beyond the host: a password shorter than its mask still gets one.
        const size_t units = strlenU16(host) + 16;
        text_ = static_cast<VUN_UTF16*>(std::calloc(units, sizeof(VUN_UTF16)));
        if (text_ != nullptr && NiSecStr2(host, text_, static_cast<unsigned>(units)) != 0) text_[0] = 0;
    }
    ~ShownHost() { std::free(text_); }
    ShownHost(const ShownHost&) = delete;
    ShownHost& operator=(const ShownHost&) = delete;
    const VUN_UTF16* text() const { return text_ != nullptr ? text_ : u""; }

private:
    VUN_UTF16* text_ = nullptr;
};

// The list natives' copies: exactly the string's units and a terminator.
struct UcString {
    VUN_UTF16* text = nullptr;
    UcString() = default;
    UcString(const UcString&) = delete;
    UcString& operator=(const UcString&) = delete;
    ~UcString() { std::free(text); }
    bool take(JNIEnv* env, jstring s) {
        if (s == nullptr) return false;
        const jsize n = env->GetStringLength(s);
        text = static_cast<VUN_UTF16*>(std::calloc(static_cast<size_t>(n) + 1, sizeof(VUN_UTF16)));
        if (text == nullptr) return false;
        env->GetStringRegion(s, 0, n, reinterpret_cast<jchar*>(text));
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
            return false;
        }
        return true;
    }
};

// ---- result rows

jclass STRING_CLASS = nullptr;
jclass STRING_ARRAY_CLASS = nullptr;
jclass STRING_2DARRAY_CLASS = nullptr;

int DOruLGCreateJNIGlobalRefs(JNIEnv* env) {
    if (__atomic_load_n(&STRING_2DARRAY_CLASS, __ATOMIC_ACQUIRE) != nullptr) return 0;
    struct Wanted {
        jclass* global;
        const char* name;
    };
    const Wanted wanted[] = {{&STRING_CLASS, "java/lang/String"},
                             {&STRING_ARRAY_CLASS, "[Ljava/lang/String;"},
                             {&STRING_2DARRAY_CLASS, "[[Ljava/lang/String;"}};
    for (const Wanted& w : wanted) {
        if (__atomic_load_n(w.global, __ATOMIC_ACQUIRE) != nullptr) continue;
        jclass local = env->FindClass(w.name);
        if (env->ExceptionCheck()) return 2;
        auto global = static_cast<jclass>(env->NewGlobalRef(local));
        env->DeleteLocalRef(local);
        if (global == nullptr) return 1;
        jclass expected = nullptr;
        if (!__atomic_compare_exchange_n(w.global, &expected, global, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE))
            env->DeleteGlobalRef(global);
    }
    return 0;
}

jstring CreateNewString(JNIEnv* env, const VUN_UTF16* text, size_t units) {
    return env->NewString(reinterpret_cast<const jchar*>(text), static_cast<jsize>(units));
}

// {key, value} stored at index of parent; false once an exception is pending.
bool CreateKeyValueRow(JNIEnv* env, jobjectArray parent, int index, const VUN_UTF16* key, size_t keyLen,
                       const VUN_UTF16* value, size_t capacity) {
    jobjectArray row = env->NewObjectArray(2, STRING_CLASS, nullptr);
    if (env->ExceptionCheck() || row == nullptr) return false;
    jstring k = CreateNewString(env, key, keyLen);
    if (env->ExceptionCheck()) return false;
    env->SetObjectArrayElement(row, 0, k);
    if (env->ExceptionCheck()) return false;
    jstring v = CreateNewString(env, value, strnlenU16(value, capacity));
    if (env->ExceptionCheck()) return false;
    env->SetObjectArrayElement(row, 1, v);
    if (env->ExceptionCheck()) return false;
    env->SetObjectArrayElement(parent, index, row);
    if (env->ExceptionCheck()) return false;
    // Long lists would exhaust the native frame's local references.
    env->DeleteLocalRef(k);
    env->DeleteLocalRef(v);
    env->DeleteLocalRef(row);
    return true;
}

struct Field {
    const VUN_UTF16* key;
    size_t keyLen;
    const VUN_UTF16* (*get)(const void* record);  // null: the record's port
    size_t capacity;
};
#define LG_FIELD(record, key, member)                                                                \
    Field {                                                                                          \
        key, sizeof(key) / sizeof(VUN_UTF16) - 1,                                                    \
            [](const void* r) -> const VUN_UTF16* { return static_cast<const record*>(r)->member; }, \
            sizeof(record::member) / sizeof(VUN_UTF16)                                               \
    }
constexpr Field kPortField{u"port", 4, nullptr, 6};

const Field kClEntry2Fields[] = {
    LG_FIELD(MS_CLENTRY2, u"group", group),
    LG_FIELD(MS_CLENTRY2, u"hostname", hostname),
    kPortField,
    LG_FIELD(MS_CLENTRY2, u"snc", snc),
};
const Field kAsEntry2Fields[] = {
    LG_FIELD(MS_ASENTRY2, u"asname", asname),  LG_FIELD(MS_ASENTRY2, u"hostname", hostname), kPortField,
    LG_FIELD(MS_ASENTRY2, u"vunserv", vunsrv), LG_FIELD(MS_ASENTRY2, u"snc", snc),
};
const Field kClEntryFields[] = {
    LG_FIELD(LG_CLLIST_SNC, u"cname", group), LG_FIELD(LG_CLLIST_SNC, u"hadrstr", addr),
    LG_FIELD(LG_CLLIST_SNC, u"snrstr", serv), LG_FIELD(LG_CLLIST_SNC, u"release", release),
    LG_FIELD(LG_CLLIST_SNC, u"snc", sncname),
};
const Field kAsEntrySncFields[] = {
    LG_FIELD(LG_ASLIST_SNC, u"asname", asname),   LG_FIELD(LG_ASLIST_SNC, u"hname", hname),
    LG_FIELD(LG_ASLIST_SNC, u"hadrstr", hadrstr), LG_FIELD(LG_ASLIST_SNC, u"sname", sname),
    LG_FIELD(LG_ASLIST_SNC, u"snrstr", snrstr),   LG_FIELD(LG_ASLIST_SNC, u"vunserv", vunserv),
    LG_FIELD(LG_ASLIST_SNC, u"snc", sncname),
};
const Field kAsEntryFields[] = {
    LG_FIELD(LG_ASLIST, u"asname", asname),   LG_FIELD(LG_ASLIST, u"hname", hname),
    LG_FIELD(LG_ASLIST, u"hadrstr", hadrstr), LG_FIELD(LG_ASLIST, u"sname", sname),
    LG_FIELD(LG_ASLIST, u"snrstr", snrstr),   LG_FIELD(LG_ASLIST, u"vunserv", vunserv),
};

// One record as String[k][2]: null once an exception is pending. The port
// field shows the record's port as "%hu" text.
template <size_t K>
jobjectArray RecordToArray(JNIEnv* env, const void* record, const Field (&fields)[K], uint16_t port = 0) {
    jobjectArray rows = env->NewObjectArray(static_cast<jsize>(K), STRING_ARRAY_CLASS, nullptr);
    if (env->ExceptionCheck() || rows == nullptr) return nullptr;
    VUN_UTF16 portText[6];
    snprintfU16(portText, 6, u"%hu", port);
    for (size_t i = 0; i < K; ++i) {
        const VUN_UTF16* value = fields[i].get != nullptr ? fields[i].get(record) : portText;
        if (!CreateKeyValueRow(env, rows, static_cast<int>(i), fields[i].key, fields[i].keyLen, value,
                               fields[i].capacity))
            return nullptr;
    }
    return rows;
}

jobjectArray AsEntryToArray(JNIEnv* env, const LG_ASLIST* record) {
    return RecordToArray(env, record, kAsEntryFields);
}
jobjectArray ClEntry2ToArray(JNIEnv* env, const MS_CLENTRY2* record) {
    return RecordToArray(env, record, kClEntry2Fields, record->port);
}
jobjectArray AsEntry2ToArray(JNIEnv* env, const MS_ASENTRY2* record) {
    return RecordToArray(env, record, kAsEntry2Fields, record->port);
}
jobjectArray ClEntryToArray(JNIEnv* env, const LG_CLLIST_SNC* record) {
    return RecordToArray(env, record, kClEntryFields);
}
jobjectArray AsEntryToArray_SNC(JNIEnv* env, const LG_ASLIST_SNC* record) {
    return RecordToArray(env, record, kAsEntrySncFields);
}

// n records as String[n][k][2]; null once an exception is pending.
template <class Record, class Builder>
jobjectArray ListToArray(JNIEnv* env, const Record* list, int n, Builder build) {
    jobjectArray all = env->NewObjectArray(n, STRING_2DARRAY_CLASS, nullptr);
    if (env->ExceptionCheck() || all == nullptr) return nullptr;
    for (int i = 0; i < n; ++i) {
        jobjectArray one = build(env, &list[i]);
        if (one == nullptr) return nullptr;
        env->SetObjectArrayElement(all, i, one);
        if (env->ExceptionCheck()) return nullptr;
        env->DeleteLocalRef(one);
    }
    return all;
}

// ---- the host lookups

bool IsAny(const VUN_UTF16* group) { return strcmpU16(group, u"ANY") == 0 || strcmpU16(group, u"any") == 0; }

// The group to resolve: "ANY" and "any" name the message server's first group.
int ResolveAny(const VUN_UTF16* name, const VUN_UTF16* group, const VUN_UTF16* mshost,
               const VUN_UTF16* msserv, const VUN_UTF16* shownHost, VUN_UTF16* target) {
    if (!IsAny(group)) {
        strcpy_sU16(target, kGroupUnits, group);
        return 0;
    }
    HuxTrcLine(u"DORU> %s LgApplSrvInfo mshost: %s, msserv: %s\n", name, shownHost, msserv);
    LG_ASLIST* servers = nullptr;
    LG_CLLIST* groups = nullptr;
    int nServers = 0, nGroups = 0;
    const int r = LgApplSrvInfo(mshost, msserv, &servers, &nServers, &groups, &nGroups);
    if (r != 0) {
        errLineLgNatives(__LINE__, u"DORU> Error %s LgApplSrvInfo failed(%d)\n", name, r);
        errLineLgNatives(__LINE__, u"      mshost: %s, msserv %s\n", shownHost, msserv);
        return MapLayer(r);
    }
    if (nGroups < 1) {
        errLineLgNatives(__LINE__, u"DORU> Error %s LgApplSrvInfo returned no groups(%d)\n", name, nGroups);
        errLineLgNatives(__LINE__, u"      mshost: %s, msserv %s\n", shownHost, msserv);
        return MapLayer(LGENOGROUPS);
    }
    strcpy_sU16(target, kGroupUnits, groups[0].group);
    return 0;
}

struct HostAnswer {
    char host[kHostBytes] = {};  // the host name, or for the address form its text in kAddrBytes
    char snc[kSncBytes] = {};
    uint16_t port = 0;
};

struct HostArgs {
    VUN_UTF16 group[kGroupUnits];
    VUN_UTF16 mshost[kMshostUnits];
    VUN_UTF16 msserv[kMsservUnits];
    const VUN_UTF16* shownHost = u"";  // mshost as the lines show it
};

// The layer's lookup of a host native: LgGroup4Rfc for the host name, or for
// the address form (the hidden natives) LgGroupSec and LgGroupSncSec.
int Lookup(const VUN_UTF16* name, const HostArgs& a, const VUN_UTF16* group, bool withSnc, bool addressForm,
           VUN_UTF16* host, VUN_UTF16* snc, uint16_t* port) {
    VUN_UTF16 asname[40];
    unsigned char lb = 0;
    int r = 0;
    if (!addressForm) {
        HuxTrcLine(u"DORU> %s LgGroup4Rfc mshost: %s, msserv: %s, group: %s\n", name, a.shownHost, a.msserv,
                   group);
        r = LgGroup4Rfc(a.mshost, a.msserv, group, host, LG_HOSTNAME_LEN, port, withSnc ? snc : nullptr,
                        withSnc ? LG_SNC_LB_LEN : 0, &lb, asname, 40);
        if (r != 0) {
            errLineLgNatives(__LINE__, u"DORU> Error %s LgGroup4Rfc failed(%d)\n", name, r);
            errLineLgNatives(__LINE__, u"      mshost: %s, msserv: %s, r_group: %s\n", a.shownHost, a.msserv,
                             group);
        }
        return r;
    }
    VUN_UTF16 release[16];
    r = withSnc
            ? LgGroupSncSec(a.mshost, a.msserv, group, host, LG_ADDR_LEN, port, release, 16, snc,
                            LG_SNC_LB_LEN, &lb, asname, 40)
            : LgGroupSec(a.mshost, a.msserv, group, host, LG_ADDR_LEN, port, release, 16, &lb, asname, 40);
    if (r != 0) errLineLgNatives(__LINE__, u"DORU> Error %s LgGroupSec failed(%d)\n", name, r);
    return r;
}

// doru_lg_host, doru_lg_snc_host and the hidden natives' doru_lg and
// doru_lg_snc: the group resolved; the SNC forms take "ANY" as a group name.
int doru_lg_host(const VUN_UTF16* name, const HostArgs& a, bool withSnc, bool addressForm,
                 HostAnswer* answer) {
    HuxTrcLine(u"DORU> %s\n", name);
    if (const int rc = SetTimeout(name); rc != 0) return rc;
    VUN_UTF16 resolved[kGroupUnits];
    if (withSnc) {
        strcpy_sU16(resolved, kGroupUnits, a.group);
    } else if (const int rc = ResolveAny(name, a.group, a.mshost, a.msserv, a.shownHost, resolved); rc != 0) {
        return rc;
    }
    VUN_UTF16 host[LG_HOSTNAME_LEN] = {};
    VUN_UTF16 snc[LG_SNC_LB_LEN] = {};
    if (const int r = Lookup(name, a, resolved, withSnc, addressForm, host, snc, &answer->port); r != 0)
        return MapLayer(r);
    int rc = UcsToUtf8s(answer->host, addressForm ? kAddrBytes : kHostBytes, nullptr, host);
    if (rc != 0) {
        errLineLgNatives(__LINE__, u"DORU> Error %s UcsToUtf8s failed(%d)\n", name, rc);
        errLineLgNatives(__LINE__, u"      for hostname=%s\n", host);
        LgReset();
        return 1;
    }
    if (withSnc && (rc = UcsToUtf8s(answer->snc, kSncBytes, nullptr, snc)) != 0) {
        errLineLgNatives(__LINE__, u"DORU> Error %s UcsToUtf8s failed(%d)\n", name, rc);
        errLineLgNatives(__LINE__, u"      for sncname_app=%s\n", snc);
        LgReset();
        return 1;
    }
    HuxTrcLine(u"DORU> %s LgGroup4Rfc mshost: %s, msserv: %s, group: %s returned host: %.46s, port: %u\n",
               name, a.shownHost, a.msserv, a.group, host, static_cast<unsigned>(answer->port));
    LgReset();
    return 0;
}

// A host native: the strings in, the worker inside the section, then the
// host (or address) array, the SNC name's bytes and the port out.
int HostNative(JNIEnv* env, const VUN_UTF16* name, bool withSnc, bool addressForm, jstring group,
               jstring mshost, jstring msserv, jbyteArray sncArray, jbyteArray hostArray,
               jintArray portArray) {
    HostArgs args;
    if (!JavaText(env, group, args.group, kGroupUnits, __LINE__) ||
        !JavaText(env, mshost, args.mshost, kMshostUnits, __LINE__) ||
        !JavaText(env, msserv, args.msserv, kMsservUnits, __LINE__))
        return 1;
    const ShownHost shown(args.mshost);
    args.shownHost = shown.text();
    HostAnswer answer;
    int rc = 0;
    {
        DoruSection section;
        rc = doru_lg_host(name, args, withSnc, addressForm, &answer);
    }
    if (rc != 0) return rc;
    if (arrToJBarr_ex(answer.host, addressForm ? kAddrBytes : kHostBytes, env, hostArray, kLgNativesFile,
                      __LINE__) != 0)
        return 1;
    // Only the SNC name's bytes, none for an empty name: the rest of the array stays as Java has it.
    if (withSnc) {
        const int n = static_cast<int>(std::strlen(answer.snc));
        if (sncArray == nullptr ||
            (n > 0 && arrToJBarr_ex(answer.snc, n, env, sncArray, kLgNativesFile, __LINE__) != 0))
            return 1;
    }
    const int port = answer.port;
    return arrToJIarr_ex(&port, 1, env, portArray, kLgNativesFile, __LINE__) == 0 ? 0 : 1;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_LG_nativeGet_1MS_1Host(
    JNIEnv* env, jclass, jstring group, jstring mshost, jstring msserv, jbyteArray hostArray,
    jintArray portArray) {
    Hux3NativeCall counted;
    return HostNative(env, LG_NATIVE_NAME(nativeGet_1MS_1Host), false, false, group, mshost, msserv, nullptr,
                      hostArray, portArray);
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_LG_nativeGet_1MS_1SNC_1Host(
    JNIEnv* env, jclass, jstring group, jstring mshost, jstring msserv, jobject, jbyteArray sncArray,
    jbyteArray hostArray, jintArray portArray) {
    Hux3NativeCall counted;
    return HostNative(env, LG_NATIVE_NAME(nativeGet_1MS_1SNC_1Host), true, false, group, mshost, msserv,
                      sncArray, hostArray, portArray);
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_LG_nativeGetAsForLG(
    JNIEnv* env, jclass, jstring mshost, jstring msserv, jstring lgName, jobjectArray result) {
    Hux3NativeCall counted;
    const VUN_UTF16* name = LG_NATIVE_NAME(nativeGetAsForLG);
    // Checked before anything runs: a store into an empty array would only raise.
    if (result == nullptr || env->GetArrayLength(result) < 1) return 1;
    UcString host, serv, group;
    if (!host.take(env, mshost) || !serv.take(env, msserv) || !group.take(env, lgName)) return 1;
    HuxTrcLine(u"DORU> %s GetAsForLG mshost: %s, msserv: %s, lgName: %s\n", name, ShownHost(host.text).text(),
               serv.text, group.text);
    if (const int rc = SetTimeout(name); rc != 0) return rc;
    LG_ASLIST* list = nullptr;
    int count = 0;
    const int r = LgApplSrvList4Group(host.text, serv.text, group.text, &list, &count);
    struct Owned {
        LG_ASLIST* p;
        ~Owned() { std::free(p); }
    } owned{list};
    if (r != 0) {
        errLineLgNatives(__LINE__, u"DORU> Error %s LgApplSrvList4Group failed(%d)\n", name, r);
        return MapLayer(r);
    }
    if (const int rc = DOruLGCreateJNIGlobalRefs(env); rc != 0) return rc;
    jobjectArray servers = ListToArray(env, list, count, AsEntryToArray);
    if (servers == nullptr) return 2;
    env->SetObjectArrayElement(result, 0, servers);
    if (env->ExceptionCheck()) return 2;
    LgReset();
    return 0;
}

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_LG_nativeGetSID(JNIEnv* env, jclass,
                                                                               jstring mshost, jstring msserv,
                                                                               jobjectArray result) {
    Hux3NativeCall counted;
    const VUN_UTF16* name = LG_NATIVE_NAME(nativeGetSID);
    UcString host, serv;
    if (!host.take(env, mshost) || !serv.take(env, msserv)) return 1;
    HuxTrcLine(u"DORU> %s GetSID mshost: %s, msserv: %s\n", name, ShownHost(host.text).text(), serv.text);
    if (result == nullptr || env->GetArrayLength(result) != 1) return 1;
    if (const int rc = SetTimeout(name); rc != 0) return rc;
    // Room for a system ID of all 8 characters and its terminator.
    VUN_UTF16 sid[9] = {};
    if (const int r = LgGetSID(host.text, serv.text, sid, 9); r != 0) {
        errLineLgNatives(__LINE__, u"DORU> Error %s GetSID failed(%d)\n", name, r);
        return MapLayer(r);
    }
    jstring text = CreateNewString(env, sid, strnlenU16(sid, 8));
    if (env->ExceptionCheck()) return 2;
    env->SetObjectArrayElement(result, 0, text);
    if (env->ExceptionCheck()) return 2;
    LgReset();
    return 0;
}

namespace {
// The two lists into result[0] (groups) and result[1] (servers): 0, or 1 / 2.
template <class Group, class Server, class GroupRows, class ServerRows>
int ListsOut(JNIEnv* env, jobjectArray result, const Group* groups, int nGroups, const Server* servers,
             int nServers, GroupRows groupRows, ServerRows serverRows) {
    if (const int rc = DOruLGCreateJNIGlobalRefs(env); rc != 0) return rc;
    jobjectArray g = ListToArray(env, groups, nGroups, groupRows);
    if (g == nullptr) return 2;
    jobjectArray s = ListToArray(env, servers, nServers, serverRows);
    if (s == nullptr) return 2;
    env->SetObjectArrayElement(result, 0, g);
    if (env->ExceptionCheck()) return 2;
    env->SetObjectArrayElement(result, 1, s);
    if (env->ExceptionCheck()) return 2;
    return 0;
}
}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_vun_conn_rfc_driver_LG_nativeLgApplSrvInfo_1Host(
    JNIEnv* env, jclass, jstring mshost, jstring msserv, jobjectArray result) {
    Hux3NativeCall counted;
    const VUN_UTF16* name = LG_NATIVE_NAME(nativeLgApplSrvInfo_1Host);
    UcString host, serv;
    if (!host.take(env, mshost) || !serv.take(env, msserv)) return 1;
    const ShownHost shown(host.text);
    HuxTrcLine(u"DORU> %s nativeLgApplSrvInfo_Host mshost: %s, msserv: %s\n", name, shown.text(), serv.text);
    if (result == nullptr || env->GetArrayLength(result) != 2) return 1;
    if (const int rc = SetTimeout(name); rc != 0) return rc;
    MS_CLENTRY2* groups = nullptr;
    MS_ASENTRY2* servers = nullptr;
    int nGroups = 0, nServers = 0;
    struct Owned {
        MS_CLENTRY2** g;
        MS_ASENTRY2** s;
        ~Owned() {
            std::free(*g);
            std::free(*s);
        }
    } owned{&groups, &servers};
    if (const int r = LgGroupList4Rfc(host.text, serv.text, &groups, &nGroups); r != 0) {
        errLineLgNatives(__LINE__, u"DORU> Error %s LgGroupList4Rfc failed(%d) for mshost: %s, msserv %s\n",
                         name, r, shown.text(), serv.text);
        return MapLayer(r);
    }
    if (const int r = LgApplSrvList4Rfc(host.text, serv.text, &servers, &nServers); r != 0) {
        errLineLgNatives(__LINE__, u"DORU> Error %s LgApplSrvList4Rfc failed(%d) for mshost: %s, msserv %s\n",
                         name, r, shown.text(), serv.text);
        return MapLayer(r);
    }
    if (const int rc =
            ListsOut(env, result, groups, nGroups, servers, nServers, ClEntry2ToArray, AsEntry2ToArray);
        rc != 0)
        return rc;
    LgReset();
    return 0;
}

// Defined under their JNI names but hidden: the JVM cannot bind them.
extern "C" __attribute__((visibility("hidden"))) jint Java_com_vun_conn_rfc_driver_LG_nativeGet_1MS(
    JNIEnv* env, jclass, jstring group, jstring mshost, jstring msserv, jbyteArray addrArray,
    jintArray portArray) {
    Hux3NativeCall counted;
    return HostNative(env, LG_NATIVE_NAME(nativeGet_1MS), false, true, group, mshost, msserv, nullptr,
                      addrArray, portArray);
}

extern "C" __attribute__((visibility("hidden"))) jint Java_com_vun_conn_rfc_driver_LG_nativeGet_1MS_1SNC(
    JNIEnv* env, jclass, jstring group, jstring mshost, jstring msserv, jobject, jbyteArray sncArray,
    jbyteArray addrArray, jintArray portArray) {
    Hux3NativeCall counted;
    return HostNative(env, LG_NATIVE_NAME(nativeGet_1MS_1SNC), true, true, group, mshost, msserv, sncArray,
                      addrArray, portArray);
}

extern "C" __attribute__((visibility("hidden"))) jint Java_com_vun_conn_rfc_driver_LG_nativeLgApplSrvInfo(
    JNIEnv* env, jclass, jstring mshost, jstring msserv, jobjectArray result) {
    Hux3NativeCall counted;
    const VUN_UTF16* name = LG_NATIVE_NAME(nativeLgApplSrvInfo);
    UcString host, serv;
    if (!host.take(env, mshost) || !serv.take(env, msserv)) return 1;
    if (result == nullptr || env->GetArrayLength(result) != 2) return 1;
    if (const int rc = SetTimeout(name); rc != 0) return rc;
    LG_ASLIST_SNC* servers = nullptr;
    LG_CLLIST_SNC* groups = nullptr;
    int nServers = 0, nGroups = 0;
    // The lists belong to the layer's rings.
    if (const int r = LgApplSrvInfoWithSnc(host.text, serv.text, &servers, &nServers, &groups, &nGroups);
        r != 0) {
        errLineLgNatives(__LINE__, u"DORU> Error %s LgApplSrvInfoWithSnc failed(%d)\n", name, r);
        return MapLayer(r);
    }
    if (const int rc =
            ListsOut(env, result, groups, nGroups, servers, nServers, ClEntryToArray, AsEntryToArray_SNC);
        rc != 0)
        return rc;
    LgReset();
    return 0;
}
