// The CpicDriver natives against a recording fake of the calls beneath them,
// in a JVM started in this process with -Xcheck:jni. The fake comes in by
// the linker's --wrap: each __wrap_ function records what the native handed
// over and either answers as scripted or passes the call to the real one.
// What must be refused is refused before any call is recorded.
#include <gtest/gtest.h>
#include <jni.h>
#include <uuid/uuid.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cpic/conversation.h"
#include "cpic/conversation_data.h"
#include "cpic/cpic.h"
#include "cpic/cpic_internal.h"
#include "cpic/registered_server.h"
#include "jni/embedded_jvm.h"
#include "ni/ni.h"
#include "process/process.h"
#include "process/thr.h"
#include "runtime/u16string.h"
#include "support/temp_dir.h"
#include "support/trace_file.h"

#define NATIVE(part) Java_com_vun_conn_rfc_driver_CpicDriver_##part

extern "C" {
jint NATIVE(nativeVUN_1CMINIT4)(JNIEnv*, jclass, jbyteArray, jstring, jstring, jstring, jstring, jstring,
                                jstring, jint, jint, jint, jint, jstring, jstring, jstring);
jint NATIVE(nativeVUN_1CMINIT3)(JNIEnv*, jclass, jbyteArray, jstring, jstring, jstring, jstring, jstring,
                                jstring, jint, jint, jint, jstring, jstring, jstring);
jint NATIVE(nativeCMALLC)(JNIEnv*, jclass, jbyteArray);
jint NATIVE(nativeCMDEAL)(JNIEnv*, jclass, jbyteArray);
jint NATIVE(nativeCMSEND)(JNIEnv*, jclass, jbyteArray, jbyteArray, jint);
jint NATIVE(nativeCMSPLN)(JNIEnv*, jclass, jbyteArray, jstring);
jint NATIVE(nativeCpic_1coxread)(JNIEnv*, jclass, jbyteArray, jint, jbyteArray, jintArray);
jint NATIVE(nativeRflushCMRCV)(JNIEnv*, jclass, jbyteArray, jbyteArray, jint, jintArray);
jint NATIVE(nativeVUN_1CMCANCEL)(JNIEnv*, jclass, jbyteArray, jint);
jint NATIVE(nativeVUN_1CMSETPING)(JNIEnv*, jclass, jint, jint, jint, jint);
jint NATIVE(nativeVUN_1CMSETPING2)(JNIEnv*, jclass, jint, jint, jint, jint, jint);
void NATIVE(nativeCoxclose)(JNIEnv*, jclass, jbyteArray, jint, jboolean, jboolean);
void NATIVE(nativeCoxabort)(JNIEnv*, jclass, jbyteArray, jint, jboolean, jboolean);
jint NATIVE(nativeVUN_1CMREGTP3)(JNIEnv*, jclass, jstring, jstring, jstring, jintArray, jstring, jstring,
                                 jbyte, jboolean);
jint NATIVE(nativeVUN_1CMREGTP2)(JNIEnv*, jclass, jstring, jstring, jstring, jintArray, jstring, jstring,
                                 jbyte, jboolean);
jint NATIVE(nativeVUN_1CMUNREGTP3)(JNIEnv*, jclass, jint);
jint NATIVE(nativeVUN_1CMLISTEN)(JNIEnv*, jclass, jint);
jint NATIVE(nativeVUN_1CMGETNEXTHDL)(JNIEnv*, jclass, jintArray);
jint NATIVE(nativeVUN_1CMACCPTP3)(JNIEnv*, jclass, jbyteArray, jint, jint);
jint NATIVE(nativeVUN_1CMACCPTP)(JNIEnv*, jclass, jbyteArray, jint, jint);
jint NATIVE(nativeVUN_1CMLISTEN3)(JNIEnv*, jclass, jbyteArray);
jint NATIVE(nativeVUN_1CMNOREGTP)(JNIEnv*, jclass, jstring, jstring, jstring, jintArray);
jint NATIVE(nativeVUN_1CMKEEPALIVE)(JNIEnv*, jclass, jbyteArray, jint);
jint NATIVE(nativeVUN_1CMSETLOCALADDR)(JNIEnv*, jclass, jstring, jintArray);
jint NATIVE(nativeVUN_1CMCONNECTTIMEOUT)(JNIEnv*, jclass, jint);
jint NATIVE(setBufferSize)(JNIEnv*, jclass, jint);
jint NATIVE(nativeVUN_1CMMAXCONV)(JNIEnv*, jclass, jint);
jint NATIVE(nativeChangeCpicTraceFile)(JNIEnv*, jclass, jstring);
jint NATIVE(nativeChangeCpicTraceLevel)(JNIEnv*, jclass, jint);
jint NATIVE(nativeSetCpicTrace)(JNIEnv*, jclass, jint, jstring);
jint NATIVE(nativeGetCpicTrace)(JNIEnv*, jclass);
jstring NATIVE(getTraceFileName)(JNIEnv*, jclass);
jint NATIVE(nativeCpicGetVersion)(JNIEnv*, jclass, jintArray);
jint NATIVE(nativeCreateUUID)(JNIEnv*, jclass, jbyteArray);
jint NATIVE(nativeSncMode)(JNIEnv*, jclass, jbyteArray);
jstring NATIVE(nativeSncPartnerName)(JNIEnv*, jclass, jbyteArray);
jint NATIVE(nativeSncPartnerAclKey)(JNIEnv*, jclass, jbyteArray, jbyteArray);
jint NATIVE(CMNAMETOACLKEY)(JNIEnv*, jclass, jstring, jstring, jbyteArray, jint, jintArray, jint);
jint NATIVE(nativeSetCpicTraceFileSize)(JNIEnv*, jclass, jint);
jint NATIVE(nativeSetAcceptRemoteTrace)(JNIEnv*, jclass, jint);
jint NATIVE(nativeGetDNSCacheTTL)(JNIEnv*, jclass);
jint NATIVE(nativeGetDNSNegativeCacheTTL)(JNIEnv*, jclass);
}

namespace {

// What the fake saw, in order, and what it is to answer.
std::vector<std::string> calls;
std::map<std::string, int> script;  // a call's scripted result; else the real call runs
CPIC_SNC_DATA last_snc{};
bool last_snc_given = false;
CPIC_INIT_OPT last_options{};
std::u16string last_dest, last_init_lu, last_tp, last_host, last_serv;
VUN_UTF16 last_protocol = 0;
int last_trace = 0;
int level_at_call = -1;  // ct_level when the CPI-C trace call came
NI_PARAM_DATA last_param{};
const unsigned char kGatewayId[8] = {0xC0, 0xFF, 0xEE, 1, 2, 3, 4, 5};

std::vector<std::string> Take() { return std::exchange(calls, {}); }

bool Scripted(const std::string& name, int* rc) {
    auto it = script.find(name);
    if (it == script.end()) return false;
    *rc = it->second;
    return true;
}

std::string Text(const VUN_UTF16* s) {
    std::string out;
    for (; s != nullptr && *s != 0; ++s) out += *s < 128 ? static_cast<char>(*s) : '?';
    return out;
}

}  // namespace

// The calls are C++ functions, so the linker wraps their mangled names
// (listed again in extra.cmake): a fake is defined under the wrapped name,
// and the real call stays reachable under its __real_ name.
#define WRAPPED(mangled) __asm__("__wrap_" #mangled)
#define REAL(mangled) __asm__("__real_" #mangled)

int RealSetLocalAddr(const VUN_UTF16*, int, int*) REAL(_Z18VUN_CMSETLOCALADDRPKDsiPi);
int RealChangeTraceLevel(int) REAL(_Z22VUN_CMCHANGETRACELEVELi);
int RealTrace(int, const VUN_UTF16*) REAL(_Z11VUN_CMTRACEiPKDs);
int RealGetTrace(int*) REAL(_Z14VUN_CMGETTRACEPi);

int FakeStinit4(unsigned char*, const VUN_UTF16*, const VUN_UTF16*, const VUN_UTF16*, const VUN_UTF16*,
                const VUN_UTF16*, VUN_UTF16, int, const CPIC_SNC_DATA*, CPIC_INIT_OPT*, int*)
    WRAPPED(_Z11VUN_STINIT4PhPKDsS1_S1_S1_S1_DsiPK13CPIC_SNC_DATAP13CPIC_INIT_OPTPi);
int FakeStinit4(unsigned char* conv_id, const VUN_UTF16* dest, const VUN_UTF16* lu, const VUN_UTF16* tp,
                const VUN_UTF16* host, const VUN_UTF16* serv, VUN_UTF16 protocol, int trace_level,
                const CPIC_SNC_DATA* snc, CPIC_INIT_OPT* opt, int* rc) {
    calls.push_back("VUN_STINIT4 " + Text(dest) + " " + Text(tp) + " " + Text(serv));
    last_snc_given = snc != nullptr;
    last_snc = snc != nullptr ? *snc : CPIC_SNC_DATA{};
    last_options = *opt;
    last_dest = dest;
    last_init_lu = lu;
    last_tp = tp;
    last_host = host;
    last_serv = serv;
    last_protocol = protocol;
    last_trace = trace_level;
    std::memcpy(conv_id, kGatewayId, 8);
    int result = 0;
    Scripted("VUN_STINIT4", &result);
    *rc = result;
    return result;
}

// A conversation call with an id and a return code.
int ConvCall(const char* name, const unsigned char* conv_id, int* rc, const std::string& more = "") {
    calls.push_back(name + (" " + std::to_string(conv_id[0])) + more);
    *rc = 0;
    Scripted(name, rc);
    return *rc;
}
int FakeAllc(const unsigned char*, int*) WRAPPED(_Z6STALLCPKhPi);
int FakeAllc(const unsigned char* conv_id, int* rc) { return ConvCall("STALLC", conv_id, rc); }
int FakeDeal(const unsigned char*, int*) WRAPPED(_Z6STDEALPKhPi);
int FakeDeal(const unsigned char* conv_id, int* rc) { return ConvCall("STDEAL", conv_id, rc); }
std::vector<unsigned char> last_data;
// Not -1: the fake reads this many bytes, as a send repeated after a time-out
// reads its first try's length.
int send_reads = -1;
int FakeSend(const unsigned char*, const unsigned char*, int*, int*, int*) WRAPPED(_Z6STSENDPKhS0_PiS1_S1_);
int FakeSend(const unsigned char* conv_id, const unsigned char* data, int* length, int* rts, int* rc) {
    const int reads = send_reads >= 0 ? send_reads : *length;
    last_data.assign(data, data + std::max(0, std::min(reads, 1 << 20)));
    *rts = 1;  // not handed back
    return ConvCall("STSEND", conv_id, rc, " " + std::to_string(*length));
}
std::u16string last_lu;
int FakeSetPartnerLu(const unsigned char*, const VUN_UTF16*, const int*, int*) WRAPPED(_Z6STSPLNPKhPKDsPKiPi);
int FakeSetPartnerLu(const unsigned char* conv_id, const VUN_UTF16* lu, const int* length, int* rc) {
    last_lu.assign(lu, static_cast<size_t>(*length));
    return ConvCall("STSPLN", conv_id, rc, " " + std::to_string(*length));
}
int FakeKeepAlive(const unsigned char*, int, int*) WRAPPED(_Z15VUN_CMKEEPALIVEPKhiPi);
int FakeKeepAlive(const unsigned char* conv_id, int timeout, int* rc) {
    return ConvCall("VUN_CMKEEPALIVE", conv_id, rc, " " + std::to_string(timeout));
}

int FakeSetLocalAddr(const VUN_UTF16*, int, int*) WRAPPED(_Z18VUN_CMSETLOCALADDRPKDsiPi);
int FakeSetLocalAddr(const VUN_UTF16* address, int length, int* func_rc) {
    calls.push_back("VUN_CMSETLOCALADDR " + Text(address) + " " + std::to_string(length));
    return RealSetLocalAddr(address, length, func_rc);
}
int FakeConnectTimeout(int, int*) WRAPPED(_Z20VUN_CMCONNECTTIMEOUTiPi);
int FakeConnectTimeout(int timeout, int* rc) {
    calls.push_back("VUN_CMCONNECTTIMEOUT " + std::to_string(timeout));
    *rc = timeout < -1 ? 20 : 0;
    return *rc;
}
int FakeSetParamEx(const NI_PARAM_DATA*) WRAPPED(_Z12NiSetParamExPK13NI_PARAM_DATA);
int FakeSetParamEx(const NI_PARAM_DATA* param) {
    calls.push_back("NiSetParamEx");
    last_param = *param;
    int rc = 0;
    Scripted("NiSetParamEx", &rc);
    return rc;
}
int FakeMaxConv(int) WRAPPED(_Z13VUN_CMMAXCONVi);
int FakeMaxConv(int n) {
    calls.push_back("VUN_CMMAXCONV " + std::to_string(n));
    int rc = 0;
    Scripted("VUN_CMMAXCONV", &rc);
    return rc;
}
int FakeChangeTraceFile(const VUN_UTF16*) WRAPPED(_Z21VUN_CMCHANGETRACEFILEPKDs);
int FakeChangeTraceFile(const VUN_UTF16* name) {
    calls.push_back("VUN_CMCHANGETRACEFILE " + Text(name));
    int rc = 0;
    Scripted("VUN_CMCHANGETRACEFILE", &rc);
    return rc;
}
int FakeChangeTraceLevel(int) WRAPPED(_Z22VUN_CMCHANGETRACELEVELi);
int FakeChangeTraceLevel(int level) {
    calls.push_back("VUN_CMCHANGETRACELEVEL " + std::to_string(level));
    level_at_call = ct_level.load();
    return RealChangeTraceLevel(level);
}
int FakeTrace(int, const VUN_UTF16*) WRAPPED(_Z11VUN_CMTRACEiPKDs);
int FakeTrace(int level, const VUN_UTF16* name) {
    calls.push_back("VUN_CMTRACE " + std::to_string(level) + " " + Text(name));
    level_at_call = ct_level.load();
    int rc = 0;
    if (Scripted("VUN_CMTRACE", &rc)) return rc;
    return RealTrace(level, name);
}
// The level a scripted success of VUN_CMGETTRACE reads.
int next_trace_level = 0;
int FakeGetTrace(int*) WRAPPED(_Z14VUN_CMGETTRACEPi);
int FakeGetTrace(int* level) {
    calls.push_back("VUN_CMGETTRACE");
    int rc = 0;
    if (!Scripted("VUN_CMGETTRACE", &rc)) return RealGetTrace(level);
    if (rc == 0) *level = next_trace_level;
    return rc;
}

// A host-cache life time: the scripted code, with these seconds read on
// success; else the real reader answers.
unsigned next_life_time = 0;
int LifeTime(const char* name, unsigned* seconds, int (*real)(unsigned*)) {
    int rc = 0;
    if (!Scripted(name, &rc)) return real(seconds);
    calls.push_back(name);
    if (rc == 0) *seconds = next_life_time;
    return rc;
}
int RealHostBufTimeout(unsigned*) REAL(_Z19NiGetHostBufTimeoutPj);
int RealHostBufTimeoutInvalid(unsigned*) REAL(_Z26NiGetHostBufTimeoutInvalidPj);
int FakeHostBufTimeout(unsigned*) WRAPPED(_Z19NiGetHostBufTimeoutPj);
int FakeHostBufTimeout(unsigned* seconds) {
    return LifeTime("NiGetHostBufTimeout", seconds, RealHostBufTimeout);
}
int FakeHostBufTimeoutInvalid(unsigned*) WRAPPED(_Z26NiGetHostBufTimeoutInvalidPj);
int FakeHostBufTimeoutInvalid(unsigned* seconds) {
    return LifeTime("NiGetHostBufTimeoutInvalid", seconds, RealHostBufTimeoutInvalid);
}

// The next receive's answer: its code, how many bytes, and the outputs.
struct ReceiveScript {
    int rc = 0;
    int length = 0;
    int data_received = 2;
    int status = 1;
} next_receive;
int last_requested = -1;
// Set: runs while the receive waits, as another Java thread would.
std::function<void()> during_receive;
int FakeReceive(const unsigned char*, unsigned char*, const int*, int*, int*, int*, int*, int*)
    WRAPPED(_Z5STRCVPKhPhPKiPiS4_S4_S4_S4_);
int FakeReceive(const unsigned char* conv_id, unsigned char* buffer, const int* requested, int* data_received,
                int* received_length, int* status, int* rts, int* rc) {
    last_requested = *requested;
    if (during_receive) during_receive();
    int n = std::max(0, std::min(next_receive.length, *requested));
    for (int i = 0; i < n; ++i) buffer[i] = static_cast<unsigned char>(0xA0 + i % 16);
    *data_received = next_receive.data_received;
    *received_length = n;
    *status = next_receive.status;
    *rts = 0;
    *rc = next_receive.rc;
    calls.push_back("STRCV " + std::to_string(conv_id[0]) + " " + std::to_string(*requested));
    return *rc;
}
int FakeTimeout2(const unsigned char*, int, int*) WRAPPED(_Z14VUN_CMTIMEOUT2PKhiPi);
int FakeTimeout2(const unsigned char* conv_id, int ms, int* rc) {
    return ConvCall("VUN_CMTIMEOUT2", conv_id, rc, " " + std::to_string(ms));
}
int FakeCancel(const unsigned char*, const int*, int*) WRAPPED(_Z12VUN_CMCANCELPKhPKiPi);
int FakeCancel(const unsigned char* conv_id, const int* type, int* rc) {
    return ConvCall("VUN_CMCANCEL", conv_id, rc, " " + std::to_string(*type));
}

// A call without id: its name and arguments recorded, the scripted or 0 result.
int Plain(const std::string& name, const std::string& args, int* rc = nullptr) {
    calls.push_back(name + args);
    int result = 0;
    Scripted(name, &result);
    if (rc != nullptr) *rc = result;
    return result;
}
std::string Args(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += " " + std::to_string(v);
    return out;
}
int FakeSetPing(int, int, int, int, int*) WRAPPED(_Z13VUN_CMSETPINGiiiiPi);
int FakeSetPing(int on, int reply, int period, int write_timeout, int* rc) {
    return Plain("VUN_CMSETPING", Args({on, reply, period, write_timeout}), rc);
}
int FakeSetPing2(int, int, int, int, int, int*) WRAPPED(_Z14VUN_CMSETPING2iiiiiPi);
int FakeSetPing2(int on, int reply, int reply_timeout, int period, int write_timeout, int* rc) {
    return Plain("VUN_CMSETPING2", Args({on, reply, reply_timeout, period, write_timeout}), rc);
}
int FakeNoNiCheck(int) WRAPPED(_Z16VUN_CMNO_NICHECKi);
int FakeNoNiCheck(int count) { return Plain("VUN_CMNO_NICHECK", Args({count})); }

CPIC_SNC_DATA last_reg_snc{};
int FakeRegister(const char* name, const VUN_UTF16* tp, const VUN_UTF16* host, const VUN_UTF16* serv,
                 int* handle, const CPIC_SNC_DATA* snc, int* rc) {
    last_reg_snc = *snc;
    *handle = 4711;
    return Plain(name, " " + Text(tp) + " " + Text(host) + " " + Text(serv), rc);
}
int FakeRegTp3(const VUN_UTF16*, const VUN_UTF16*, const VUN_UTF16*, int*, const CPIC_SNC_DATA*, int*)
    WRAPPED(_Z12VUN_CMREGTP3PKDsS0_S0_PiPK13CPIC_SNC_DATAS1_);
int FakeRegTp3(const VUN_UTF16* tp, const VUN_UTF16* host, const VUN_UTF16* serv, int* handle,
               const CPIC_SNC_DATA* snc, int* rc) {
    return FakeRegister("VUN_CMREGTP3", tp, host, serv, handle, snc, rc);
}
int FakeRegTp2(const VUN_UTF16*, const VUN_UTF16*, const VUN_UTF16*, int*, const CPIC_SNC_DATA*, int*)
    WRAPPED(_Z12VUN_CMREGTP2PKDsS0_S0_PiPK13CPIC_SNC_DATAS1_);
int FakeRegTp2(const VUN_UTF16* tp, const VUN_UTF16* host, const VUN_UTF16* serv, int* handle,
               const CPIC_SNC_DATA* snc, int* rc) {
    return FakeRegister("VUN_CMREGTP2", tp, host, serv, handle, snc, rc);
}
int FakeUnregTp3(int, int*) WRAPPED(_Z14VUN_CMUNREGTP3iPi);
int FakeUnregTp3(int handle, int* rc) { return Plain("VUN_CMUNREGTP3", Args({handle}), rc); }
int FakeUnregTp(int, int*) WRAPPED(_Z13VUN_CMUNREGTPiPi);
int FakeUnregTp(int handle, int* rc) { return Plain("VUN_CMUNREGTP", Args({handle}), rc); }
int FakeListen(int, int*) WRAPPED(_Z12VUN_CMLISTENiPi);
int FakeListen(int timeout, int* rc) { return Plain("VUN_CMLISTEN", Args({timeout}), rc); }
int FakeGetNextHdl(int*, void**, int*) WRAPPED(_Z16VUN_CMGETNEXTHDLPiPPvS_);
int FakeGetNextHdl(int* handle, void** user_data, int* rc) {
    calls.push_back(std::string("VUN_CMGETNEXTHDL") +
                    (user_data == nullptr ? " no user data" : " user data"));
    *rc = 0;
    Scripted("VUN_CMGETNEXTHDL", rc);
    // A failing call names no handle.
    if (*rc == 0) *handle = 77;
    return *rc;
}
int AcceptCall(const char* name, int handle, int timeout, unsigned char* conv_id, int* rc) {
    std::memcpy(conv_id, kGatewayId, 8);
    return Plain(name, Args({handle, timeout}), rc);
}
int FakeAccept3(int, int, unsigned char*, void*, int*) WRAPPED(_Z13VUN_CMACCPTP3iiPhPvPi);
int FakeAccept3(int handle, int timeout, unsigned char* conv_id, void*, int* rc) {
    return AcceptCall("VUN_CMACCPTP3", handle, timeout, conv_id, rc);
}
int FakeAccept(int, int, unsigned char*, int*) WRAPPED(_Z12VUN_CMACCPTPiiPhPi);
int FakeAccept(int handle, int timeout, unsigned char* conv_id, int* rc) {
    return AcceptCall("VUN_CMACCPTP", handle, timeout, conv_id, rc);
}
int FakeListen3(const unsigned char*, const int*, int*) WRAPPED(_Z13VUN_CMLISTEN3PKhPKiPi);
int FakeListen3(const unsigned char* conv_id, const int* requested, int* rc) {
    return ConvCall("VUN_CMLISTEN3", conv_id, rc, " " + std::to_string(*requested));
}
int FakeNoRegTp(const VUN_UTF16*, const VUN_UTF16*, const VUN_UTF16*, int*, int*, int*, int*, int*)
    WRAPPED(_Z13VUN_CMNOREGTPPKDsS0_S0_PiS1_S1_S1_S1_);
int FakeNoRegTp(const VUN_UTF16* tp, const VUN_UTF16*, const VUN_UTF16*, int* total, int* init, int* waiting,
                int* running, int* rc) {
    *total = 9;
    *init = 8;
    *waiting = 7;
    *running = 6;
    return Plain("VUN_CMNOREGTP", " " + Text(tp), rc);
}

// The partner's ACL key as the next VUN_CMACLKEY answers it: a real
// mechanism never hands over an empty one.
struct AclKeyScript {
    int rc = 0;
    std::vector<unsigned char> key;
} next_acl_key;
// Set: runs while a key call works, as another Java thread would.
std::function<void()> during_key_call;
int FakeAclKey(const unsigned char*, unsigned char*, int, int*, int*) WRAPPED(_Z12VUN_CMACLKEYPKhPhiPiS2_);
int FakeAclKey(const unsigned char* conv_id, unsigned char* key, int length, int* key_length, int* rc) {
    calls.push_back("VUN_CMACLKEY " + std::to_string(conv_id[0]) + " " + std::to_string(length));
    if (during_key_call) during_key_call();
    *rc = next_acl_key.rc;
    if (*rc != 0) return *rc;
    *key_length = static_cast<int>(next_acl_key.key.size());
    if (*key_length > length) return *rc = CM_PRODUCT_SPECIFIC_ERROR;
    std::copy(next_acl_key.key.begin(), next_acl_key.key.end(), key);
    return 0;
}

// The partner's SNC name: a scripted one, else the real call answers.
std::u16string next_snc_name;
int RealSncName(const unsigned char*, VUN_UTF16*, int, int*) REAL(_Z13VUN_CMSNCNAMEPKhPDsiPi);
int FakeSncName(const unsigned char*, VUN_UTF16*, int, int*) WRAPPED(_Z13VUN_CMSNCNAMEPKhPDsiPi);
int FakeSncName(const unsigned char* conv_id, VUN_UTF16* name, int length, int* rc) {
    if (next_snc_name.empty()) return RealSncName(conv_id, name, length, rc);
    calls.push_back("VUN_CMSNCNAME " + std::to_string(conv_id[0]) + " " + std::to_string(length));
    if (next_snc_name.size() >= static_cast<size_t>(length)) return *rc = CM_PRODUCT_SPECIFIC_ERROR;
    std::copy(next_snc_name.begin(), next_snc_name.end(), name);
    name[next_snc_name.size()] = 0;
    return *rc = 0;
}

// The ACL key of an SNC name: the key's bytes where they fit, or the scripted
// code after leaving a byte and a length behind, as a failing mechanism may.
const std::vector<unsigned char> kNameKey = {0xA1, 0xA2, 0xA3};
std::vector<unsigned char> next_name_key = kNameKey;
// Set: the length a succeeding call claims in place of its key's own.
std::optional<int> name_key_claims;
int FakeNameToAclKey(const VUN_UTF16*, const VUN_UTF16*, unsigned char*, int, int*, int*)
    WRAPPED(_Z18VUN_CMNAMETOACLKEYPKDsS0_PhiPiS2_);
int FakeNameToAclKey(const VUN_UTF16* lib, const VUN_UTF16* name, unsigned char* key, int length,
                     int* key_length, int* rc) {
    calls.push_back("VUN_CMNAMETOACLKEY " + std::to_string(strlenU16(lib)) + " " +
                    std::to_string(strlenU16(name)) + " " + std::to_string(length));
    if (during_key_call) during_key_call();
    *rc = 0;
    if (Scripted("VUN_CMNAMETOACLKEY", rc) && *rc != 0) {
        if (length > 0) key[0] = 0xEE;
        *key_length = 1;
        return *rc;
    }
    if (static_cast<size_t>(length) < next_name_key.size()) return *rc = CM_PRODUCT_SPECIFIC_ERROR;
    std::copy(next_name_key.begin(), next_name_key.end(), key);
    *key_length = name_key_claims.value_or(static_cast<int>(next_name_key.size()));
    return 0;
}

// A UUID: the real one, or the scripted code after writing what a failing
// generator leaves (3: a UUID in the system's order; else zeros).
int RealUuid(unsigned char*) REAL(_Z17pfcreate_vun_uuidPh);
int FakeUuid(unsigned char*) WRAPPED(_Z17pfcreate_vun_uuidPh);
int FakeUuid(unsigned char* uuid) {
    int rc = 0;
    if (!Scripted("pfcreate_vun_uuid", &rc)) return RealUuid(uuid);
    calls.push_back("pfcreate_vun_uuid");
    for (int i = 0; i < 16; ++i) uuid[i] = rc == 3 ? static_cast<unsigned char>(0x30 + i) : 0;
    return rc;
}

// The process and thread numbers: a scripted one answers once, else the
// real call does (the whole library calls these).
std::optional<pid_t> next_pid;
std::optional<THR_ID> next_thread;
extern "C" pid_t __real_getpid();
extern "C" pid_t __wrap_getpid() {
    if (!next_pid) return __real_getpid();
    return *std::exchange(next_pid, std::nullopt);
}
THR_ID RealThreadId() REAL(_Z15ThrGetCurrentIdv);
THR_ID FakeThreadId() WRAPPED(_Z15ThrGetCurrentIdv);
THR_ID FakeThreadId() {
    if (!next_thread) return RealThreadId();
    return *std::exchange(next_thread, std::nullopt);
}

namespace {

using Calls = std::vector<std::string>;
using vuntest::TraceFile;

class DriverCalls : public vuntest::JvmTest {
protected:
    void SetUp() override {
        vuntest::JvmTest::SetUp();
        Take();
        script.clear();
    }
    jstring Str(const std::string& s) { return env->NewStringUTF(s.c_str()); }
    jbyteArray NewBytes(std::vector<jbyte> v) {
        jbyteArray a = env->NewByteArray(static_cast<jsize>(v.size()));
        env->SetByteArrayRegion(a, 0, static_cast<jsize>(v.size()), v.data());
        return a;
    }
    std::vector<jbyte> BytesOf(jbyteArray a) {
        std::vector<jbyte> v(static_cast<size_t>(env->GetArrayLength(a)));
        env->GetByteArrayRegion(a, 0, static_cast<jsize>(v.size()), v.data());
        return v;
    }
    jintArray NewInts(std::vector<jint> v) {
        jintArray a = env->NewIntArray(static_cast<jsize>(v.size()));
        env->SetIntArrayRegion(a, 0, static_cast<jsize>(v.size()), v.data());
        return a;
    }
    std::vector<jint> IntsOf(jintArray a) {
        std::vector<jint> v(static_cast<size_t>(env->GetArrayLength(a)));
        env->GetIntArrayRegion(a, 0, static_cast<jsize>(v.size()), v.data());
        return v;
    }
    // An initialise with everything valid except what the case changes.
    struct InitArgs {
        jbyteArray conv;
        std::string dest = "DEST";
        std::string lu = "";
        std::string tp = "TPNAME";
        std::string host = "127.0.0.1";
        std::string serv = "3300";
        std::string protocol = "I";
        int sncMode = 0;
        int qop = 0;
        const char* myName = nullptr;
        const char* partner = "p:CN=partner";
        const char* lib = nullptr;
        bool three = false;
        int streaming = 0;
    };
    jint Init(const InitArgs& a) {
        jstring my = a.myName != nullptr ? Str(a.myName) : nullptr;
        jstring partner = a.partner != nullptr ? Str(a.partner) : nullptr;
        jstring lib = a.lib != nullptr ? Str(a.lib) : nullptr;
        if (a.three) {
            return NATIVE(nativeVUN_1CMINIT3)(env, nullptr, a.conv, Str(a.dest), Str(a.lu), Str(a.tp),
                                              Str(a.host), Str(a.serv), Str(a.protocol), 2, a.sncMode, a.qop,
                                              my, partner, lib);
        }
        return NATIVE(nativeVUN_1CMINIT4)(env, nullptr, a.conv, Str(a.dest), Str(a.lu), Str(a.tp),
                                          Str(a.host), Str(a.serv), Str(a.protocol), a.streaming, 2,
                                          a.sncMode, a.qop, my, partner, lib);
    }
};

TEST_F(DriverCalls, InitialiseFillsTheSncRecordAndOptions) {
    jbyteArray conv = NewBytes({0, 0, 0, 0, 0, 0, 0, 0, 9});
    // SNC on, no own name, qop 0: a blank own name and level 8.
    EXPECT_EQ(Init({.conv = conv, .sncMode = 1, .qop = 0}), 0);
    EXPECT_EQ(Take(), (Calls{"VUN_STINIT4 DEST TPNAME 3300"}));
    ASSERT_TRUE(last_snc_given);
    EXPECT_EQ(last_snc.version, 1);
    EXPECT_EQ(last_snc.snc_mode, 1);
    EXPECT_EQ(last_snc.snc_role, 1);
    EXPECT_EQ(last_snc.snc_qop, 8);
    EXPECT_EQ(std::u16string(last_snc.myname), u" ");
    EXPECT_EQ(std::u16string(last_snc.partnername), u"p:CN=partner");
    EXPECT_EQ(std::u16string(last_snc.lib), u"");
    EXPECT_EQ(last_options.streaming, 0);
    EXPECT_EQ(last_options.cpic_timeout, -2);  // the rest are VUN_INIT_OPTIONS' defaults
    EXPECT_EQ(last_protocol, u'I');
    EXPECT_EQ(last_trace, 2);
    // The id the call wrote reaches Java; bytes beyond it stay.
    EXPECT_EQ(BytesOf(conv), (std::vector<jbyte>{-64, -1, -18, 1, 2, 3, 4, 5, 9}));

    // Names given, qop in range: taken as they are.
    EXPECT_EQ(Init({.conv = conv, .sncMode = 1, .qop = 255, .myName = "p:CN=me", .lib = "/lib/gss.so"}), 0);
    EXPECT_EQ(std::u16string(last_snc.myname), u"p:CN=me");
    EXPECT_EQ(std::u16string(last_snc.lib), u"/lib/gss.so");
    EXPECT_EQ(last_snc.snc_qop, 255);
    // An empty own name counts as none.
    EXPECT_EQ(Init({.conv = conv, .sncMode = 1, .myName = ""}), 0);
    EXPECT_EQ(std::u16string(last_snc.myname), u" ");

    // Any other mode passes no record, and the partner name is not looked at.
    for (int mode : {0, 2, -1}) {
        EXPECT_EQ(Init({.conv = conv, .sncMode = mode, .partner = nullptr}), 0);
        EXPECT_FALSE(last_snc_given) << mode;
    }
    // The three-argument form asks for streaming; the four-argument form passes its own value.
    EXPECT_EQ(Init({.conv = conv, .three = true}), 0);
    EXPECT_EQ(last_options.streaming, 1);
    EXPECT_EQ(Init({.conv = conv, .streaming = 7}), 0);
    EXPECT_EQ(last_options.streaming, 7);
    // An empty protocol passes 0.
    EXPECT_EQ(Init({.conv = conv, .protocol = ""}), 0);
    EXPECT_EQ(last_protocol, 0);
    // The call's code comes back as it is.
    script["VUN_STINIT4"] = 20;
    EXPECT_EQ(Init({.conv = conv}), 20);
    Take();
}

TEST_F(DriverCalls, InitialiseRefusesBeforeAnyCall) {
    TraceFile trace(1);
    jbyteArray conv = NewBytes({0, 0, 0, 0, 0, 0, 0, 0});
    // A gateway host of 1,024 characters passes whole.
    EXPECT_EQ(Init({.conv = conv, .host = std::string(1024, 'h')}), 0);
    EXPECT_EQ(last_host.size(), 1024u);
    Take();
    env->SetByteArrayRegion(conv, 0, 8, std::vector<jbyte>(8, 0).data());
    struct Case {
        const char* what;
        InitArgs args;
    } cases[] = {
        {"host of 1,025", {.conv = conv, .host = std::string(1025, 'h')}},
        {"null partner name with SNC", {.conv = conv, .sncMode = 1, .partner = nullptr}},
        {"qop 256 would wrap to not set", {.conv = conv, .sncMode = 1, .qop = 256}},
        {"negative qop", {.conv = conv, .sncMode = 1, .qop = -1}},
        {"own name too long",
         {.conv = conv,
          .sncMode = 1,
          .myName = "0123456789012345678901234567890123456789"
                    "0123456789012345678901234567890123456789"
                    "0123456789012345678901234567890123456789"
                    "0123456789012345678901234567890123456789"
                    "0123456789012345678901234567890123456789"
                    "0123456789012345678901234567890123456789"
                    "0123456789012345678"}},
        {"null id", {.conv = nullptr}},
        {"id of 7 bytes", {.conv = NewBytes({1, 2, 3, 4, 5, 6, 7})}},
        {"empty id", {.conv = NewBytes({})}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Init(c.args), 1) << c.what;
        EXPECT_TRUE(Take().empty()) << c.what;
    }
    jstring s = Str("x");
    EXPECT_EQ(NATIVE(nativeVUN_1CMINIT4)(env, nullptr, conv, nullptr, s, s, s, s, s, 0, 0, 0, 0, nullptr,
                                         nullptr, nullptr),
              1);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(BytesOf(conv), (std::vector<jbyte>(8, 0)));
    EXPECT_NE(
        trace.Text().find("DORU> Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMINIT4 conv_id == NULL "
                          "(out of native memory): jni/cpic_driver_client "),
        std::string::npos)
        << trace.Text();
    // The three-argument form names itself.
    EXPECT_EQ(Init({.conv = nullptr, .three = true}), 1);
    EXPECT_TRUE(Take().empty());
    EXPECT_NE(trace.Text().find("CpicDriver_nativeVUN_1CMINIT3 conv_id == NULL (out of native memory)"),
              std::string::npos);
}

// The line numbers of the conversion failures written so far, in order.
std::vector<int> ConversionFailureLines(const std::string& text) {
    const std::string mark = "Utf8sToUcs failed (32): jni/cpic_driver_client ";
    std::vector<int> lines;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        lines.push_back(std::atoi(text.c_str() + at + mark.size()));
    }
    return lines;
}

TEST_F(DriverCalls, InitialiseTextsAtTheirRoomInTheirOrder) {
    TraceFile trace(1);
    jbyteArray conv = NewBytes(std::vector<jbyte>(8, 0));
    // Each text's room (terminator included), in the order the native takes them.
    struct Field {
        const char* what;
        size_t room;
        size_t (*got)();  // the units the call received; none where only the first unit goes
    } fields[] = {
        {"destination", 128, [] { return last_dest.size(); }},
        {"LU", 1025, [] { return last_init_lu.size(); }},
        {"TP", 1025, [] { return last_tp.size(); }},
        {"gateway host", 1025, [] { return last_host.size(); }},
        {"gateway service", 33, [] { return last_serv.size(); }},
        {"protocol", 32, nullptr},
        {"own name", 257, [] { return strlenU16(last_snc.myname); }},
        {"partner name", 257, [] { return strlenU16(last_snc.partnername); }},
        {"library path", 257, [] { return strlenU16(last_snc.lib); }},
    };
    const std::vector<std::string> good = {"DEST", "",        "TPNAME",       "127.0.0.1",  "3300",
                                           "I",    "p:CN=me", "p:CN=partner", "/lib/gss.so"};
    auto call = [&](const std::vector<std::string>& t) {
        return Init({.conv = conv,
                     .dest = t[0],
                     .lu = t[1],
                     .tp = t[2],
                     .host = t[3],
                     .serv = t[4],
                     .protocol = t[5],
                     .sncMode = 1,
                     .myName = t[6].c_str(),
                     .partner = t[7].c_str(),
                     .lib = t[8].c_str()});
    };
    // Filled to the room the text passes whole; one more unit is the
    // conversion's 32, which ends the native with 1 before any call.
    std::vector<int> lineOf;
    for (size_t i = 0; i < std::size(fields); ++i) {
        SCOPED_TRACE(fields[i].what);
        std::vector<std::string> texts = good;
        texts[i] = std::string(fields[i].room - 1, 'x');
        EXPECT_EQ(call(texts), 0);
        EXPECT_EQ(Take().size(), 1u);
        if (fields[i].got != nullptr) {
            EXPECT_EQ(fields[i].got(), fields[i].room - 1);
        } else {
            EXPECT_EQ(last_protocol, u'x');
        }
        texts[i] += 'x';
        trace.Clear();
        EXPECT_EQ(call(texts), 1);
        EXPECT_TRUE(Take().empty());
        std::vector<int> lines = ConversionFailureLines(trace.Text());
        ASSERT_EQ(lines.size(), 1u) << trace.Text();
        lineOf.push_back(lines[0]);
    }
    // Every text from one on too long: only the first of them is converted
    // and fails; it names the line of that text's own conversion.
    for (size_t i = 0; i < std::size(fields); ++i) {
        std::vector<std::string> texts = good;
        for (size_t j = i; j < std::size(fields); ++j) texts[j] = std::string(fields[j].room, 'x');
        trace.Clear();
        EXPECT_EQ(call(texts), 1);
        EXPECT_EQ(ConversionFailureLines(trace.Text()), std::vector<int>{lineOf[i]}) << fields[i].what;
    }
    EXPECT_TRUE(Take().empty());
}

TEST_F(DriverCalls, ConversationCallsReadTheIdAndNeverWriteItBack) {
    TraceFile trace(1);
    jbyteArray conv = NewBytes({7, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(NATIVE(nativeCMALLC)(env, nullptr, conv), 0);
    EXPECT_EQ(NATIVE(nativeVUN_1CMKEEPALIVE)(env, nullptr, conv, 3000), 0);
    script["STDEAL"] = 18;
    EXPECT_EQ(NATIVE(nativeCMDEAL)(env, nullptr, conv), 18);
    EXPECT_EQ(Take(), (Calls{"STALLC 7", "VUN_CMKEEPALIVE 7 3000", "STDEAL 7"}));
    // The calls' own codes come back as they are.
    script["STALLC"] = CM_VUN_TIMEOUT_RETRY;
    script["VUN_CMKEEPALIVE"] = CM_PROGRAM_STATE_CHECK;
    EXPECT_EQ(NATIVE(nativeCMALLC)(env, nullptr, conv), CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(NATIVE(nativeVUN_1CMKEEPALIVE)(env, nullptr, conv, 0), CM_PROGRAM_STATE_CHECK);
    EXPECT_EQ(Take(), (Calls{"STALLC 7", "VUN_CMKEEPALIVE 7 0"}));
    script.clear();

    // A refused id: the natives' own failure values, nothing called.
    for (jbyteArray bad : {static_cast<jbyteArray>(nullptr), NewBytes({1, 2, 3, 4, 5, 6, 7})}) {
        EXPECT_EQ(NATIVE(nativeCMALLC)(env, nullptr, bad), 1);
        EXPECT_EQ(NATIVE(nativeCMDEAL)(env, nullptr, bad), 1);
        EXPECT_EQ(NATIVE(nativeVUN_1CMKEEPALIVE)(env, nullptr, bad, 1), -1);
    }
    EXPECT_TRUE(Take().empty());
    EXPECT_NE(
        trace.Text().find("DORU> Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMKEEPALIVE conv_id == "
                          "NULL (out of native memory)"),
        std::string::npos);
}

TEST_F(DriverCalls, SendTakesTheJavaLengthInsideTheArray) {
    TraceFile trace(1);
    jbyteArray conv = NewBytes({3, 0, 0, 0, 0, 0, 0, 0});
    std::vector<jbyte> bytes(40000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<jbyte>(i * 7);
    jbyteArray data = NewBytes(bytes);
    // The Java length, not the array's; at the stack buffer's size and past it.
    for (int length : {0, 1, 28000, 32000, 32001, 40000}) {
        EXPECT_EQ(NATIVE(nativeCMSEND)(env, nullptr, conv, data, length), 0) << length;
        EXPECT_EQ(Take(), (Calls{"STSEND 3 " + std::to_string(length)}));
        ASSERT_EQ(last_data.size(), static_cast<size_t>(length));
        EXPECT_TRUE(
            std::equal(last_data.begin(), last_data.end(), reinterpret_cast<unsigned char*>(bytes.data())));
    }
    script["STSEND"] = 26;
    EXPECT_EQ(NATIVE(nativeCMSEND)(env, nullptr, conv, data, 5), 26);
    Take();
    // Lengths outside the array, a null array, a bad id: 1, nothing sent.
    for (int length : {-1, 40001, INT32_MAX, INT32_MIN}) {
        EXPECT_EQ(NATIVE(nativeCMSEND)(env, nullptr, conv, data, length), 1) << length;
    }
    EXPECT_EQ(NATIVE(nativeCMSEND)(env, nullptr, conv, nullptr, 0), 1);
    EXPECT_EQ(NATIVE(nativeCMSEND)(env, nullptr, NewBytes({1}), data, 1), 1);
    EXPECT_EQ(NATIVE(nativeCMSEND)(env, nullptr, nullptr, data, 1), 1);
    EXPECT_TRUE(Take().empty());
    std::string text = trace.Text();
    EXPECT_NE(text.find("CpicDriver_nativeCMSEND length 40001 outside the data array"), std::string::npos);
    EXPECT_NE(text.find("CpicDriver_nativeCMSEND buffer == NULL (out of native memory)"), std::string::npos);
    // The id was only read.
    EXPECT_EQ(BytesOf(conv), (std::vector<jbyte>{3, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(DriverCalls, SendGivesNoEarlierBytesPastTheJavaLength) {
    jbyteArray conv = NewBytes({3, 0, 0, 0, 0, 0, 0, 0});
    // A full send leaves its bytes where the next one builds.
    EXPECT_EQ(NATIVE(nativeCMSEND)(env, nullptr, conv, NewBytes(std::vector<jbyte>(32000, 0x5a)), 32000), 0);
    // A repeated send reads the first try's length behind three new bytes.
    send_reads = 32000;
    EXPECT_EQ(NATIVE(nativeCMSEND)(env, nullptr, conv, NewBytes({1, 2, 3}), 3), 0);
    send_reads = -1;
    EXPECT_EQ(Take(), (Calls{"STSEND 3 32000", "STSEND 3 3"}));
    ASSERT_EQ(last_data.size(), 32000u);
    EXPECT_EQ(std::vector<unsigned char>(last_data.begin(), last_data.begin() + 3),
              (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(std::count(last_data.begin() + 3, last_data.end(), 0), 32000 - 3);
}

TEST_F(DriverCalls, PartnerLuName) {
    jbyteArray conv = NewBytes({4, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(NATIVE(nativeCMSPLN)(env, nullptr, conv, Str("PARTNERLU")), 0);
    EXPECT_EQ(Take(), (Calls{"STSPLN 4 9"}));
    EXPECT_EQ(last_lu, u"PARTNERLU");
    EXPECT_EQ(NATIVE(nativeCMSPLN)(env, nullptr, conv, Str(std::string(2047, 'L'))), 0);
    EXPECT_EQ(Take(), (Calls{"STSPLN 4 2047"}));
    script["STSPLN"] = CM_PROGRAM_STATE_CHECK;
    EXPECT_EQ(NATIVE(nativeCMSPLN)(env, nullptr, conv, Str("")), CM_PROGRAM_STATE_CHECK);
    EXPECT_EQ(Take(), (Calls{"STSPLN 4 0"}));
    script.clear();
    // The conversion's own code, before the id is looked at.
    EXPECT_EQ(NATIVE(nativeCMSPLN)(env, nullptr, nullptr, Str(std::string(2048, 'L'))), 32);
    EXPECT_EQ(NATIVE(nativeCMSPLN)(env, nullptr, conv, nullptr), 1);
    EXPECT_EQ(NATIVE(nativeCMSPLN)(env, nullptr, nullptr, Str("LU")), 1);
    EXPECT_TRUE(Take().empty());
}

TEST_F(DriverCalls, ReceiveWithItsOwnTimeout) {
    TraceFile trace(1);
    jbyteArray conv = NewBytes({5, 0, 0, 0, 0, 0, 0, 0});
    jbyteArray buffer = NewBytes(std::vector<jbyte>(100, 0x11));
    jintArray result = NewInts({-9, -9, -9, -9});
    next_receive = {.rc = 0, .length = 40, .data_received = 2, .status = 1};
    // Timeout 1 polls once (0); the time-out goes back to no limit afterwards.
    EXPECT_EQ(NATIVE(nativeCpic_1coxread)(env, nullptr, conv, 1, buffer, result), 0);
    EXPECT_EQ(Take(), (Calls{"VUN_CMTIMEOUT2 5 0", "STRCV 5 100", "VUN_CMTIMEOUT2 5 -1"}));
    EXPECT_EQ(IntsOf(result), (std::vector<jint>{2, 1, 40, -9}));
    auto got = BytesOf(buffer);
    EXPECT_EQ(static_cast<unsigned char>(got[0]), 0xA0);
    EXPECT_EQ(static_cast<unsigned char>(got[39]), 0xA7);
    EXPECT_EQ(got[40], 0x11);  // only the bytes received come back
    // 0 or below leaves the conversation's time-out alone; when that one runs
    // out, the answer is -1 all the same and the result array stays as it was.
    for (int timeout : {0, -5}) {
        next_receive = {.rc = 0, .length = 40, .data_received = 2, .status = 1};
        EXPECT_EQ(NATIVE(nativeCpic_1coxread)(env, nullptr, conv, timeout, buffer, result), 0);
        EXPECT_EQ(Take(), (Calls{"STRCV 5 100"}));
        next_receive = {.rc = CM_VUN_TIMEOUT_RETRY, .length = 0, .data_received = 0, .status = 0};
        EXPECT_EQ(NATIVE(nativeCpic_1coxread)(env, nullptr, conv, timeout, buffer, result), -1);
        EXPECT_EQ(Take(), (Calls{"STRCV 5 100"}));
        EXPECT_EQ(IntsOf(result), (std::vector<jint>{2, 1, 40, -9}));
    }
    // Run out: -1, the result array as it was, the time-out reset.
    env->SetIntArrayRegion(result, 0, 3, std::vector<jint>{-3, -3, -3}.data());
    next_receive = {.rc = CM_VUN_TIMEOUT_RETRY, .length = 0};
    EXPECT_EQ(NATIVE(nativeCpic_1coxread)(env, nullptr, conv, 300, buffer, result), -1);
    EXPECT_EQ(Take(), (Calls{"VUN_CMTIMEOUT2 5 300", "STRCV 5 100", "VUN_CMTIMEOUT2 5 -1"}));
    EXPECT_EQ(IntsOf(result), (std::vector<jint>{-3, -3, -3, -9}));
    // Another failure keeps the time-out, and its code and outputs come back.
    next_receive = {.rc = CM_DEALLOCATED_NORMAL, .length = 0, .data_received = 0, .status = 0};
    EXPECT_EQ(NATIVE(nativeCpic_1coxread)(env, nullptr, conv, 300, buffer, result), CM_DEALLOCATED_NORMAL);
    EXPECT_EQ(Take(), (Calls{"VUN_CMTIMEOUT2 5 300", "STRCV 5 100"}));
    EXPECT_EQ(IntsOf(result), (std::vector<jint>{0, 0, 0, -9}));
    // A failing time-out call is traced and the receive goes on.
    script["VUN_CMTIMEOUT2"] = 19;
    next_receive = {.rc = 0, .length = 1};
    EXPECT_EQ(NATIVE(nativeCpic_1coxread)(env, nullptr, conv, 500, buffer, result), 0);
    EXPECT_EQ(Take(), (Calls{"VUN_CMTIMEOUT2 5 500", "STRCV 5 100", "VUN_CMTIMEOUT2 5 -1"}));
    EXPECT_NE(trace.Text().find("CpicDriver_nativeCpic_1coxread VUN_CMTIMEOUT2 returns 19"),
              std::string::npos);
    script.clear();
    // A buffer longer than one receive may ask for goes through the JVM's copy.
    jbyteArray big = NewBytes(std::vector<jbyte>(40000, 0x22));
    next_receive = {.rc = 0, .length = 40000};
    EXPECT_EQ(NATIVE(nativeCpic_1coxread)(env, nullptr, conv, 0, big, result), 0);
    EXPECT_EQ(Take(), (Calls{"STRCV 5 40000"}));
    EXPECT_EQ(static_cast<unsigned char>(BytesOf(big)[39999]), 0xA0 + 39999 % 16);
    // Only the bytes received come back through the JVM's copy: what Java
    // wrote into the rest of the array while the receive waited stays.
    jbyteArray changed = NewBytes(std::vector<jbyte>(40000, 0x22));
    during_receive = [&] {
        env->SetByteArrayRegion(changed, 39990, 10, std::vector<jbyte>(10, 0x77).data());
    };
    next_receive = {.rc = 0, .length = 100};
    EXPECT_EQ(NATIVE(nativeCpic_1coxread)(env, nullptr, conv, 0, changed, result), 0);
    during_receive = nullptr;
    EXPECT_EQ(Take(), (Calls{"STRCV 5 40000"}));
    const auto after = BytesOf(changed);
    EXPECT_EQ(static_cast<unsigned char>(after[99]), 0xA0 + 99 % 16);
    EXPECT_EQ(after[100], 0x22);
    EXPECT_EQ(std::vector<jbyte>(after.end() - 10, after.end()), std::vector<jbyte>(10, 0x77));

    // Refusals: the result array first, before the id is touched; then the buffer, before any time-out.
    for (jintArray bad : {static_cast<jintArray>(nullptr), NewInts({0, 0})}) {
        EXPECT_EQ(NATIVE(nativeCpic_1coxread)(env, nullptr, nullptr, 300, buffer, bad), 1);
    }
    EXPECT_EQ(NATIVE(nativeCpic_1coxread)(env, nullptr, NewBytes({1}), 300, buffer, result), 1);
    EXPECT_EQ(NATIVE(nativeCpic_1coxread)(env, nullptr, conv, 300, nullptr, result), 1);
    EXPECT_TRUE(Take().empty());
    EXPECT_NE(trace.Text().find("CpicDriver_nativeCpic_1coxread res_iarr is NULL"), std::string::npos);
    EXPECT_EQ(BytesOf(conv), (std::vector<jbyte>{5, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(DriverCalls, ReceiveWithTheJavaLength) {
    TraceFile trace(1);
    jbyteArray conv = NewBytes({6, 0, 0, 0, 0, 0, 0, 0});
    jbyteArray buffer = NewBytes(std::vector<jbyte>(64, 0x33));
    jintArray result = NewInts({0, 0, 0});
    next_receive = {.rc = 0, .length = 64, .data_received = 1, .status = 0};
    EXPECT_EQ(NATIVE(nativeRflushCMRCV)(env, nullptr, conv, buffer, 10, result), 0);
    EXPECT_EQ(Take(), (Calls{"STRCV 6 10"}));
    EXPECT_EQ(last_requested, 10);
    EXPECT_EQ(IntsOf(result), (std::vector<jint>{1, 0, 10}));
    EXPECT_EQ(BytesOf(buffer)[10], 0x33);
    EXPECT_EQ(NATIVE(nativeRflushCMRCV)(env, nullptr, conv, buffer, 64, result), 0);
    EXPECT_EQ(NATIVE(nativeRflushCMRCV)(env, nullptr, conv, buffer, 0, result), 0);
    Take();
    // No time-out of its own: 10001 is the call's code, the outputs written.
    next_receive = {.rc = CM_VUN_TIMEOUT_RETRY, .length = 0, .data_received = 0, .status = 2};
    EXPECT_EQ(NATIVE(nativeRflushCMRCV)(env, nullptr, conv, buffer, 10, result), CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(Take(), (Calls{"STRCV 6 10"}));
    EXPECT_EQ(IntsOf(result), (std::vector<jint>{0, 2, 0}));
    // A negative length is the call's to refuse: its code and outputs come
    // back, and the buffer stays as it was.
    const std::vector<jbyte> before = BytesOf(buffer);
    for (int length : {-1, INT32_MIN}) {
        next_receive = {.rc = CM_PARAMETER_ERROR, .length = 0, .data_received = 0, .status = 0};
        EXPECT_EQ(NATIVE(nativeRflushCMRCV)(env, nullptr, conv, buffer, length, result), CM_PARAMETER_ERROR);
        EXPECT_EQ(Take(), (Calls{"STRCV 6 " + std::to_string(length)}));
        EXPECT_EQ(IntsOf(result), (std::vector<jint>{0, 0, 0}));
    }
    EXPECT_EQ(BytesOf(buffer), before);
    // A length the buffer cannot take would let the call write past the JVM's copy.
    for (int length : {65, INT32_MAX}) {
        EXPECT_EQ(NATIVE(nativeRflushCMRCV)(env, nullptr, conv, buffer, length, result), 1) << length;
    }
    EXPECT_EQ(NATIVE(nativeRflushCMRCV)(env, nullptr, conv, nullptr, 0, result), 1);
    EXPECT_EQ(NATIVE(nativeRflushCMRCV)(env, nullptr, conv, buffer, 1, nullptr), 1);
    EXPECT_EQ(NATIVE(nativeRflushCMRCV)(env, nullptr, conv, buffer, 1, NewInts({0, 0})), 1);
    EXPECT_EQ(NATIVE(nativeRflushCMRCV)(env, nullptr, NewBytes({1, 2}), buffer, 1, result), 1);
    EXPECT_TRUE(Take().empty());
    EXPECT_NE(trace.Text().find("CpicDriver_nativeRflushCMRCV result_iarr is NULL"), std::string::npos);
    EXPECT_NE(trace.Text().find("CpicDriver_nativeRflushCMRCV length 65 outside the buffer"),
              std::string::npos);
}

TEST_F(DriverCalls, Cancel) {
    jbyteArray conv = NewBytes({8, 0, 0, 0, 0, 0, 0, 0});
    script["VUN_CMCANCEL"] = 25;
    EXPECT_EQ(NATIVE(nativeVUN_1CMCANCEL)(env, nullptr, conv, 1), 25);
    EXPECT_EQ(NATIVE(nativeVUN_1CMCANCEL)(env, nullptr, nullptr, 1), 1);
    EXPECT_EQ(Take(), (Calls{"VUN_CMCANCEL 8 1"}));
}

TEST_F(DriverCalls, PingSettings) {
    EXPECT_EQ(NATIVE(nativeVUN_1CMSETPING)(env, nullptr, 1, 0, 60, 500), 0);
    EXPECT_EQ(Take(), (Calls{"VUN_CMSETPING 1 0 60 500"}));
    // The call's result comes back as it is.
    script["VUN_CMSETPING"] = 19;
    EXPECT_EQ(NATIVE(nativeVUN_1CMSETPING)(env, nullptr, 0, 1, 5, -1), 19);
    EXPECT_EQ(Take(), (Calls{"VUN_CMSETPING 0 1 5 -1"}));
    script.clear();
    // The liveness count: 1 when answers are awaited, else 5; the Java order reaches the call.
    struct Case {
        int ping, reply, replyTimeout;
        int checks;
    } cases[] = {{1, 1, 30, 1}, {1, 1, 0, 5}, {1, 0, 30, 5}, {0, 1, 30, 5}, {1, 1, -1, 5}};
    for (const Case& c : cases) {
        EXPECT_EQ(NATIVE(nativeVUN_1CMSETPING2)(env, nullptr, c.ping, c.reply, c.replyTimeout, 120, 250), 0);
        EXPECT_EQ(Take(), (Calls{"VUN_CMNO_NICHECK" + Args({c.checks}),
                                 "VUN_CMSETPING2" + Args({c.ping, c.reply, c.replyTimeout, 120, 250})}));
    }
    // A refused count is only a warning.
    TraceFile trace(1);
    script["VUN_CMNO_NICHECK"] = 19;
    script["VUN_CMSETPING2"] = 19;
    EXPECT_EQ(NATIVE(nativeVUN_1CMSETPING2)(env, nullptr, 1, 1, 30, 120, 250), 19);
    EXPECT_EQ(Take().size(), 2u);
    EXPECT_NE(
        trace.Text().find("*** ERROR => DORU> Warning: Failed to set value 1 for checking the number of NI "
                          "pings without "
                          "receiving a NI pong (19)"),
        std::string::npos);
}

TEST_F(DriverCalls, RegistrationSncRecordAndHandle) {
    TraceFile trace(1);
    jintArray handle = NewInts({-1, -2});
    auto reg = [&](jboolean snc, const char* my, jbyte qop, jintArray h = nullptr) {
        return NATIVE(nativeVUN_1CMREGTP3)(env, nullptr, Str("SERVERTP"), Str("127.0.0.1"), Str("3301"),
                                           h != nullptr ? h : handle, my != nullptr ? Str(my) : nullptr,
                                           nullptr, qop, snc);
    };
    // Without SNC the record is all zero.
    EXPECT_EQ(reg(JNI_FALSE, "ignored", 3), 0);
    EXPECT_EQ(Take(), (Calls{"VUN_CMREGTP3 SERVERTP 127.0.0.1 3301"}));
    CPIC_SNC_DATA zero{};
    EXPECT_EQ(std::memcmp(&last_reg_snc, &zero, sizeof zero), 0);
    EXPECT_EQ(IntsOf(handle), (std::vector<jint>{4711, -2}));
    // With SNC, no own name, qop 0: mode 1, acceptor, empty name, level 8.
    EXPECT_EQ(reg(JNI_TRUE, nullptr, 0), 0);
    EXPECT_EQ(last_reg_snc.version, 1);
    EXPECT_EQ(last_reg_snc.snc_mode, 1);
    EXPECT_EQ(last_reg_snc.snc_role, 2);
    EXPECT_EQ(last_reg_snc.snc_qop, 8);
    EXPECT_EQ(last_reg_snc.myname[0], 0);
    EXPECT_EQ(last_reg_snc.partnername[0], 0);
    EXPECT_EQ(reg(JNI_TRUE, "p:CN=server", -1), 0);
    EXPECT_EQ(std::u16string(last_reg_snc.myname), u"p:CN=server");
    EXPECT_EQ(last_reg_snc.snc_qop, 255);
    Take();
    // The library path has its own field; an own name or path past 256 units
    // ends the native with the conversion's code before anything else.
    auto regLib = [&](const std::string& my, const std::string& lib, jstring tp) {
        return NATIVE(nativeVUN_1CMREGTP3)(env, nullptr, tp, Str("127.0.0.1"), Str("3301"), handle, Str(my),
                                           Str(lib), 2, JNI_TRUE);
    };
    EXPECT_EQ(regLib("p:CN=own", "/opt/gss/libown.so", Str("SERVERTP")), 0);
    EXPECT_EQ(std::u16string(last_reg_snc.myname), u"p:CN=own");
    EXPECT_EQ(std::u16string(last_reg_snc.lib), u"/opt/gss/libown.so");
    EXPECT_EQ(last_reg_snc.snc_qop, 2);
    EXPECT_EQ(Take().size(), 1u);
    EXPECT_EQ(regLib(std::string(256, 'n'), std::string(256, 'l'), Str("SERVERTP")), 0);
    EXPECT_EQ(Take().size(), 1u);
    EXPECT_EQ(regLib(std::string(257, 'n'), "lib", nullptr), 32);
    EXPECT_EQ(regLib("p:CN=own", std::string(257, 'l'), nullptr), 32);
    EXPECT_TRUE(Take().empty());
    // TP name and host take 2,048 characters, the service 32; one more is the
    // conversion's 32. A handle array of one element is enough.
    struct Limit {
        size_t tp, host, serv;
        int rc;
    } limits[] = {{2048, 1, 1, 0},  {1, 2048, 1, 0},  {1, 1, 32, 0},
                  {2049, 1, 1, 32}, {1, 2049, 1, 32}, {1, 1, 33, 32}};
    for (const Limit& l : limits) {
        SCOPED_TRACE(std::to_string(l.tp) + " " + std::to_string(l.host) + " " + std::to_string(l.serv));
        jintArray one = NewInts({-1});
        EXPECT_EQ(NATIVE(nativeVUN_1CMREGTP3)(env, nullptr, Str(std::string(l.tp, 't')),
                                              Str(std::string(l.host, 'h')), Str(std::string(l.serv, 's')),
                                              one, nullptr, nullptr, 0, JNI_FALSE),
                  l.rc);
        EXPECT_EQ(IntsOf(one), (std::vector<jint>{l.rc == 0 ? 4711 : -1}));
        EXPECT_EQ(Take().size(), l.rc == 0 ? 1u : 0u);
    }

    // A refused registration: 1, the handle array as it was.
    env->SetIntArrayRegion(handle, 0, 1, std::vector<jint>{-1}.data());
    script["VUN_CMREGTP3"] = 20;
    EXPECT_EQ(reg(JNI_FALSE, nullptr, 0), 1);
    EXPECT_EQ(IntsOf(handle), (std::vector<jint>{-1, -2}));
    script.clear();
    Take();
    // No handle array: refused before registering, so nothing is left at the gateway.
    EXPECT_EQ(reg(JNI_FALSE, nullptr, 0, NewInts({})), 1);
    EXPECT_EQ(NATIVE(nativeVUN_1CMREGTP3)(env, nullptr, Str("TP"), Str("h"), Str("s"), nullptr, nullptr,
                                          nullptr, 0, JNI_FALSE),
              1);
    // Texts: the conversion's own code.
    EXPECT_EQ(NATIVE(nativeVUN_1CMREGTP3)(env, nullptr, Str("TP"), Str("h"), Str(std::string(33, 's')),
                                          handle, nullptr, nullptr, 0, JNI_FALSE),
              32);
    EXPECT_EQ(NATIVE(nativeVUN_1CMREGTP3)(env, nullptr, nullptr, Str("h"), Str("s"), handle, nullptr, nullptr,
                                          0, JNI_FALSE),
              1);
    EXPECT_TRUE(Take().empty());
    EXPECT_NE(trace.Text().find("CpicDriver_nativeVUN_1CMREGTP3 reghandle_iarr is NULL ["),
              std::string::npos);

    // The hidden twin registers outside the select set.
    EXPECT_EQ(NATIVE(nativeVUN_1CMREGTP2)(env, nullptr, Str("TP2"), Str("h"), Str("s"), handle, nullptr,
                                          nullptr, 0, JNI_FALSE),
              0);
    EXPECT_EQ(Take(), (Calls{"VUN_CMREGTP2 TP2 h s"}));
    EXPECT_EQ(NATIVE(nativeVUN_1CMREGTP2)(env, nullptr, Str("TP2"), Str("h"), Str("s"), nullptr, nullptr,
                                          nullptr, 0, JNI_FALSE),
              1);
    EXPECT_NE(trace.Text().find("CpicDriver_nativeVUN_1CMREGTP2 reghandle_iarr is NULL ["),
              std::string::npos);
    // Unregistering hands back the call's code.
    EXPECT_EQ(NATIVE(nativeVUN_1CMUNREGTP3)(env, nullptr, 4711), 0);
    script["VUN_CMUNREGTP3"] = 28;
    EXPECT_EQ(NATIVE(nativeVUN_1CMUNREGTP3)(env, nullptr, 4712), 28);
    EXPECT_EQ(Take(), (Calls{"VUN_CMUNREGTP3 4711", "VUN_CMUNREGTP3 4712"}));
}

TEST_F(DriverCalls, ListenAcceptAndCounts) {
    TraceFile trace(1);
    script["VUN_CMLISTEN"] = CM_VUN_TIMEOUT_RETRY;
    EXPECT_EQ(NATIVE(nativeVUN_1CMLISTEN)(env, nullptr, 250), CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(Take(), (Calls{"VUN_CMLISTEN 250"}));

    // The next handle into element 0; 10001 writes no error line, other codes do.
    jintArray handle = NewInts({0, 5});
    EXPECT_EQ(NATIVE(nativeVUN_1CMGETNEXTHDL)(env, nullptr, handle), 0);
    EXPECT_EQ(IntsOf(handle), (std::vector<jint>{77, 5}));
    script["VUN_CMGETNEXTHDL"] = CM_VUN_TIMEOUT_RETRY;
    EXPECT_EQ(NATIVE(nativeVUN_1CMGETNEXTHDL)(env, nullptr, handle), CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(trace.Text().find("VUN_CMGETNEXTHDL returned"), std::string::npos);
    // What the call did not write stays as Java had it.
    EXPECT_EQ(IntsOf(handle), (std::vector<jint>{77, 5}));
    script["VUN_CMGETNEXTHDL"] = 28;
    EXPECT_EQ(NATIVE(nativeVUN_1CMGETNEXTHDL)(env, nullptr, handle), 28);
    EXPECT_NE(trace.Text().find("CpicDriver_nativeVUN_1CMGETNEXTHDL VUN_CMGETNEXTHDL returned 28"),
              std::string::npos);
    EXPECT_EQ(Take(), (Calls{"VUN_CMGETNEXTHDL no user data", "VUN_CMGETNEXTHDL no user data",
                             "VUN_CMGETNEXTHDL no user data"}));
    script.erase("VUN_CMGETNEXTHDL");
    jintArray one = NewInts({3});
    EXPECT_EQ(NATIVE(nativeVUN_1CMGETNEXTHDL)(env, nullptr, one), 0);
    EXPECT_EQ(IntsOf(one), (std::vector<jint>{77}));
    Take();
    EXPECT_EQ(NATIVE(nativeVUN_1CMGETNEXTHDL)(env, nullptr, nullptr), 1);
    EXPECT_EQ(NATIVE(nativeVUN_1CMGETNEXTHDL)(env, nullptr, NewInts({})), 1);
    EXPECT_TRUE(Take().empty());
    EXPECT_NE(trace.Text().find("CpicDriver_nativeVUN_1CMGETNEXTHDL reghandle_iarr is NULL ["),
              std::string::npos);

    // Accept: the new id only on success (the fake writes one in every case);
    // time-out, ping and failure codes come back as they are, without a line.
    jbyteArray conv = NewBytes({1, 1, 1, 1, 1, 1, 1, 1});
    for (int rc : {int{CM_VUN_TIMEOUT_RETRY}, int{CM_VUN_PING_RECEIVED}, 20}) {
        script["VUN_CMACCPTP3"] = rc;
        EXPECT_EQ(NATIVE(nativeVUN_1CMACCPTP3)(env, nullptr, conv, 77, 5), rc);
        EXPECT_EQ(BytesOf(conv), std::vector<jbyte>(8, 1)) << rc;
    }
    EXPECT_EQ(trace.Text().find("VUN_CMACCPTP3 returned"), std::string::npos);
    script["VUN_CMACCPTP3"] = 0;
    EXPECT_EQ(NATIVE(nativeVUN_1CMACCPTP3)(env, nullptr, conv, 77, 5), 0);
    EXPECT_EQ(BytesOf(conv), (std::vector<jbyte>{-64, -1, -18, 1, 2, 3, 4, 5}));
    EXPECT_EQ(Take(), (Calls{"VUN_CMACCPTP3 77 5", "VUN_CMACCPTP3 77 5", "VUN_CMACCPTP3 77 5",
                             "VUN_CMACCPTP3 77 5"}));
    EXPECT_EQ(NATIVE(nativeVUN_1CMACCPTP3)(env, nullptr, NewBytes({1}), 77, 5), 1);
    EXPECT_NE(trace.Text().find("CpicDriver_nativeVUN_1CMACCPTP3 conv_id == NULL (out of native memory): "
                                "jni/cpic_driver_server "),
              std::string::npos);
    // The hidden plain accept writes its line for codes other than 0, 18 and 10001.
    for (int rc : {0, 18, 10001, 20}) {
        script["VUN_CMACCPTP"] = rc;
        EXPECT_EQ(NATIVE(nativeVUN_1CMACCPTP)(env, nullptr, conv, 3, 1), rc);
    }
    std::string text = trace.Text();
    EXPECT_NE(text.find("CpicDriver_nativeVUN_1CMACCPTP VUN_CMACCPTP returned 20"), std::string::npos);
    for (const char* quiet :
         {"VUN_CMACCPTP returned 0", "VUN_CMACCPTP returned 18", "VUN_CMACCPTP returned 10001"})
        EXPECT_EQ(text.find(quiet), std::string::npos) << quiet;
    EXPECT_EQ(Take().size(), 4u);
    // A refused id is traced as refused only: no call was made to return anything.
    trace.Clear();
    EXPECT_EQ(NATIVE(nativeVUN_1CMACCPTP)(env, nullptr, NewBytes({1}), 3, 1), 1);
    EXPECT_TRUE(Take().empty());
    text = trace.Text();
    EXPECT_NE(text.find("CpicDriver_nativeVUN_1CMACCPTP conv_id == NULL (out of native memory)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("VUN_CMACCPTP returned"), std::string::npos) << text;

    // The pending receive of a served conversation asks for 28,000 bytes; its
    // code comes back as it is.
    EXPECT_EQ(NATIVE(nativeVUN_1CMLISTEN3)(env, nullptr, conv), 0);
    script["VUN_CMLISTEN3"] = 28;
    EXPECT_EQ(NATIVE(nativeVUN_1CMLISTEN3)(env, nullptr, conv), 28);
    EXPECT_EQ(Take(), (Calls{"VUN_CMLISTEN3 192 28000", "VUN_CMLISTEN3 192 28000"}));
    EXPECT_EQ(NATIVE(nativeVUN_1CMLISTEN3)(env, nullptr, nullptr), 1);
    EXPECT_EQ(NATIVE(nativeVUN_1CMLISTEN3)(env, nullptr, NewBytes({1, 2, 3, 4, 5, 6, 7})), 1);
    EXPECT_TRUE(Take().empty());
    EXPECT_NE(trace.Text().find("CpicDriver_nativeVUN_1CMLISTEN3 conv_id == NULL (out of native memory): "
                                "jni/cpic_driver_server "),
              std::string::npos);

    // Counts: as many as the array holds, at most four.
    struct Case {
        int size;
        std::vector<jint> want;
    } cases[] = {{2, {9, 8}}, {0, {}}, {4, {9, 8, 7, 6}}, {6, {9, 8, 7, 6, -1, -1}}};
    for (const Case& c : cases) {
        jintArray counts = NewInts(std::vector<jint>(static_cast<size_t>(c.size), -1));
        EXPECT_EQ(NATIVE(nativeVUN_1CMNOREGTP)(env, nullptr, Str("SERVERTP"), Str("h"), Str("s"), counts), 0);
        EXPECT_EQ(IntsOf(counts), c.want);
    }
    EXPECT_EQ(NATIVE(nativeVUN_1CMNOREGTP)(env, nullptr, Str("SERVERTP"), Str("h"), Str("s"), nullptr), 0);
    script["VUN_CMNOREGTP"] = 20;
    jintArray counts = NewInts({-1});
    EXPECT_EQ(NATIVE(nativeVUN_1CMNOREGTP)(env, nullptr, Str("SERVERTP"), Str("h"), Str("s"), counts), 20);
    EXPECT_EQ(IntsOf(counts), (std::vector<jint>{-1}));
    text = trace.Text();
    for (const char* line :
         {"DORU> Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMNOREGTP regno_jarr is NULL [",
          "DORU> Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMNOREGTP VUN_CMNOREGTP "
          "returned 20 ["}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    EXPECT_EQ(Take().size(), 6u);
    EXPECT_EQ(NATIVE(nativeVUN_1CMNOREGTP)(env, nullptr, Str("SERVERTP"), nullptr, Str("s"), counts), 1);
    EXPECT_TRUE(Take().empty());
}

TEST_F(DriverCalls, HiddenCloseAndAbort) {
    TraceFile trace(1);
    jbyteArray conv = NewBytes({9, 0, 0, 0, 0, 0, 0, 0});
    NATIVE(nativeCoxclose)(env, nullptr, conv, 12, JNI_FALSE, JNI_TRUE);
    EXPECT_EQ(Take(), (Calls{"STDEAL 9", "VUN_CMUNREGTP 12"}));
    NATIVE(nativeCoxclose)(env, nullptr, conv, 12, JNI_TRUE, JNI_FALSE);
    EXPECT_TRUE(Take().empty());
    // A refused id stops the close, not the abort.
    NATIVE(nativeCoxclose)(env, nullptr, nullptr, 12, JNI_FALSE, JNI_TRUE);
    EXPECT_TRUE(Take().empty());
    NATIVE(nativeCoxabort)(env, nullptr, nullptr, 12, JNI_FALSE, JNI_TRUE);
    EXPECT_EQ(Take(), (Calls{"VUN_CMUNREGTP 12"}));
    // The abort traces only what failed: calls that succeed write no line.
    NATIVE(nativeCoxabort)(env, nullptr, conv, 12, JNI_FALSE, JNI_TRUE);
    EXPECT_EQ(Take(), (Calls{"STDEAL 9", "VUN_CMUNREGTP 12"}));
    EXPECT_EQ(trace.Text().find("returned"), std::string::npos) << trace.Text();
    // The abort traces what failed.
    script["STDEAL"] = 26;
    script["VUN_CMUNREGTP"] = 19;
    NATIVE(nativeCoxabort)(env, nullptr, conv, 12, JNI_FALSE, JNI_TRUE);
    EXPECT_EQ(Take(), (Calls{"STDEAL 9", "VUN_CMUNREGTP 12"}));
    std::string text = trace.Text();
    EXPECT_NE(text.find("CpicDriver_nativeCoxabort CMDEAL returned 26"), std::string::npos);
    EXPECT_NE(text.find("CpicDriver_nativeCoxabort VUN_CMUNREGTP returned 19"), std::string::npos);
}

TEST_F(DriverCalls, ProcessSettings) {
    TraceFile trace(1);
    // An empty local address: the call's parameter error, its NI code in element 0.
    jintArray niRc = NewInts({-5, 77});
    EXPECT_EQ(NATIVE(nativeVUN_1CMSETLOCALADDR)(env, nullptr, Str(""), niRc), CM_PARAMETER_ERROR);
    EXPECT_EQ(IntsOf(niRc), (std::vector<jint>{2, 77}));
    EXPECT_EQ(Take(), (Calls{"VUN_CMSETLOCALADDR  0"}));
    // Written as an error line, with the bridge's location.
    EXPECT_NE(trace.Text().find(
                  "*** ERROR => DORU> Java_com_vun_conn_rfc_driver_CpicDriver_nativeVUN_1CMSETLOCALADDR "
                  "VUN_CMSETLOCALADDR(\"\") returned 19 with NI return code 2 [cpic_driver_ "),
              std::string::npos)
        << trace.Text();
    // One element is enough.
    jintArray one = NewInts({-5});
    EXPECT_EQ(NATIVE(nativeVUN_1CMSETLOCALADDR)(env, nullptr, Str(""), one), CM_PARAMETER_ERROR);
    EXPECT_EQ(IntsOf(one), (std::vector<jint>{2}));
    Take();
    std::string long127(127, 'a');
    EXPECT_EQ(NATIVE(nativeVUN_1CMSETLOCALADDR)(env, nullptr, Str(long127 + "a"), niRc), CM_PARAMETER_ERROR);
    EXPECT_EQ(IntsOf(niRc)[0], 3);
    EXPECT_EQ(Take(), (Calls{"VUN_CMSETLOCALADDR " + long127 + "a 128"}));
    // An address of 1,024 units reaches the call whole.
    EXPECT_EQ(NATIVE(nativeVUN_1CMSETLOCALADDR)(env, nullptr, Str(std::string(1024, 'a')), niRc),
              CM_PARAMETER_ERROR);
    EXPECT_EQ(Take(), (Calls{"VUN_CMSETLOCALADDR " + std::string(1024, 'a') + " 1024"}));
    // Refusals before the call; at level 0 they write nothing.
    {
        TraceFile quiet(0);
        EXPECT_EQ(NATIVE(nativeVUN_1CMSETLOCALADDR)(env, nullptr, Str("localhost"), nullptr), 1);
        EXPECT_EQ(quiet.Text(), "");
    }
    EXPECT_EQ(NATIVE(nativeVUN_1CMSETLOCALADDR)(env, nullptr, Str("localhost"), nullptr), 1);
    EXPECT_EQ(NATIVE(nativeVUN_1CMSETLOCALADDR)(env, nullptr, Str("localhost"), NewInts({})), 1);
    EXPECT_EQ(NATIVE(nativeVUN_1CMSETLOCALADDR)(env, nullptr, nullptr, niRc), 1);
    EXPECT_EQ(NATIVE(nativeVUN_1CMSETLOCALADDR)(env, nullptr, Str(std::string(1025, 'a')), niRc), 1);
    EXPECT_TRUE(Take().empty());
    EXPECT_NE(trace.Text().find("CpicDriver_nativeVUN_1CMSETLOCALADDR nirc_iarr is NULL"), std::string::npos);

    EXPECT_EQ(NATIVE(nativeVUN_1CMCONNECTTIMEOUT)(env, nullptr, 2500), 0);
    EXPECT_EQ(NATIVE(nativeVUN_1CMCONNECTTIMEOUT)(env, nullptr, -2), 20);
    script["VUN_CMMAXCONV"] = 25;
    EXPECT_EQ(NATIVE(nativeVUN_1CMMAXCONV)(env, nullptr, 500), 25);
    EXPECT_EQ(Take(), (Calls{"VUN_CMCONNECTTIMEOUT 2500", "VUN_CMCONNECTTIMEOUT -2", "VUN_CMMAXCONV 500"}));

    // The socket buffer size goes to NI as parameter 23, an unsigned int; NI's code comes back.
    EXPECT_EQ(NATIVE(setBufferSize)(env, nullptr, 65536), 0);
    EXPECT_EQ(last_param.param, NIP_SOCK_BUFFER_SIZE);
    EXPECT_EQ(last_param.datatype, NI_DT_UINT);
    EXPECT_EQ(last_param.value.uint_val, 65536u);
    EXPECT_EQ(trace.Text().find("NiSetParamEx failed"), std::string::npos);
    script["NiSetParamEx"] = NIEINVAL;
    EXPECT_EQ(NATIVE(setBufferSize)(env, nullptr, 1), NIEINVAL);
    EXPECT_NE(trace.Text().find("NiSetParamEx failed to write SocketBufferSize (NIP_SOCK_BUFFER_SIZE)"),
              std::string::npos);
    Take();
}

bool Exists(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0;
}

// Whether this process holds the file open.
bool HeldOpen(const std::filesystem::path& file) {
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(fd.path(), ec) == file) return true;
    }
    return false;
}

// The trace-level bit of value 4 opens and closes the bridge's own file.
// Runs in a directory of its own, since the file is in the working directory.
TEST_F(DriverCalls, TraceBitOpensAndClosesTheOwnFile) {
    vuntest::TempDir tmp("driver_calls_");
    ASSERT_FALSE(tmp.path().empty());
    const std::filesystem::path dir = tmp.path();
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    FILE* oldTf = tf.load();
    int oldLevel = ct_level.load();
    tf = nullptr;
    ct_level = 0;
    auto own = dir / "dev_hux_native.trc";

    // Nothing open: the file appears at level 1, CPI-C gets 2 and refuses it (no CPI-C file).
    EXPECT_EQ(NATIVE(nativeChangeCpicTraceLevel)(env, nullptr, 6), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(Take(), (Calls{"VUN_CMCHANGETRACELEVEL 2"}));
    EXPECT_TRUE(Exists("dev_hux_native.trc"));
    EXPECT_EQ(ct_level.load(), 1);
    FILE* first = tf.load();
    EXPECT_NE(first, nullptr);
    EXPECT_TRUE(HeldOpen(own));
    // For this user only: the lines may name hosts and partners.
    struct stat made {};
    ASSERT_EQ(stat(own.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0600u);
    // Its lines carry the failure of the call.
    EXPECT_EQ(NATIVE(nativeChangeCpicTraceLevel)(env, nullptr, 6), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(Take(), (Calls{"VUN_CMCHANGETRACELEVEL 2"}));
    EXPECT_EQ(tf.load(), first);  // no second file
    std::fflush(first);
    EXPECT_GT(std::filesystem::file_size(own), 0u);

    // Without the bit: closed, level 0 before CPI-C sees the level.
    EXPECT_EQ(NATIVE(nativeChangeCpicTraceLevel)(env, nullptr, 2), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(Take(), (Calls{"VUN_CMCHANGETRACELEVEL 2"}));
    EXPECT_EQ(level_at_call, 0);
    EXPECT_EQ(tf.load(), nullptr);
    EXPECT_FALSE(HeldOpen(own));
    // 9 has no bit of value 4 and goes to CPI-C as it is.
    EXPECT_EQ(NATIVE(nativeChangeCpicTraceLevel)(env, nullptr, 9), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(Take(), (Calls{"VUN_CMCHANGETRACELEVEL 9"}));

    // When another stream became the process trace meanwhile, only the own file is closed.
    script["VUN_CMTRACE"] = CM_PRODUCT_SPECIFIC_ERROR;
    EXPECT_EQ(NATIVE(nativeSetCpicTrace)(env, nullptr, 5, Str("")), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(Take(), (Calls{"VUN_CMTRACE 1 "}));
    EXPECT_EQ(level_at_call, 1);
    // Its refusal is written to the own file it opened again.
    std::fflush(tf.load());
    std::ifstream reopened(own);
    const std::string written{std::istreambuf_iterator<char>(reopened), std::istreambuf_iterator<char>()};
    reopened.close();
    EXPECT_NE(
        written.find(
            "DORU> Java_com_vun_conn_rfc_driver_CpicDriver_nativeSetCpicTrace VUN_CMTRACE returned 20 ["),
        std::string::npos)
        << written;
    FILE* other = std::tmpfile();
    tf = other;
    script["VUN_CMTRACE"] = 0;
    EXPECT_EQ(NATIVE(nativeSetCpicTrace)(env, nullptr, 1, Str("cpic.trc")), 0);
    EXPECT_EQ(Take(), (Calls{"VUN_CMTRACE 1 cpic.trc"}));
    EXPECT_EQ(tf.load(), other);
    EXPECT_FALSE(HeldOpen(own));
    std::fclose(other);

    // A symlink in the file's place is not followed; lines then go to standard error.
    std::filesystem::remove(own);
    std::filesystem::create_symlink(dir / "elsewhere", own);
    tf = nullptr;
    EXPECT_EQ(NATIVE(nativeChangeCpicTraceLevel)(env, nullptr, 4), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(tf.load(), nullptr);
    EXPECT_EQ(ct_level.load(), 1);
    EXPECT_FALSE(Exists((dir / "elsewhere").c_str()));
    EXPECT_EQ(NATIVE(nativeChangeCpicTraceLevel)(env, nullptr, 0), CM_PRODUCT_SPECIFIC_ERROR);
    // A FIFO is refused without blocking.
    std::filesystem::remove(own);
    ASSERT_EQ(mkfifo(own.c_str(), 0600), 0);
    EXPECT_EQ(NATIVE(nativeChangeCpicTraceLevel)(env, nullptr, 4), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(tf.load(), nullptr);
    EXPECT_EQ(NATIVE(nativeChangeCpicTraceLevel)(env, nullptr, 0), CM_PRODUCT_SPECIFIC_ERROR);
    Take();

    // A path that cannot be converted: its code, nothing called.
    EXPECT_EQ(NATIVE(nativeSetCpicTrace)(env, nullptr, 4, nullptr), 1);
    EXPECT_EQ(NATIVE(nativeChangeCpicTraceFile)(env, nullptr, Str(std::string(2049, 'f'))), 32);
    EXPECT_EQ(NATIVE(nativeChangeCpicTraceFile)(env, nullptr, Str(std::string(2048, 'f'))), 0);
    EXPECT_EQ(Take().size(), 1u);
    EXPECT_EQ(ct_level.load(), 0);

    tf = oldTf;
    ct_level = oldLevel;
    std::filesystem::current_path(old);
}

TEST_F(DriverCalls, TraceFileNameCarriesProcessAndThreadNumbers) {
    jstring name = NATIVE(getTraceFileName)(env, nullptr);
    ASSERT_NE(name, nullptr);
    const char* text = env->GetStringUTFChars(name, nullptr);
    std::string got = text;
    env->ReleaseStringUTFChars(name, text);
    char want[64];
    std::snprintf(want, sizeof want, "doru%05d_%05d.trc", static_cast<int>(getpid()),
                  static_cast<int32_t>(static_cast<uint32_t>(pthread_self())));
    EXPECT_EQ(got, want);
    EXPECT_TRUE(Take().empty());

    // Both numbers take at least five digits; the thread's low 32 bits are
    // read as a signed number.
    struct Case {
        pid_t pid;
        THR_ID thread;
        const char* want;
    } cases[] = {
        {42, THR_ID{7}, "doru00042_00007.trc"},
        {42, THR_ID{0x500000007}, "doru00042_00007.trc"},
        {123456, THR_ID{0xFFFFFFF9}, "doru123456_-0007.trc"},
        {7, THR_ID{0x80000000}, "doru00007_-2147483648.trc"},
    };
    for (const Case& c : cases) {
        next_pid = c.pid;
        next_thread = c.thread;
        jstring made = NATIVE(getTraceFileName)(env, nullptr);
        EXPECT_FALSE(next_pid || next_thread) << c.want;
        next_pid.reset();
        next_thread.reset();
        ASSERT_NE(made, nullptr);
        const char* chars = env->GetStringUTFChars(made, nullptr);
        EXPECT_STREQ(chars, c.want);
        env->ReleaseStringUTFChars(made, chars);
    }
}

TEST_F(DriverCalls, VersionNumbers) {
    TraceFile trace(1);
    jintArray two = NewInts({0, 0, 0});
    EXPECT_EQ(NATIVE(nativeCpicGetVersion)(env, nullptr, two), 0);
    EXPECT_EQ(IntsOf(two), (std::vector<jint>{753, 1425, 0}));
    jintArray one = NewInts({0});
    EXPECT_EQ(NATIVE(nativeCpicGetVersion)(env, nullptr, one), 0);
    EXPECT_EQ(IntsOf(one), (std::vector<jint>{753}));
    EXPECT_NE(trace.Text().find("DORU> Warning GetArrayLength 1 does not match with leng 2"),
              std::string::npos);
    EXPECT_EQ(NATIVE(nativeCpicGetVersion)(env, nullptr, nullptr), 1);
}

TEST_F(DriverCalls, PartnerAclKey) {
    TraceFile trace(1);
    const std::string zero = "CpicDriver_nativeSncPartnerAclKey VUN_CMACLKEY Ok but acl_key is 0";
    const std::string failed = "CpicDriver_nativeSncPartnerAclKey VUN_CMACLKEY failed (20)";
    const std::vector<unsigned char> five = {0x00, 0x01, 0xC1, 0x1E, 0x27};
    const std::vector<unsigned char> full(16, 0x42);
    struct Case {
        const char* name;
        int rc;
        std::vector<unsigned char> key;
        jint want;
        const std::string* line;
    } cases[] = {
        {"empty key", 0, {}, 0, &zero},
        {"five bytes", 0, five, 5, nullptr},
        {"as long as the array", 0, full, 16, nullptr},
        {"failed call", 20, five, -1, &failed},
    };
    jbyteArray conv = NewBytes({7, 0, 0, 0, 0, 0, 0, 0});
    for (const Case& c : cases) {
        next_acl_key = {c.rc, c.key};
        const size_t before = trace.Text().size();
        jbyteArray key = NewBytes(std::vector<jbyte>(16, 0x5A));
        EXPECT_EQ(NATIVE(nativeSncPartnerAclKey)(env, nullptr, conv, key), c.want) << c.name;
        // The call gets the whole Java array; only a key's own bytes come back.
        EXPECT_EQ(Take(), (Calls{"VUN_CMACLKEY 7 16"})) << c.name;
        std::vector<jbyte> want(16, 0x5A);
        if (c.want > 0) std::copy(c.key.begin(), c.key.end(), want.begin());
        EXPECT_EQ(BytesOf(key), want) << c.name;
        const std::string lines = trace.Text().substr(before);
        EXPECT_EQ(lines.find(c.line != nullptr ? *c.line : "VUN_CMACLKEY") != std::string::npos,
                  c.line != nullptr)
            << c.name << ": " << lines;
    }
    // Only the key's bytes come back: what Java wrote past them while the
    // call worked stays.
    next_acl_key = {0, five};
    jbyteArray changed = NewBytes(std::vector<jbyte>(16, 0x5A));
    during_key_call = [&] { env->SetByteArrayRegion(changed, 10, 6, std::vector<jbyte>(6, 0x77).data()); };
    EXPECT_EQ(NATIVE(nativeSncPartnerAclKey)(env, nullptr, conv, changed), 5);
    during_key_call = nullptr;
    std::vector<jbyte> want(five.begin(), five.end());
    want.resize(10, 0x5A);
    want.resize(16, 0x77);
    EXPECT_EQ(BytesOf(changed), want);
    EXPECT_EQ(Take().size(), 1u);
    // Refused before the call: the key array, the id.
    EXPECT_EQ(NATIVE(nativeSncPartnerAclKey)(env, nullptr, conv, nullptr), -1);
    EXPECT_EQ(NATIVE(nativeSncPartnerAclKey)(env, nullptr, NewBytes({7}), NewBytes({0})), -1);
    EXPECT_TRUE(Take().empty());
    next_acl_key = {};
}

// The SNC queries: an id the library does not know fails in the call, a
// refused id before it, a missing key array before the id is looked at. Each
// failure is an error line of its own.
TEST_F(DriverCalls, SncQueryFailuresAreTraced) {
    TraceFile trace(1);
    const std::string native = "Java_com_vun_conn_rfc_driver_CpicDriver_";
    const std::string refusedId = " conv_id == NULL (out of native memory): jni/cpic_driver_snc ";
    const std::string noKey =
        "*** ERROR => DORU> aclkey_barr is NULL in " + native + "nativeSncPartnerAclKey [";
    jbyteArray unknown = NewBytes({'N', 'O', 'S', 'U', 'C', 'H', 'I', 'D'});
    jbyteArray shortId = NewBytes({1, 2, 3, 4, 5, 6, 7});
    auto mode = [&](jbyteArray id) { return NATIVE(nativeSncMode)(env, nullptr, id); };
    auto partner = [&](jbyteArray id) { return NATIVE(nativeSncPartnerName)(env, nullptr, id); };
    auto key = [&](jbyteArray id) { return NATIVE(nativeSncPartnerAclKey)(env, nullptr, id, nullptr); };
    struct Case {
        const char* what;
        std::function<bool()> failed;  // the native's failure value came back
        std::string line;
    } cases[] = {
        {"mode, unknown id", [&] { return mode(unknown) == 0; },
         "*** ERROR => DORU > Error " + native + "nativeSncMode error VUN_CMSNCMODE failed (19) ["},
        {"partner name, unknown id", [&] { return partner(unknown) == nullptr; },
         "*** ERROR => DORU> " + native + "nativeSncPartnerName VUN_CMSNCNAME failed (19) ["},
        {"partner key, unknown id", [&] { return key(unknown) == -1; }, noKey},
        {"mode, null id", [&] { return mode(nullptr) == 1; },
         "*** ERROR => DORU> " + native + "nativeSncMode" + refusedId},
        {"mode, short id", [&] { return mode(shortId) == 1; },
         "*** ERROR => DORU> " + native + "nativeSncMode" + refusedId},
        {"partner name, null id", [&] { return partner(nullptr) == nullptr; },
         "*** ERROR => DORU> " + native + "nativeSncPartnerName" + refusedId},
        {"partner name, short id", [&] { return partner(shortId) == nullptr; },
         "*** ERROR => DORU> " + native + "nativeSncPartnerName" + refusedId},
        {"partner key, null id", [&] { return key(nullptr) == -1; }, noKey},
    };
    for (const Case& c : cases) {
        trace.Clear();
        EXPECT_TRUE(c.failed()) << c.what;
        const std::string text = trace.Text();
        EXPECT_NE(text.find(c.line), std::string::npos) << c.what << ": " << text;
        // One line: a refusal reaches no call, and the key array goes first.
        EXPECT_EQ(text.find("*** ERROR", text.find("*** ERROR") + 1), std::string::npos)
            << c.what << ": " << text;
    }
    EXPECT_TRUE(Take().empty());
}

// The names are converted before the arrays are looked at; only a length
// array that cannot be used has a line of its own.
TEST_F(DriverCalls, NameToAclKeyRefusesBeforeTheCall) {
    TraceFile trace(1);
    const std::string line = "CpicDriver_CMNAMETOACLKEY GetIntArrayElements failed";
    jbyteArray key = NewBytes(std::vector<jbyte>(16, 0));
    jstring name = Str("p:CN=x");
    struct Case {
        const char* name;
        jstring lib;
        jstring snc;
        jbyteArray key;
        jint length;
        jintArray lengths;
        bool line;
    } cases[] = {
        {"null name before a null length array", nullptr, nullptr, key, 16, nullptr, false},
        {"long library name before a null length array", Str(std::string(257, 'l')), name, key, 16, nullptr,
         false},
        {"null length array", nullptr, name, key, 16, nullptr, true},
        {"empty length array", Str("lib"), name, key, 16, NewInts({}), true},
        {"null key array", nullptr, name, nullptr, 16, NewInts({5}), false},
        {"length past the key array", nullptr, name, key, 17, NewInts({5}), false},
        {"negative length", nullptr, name, key, -1, NewInts({5}), false},
    };
    for (const Case& c : cases) {
        const size_t before = trace.Text().size();
        EXPECT_EQ(NATIVE(CMNAMETOACLKEY)(env, nullptr, c.lib, c.snc, c.key, c.length, c.lengths, 0),
                  CM_UNSUCCESSFUL)
            << c.name;
        const std::string lines = trace.Text().substr(before);
        EXPECT_EQ(lines.find(line) != std::string::npos, c.line) << c.name << ": " << lines;
    }
    EXPECT_TRUE(Take().empty());

    // Library and name of 256 units reach the call whole; the key and its
    // length come back, the rest of the array stays.
    jbyteArray five = NewBytes(std::vector<jbyte>(5, 0x11));
    jintArray length = NewInts({-4});
    EXPECT_EQ(NATIVE(CMNAMETOACLKEY)(env, nullptr, Str(std::string(256, 'l')), Str(std::string(256, 'n')),
                                     five, 5, length, 0),
              0);
    EXPECT_EQ(Take(), (Calls{"VUN_CMNAMETOACLKEY 256 256 5"}));
    EXPECT_EQ(IntsOf(length), (std::vector<jint>{3}));
    EXPECT_EQ(BytesOf(five), (std::vector<jbyte>{-95, -94, -93, 0x11, 0x11}));
    // No library: an empty text. A failing call: its code, both arrays as they were.
    script["VUN_CMNAMETOACLKEY"] = 20;
    jbyteArray untouched = NewBytes(std::vector<jbyte>(5, 0x11));
    EXPECT_EQ(NATIVE(CMNAMETOACLKEY)(env, nullptr, nullptr, name, untouched, 5, length, 0), 20);
    EXPECT_EQ(Take(), (Calls{"VUN_CMNAMETOACLKEY 0 6 5"}));
    EXPECT_EQ(IntsOf(length), (std::vector<jint>{3}));
    EXPECT_EQ(BytesOf(untouched), std::vector<jbyte>(5, 0x11));
    script.clear();
    // A key that fills the buffer length comes back whole; an empty one sets the length to 0.
    jbyteArray three = NewBytes({0, 0, 0});
    EXPECT_EQ(NATIVE(CMNAMETOACLKEY)(env, nullptr, nullptr, name, three, 3, length, 0), 0);
    EXPECT_EQ(BytesOf(three), (std::vector<jbyte>{-95, -94, -93}));
    next_name_key = {};
    EXPECT_EQ(NATIVE(CMNAMETOACLKEY)(env, nullptr, nullptr, name, untouched, 5, length, 0), 0);
    next_name_key = kNameKey;
    EXPECT_EQ(IntsOf(length), (std::vector<jint>{0}));
    EXPECT_EQ(BytesOf(untouched), std::vector<jbyte>(5, 0x11));
    EXPECT_EQ(Take().size(), 2u);
    // A succeeding call that claims a length outside the buffer length hands
    // back neither key nor length: Java's array would be read and written past
    // the length it gave.
    for (int claim : {6, 7, -1}) {
        name_key_claims = claim;
        jbyteArray six = NewBytes(std::vector<jbyte>(6, 0x11));
        EXPECT_EQ(NATIVE(CMNAMETOACLKEY)(env, nullptr, nullptr, name, six, 5, length, 0), 0) << claim;
        EXPECT_EQ(IntsOf(length), (std::vector<jint>{0})) << claim;
        EXPECT_EQ(BytesOf(six), std::vector<jbyte>(6, 0x11)) << claim;
        EXPECT_FALSE(env->ExceptionCheck()) << claim;
    }
    name_key_claims.reset();
    // At the buffer length the key and the claimed length come back.
    name_key_claims = 5;
    jbyteArray six = NewBytes(std::vector<jbyte>(6, 0x11));
    EXPECT_EQ(NATIVE(CMNAMETOACLKEY)(env, nullptr, nullptr, name, six, 5, length, 0), 0);
    name_key_claims.reset();
    EXPECT_EQ(IntsOf(length), (std::vector<jint>{5}));
    EXPECT_EQ(BytesOf(six), (std::vector<jbyte>{-95, -94, -93, 0x11, 0x11, 0x11}));
    EXPECT_EQ(Take().size(), 4u);
    // Only the key's bytes come back: what Java wrote past them while the
    // call worked stays.
    jbyteArray changed = NewBytes(std::vector<jbyte>(5, 0x11));
    during_key_call = [&] { env->SetByteArrayRegion(changed, 3, 2, std::vector<jbyte>(2, 0x77).data()); };
    EXPECT_EQ(NATIVE(CMNAMETOACLKEY)(env, nullptr, nullptr, name, changed, 5, length, 0), 0);
    during_key_call = nullptr;
    EXPECT_EQ(BytesOf(changed), (std::vector<jbyte>{-95, -94, -93, 0x77, 0x77}));
    EXPECT_EQ(Take().size(), 1u);
}

// The partner's SNC name is asked into 2,048 units and comes back whole.
TEST_F(DriverCalls, PartnerNameFillsItsBuffer) {
    next_snc_name = u"p:CN=" + std::u16string(2042, u'n');
    jstring got = NATIVE(nativeSncPartnerName)(env, nullptr, NewBytes({3, 0, 0, 0, 0, 0, 0, 0}));
    next_snc_name.clear();
    EXPECT_EQ(Take(), (Calls{"VUN_CMSNCNAME 3 2048"}));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(env->GetStringLength(got), 2047);
}

TEST_F(DriverCalls, TraceFileSizeAndRemoteTrace) {
    TraceFile trace(1);
    EXPECT_EQ(NATIVE(nativeSetCpicTraceFileSize)(env, nullptr, 0), CM_PARAMETER_ERROR);
    EXPECT_NE(trace.Text().find("CpicDriver_nativeSetCpicTraceFileSize VUN_CMSetTraceFileSize returned 19"),
              std::string::npos)
        << trace.Text();
    const unsigned char accepted = cpic_accept_remote_trace.load();
    EXPECT_EQ(NATIVE(nativeSetAcceptRemoteTrace)(env, nullptr, 1), 0);
    EXPECT_EQ(cpic_accept_remote_trace.load(), 1);
    EXPECT_EQ(NATIVE(nativeSetAcceptRemoteTrace)(env, nullptr, 0), 0);
    EXPECT_EQ(cpic_accept_remote_trace.load(), 0);
    cpic_accept_remote_trace = accepted;
    // A trace file the CPI-C library cannot open: its code and a line.
    script["VUN_CMCHANGETRACEFILE"] = CM_UNSUCCESSFUL;
    EXPECT_EQ(NATIVE(nativeChangeCpicTraceFile)(env, nullptr, Str("gone/cpic.trc")), CM_UNSUCCESSFUL);
    script.clear();
    EXPECT_EQ(NATIVE(nativeChangeCpicTraceFile)(env, nullptr, Str("cpic.trc")), 0);
    EXPECT_EQ(Take(), (Calls{"VUN_CMCHANGETRACEFILE gone/cpic.trc", "VUN_CMCHANGETRACEFILE cpic.trc"}));
    EXPECT_NE(trace.Text().find("CpicDriver_nativeChangeCpicTraceFile VUN_CMCHANGETRACEFILE returned 28"),
              std::string::npos)
        << trace.Text();
    EXPECT_EQ(trace.Text().find("returned 0"), std::string::npos) << trace.Text();
}

// Reads that give a number: the number on success; a failure's code, which
// cannot pass for one (a CPI-C code is 19 or above, an NI code below 0).
TEST_F(DriverCalls, LevelAndLifeTimeReadsOrTheirCodes) {
    TraceFile trace(1);
    using Native = jint (*)(JNIEnv*, jclass);
    struct Case {
        const char* call;
        Native native;
        int rc;
        jint want;
    } cases[] = {
        {"VUN_CMGETTRACE", NATIVE(nativeGetCpicTrace), 0, 3},
        {"VUN_CMGETTRACE", NATIVE(nativeGetCpicTrace), CM_PRODUCT_SPECIFIC_ERROR, CM_PRODUCT_SPECIFIC_ERROR},
        {"NiGetHostBufTimeout", NATIVE(nativeGetDNSCacheTTL), 0, 86400},
        {"NiGetHostBufTimeout", NATIVE(nativeGetDNSCacheTTL), NIECALL, NIECALL},
        {"NiGetHostBufTimeoutInvalid", NATIVE(nativeGetDNSNegativeCacheTTL), 0, 86400},
        {"NiGetHostBufTimeoutInvalid", NATIVE(nativeGetDNSNegativeCacheTTL), NIECALL, NIECALL},
    };
    next_trace_level = 3;
    next_life_time = 86400;
    for (const Case& c : cases) {
        script[c.call] = c.rc;
        trace.Clear();
        EXPECT_EQ(c.native(env, nullptr), c.want) << c.call << " " << c.rc;
        EXPECT_EQ(Take(), Calls{c.call});
        // Only the failed level read is an error line of the bridge.
        const bool line = c.rc != 0 && std::string(c.call) == "VUN_CMGETTRACE";
        EXPECT_EQ(trace.Text().find("CpicDriver_nativeGetCpicTrace VUN_CMGETTRACE returned 20 [") !=
                      std::string::npos,
                  line)
            << c.call << " " << c.rc << ": " << trace.Text();
        script.clear();
    }
}

// The system's order back to the standard layout, for libuuid to judge.
void Standard(const unsigned char* o, unsigned char* s) {
    uint64_t low48 = o[8] & 0x3F;
    low48 = (low48 << 7) | (o[9] & 0x7F);
    for (int i = 10; i <= 13; ++i) low48 = (low48 << 8) | o[i];
    low48 = (low48 << 3) | (o[14] >> 5);
    // low48 is time_mid (16 bits) then time_low (32 bits).
    uint32_t timeLow = static_cast<uint32_t>(low48);
    uint16_t timeMid = static_cast<uint16_t>(low48 >> 32);
    unsigned timeHi = (static_cast<unsigned>(o[6]) << 4) | (o[7] & 0x0F);
    s[0] = timeLow >> 24;
    s[1] = timeLow >> 16;
    s[2] = timeLow >> 8;
    s[3] = timeLow;
    s[4] = timeMid >> 8;
    s[5] = timeMid;
    s[6] = static_cast<unsigned char>(0x10 | (timeHi >> 8));
    s[7] = static_cast<unsigned char>(timeHi);
    s[8] = static_cast<unsigned char>(0x80 | ((o[7] & 0xF0) == 0xE0 ? 0x20 : 0) | (o[14] & 0x1F));
    s[9] = o[15];
    std::memcpy(s + 10, o, 6);
}

TEST_F(DriverCalls, UuidsAreTimeBasedInTheSystemsOrder) {
    jbyteArray a = NewBytes(std::vector<jbyte>(16, 0));
    jbyteArray b = NewBytes(std::vector<jbyte>(16, 0));
    EXPECT_EQ(NATIVE(nativeCreateUUID)(env, nullptr, a), 0);
    EXPECT_EQ(NATIVE(nativeCreateUUID)(env, nullptr, b), 0);
    EXPECT_NE(BytesOf(a), BytesOf(b));
    auto bytes = BytesOf(a);
    unsigned char ordered[16];
    std::memcpy(ordered, bytes.data(), 16);
    uuid_t standard;
    Standard(ordered, standard);
    EXPECT_EQ(uuid_type(standard), UUID_TYPE_DCE_TIME);
    EXPECT_EQ(uuid_variant(standard), UUID_VARIANT_DCE);
    struct timeval tv {};
    time_t when = uuid_time(standard, &tv);
    EXPECT_LE(std::llabs(static_cast<long long>(when - std::time(nullptr))), 60);

    // A failing generator's code comes back, and what it wrote reaches Java.
    struct Failure {
        int rc;
        jbyte first;
    } failures[] = {{3, 0x30}, {2, 0}};
    for (const Failure& f : failures) {
        script["pfcreate_vun_uuid"] = f.rc;
        jbyteArray c = NewBytes(std::vector<jbyte>(16, 0x5A));
        EXPECT_EQ(NATIVE(nativeCreateUUID)(env, nullptr, c), f.rc);
        EXPECT_EQ(Take(), (Calls{"pfcreate_vun_uuid"}));
        auto got = BytesOf(c);
        EXPECT_EQ(got[0], f.first) << f.rc;
        EXPECT_EQ(got[15], f.rc == 3 ? 0x3F : 0) << f.rc;
    }
    script.clear();

    // Anything but 16 bytes: 6, the array unchanged.
    jbyteArray fifteen = NewBytes(std::vector<jbyte>(15, 3));
    EXPECT_EQ(NATIVE(nativeCreateUUID)(env, nullptr, fifteen), 6);
    EXPECT_EQ(BytesOf(fifteen), std::vector<jbyte>(15, 3));
    EXPECT_EQ(NATIVE(nativeCreateUUID)(env, nullptr, NewBytes(std::vector<jbyte>(17, 0))), 6);
    EXPECT_EQ(NATIVE(nativeCreateUUID)(env, nullptr, nullptr), 6);
}

}  // namespace
