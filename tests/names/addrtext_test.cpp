// Writing addresses, masks and ports as text, and the link-local test.
#include <arpa/inet.h>

#include <cstring>
#include <random>

#include "names/names.h"
#include "names/names_internal.h"
#include "names_fixture.h"
#include "ni/ni.h"

using namespace names_test;

namespace {

// `len` is only the size told to the function; the real buffer of 128 units is larger than the
// default. A failure is recorded with EXPECT, because gtest's ASSERT macros cannot be used in a
// function that returns a value, and the empty string then makes the caller's comparison fail too.
std::string toStr(const NI_NODEADDR* a, unsigned len = NI_NODEADDR_STR_LEN) {
    VUN_UTF16 buf[128];
    int rc = NiAddrToStr(a, buf, len, 1);
    EXPECT_EQ(rc, VUN_O_K);
    return rc == 0 ? narrow(buf) : "";
}

TEST(AddrToStr, WritesMappedDottedAndOtherAddressesAsTheSystemDoes) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"1.2.3.4", "1.2.3.4"},
                 {"0.0.0.0", "0.0.0.0"},
                 {"255.255.255.255", "255.255.255.255"},
                 {"10.0.100.9", "10.0.100.9"},
                 {"fe80::1", "fe80::1"},
                 {"::", "::"},
                 {"::1", "::1"},
                 {"2001:db8::", "2001:db8::"},
                 {"::1.2.3.4", "::1.2.3.4"}};
    for (auto& c : cases) {
        NI_NODEADDR a = addr(c.in);
        EXPECT_EQ(toStr(&a), c.out) << c.in;
    }
    // A null address is no error for this function; it is written like the IPv4 address of all
    // zeros.
    EXPECT_EQ(toStr(nullptr), "0.0.0.0");
}

TEST(AddrToStr, BufferSizesOfBothFamilies) {
    NI_NODEADDR v4 = addr("255.255.255.255"), v6 = addr("fe80::1");
    VUN_UTF16 buf[64];
    // 16 units are exactly enough: the longest dotted text has 15 characters, and one unit is for
    // the terminator.
    EXPECT_EQ(NiAddrToStr(&v4, buf, 16, 0), VUN_O_K);  // flag 0 is still dotted
    EXPECT_EQ(narrow(buf), "255.255.255.255");
    EXPECT_EQ(NiAddrToStr(nullptr, buf, 16, 1), VUN_O_K);

    // The size needed depends on the family and not on the actual text: "fe80::1" would fit easily
    // into 16 units, yet 45 is refused and 46 is the least that is accepted. A null address is
    // held to the IPv4 limit.
    struct {
        const NI_NODEADDR* a;
        unsigned len;
        const char* detail;
    } refused[] = {{&v6, 16, "NiAddrToStr: parameter invalid (bufferLen < NI_NODEADDR_STR_LEN)"},
                   {&v6, 45, "NiAddrToStr: parameter invalid (bufferLen < NI_NODEADDR_STR_LEN)"},
                   {&v4, 15, "NiAddrToStr: parameter invalid (bufferLen < NI_IPv4ADDR_STR_LEN)"},
                   {nullptr, 15, "NiAddrToStr: parameter invalid (bufferLen < NI_IPv4ADDR_STR_LEN)"}};
    for (auto& r : refused) {
        // A marker text is put into the buffer before each call, so a refused call that writes
        // anything is noticed.
        buf[0] = u'#';
        buf[1] = 0;
        EXPECT_EQ(NiAddrToStr(r.a, buf, r.len, 1), NIEINVAL);
        EXPECT_EQ(narrow(buf), "#") << "output untouched";
        EXPECT_EQ(errDetail(), r.detail);
        EXPECT_EQ(errRc(), "-8");
        EXPECT_EQ(narrow(ErrGetFld(ERR_FLD_COMPONENT)), "NI (network interface)");
    }
    EXPECT_EQ(NiAddrToStr(&v4, nullptr, 46, 1), NIEINVAL);
    EXPECT_EQ(errDetail(), "NiAddrToStr: parameter invalid (pNodeAddrStr == NULL)");
    EXPECT_EQ(NiAddrToStr(&v6, buf, 46, 1), VUN_O_K);
}

TEST(AddrToStr, Str2GivesTheBufferOrErr) {
    NI_NODEADDR v6 = addr("2001:db8::5");
    VUN_UTF16 buf[46];
    // Returns the caller's own buffer on success, so the call can stand directly inside an
    // expression such as a trace argument.
    EXPECT_EQ(NiAddrToStr2(&v6, buf, 46, 1), buf);
    // On failure a fixed text comes back instead of a null pointer. The stored detail is then the
    // one of `NiAddrToStr2` and no longer says that the buffer was too short.
    EXPECT_EQ(narrow(NiAddrToStr2(&v6, buf, 16, 1)), "<ERR>");
    EXPECT_EQ(errDetail(), "NiAddrToStr2: parameter invalid (rc != VUN_O_K)");
}

TEST(AddrToStr, EqualsInetNtopForRandomNonMappedAddresses) {
    std::mt19937 rng(12);
    for (int n = 0; n < 20000; ++n) {
        NI_NODEADDR a{};
        // Zero bytes are made frequent so that zero groups occur and the placing of "::" is
        // compared as well.
        for (auto& b : a.addr) b = static_cast<unsigned char>(rng() % 4 == 0 ? 0 : rng());
        if (NiIAddrIsMapped(a)) continue;
        char ref[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, a.addr, ref, sizeof ref), nullptr);
        ASSERT_EQ(toStr(&a), ref);
    }
}

TEST(AddrToStr, FallbackWritesAllEightGroups) {
    // Exactly enough for the longest output: eight groups of four digits, seven colons and the
    // terminator make 40. The function is given no length, so the caller has to provide this much.
    VUN_UTF16 buf[40];
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"::1", "0:0:0:0:0:0:0:1"},
                 {"1::1", "1:0:0:0:0:0:0:1"},
                 {"fe80::abcd:12", "fe80:0:0:0:0:0:abcd:12"},
                 {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}};
    for (auto& c : cases) {
        // Called directly, since the normal path shortens zero runs to "::" and would not show
        // this form, in which each group is written out without leading zeros.
        vun::names::writeAddrGroups(addr(c.in), buf);
        EXPECT_EQ(narrow(buf), c.out);
    }
}

TEST(AddrMaskToStr, PrefixesDottedMasksAndIPv6Masks) {
    // After the 96 leading ones the last four bytes are 255.0.255.0. The ones are not contiguous,
    // so no prefix length can describe this mask.
    NI_NODEADDR odd = prefixMask(96);
    odd.addr[12] = 255;
    odd.addr[14] = 255;
    // Bytes 0, 1 and 3 are 0xFF, which makes the groups ffff and 00ff, written as "ffff:ff::".
    NI_NODEADDR v6odd = prefixMask(16);
    v6odd.addr[3] = 0xFF;
    // For an IPv4 address 96 is taken off the prefix length, so 120 ones become "/24". A mask with
    // fewer than 96 ones has nothing to take off and is written as it is: 64 gives "/64". Both
    // `prefixMask(96)` and the zero mask therefore end up as "/0".
    struct {
        const char* a;
        NI_NODEADDR mask;
        const char* out;
    } cases[] = {
        {"10.1.2.3", prefixMask(120), "10.1.2.3/24"},  {"10.1.2.3", odd, "10.1.2.3/255.0.255.0"},
        {"10.1.2.3", prefixMask(128), "10.1.2.3/32"},  {"10.1.2.3", prefixMask(96), "10.1.2.3/0"},
        {"10.1.2.3", prefixMask(64), "10.1.2.3/64"},   {"2001:db8::", prefixMask(32), "2001:db8::/32"},
        {"2001:db8::", v6odd, "2001:db8::/ffff:ff::"}, {"fe80::1", NI_NODEADDR{}, "fe80::1/0"},
        {"1.2.3.4", NI_NODEADDR{}, "1.2.3.4/0"}};
    for (auto& c : cases) {
        NI_NODEADDR a = addr(c.a);
        VUN_UTF16 buf[NI_ADDRMASK_STR_LEN];
        ASSERT_EQ(NiAddrMaskToStr(&a, &c.mask, buf, NI_ADDRMASK_STR_LEN), VUN_O_K) << c.out;
        EXPECT_EQ(narrow(buf), c.out);
    }
}

TEST(AddrMaskToStr, LongestPairFitsIn92AndRefusals) {
    NI_NODEADDR a = addr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe");
    // The zero bit at the end of the first group breaks the run of ones, so the mask has to be
    // written in full as an address.
    NI_NODEADDR m = addr("fffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    VUN_UTF16 buf[NI_ADDRMASK_STR_LEN];
    // This pair takes 39 + 1 + 39 characters and a terminator, 80 units in all. The required 92 is
    // a fixed minimum, which is why 91 is refused below although the text would fit.
    ASSERT_EQ(NiAddrMaskToStr(&a, &m, buf, 92), VUN_O_K);
    EXPECT_EQ(narrow(buf), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/fffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    struct {
        const NI_NODEADDR* a;
        const NI_NODEADDR* m;
        VUN_UTF16* b;
        unsigned len;
        const char* cond;
    } refused[] = {{nullptr, &m, buf, 92, "pNodeAddr == NULL"},
                   {&a, nullptr, buf, 92, "pNodeAddrMask == NULL"},
                   {&a, &m, nullptr, 92, "pNodeAddrStr == NULL"},
                   {&a, &m, buf, 91, "bufferLen < NI_ADDRMASK_STR_LEN"}};
    // Each row breaks a single condition while the other arguments stay valid, so the detail must
    // name exactly that one.
    for (auto& r : refused) {
        EXPECT_EQ(NiAddrMaskToStr(r.a, r.m, r.b, r.len), NIEINVAL);
        EXPECT_EQ(errDetail(), std::string("NiAddrMaskToStr: parameter invalid (") + r.cond + ")");
    }
}

TEST(ServToStr, DecimalPortAndSizes) {
    VUN_UTF16 buf[8];
    // Six units hold the five digits of the highest port and the terminator. The number is taken
    // in host byte order, so 65535 and 3300 are written as they stand.
    EXPECT_EQ(NiServToStr(65535, buf, 6), VUN_O_K);
    EXPECT_EQ(narrow(buf), "65535");
    EXPECT_EQ(NiServToStr(0, buf, 6), VUN_O_K);
    EXPECT_EQ(narrow(buf), "0");
    // The limit does not depend on the number: "1" would fit into two units, but fewer than six
    // are refused.
    EXPECT_EQ(NiServToStr(1, buf, 5), NIEINVAL);
    EXPECT_EQ(errDetail(), "NiServToStr: parameter invalid (bufferLen < NI_SERVNO_STR_LEN)");
    EXPECT_EQ(NiServToStr(1, nullptr, 6), NIEINVAL);
    EXPECT_EQ(errDetail(), "NiServToStr: parameter invalid (pServNoStr == NULL)");
    EXPECT_EQ(narrow(NiServToStr2(3300, buf, 6)), "3300");
    EXPECT_EQ(narrow(NiServToStr2(3300, buf, 2)), "<ERR>");
}

TEST(AddrPredicates, LinkLocalWithAndWithoutTheSwitch) {
    struct {
        const char* a;
        int plain, withBit1;
    } cases[] = {{"fe80::1", 1, 1},     {"fe80::abcd:1:2:3", 1, 1}, {"fe80:0:0:1::1", 0, 0},
                 {"fe81::1", 0, 0},     {"febf::1", 0, 0},          {"169.254.1.1", 0, 1},
                 {"169.253.1.1", 0, 0}, {"::a9fe:101", 0, 0},       {"10.0.0.1", 0, 0}};
    // The switch is a global, so its value is put back at the end for later tests. The checks in
    // between must remain EXPECTs, as a failing ASSERT would leave the function before that.
    int saved = niHandleLinkLocalAddr;
    for (auto& c : cases) {
        niHandleLinkLocalAddr = 0;
        EXPECT_EQ(NiIsAddrLinkLocal(addr(c.a)), c.plain) << c.a;
        // 2 has the lowest bit clear and has to behave like 0; 3 has it set and turns the IPv4
        // range on. This shows that the bit is tested and not just any nonzero value.
        niHandleLinkLocalAddr = 2;
        EXPECT_EQ(NiIsAddrLinkLocal(addr(c.a)), c.plain) << c.a;
        niHandleLinkLocalAddr = 3;
        EXPECT_EQ(NiIsAddrLinkLocal(addr(c.a)), c.withBit1) << c.a;
    }
    niHandleLinkLocalAddr = saved;
}

TEST(AddrPredicates, MappedUnspecifiedLoopbackAndConstants) {
    EXPECT_TRUE(NiIAddrIsMapped(NI_ADDR_LOCAL_INIT));
    EXPECT_EQ(toStr(&NI_ADDR_LOCAL_INIT), "127.0.0.1");
    EXPECT_EQ(toStr(&NI_ADDR_ANY_I4_INIT), "0.0.0.0");
    EXPECT_EQ(toStr(&NI_ADDR_ANY_I6_INIT), "::");
    EXPECT_EQ(toStr(&NI_ADDR_LOCAL_I6_INIT), "::1");
    struct {
        const char* a;
        bool mapped, unspecified, loopback;
    } cases[] = {{"0.0.0.0", true, true, false},           {"::", false, true, false},
                 {"127.0.0.2", true, false, true},         {"::1", false, false, true},
                 {"::127.0.0.1", false, false, false},     {"::ffff:0:1", true, false, false},
                 {"1::ffff:1.2.3.4", false, false, false}, {"::fffe:0.0.0.0", false, false, false}};
    for (auto& c : cases) {
        NI_NODEADDR a = addr(c.a);
        EXPECT_EQ(NiIAddrIsMapped(a), c.mapped) << c.a;
        EXPECT_EQ(NiIAddrIsUnspecified(a), c.unspecified) << c.a;
        EXPECT_EQ(NiIAddrIsLoopback(a), c.loopback) << c.a;
    }
}

TEST(ConvSiAddr, FamiliesPathsAndPorts) {
    // The handle is -1 because no socket is opened here; the conversion is chosen by the family
    // field.
    SI_SOCK uds{-1, SI_AF_UNIX, SI_SOCK_STREAM, 0};
    unsigned char raw[SI_UDS_PATH_LEN] = {};
    // Copies the 19 characters without a terminator; the zeroed rest of the array provides it.
    memcpy(raw, "/tmp/.vunstream3300", 19);
    NI_NODEADDR a{};
    unsigned short port = 9;
    VUN_UTF16 path[NI_UDS_PATH_LEN];
    unsigned short in = htons(3300);
    EXPECT_EQ(NiConvSiAddr(&uds, raw, SI_UDS_PATH_LEN, &in, &a, &port, path, NI_UDS_PATH_LEN), VUN_O_K);
    EXPECT_EQ(hex(a), hex(addr("127.0.0.1")));
    EXPECT_EQ(port, 0);
    EXPECT_EQ(narrow(path), "/tmp/.vunstream3300");
    EXPECT_EQ(NiConvSiAddr(&uds, raw, 107, nullptr, &a, &port, nullptr, 0), NIEINVAL);
    EXPECT_EQ(errDetail(), "NiConvSiAddr: parameter invalid (addrLen < SI_UDS_PATH_LEN)");
    // The size of the path buffer matters only when a path buffer is passed. The call before this
    // one has a null path with length 0 and is refused for its address length instead.
    EXPECT_EQ(NiConvSiAddr(&uds, raw, 108, nullptr, &a, &port, path, 107), NIEINVAL);
    EXPECT_EQ(errDetail(),
              "NiConvSiAddr: parameter invalid (pUDSPath != NULL && udsPathLen < NI_UDS_PATH_LEN)");

    SI_SOCK v4{-1, SI_AF_INET, SI_SOCK_STREAM, 0};
    const unsigned char b4[4] = {192, 0, 2, 1};
    // The port goes in as network byte order, from `htons`, and comes out in host order as 3300.
    EXPECT_EQ(NiConvSiAddr(&v4, b4, 4, &in, &a, &port, nullptr, 0), VUN_O_K);
    EXPECT_EQ(hex(a), hex(addr("192.0.2.1")));
    EXPECT_EQ(port, 3300);
    EXPECT_EQ(NiConvSiAddr(&v4, b4, 3, &in, &a, &port, nullptr, 0), NIEINVAL);
    // A missing port is allowed and gives 0, replacing the 3300 left by the earlier call.
    EXPECT_EQ(NiConvSiAddr(&v4, b4, 4, nullptr, &a, &port, nullptr, 0), VUN_O_K);
    EXPECT_EQ(port, 0);

    SI_SOCK v6{-1, SI_AF_INET6, SI_SOCK_DGRAM, 0};
    NI_NODEADDR six = addr("2001:db8::7");
    EXPECT_EQ(NiConvSiAddr(&v6, six.addr, 16, &in, &a, &port, nullptr, 0), VUN_O_K);
    EXPECT_EQ(hex(a), hex(six));
    // 99 is no known family, and the detail must repeat the number.
    SI_SOCK odd{-1, 99, SI_SOCK_STREAM, 0};
    EXPECT_EQ(NiConvSiAddr(&odd, b4, 4, &in, &a, &port, nullptr, 0), NIEINVAL);
    EXPECT_EQ(errDetail(), "NiConvSiAddr: invalid family 99");
    EXPECT_EQ(NiConvSiAddr(nullptr, b4, 4, &in, &a, &port, nullptr, 0), NIEINVAL);
    EXPECT_EQ(errDetail(), "NiConvSiAddr: parameter invalid (pSocket == NULL)");

    // The second function takes a whole socket address and gets both the bytes and the port out of
    // it, so neither is passed separately.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(4711);
    memcpy(&sin.sin_addr, b4, 4);
    EXPECT_EQ(NiConvSiAddr2(&v4, &sin, sizeof sin, &a, &port, nullptr, 0), VUN_O_K);
    EXPECT_EQ(hex(a), hex(addr("192.0.2.1")));
    EXPECT_EQ(port, 4711);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    // The structure is IPv6 while the socket is IPv4. The inner conversion refuses this, and the
    // caller sees NIEINVAL with a detail that names the failed call.
    EXPECT_EQ(NiConvSiAddr2(&v4, &sin6, sizeof sin6, &a, &port, nullptr, 0), NIEINVAL);
    EXPECT_EQ(errDetail(), "NiConvSiAddr2: SiConvSockAddr failed");
}

}  // namespace
