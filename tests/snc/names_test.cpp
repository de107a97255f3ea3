// SNC names with MIT's Kerberos library loaded: the printable syntax, ACL
// keys against the exported-name token written by hand and against MIT
// called directly, and the record operations.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "process/process.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"
#include "snc_test_support.h"

extern int sncqop_min, sncqop_max, sncqop_use;
int SncIInit(int threshold, SNC_HDL_DESC** slot, int i);
void SncIDone();

namespace {

using snctest::TraceFile;
using Bytes = std::vector<unsigned char>;

Bytes KeyOf(const SNC_XPNAME& n) { return Bytes(n.aclkey, n.aclkey + n.aclkey_len); }

// The exported-name token of a Kerberos 5 principal: 04 01, the 2-byte
// length of the mechanism OID's DER form, that form, the 4-byte name length
// and the name.
Bytes ExportedKrb5(const std::string& principal) {
    const unsigned char oid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
    Bytes out = {0x04, 0x01, 0x00, sizeof oid};
    out.insert(out.end(), oid, oid + sizeof oid);
    uint32_t n = uint32_t(principal.size());
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), principal.begin(), principal.end());
    return out;
}

// MIT called directly: import as a principal, canonicalize, export.
Bytes MitExport(const std::string& principal) {
    void* mit = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
    auto import = reinterpret_cast<gss_import_name_f>(dlsym(mit, "gss_import_name"));
    auto canon = reinterpret_cast<gss_canonicalize_name_f>(dlsym(mit, "gss_canonicalize_name"));
    auto exp = reinterpret_cast<gss_export_name_f>(dlsym(mit, "gss_export_name"));
    auto rel_name = reinterpret_cast<gss_release_name_f>(dlsym(mit, "gss_release_name"));
    auto rel_buf = reinterpret_cast<gss_release_buffer_f>(dlsym(mit, "gss_release_buffer"));
    unsigned char nt[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02, 0x01};
    unsigned char mech[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
    gss_OID_desc nt_oid{sizeof nt, nt}, mech_oid{sizeof mech, mech};
    gss_buffer_desc in{principal.size(), const_cast<char*>(principal.data())};
    OM_uint32 minor = 0;
    gss_name_t name = nullptr, mn = nullptr;
    gss_buffer_desc out{0, nullptr};
    EXPECT_EQ(import(&minor, &in, &nt_oid, &name), 0u);
    EXPECT_EQ(canon(&minor, name, &mech_oid, &mn), 0u);
    EXPECT_EQ(exp(&minor, mn, &out), 0u);
    Bytes result(static_cast<unsigned char*>(out.value), static_cast<unsigned char*>(out.value) + out.length);
    rel_buf(&minor, &out);
    rel_name(&minor, &name);
    rel_name(&minor, &mn);
    dlclose(mit);
    return result;
}

class SncNames : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ThrProcInit();
        setenv("KRB5_CONFIG", "/dev/null", 1);
    }
    void SetUp() override {
        snc_max_wrap_overhead = 0;
        ASSERT_EQ(SncPDLInit(0, "libgssapi_krb5.so.2", true), 0);
        sncqop_max = sncqop_min = sncqop_use = 3;
        ASSERT_EQ(SncIInit(2, &snc_ads[0]->default_hdl, 0), 0);
        d_ = snc_ads[0]->default_hdl;
    }
    void TearDown() override {
        SncPFreeXPName(&name_);
        SncIDone();
    }
    // The text's first `length` bytes (all of it for 0).
    int Parse(const std::string& text, size_t length = 0) {
        SncPFreeXPName(&name_);
        return SncPImportPrName(d_, "test", text.data(), length != 0 ? length : text.size(), &name_);
    }
    SNC_HDL_DESC* d_ = nullptr;
    SNC_XPNAME name_{};
};

TEST_F(SncNames, PrintableSyntax) {
    TraceFile trace(0);
    struct Case {
        std::string input;
        int rc;
        uint32_t type;
        const char* printable;
        const char* proper;
        size_t length = 0;  // bytes of the input given, 0: all
    };
    const Case cases[] = {
        {"  'p:CN=ALICE'  ", 0, 6, "p:CN=ALICE", "CN=ALICE"},
        {"\t\"p:CN=ALICE\"\r\n", 0, 6, "p:CN=ALICE", "CN=ALICE"},
        {"\"'p:X'\"", SNCERR_BAD_NT_PREFIX, 0, "", ""},
        {"p/krb5:", SNCERR_INVALID_NAME, 0, "", ""},
        {"p/krb5", SNCERR_BAD_MECH_PREFIX, 0, "", ""},
        {"p/krb6:X", SNCERR_UNKNOWN_MECH, 0, "", ""},
        {"p/kelmor:X", SNCERR_UNKNOWN_MECH, 0, "", ""},  // no adapter of mechanism 3
        {"p/krb:X", SNCERR_UNKNOWN_MECH, 0, "", ""},
        {"p/krb55:X", SNCERR_UNKNOWN_MECH, 0, "", ""},
        {"pq:X", SNCERR_BAD_NT_PREFIX, 0, "", ""},
        {"c:X", SNCERR_INVALID_NAMETYPE, 0, "", ""},
        {"q:X", SNCERR_INVALID_NAMETYPE, 0, "", ""},
        {"x:X", SNCERR_INVALID_NAMETYPE, 0, "", ""},  // no OID for private types 2 to 4
        {"y:X", SNCERR_INVALID_NAMETYPE, 0, "", ""},
        {"z:X", SNCERR_INVALID_NAMETYPE, 0, "", ""},
        {"p:", 0, 6, "p:", ""},  // an empty name proper is the library's to refuse
        {"p/:", SNCERR_INVALID_NAME, 0, "", ""},
        // Only the bytes given count, whatever follows them.
        {"p:alicebob", 0, 6, "p:alice", "alice", 7},
        {"p:X", SNCERR_BAD_NT_PREFIX, 0, "", "", 1},
        {"p/krb5:X", SNCERR_BAD_MECH_PREFIX, 0, "", "", 6},
        {"p/krb5:X", SNCERR_INVALID_NAME, 0, "", "", 7},
        {"p", SNCERR_BAD_NT_PREFIX, 0, "", ""},
        {"p/", SNCERR_BAD_NT_PREFIX, 0, "", ""},
        {"p/:X", 0, 6, "p:X", "X"},
        {"p/krb5:bob@SNC.TEST", 0, 6, "p/krb5:bob@SNC.TEST", "bob@SNC.TEST"},
        {"u:alice", 0, 2, "u:alice", "alice"},
        {"s:host@localhost", 0, 4, "s:host@localhost", "host@localhost"},
        {"n:alice", 0, 1, "n:alice", "alice"},
        {"p:" + std::string(252, 'a'), 0, 6, nullptr, nullptr},
        {"p:" + std::string(253, 'a'), SNCERR_NAME_TOO_LONG, 0, "", ""},
        {"p/krb5:" + std::string(247, 'a'), 0, 6, nullptr, nullptr},
        {"p/krb5:" + std::string(248, 'a'), SNCERR_NAME_TOO_LONG, 0, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Parse(c.input, c.length), c.rc) << c.input;
        EXPECT_EQ(name_.printable_nt, c.type) << c.input;
        EXPECT_EQ(name_.aclkey, nullptr);
        if (c.printable != nullptr) {
            EXPECT_STREQ(name_.printable, c.printable) << c.input;
            EXPECT_STREQ(name_.printable + name_.printable_offset, c.proper) << c.input;
        } else {
            EXPECT_EQ(std::strlen(name_.printable), c.input.size());
        }
    }
    // Types without a letter of their own are refused when stored.
    for (int type : {-1, 0, 5, 10}) {
        EXPECT_EQ(SncPSetName(type, 0, "X", 1, &name_), SNCERR_INVALID_NAMETYPE) << type;
        EXPECT_EQ(name_.printable_nt, 0u) << type;
    }
    EXPECT_EQ(SncPSetName(9, 0, "X", 1, &name_), 0);
    EXPECT_STREQ(name_.printable, "z:X");
    // A session bound to no loaded adapter parses with the first one.
    for (uint32_t idx : {1u, uint32_t(SNC_IDX_UNDECIDED)}) {
        d_->idx = idx;
        EXPECT_EQ(Parse("p/:X"), 0) << idx;
        EXPECT_EQ(name_.adapter_idx, 0u) << idx;
        EXPECT_STREQ(name_.printable, "p:X");
    }
    d_->idx = 0;
}

// All four slots loaded: a prefix and a key's mechanism id are looked up
// over every slot and no further, and the first slot in order wins.
TEST_F(SncNames, LookupOverFourAdapters) {
    TraceFile trace(0);
    SNC_ADAPTER extra[3] = {*snc_ads[0], *snc_ads[0], *snc_ads[0]};
    const struct {
        const char* prefix;
        int32_t mech_id;
    } made[3] = {{"alt", 5}, {"krb5", 3}, {"last", 3}};
    for (int i = 0; i < 3; ++i) {
        std::strcpy(extra[i].prefix, made[i].prefix);
        extra[i].mech_id = made[i].mech_id;
        snc_ads[i + 1] = &extra[i];
    }
    const int loaded = snc_ads_count;
    snc_ads_count = 4;
    struct Case {
        std::string input;
        int rc;
        uint16_t slot;
        const char* printable;
    };
    auto check = [&](const Case& c) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Parse(c.input), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(name_.adapter_idx, c.slot);
            EXPECT_STREQ(name_.printable, c.printable);
        }
    };
    const Case cases[] = {
        {"p/krb5:X", 0, 0, "p/krb5:X"},
        {"p/last:X", 0, 3, "p/last:X"},
        {"p/krb6:X", SNCERR_UNKNOWN_MECH, 0, ""},
        {"p/kelmor:X", 0, 2, "p/kelmor:X"},
    };
    for (const Case& c : cases) check(c);
    // Keys by their mechanism id: 5 names slot 1, 9 none of the four.
    const unsigned char alt[] = {0x00, 0x05, 0x04, 0x01};
    const unsigned char none[] = {0x00, 0x09, 0x04, 0x01};
    SncPFreeXPName(&name_);
    EXPECT_EQ(SncPImportAclKey(d_, &name_, alt, sizeof alt), 0);
    EXPECT_EQ(name_.adapter_idx, 1u);
    EXPECT_EQ(SncPImportAclKey(d_, &name_, none, sizeof none), SNCERR_UNKNOWN_MECH);
    // Mechanism 3 in the first slot too: the first slot wins.
    const int32_t first_mech = snc_ads[0]->mech_id;
    snc_ads[0]->mech_id = 3;
    check({"p/kelmor:X", 0, 0, "p/kelmor:X"});
    snc_ads[0]->mech_id = first_mech;
    // No adapter of mechanism 3 among the four.
    extra[1].mech_id = 6;
    extra[2].mech_id = 7;
    check({"p/kelmor:X", SNCERR_UNKNOWN_MECH, 0, ""});
    // An adapter whose own short prefix is "kelmor" is chosen by it like by
    // any other: the name does not carry the fixed prefix.
    char first_prefix[sizeof snc_ads[0]->prefix];
    std::memcpy(first_prefix, snc_ads[0]->prefix, sizeof first_prefix);
    std::strcpy(snc_ads[0]->prefix, "kelmor");
    check({"p/kelmor:X", 0, 0, "p/kelmor:X"});
    EXPECT_EQ(name_.mech_prefixed, 1);
    EXPECT_EQ(name_.kelmor_prefixed, 0);
    std::memcpy(snc_ads[0]->prefix, first_prefix, sizeof first_prefix);
    SncPFreeXPName(&name_);
    snc_ads_count = loaded;
    for (int i = 1; i < 4; ++i) snc_ads[i] = nullptr;
}

TEST_F(SncNames, ParseFailureIsRecordedOnTheSession) {
    TraceFile trace(1);
    d_->err_count = 0;
    EXPECT_EQ(Parse("p/krb6:X"), SNCERR_UNKNOWN_MECH);
    ASSERT_NE(d_->err, nullptr);
    EXPECT_STREQ(d_->err->message, "SncPImportPrName() parsing error");
    EXPECT_STREQ(reinterpret_cast<const char*>(d_->err->detail), "name=\"p/krb6:X\"");
}

TEST_F(SncNames, StrippingRules) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {{"x", "x"},           {" ", " "},           {"  a  ", "a"},   {"''", ""},
                          {"'\"a\"'", "\"a\""}, {"\" 'b' \"", "'b'"}, {"'a\"", "'a\""}, {"\r\n", "\n"}};
    for (const Case& c : cases) {
        const char* start = nullptr;
        size_t n = SncPStripQuotesTrBlanks(c.in, 0, &start);
        EXPECT_EQ(std::string(start, n), c.out) << c.in;
    }
}

TEST_F(SncNames, AclKeyImport) {
    const unsigned char one[] = {0x00};
    const unsigned char unknown[] = {0x00, 0x09, 0x04, 0x01};
    Bytes key = {0x00, 0x02};
    Bytes exported = ExportedKrb5("alice@SNC.TEST");
    key.insert(key.end(), exported.begin(), exported.end());
    EXPECT_EQ(SncPImportAclKey(d_, &name_, one, 1), SNCERR_INVALID_NAME);
    EXPECT_EQ(SncPImportAclKey(d_, &name_, unknown, sizeof unknown), SNCERR_UNKNOWN_MECH);
    EXPECT_EQ(name_.aclkey, nullptr);
    ASSERT_EQ(SncPImportAclKey(d_, &name_, key.data(), key.size()), 0);
    EXPECT_EQ(KeyOf(name_), key);
    EXPECT_EQ(name_.aclkey_nt, 3u);
    EXPECT_EQ(name_.aclkey_offset, 2u);
    EXPECT_EQ(name_.aclkey[name_.aclkey_len], 0);
    // A key that is only the mechanism id is stored, with a warning.
    {
        TraceFile trace(1);
        ASSERT_EQ(SncPImportAclKey(d_, &name_, key.data(), 2), 0);
        EXPECT_EQ(KeyOf(name_), Bytes(key.begin(), key.begin() + 2));
        EXPECT_NE(trace.TextWithoutThreadIds().find("SncPSetName(): setting an empty name? expect trouble!"),
                  std::string::npos);
    }
    // The length limit: 1021 bytes of exported name fit, 1022 do not.
    Bytes big(1024, 0x41);
    big[0] = 0x00;
    big[1] = 0x02;
    EXPECT_EQ(SncPImportAclKey(d_, &name_, big.data(), 1023), 0);
    // A key too long drops the previous key and keeps the printable name.
    std::strcpy(name_.printable, "p:alice@SNC.TEST");
    name_.printable_nt = 6;
    EXPECT_EQ(SncPImportAclKey(d_, &name_, big.data(), 1024), SNCERR_NAME_TOO_LONG);
    EXPECT_EQ(name_.aclkey, nullptr);
    EXPECT_EQ(name_.aclkey_len, 0u);
    EXPECT_EQ(name_.aclkey_nt, 0u);
    EXPECT_EQ(name_.printable_nt, 6u);
    EXPECT_STREQ(name_.printable, "p:alice@SNC.TEST");
}

TEST_F(SncNames, SetNewNameBuildsBothForms) {
    ASSERT_EQ(SncPSetNewName(d_, &name_, "p:alice@SNC.TEST", 0, false), 0);
    Bytes expected = {0x00, 0x02};
    Bytes exported = ExportedKrb5("alice@SNC.TEST");
    expected.insert(expected.end(), exported.begin(), exported.end());
    EXPECT_EQ(exported, MitExport("alice@SNC.TEST"));
    EXPECT_EQ(KeyOf(name_), expected);
    EXPECT_EQ(name_.aclkey_len, 2u + 4 + 11 + 4 + 14);
    EXPECT_STREQ(name_.printable, "p:alice@SNC.TEST");
    EXPECT_EQ(name_.printable_nt, 6u);
    EXPECT_EQ(name_.adapter_idx, 0u);

    // From the ACL key, with and without the key flag: the same record.
    SNC_XPNAME from_key{};
    ASSERT_EQ(SncPSetNewName(d_, &from_key, expected.data(), expected.size(), true), 0);
    EXPECT_EQ(KeyOf(from_key), expected);
    EXPECT_STREQ(from_key.printable, "p:alice@SNC.TEST");
    // Bytes starting 04 01 are a key even without the flag: mechanism 0x0401.
    SNC_XPNAME bare{};
    EXPECT_EQ(SncPSetNewName(d_, &bare, exported.data(), exported.size(), false), SNCERR_UNKNOWN_MECH);
    EXPECT_EQ(bare.aclkey, nullptr);

    bool equal = false;
    EXPECT_EQ(SncPCompareXPName(&name_, &from_key, &equal), 0);
    EXPECT_TRUE(equal);
    // Keys differing only in the mechanism id are different identities.
    from_key.aclkey[1] = 0x03;
    EXPECT_EQ(SncPCompareXPName(&name_, &from_key, &equal), 0);
    EXPECT_FALSE(equal);
    // So are keys of which one is the other cut short, either way round.
    from_key.aclkey[1] = 0x02;
    --from_key.aclkey_len;
    for (bool shorter_first : {false, true}) {
        equal = true;
        EXPECT_EQ(shorter_first ? SncPCompareXPName(&from_key, &name_, &equal)
                                : SncPCompareXPName(&name_, &from_key, &equal),
                  0);
        EXPECT_FALSE(equal) << shorter_first;
    }
    ++from_key.aclkey_len;
    struct Bad {
        const char* what;
        uint32_t key_type;
        uint16_t key_length;
        const char* line;
    } bad[] = {
        {"no key", 3, 0, "SncPCompareXPName(): Bug?! defect xp_name"},
        {"not an exported name", 0, from_key.aclkey_len, "SncPCompareXPName(): Bug?! incomparable names!"},
    };
    const uint16_t key_length = from_key.aclkey_len;
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        TraceFile trace(1);
        from_key.aclkey_nt = b.key_type;
        from_key.aclkey_len = b.key_length;
        equal = true;
        EXPECT_EQ(SncPCompareXPName(&name_, &from_key, &equal), SNCERR_INTERNAL);
        EXPECT_FALSE(equal);
        EXPECT_EQ(SncPCompareXPName(&from_key, &name_, &equal), SNCERR_INTERNAL);
        EXPECT_NE(trace.TextWithoutThreadIds().find(b.line), std::string::npos);
    }
    from_key.aclkey_nt = 3;
    from_key.aclkey_len = key_length;
    SNC_XPNAME empty{};
    EXPECT_EQ(SncPCompareXPName(&name_, &empty, &equal), SNCERR_INTERNAL);
    SncPFreeXPName(&from_key);
}

TEST_F(SncNames, FailedReplacementLeavesTheTarget) {
    ASSERT_EQ(SncPSetNewName(d_, &name_, "p:alice@SNC.TEST", 0, false), 0);
    Bytes before = KeyOf(name_);
    std::string printable = name_.printable;
    struct Bad {
        std::string input;
        int rc;
    };
    // Two bytes 04 01 are too short for a key: parsed as text, no separator.
    const Bad bad[] = {{"p/krb6:alice", SNCERR_UNKNOWN_MECH},
                       {"c:alice", SNCERR_INVALID_NAMETYPE},
                       {"pq:alice", SNCERR_BAD_NT_PREFIX},
                       {"\x04\x01", SNCERR_BAD_NT_PREFIX},
                       {"\x04\x01:", SNCERR_UNKNOWN_MECH}};
    for (const Bad& b : bad) {
        EXPECT_EQ(SncPSetNewName(d_, &name_, b.input.data(), b.input.size(), false), b.rc) << b.input;
        EXPECT_EQ(KeyOf(name_), before);
        EXPECT_EQ(name_.printable, printable);
    }
    // No name: the record is emptied and bound to the only adapter; with
    // none or several loaded it stays undecided.
    EXPECT_EQ(SncPSetNewName(d_, &name_, "", 0, false), 0);
    EXPECT_EQ(name_.aclkey, nullptr);
    EXPECT_EQ(name_.printable_nt, 0u);
    EXPECT_EQ(name_.adapter_idx, 0u);
    const int loaded = snc_ads_count;
    for (int count : {0, 2}) {
        SCOPED_TRACE(count);
        ASSERT_EQ(SncPSetNewName(d_, &name_, "p:alice@SNC.TEST", 0, false), 0);
        snc_ads_count = count;
        const int rc = SncPSetNewName(d_, &name_, nullptr, 0, false);
        snc_ads_count = loaded;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(name_.aclkey, nullptr);
        EXPECT_EQ(name_.printable_nt, 0u);
        EXPECT_STREQ(name_.printable, "");
        EXPECT_EQ(name_.adapter_idx, SNC_IDX_UNDECIDED);
    }
}

TEST_F(SncNames, CopyAndGetName) {
    ASSERT_EQ(SncPSetNewName(d_, &name_, "p:bob@SNC.TEST", 0, false), 0);
    SNC_XPNAME copy{};
    ASSERT_EQ(SncPCopyID(&copy, &name_), 0);
    EXPECT_NE(copy.aclkey, name_.aclkey);
    EXPECT_EQ(KeyOf(copy), KeyOf(name_));
    const void* bytes = nullptr;
    size_t length = 0;
    gss_OID oid = nullptr;
    int type = 0, slot = -1;
    ASSERT_EQ(SncPGetName(&copy, &bytes, &length, &oid, &type, &slot), 0);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(length, size_t(copy.aclkey_len - 2));
    EXPECT_EQ(oid, snc_ads[0]->nt_oids[3]);
    SncPFreeXPName(&copy);
    EXPECT_EQ(copy.aclkey, nullptr);
    EXPECT_STREQ(copy.printable, "p:bob@SNC.TEST");  // the printable part stays
    ASSERT_EQ(SncPGetName(&copy, &bytes, &length, &oid, &type, &slot), 0);
    EXPECT_EQ(type, 6);
    EXPECT_EQ(std::string(static_cast<const char*>(bytes), length), "bob@SNC.TEST");
    // A slot past the loaded adapters falls back to the first.
    {
        TraceFile trace(1);
        copy.adapter_idx = 1;
        slot = -1;
        ASSERT_EQ(SncPGetName(&copy, &bytes, &length, &oid, &type, &slot), 0);
        EXPECT_EQ(slot, 0);
        EXPECT_EQ(copy.adapter_idx, 0u);
        EXPECT_EQ(oid, snc_ads[0]->nt_oids[6]);
        EXPECT_NE(trace.TextWithoutThreadIds().find("SncPGetName(): Bug? invalid p_id->idx (1)"),
                  std::string::npos);
    }
    // The last name type has its OID too, when the adapter knows one.
    unsigned char private4_bytes[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x83, 0xBF, 0x30, 0x02, 0x09};
    gss_OID_desc private4{sizeof private4_bytes, private4_bytes};
    const gss_OID kept = snc_ads[0]->nt_oids[9];
    snc_ads[0]->nt_oids[9] = &private4;
    SNC_XPNAME last{};
    ASSERT_EQ(SncPSetName(9, 0, "X", 1, &last), 0);
    const int got = SncPGetName(&last, &bytes, &length, &oid, &type, &slot);
    snc_ads[0]->nt_oids[9] = kept;
    EXPECT_EQ(got, 0);
    EXPECT_EQ(type, 9);
    EXPECT_EQ(oid, &private4);
    SNC_XPNAME empty{};
    EXPECT_EQ(SncPGetName(&empty, &bytes, &length, &oid, &type, &slot), SNCERR_INTERNAL);
    EXPECT_EQ(bytes, nullptr);
}

// Library calls that fail or answer oddly, for the paths a sound library
// never takes; each row swaps one of them into the loaded adapter.
enum class Odd { Fails, Empty, NoType, OtherType, Typed };
Odd odd_answer = Odd::Fails;
int odd_type = 0;  // Odd::Typed: the adapter's OID of this name type
gss_display_name_f real_display = nullptr;
gss_release_buffer_f real_release_buffer = nullptr;
unsigned char other_type_bytes[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x83, 0xBF, 0x30, 0x09, 0x09};
gss_OID_desc other_type{sizeof other_type_bytes, other_type_bytes};

OM_uint32 OddDisplay(OM_uint32* minor, gss_name_t name, gss_buffer_t text, gss_OID* type) {
    if (odd_answer == Odd::Fails) {
        *minor = 0;
        return GSS_S_BAD_NAME;
    }
    OM_uint32 major = real_display(minor, name, text, type);
    // An empty answer gives its storage back here: the code under test releases
    // only a buffer with a length.
    if (odd_answer == Odd::Empty) {
        OM_uint32 ignored = 0;
        real_release_buffer(&ignored, text);
        *text = gss_buffer_desc{0, nullptr};
    }
    if (odd_answer == Odd::NoType) *type = nullptr;
    if (odd_answer == Odd::OtherType) *type = &other_type;
    if (odd_answer == Odd::Typed) *type = snc_ads[0]->nt_oids[odd_type];
    return major;
}
OM_uint32 FailingNameCall(OM_uint32* minor, gss_name_t, gss_OID, gss_name_t* out) {
    *minor = 0;
    *out = nullptr;
    return GSS_S_BAD_NAME;
}
OM_uint32 FailingExport(OM_uint32* minor, gss_name_t, gss_buffer_t out) {
    *minor = 0;
    *out = gss_buffer_desc{0, nullptr};
    return GSS_S_FAILURE;
}
int fake_cred = 0;
OM_uint32 FakeAcquire(OM_uint32* minor, gss_name_t, OM_uint32, gss_OID_set, gss_cred_usage_t,
                      gss_cred_id_t* cred, gss_OID_set* mechs, OM_uint32* time) {
    *minor = 0;
    *cred = reinterpret_cast<gss_cred_id_t>(&fake_cred);
    if (mechs != nullptr) *mechs = nullptr;
    if (time != nullptr) *time = 0;
    return GSS_S_COMPLETE;
}
OM_uint32 FakeReleaseCred(OM_uint32* minor, gss_cred_id_t* cred) {
    *minor = 0;
    *cred = nullptr;
    return GSS_S_COMPLETE;
}
// Expired credentials still name their principal (the caller releases it).
OM_uint32 ExpiredInquire(OM_uint32* minor, gss_cred_id_t, gss_name_t* name, OM_uint32* lifetime,
                         gss_cred_usage_t*, gss_OID_set*) {
    auto import = reinterpret_cast<gss_import_name_f>(snc_ads[0]->funcs[GSS_SLOT_IMPORT_NAME]);
    gss_buffer_desc text{12, const_cast<char*>("bob@SNC.TEST")};
    if (import(minor, &text, snc_ads[0]->nt_oids[6], name) != GSS_S_COMPLETE) return GSS_S_FAILURE;
    *lifetime = 0;
    return GSS_S_CREDENTIALS_EXPIRED;
}
// A calling error beside the routine error: nothing the call handed back counts.
OM_uint32 ExpiredBadCallInquire(OM_uint32* minor, gss_cred_id_t cred, gss_name_t* name, OM_uint32* lifetime,
                                gss_cred_usage_t* usage, gss_OID_set* mechs) {
    const OM_uint32 bad_structure = 0x03000000;  // the calling-error field
    return ExpiredInquire(minor, cred, name, lifetime, usage, mechs) | bad_structure;
}
OM_uint32 FailingInquire(OM_uint32* minor, gss_cred_id_t, gss_name_t* name, OM_uint32*, gss_cred_usage_t*,
                         gss_OID_set*) {
    *minor = 0;
    if (name != nullptr) *name = nullptr;
    return GSS_S_NO_CRED;
}

TEST_F(SncNames, LibraryFailuresOfDisplayExportAndCredentials) {
    real_display = reinterpret_cast<gss_display_name_f>(snc_ads[0]->funcs[GSS_SLOT_DISPLAY_NAME]);
    real_release_buffer = reinterpret_cast<gss_release_buffer_f>(snc_ads[0]->funcs[GSS_SLOT_RELEASE_BUFFER]);
    struct Row {
        const char* what;
        int slot;
        gss_any_f swapped;
        Odd odd;
        int rc;
        std::string seen;  // in the error record's message or GSS call, or in the trace
        std::string principal = "bob@SNC.TEST";
    } rows[] = {
        {"display fails", GSS_SLOT_DISPLAY_NAME, reinterpret_cast<gss_any_f>(&OddDisplay), Odd::Fails,
         SNCERR_GSSAPI, "Conversion to printable name failed"},
        {"no printable name", GSS_SLOT_DISPLAY_NAME, reinterpret_cast<gss_any_f>(&OddDisplay), Odd::Empty,
         SNCERR_STRANGE_GSSAPI, "SncPDisplayGSSName(): Huh? no printable name!"},
        {"no name type", GSS_SLOT_DISPLAY_NAME, reinterpret_cast<gss_any_f>(&OddDisplay), Odd::NoType,
         SNCERR_STRANGE_GSSAPI, "SncPDisplayGSSName(): Huh? no nametype OID for 'bob@SNC.TEST'!"},
        {"unknown name type", GSS_SLOT_DISPLAY_NAME, reinterpret_cast<gss_any_f>(&OddDisplay), Odd::OtherType,
         SNCERR_STRANGE_GSSAPI, "SncPDisplayGSSName(): Huh? Unregcognized nametype OID for 'bob@SNC.TEST'!"},
        {"canonicalize fails", GSS_SLOT_CANONICALIZE_NAME, reinterpret_cast<gss_any_f>(&FailingNameCall),
         Odd::Fails, SNCERR_GSSAPI, "gss_canonicalize_name"},
        {"export fails", GSS_SLOT_EXPORT_NAME, reinterpret_cast<gss_any_f>(&FailingExport), Odd::Fails,
         SNCERR_GSSAPI, "gss_export_name"},
        // The line shows 260 characters of a longer name.
        {"no name type, long name", GSS_SLOT_DISPLAY_NAME, reinterpret_cast<gss_any_f>(&OddDisplay),
         Odd::NoType, SNCERR_STRANGE_GSSAPI,
         "SncPDisplayGSSName(): Huh? no nametype OID for '" + std::string(252, 'a') + "@SNC.TES'!",
         std::string(252, 'a') + "@SNC.TEST"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // From the ACL key, which holds names longer than a printable one.
        SNC_XPNAME parsed{};
        Bytes key = {0x00, 0x02};
        Bytes exported = ExportedKrb5(r.principal);
        key.insert(key.end(), exported.begin(), exported.end());
        ASSERT_EQ(SncPImportAclKey(d_, &parsed, key.data(), key.size()), 0);
        gss_name_t gname = nullptr;
        int slot = 0;
        ASSERT_EQ(SncPGSSImportName(d_, &parsed, &gname, &slot), 0);
        TraceFile trace(1);
        d_->err_count = 0;
        SncIFreeErrRecord(d_);
        odd_answer = r.odd;
        gss_any_f kept = snc_ads[0]->funcs[r.slot];
        snc_ads[0]->funcs[r.slot] = r.swapped;
        // Canonicalizing is asked for, so each row reaches its call.
        int rc = SncPExportGSSName(d_, slot, &gname, &parsed, true, true);
        snc_ads[0]->funcs[r.slot] = kept;
        EXPECT_EQ(rc, r.rc);
        std::string seen = trace.TextWithoutThreadIds();
        if (d_->err != nullptr) seen += std::string(d_->err->message) + "|" + d_->err->gss_call;
        EXPECT_NE(seen.find(r.seen), std::string::npos) << seen;
        SncPReleaseName(snc_ads[0], "test", __LINE__, &gname);
        SncPFreeXPName(&parsed);
    }

    // The name type the library names decides the letter, for each type a
    // printable name has. Types 7 to 9, for which Kerberos has no OIDs, get
    // OIDs of their own while the loop runs.
    struct PrivateOids {
        unsigned char bytes[3][10] = {};
        gss_OID_desc oids[3] = {};
        gss_OID kept[3] = {};
        PrivateOids() {
            for (int i = 0; i < 3; ++i) {
                const unsigned char arc[] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                             0x83, 0xBF, 0x30, 0x02, uint8_t(7 + i)};
                std::memcpy(bytes[i], arc, sizeof arc);
                oids[i] = gss_OID_desc{sizeof arc, bytes[i]};
                kept[i] = snc_ads[0]->nt_oids[7 + i];
                snc_ads[0]->nt_oids[7 + i] = &oids[i];
            }
        }
        ~PrivateOids() {
            for (int i = 0; i < 3; ++i) snc_ads[0]->nt_oids[7 + i] = kept[i];
        }
    };
    auto private_oids = std::make_unique<PrivateOids>();
    for (auto [type, printable] : {std::pair{2, "u:bob@SNC.TEST"},
                                   {4, "s:bob@SNC.TEST"},
                                   {6, "p:bob@SNC.TEST"},
                                   {7, "x:bob@SNC.TEST"},
                                   {8, "y:bob@SNC.TEST"},
                                   {9, "z:bob@SNC.TEST"}}) {
        SCOPED_TRACE(type);
        SNC_XPNAME parsed{};
        ASSERT_EQ(SncPImportPrName(d_, "test", "p:bob@SNC.TEST", 0, &parsed), 0);
        gss_name_t gname = nullptr;
        int slot = 0;
        ASSERT_EQ(SncPGSSImportName(d_, &parsed, &gname, &slot), 0);
        odd_answer = Odd::Typed;
        odd_type = type;
        gss_any_f kept = snc_ads[0]->funcs[GSS_SLOT_DISPLAY_NAME];
        snc_ads[0]->funcs[GSS_SLOT_DISPLAY_NAME] = reinterpret_cast<gss_any_f>(&OddDisplay);
        EXPECT_EQ(SncPDisplayGSSName(d_, slot, gname, &parsed), 0);
        snc_ads[0]->funcs[GSS_SLOT_DISPLAY_NAME] = kept;
        EXPECT_STREQ(parsed.printable, printable);
        SncPReleaseName(snc_ads[0], "test", __LINE__, &gname);
        SncPFreeXPName(&parsed);
    }
    private_oids.reset();

    // A null name is refused before the library is asked.
    TraceFile trace(1);
    EXPECT_EQ(SncPDisplayGSSName(d_, 0, nullptr, &name_), SNCERR_INTERNAL);
    EXPECT_NE(trace.TextWithoutThreadIds().find("SncPDisplayGSSName(): Huh? Got a NULL name!"),
              std::string::npos);

    // Credentials whose name is asked for: a failure names the credentials in
    // its message, expired ones still give their name.
    struct CredRow {
        const char* what;
        const char* name;
        int usage;
        gss_inquire_cred_f inquire;
        int rc;
        const char* message;  // of the error record, or null for none
        const char* detail;
        const char* printable;  // the record afterwards
    } cred_rows[] = {
        {"default initiating", "", GSS_C_INITIATE, &FailingInquire, SNCERR_GSSAPI,
         "Could't inquire DEFAULT INITIATING credentials\n", "name=\"\"", ""},
        {"named accepting", "p:bob@SNC.TEST", GSS_C_ACCEPT, &FailingInquire, SNCERR_GSSAPI,
         "Could't inquire ACCEPTING credentials for\n", "name=\"p:bob@SNC.TEST\"", "p:bob@SNC.TEST"},
        {"expired", "", GSS_C_INITIATE, &ExpiredInquire, 0, nullptr, nullptr, "p:bob@SNC.TEST"},
        {"expired, bad call", "", GSS_C_INITIATE, &ExpiredBadCallInquire, SNCERR_GSSAPI,
         "Could't inquire DEFAULT INITIATING credentials\n", "name=\"\"", ""},
    };
    for (const CredRow& r : cred_rows) {
        SCOPED_TRACE(r.what);
        SncPFreeXPName(&name_);
        name_ = SNC_XPNAME{};
        if (*r.name != 0) {
            ASSERT_EQ(SncPImportPrName(d_, "test", r.name, 0, &name_), 0);
        }
        gss_any_f kept[3] = {snc_ads[0]->funcs[GSS_SLOT_ACQUIRE_CRED],
                             snc_ads[0]->funcs[GSS_SLOT_RELEASE_CRED],
                             snc_ads[0]->funcs[GSS_SLOT_INQUIRE_CRED]};
        snc_ads[0]->funcs[GSS_SLOT_ACQUIRE_CRED] = reinterpret_cast<gss_any_f>(&FakeAcquire);
        snc_ads[0]->funcs[GSS_SLOT_RELEASE_CRED] = reinterpret_cast<gss_any_f>(&FakeReleaseCred);
        snc_ads[0]->funcs[GSS_SLOT_INQUIRE_CRED] = reinterpret_cast<gss_any_f>(r.inquire);
        d_->err_count = 0;
        SncIFreeErrRecord(d_);
        OM_uint32 lifetime = 99;
        int rc = SncPNameFromCred(d_, &name_, r.usage, &lifetime);
        snc_ads[0]->funcs[GSS_SLOT_ACQUIRE_CRED] = kept[0];
        snc_ads[0]->funcs[GSS_SLOT_RELEASE_CRED] = kept[1];
        snc_ads[0]->funcs[GSS_SLOT_INQUIRE_CRED] = kept[2];
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(lifetime, 0u);
        EXPECT_STREQ(name_.printable, r.printable);
        if (r.message == nullptr) {
            EXPECT_EQ(d_->err, nullptr);
            EXPECT_NE(name_.aclkey, nullptr);
            continue;
        }
        ASSERT_NE(d_->err, nullptr);
        EXPECT_STREQ(d_->err->message, r.message);
        EXPECT_STREQ(d_->err->gss_call, "gss_inquire_cred");
        EXPECT_STREQ(reinterpret_cast<const char*>(d_->err->detail), r.detail);
    }
}

}  // namespace
