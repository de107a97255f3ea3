// Whether a certificate was issued for the host a client meant to reach.
// Alternative names come first; the subject's common names count only when
// the certificate carries no DNS name; a '*' stands for part of the leftmost
// label only; an address is compared with address names, by its bytes.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "process/dptrc.h"
#include "runtime/u16string.h"
#include "tls/tls_cryptolib.h"
#include "tls/tls_name_match.h"
#include "tls/tls_trace.h"

namespace {

// KeyIs compares an entry's key by length and then by bytes, and callers pass sizeof as the
// length, so these arrays must hold the key bytes alone, with no terminator.
constexpr unsigned char kKeyDnsName[] = {0x55, 0x1d, 0x11, 0x02};
constexpr unsigned char kKeyIpAddress[] = {0x55, 0x1d, 0x11, 0x07};
constexpr unsigned char kKeyCommonName[] = {0x55, 0x04, 0x03};
// The scan of a pattern stops here. One that fills all 256 bytes is refused, so the longest
// pattern compared has 255, which is also the limit on a target's units.
constexpr size_t kMaxPattern = 256;
// Counted in UTF-16 units, not bytes. MismatchDetail passes it as the limit for each piece and
// allocates 10 units beyond it.
constexpr size_t kDetailRoom = 2560;

// Classes of pattern bytes: 1 letters, digits and '-'; 2 '.'; 3 '*'; 0 others.
int PatternClass(unsigned char c) {
    // An underscore falls in class 0, so a wildcard pattern that holds one is refused, while a
    // pattern without '*' is not classed at all.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') return 1;
    if (c == '.') return 2;
    if (c == '*') return 3;
    return 0;
}

bool SameNoCase(const char* a, const char* b, size_t n) { return VunISSLstrncasecmp(a, b, n) == 0; }

// The length test comes first, so that a label shorter than four bytes is not compared beyond its
// end.
bool StartsXn(const char* label, size_t length) { return length >= 4 && SameNoCase(label, "xn--", 4); }

void MatchLine(const SSSL_TARGET_NAME* t, const char* label, const char* pattern, const char* verdict,
               bool match) {
    VunISSLLineA7(2, "  MatchTargetName(\"%.*s\", %.32s%.256s\") %.3s%.36s\n", static_cast<int>(t->length),
                  t->name7, label, pattern != nullptr ? pattern : "<?>", match ? "== " : "", verdict);
}

// The wildcard pattern against the target; false for a mismatch.
bool WildcardMatches(const SSSL_TARGET_NAME* t, const char* pattern, size_t p) {
    // Offsets and lengths of the pattern's labels. For "*.example.com" (p = 13) the starts are 0,
    // 2 and 10 and the lengths 1, 7 and 3.
    uint32_t start[SSSL_TARGET_MAX_LABELS], length[SSSL_TARGET_MAX_LABELS];
    uint32_t count = 0, at = 0;
    // Runs one step past the last byte, so that the end closes the last label as a dot would. A
    // pattern ending in a dot therefore leaves an empty label and fails.
    for (size_t i = 0; i <= p; ++i) {
        if (i < p && pattern[i] != '.') continue;
        if (i == at || count == SSSL_TARGET_MAX_LABELS) return false;  // empty label, or too many
        start[count] = at;
        length[count++] = static_cast<uint32_t>(i - at);
        at = static_cast<uint32_t>(i + 1);
    }
    const char* first = pattern;
    // A '*' found here is the only one, since the caller has refused patterns with two. One in a
    // later label leaves star null.
    const char* star = static_cast<const char*>(std::memchr(first, '*', length[0]));
    // Only in the leftmost label, of three or more, as many as the target's.
    if (star == nullptr || count < 3 || count != t->label_count) return false;
    // Reading the last byte of a label relies on the loop above having refused empty labels.
    for (uint32_t l = 0; l < count; ++l) {
        const char* label = pattern + start[l];
        if (label[0] == '-' || label[length[l] - 1] == '-') return false;
    }
    // The star lies inside the label, so the suffix cannot wrap below zero. "w*1" has length 3,
    // which gives prefix 1 and suffix 1.
    const size_t prefix = static_cast<size_t>(star - first), suffix = length[0] - prefix - 1;
    const char* target0 = t->name7 + t->label_start[0];
    const size_t target0_length = t->label_length[0];
    // No wildcard in an IDNA label; a partial one never matches an IDNA label.
    if (StartsXn(first, length[0])) return false;
    // A bare "*" has neither prefix nor suffix and so may still stand for a whole "xn--" label of
    // the target.
    if (prefix + suffix > 0 && StartsXn(target0, target0_length)) return false;
    // Must precede the comparison below: it keeps target0_length - suffix from wrapping and stops
    // prefix and suffix from sharing bytes. "ab*ba" needs four bytes, so it cannot match "aba".
    if (target0_length < prefix + suffix || target0_length == 0) return false;
    if (!SameNoCase(first, target0, prefix) ||
        !SameNoCase(star + 1, target0 + target0_length - suffix, suffix)) {
        return false;
    }
    // The remaining labels must be equal in full. The label counts were found equal above, so l is
    // a valid index on both sides.
    for (uint32_t l = 1; l < count; ++l) {
        if (length[l] != t->label_length[l] ||
            !SameNoCase(pattern + start[l], t->name7 + t->label_start[l], length[l])) {
            return false;
        }
    }
    return true;
}

// The length is compared first, so memcmp reads no further than either key goes.
bool KeyIs(const VC_CertEntry& e, const unsigned char* key, int length) {
    return e.key_length == length && std::memcmp(e.key, key, static_cast<size_t>(length)) == 0;
}

// The address of a target or of an iPAddress name: 4 or 16 bytes, 0 when
// the text is no address.
int AddressBytes(const char* text, unsigned char (&bytes)[16]) {
    // On success for IPv4 only the first 4 of the 16 bytes are written, so callers must compare
    // just the returned number of bytes.
    if (inet_pton(AF_INET, text, bytes) == 1) return 4;
    if (inet_pton(AF_INET6, text, bytes) == 1) return 16;
    return 0;
}

// Both sides are compared in binary, so "::1" equals "0:0:0:0:0:0:0:1". The caller passes a
// target_length of 4 or 16; a null or unparsable value gives n = 0 and is a mismatch, as is an
// IPv4 address against an IPv6 one.
int MatchAddress(const SSSL_TARGET_NAME* t, const unsigned char* target, int target_length,
                 const char* value) {
    unsigned char bytes[16];
    const int n = value != nullptr ? AddressBytes(value, bytes) : 0;
    const bool match = n == target_length && std::memcmp(bytes, target, static_cast<size_t>(n)) == 0;
    MatchLine(t, "iPAddress=\"", value, match ? "EXACT match" : "MISmatch", match);
    return match ? VUN_O_K : SSSLERR_SERVER_CERT_MISMATCH;
}

// Builds the report that explains a failed match and hangs it on the handle, which owns it until
// the next report or VunISSLFreeHdl. It does not change the result of the match.
void MismatchDetail(SSSL_HDL_DESC* hdl, VC_Certificate* cert, const VUN_UTF16* server_name,
                    VC_CertEntryList* sans, const KELMSSL_LIB_FUNCS* lib) {
    // The previous report goes first, so if the allocation below fails the handle holds no report
    // rather than one about another certificate.
    std::free(hdl->detail_text);
    hdl->detail_text = nullptr;
    hdl->detail_len = hdl->detail_room = 0;
    auto* text = static_cast<VUN_UTF16*>(std::calloc(kDetailRoom + 10, sizeof(VUN_UTF16)));
    if (text == nullptr) return;
    size_t used = 0;
    auto add = [&](const VUN_UTF16* piece) {
        kelmssl_AddStringToBuffer(text, false, kDetailRoom, piece, strlenU(piece), &used);
    };
    // Takes the value as UTF-16 or as 8-bit text, with the other pointer null. If the heading fits
    // but the value does not, the heading is taken back: with used at 2500 and a 23-unit heading,
    // used returns from 2523 to 2500 and the text is cut there.
    auto add_value = [&](const VUN_UTF16* head, const VUN_UTF16* value16, const char* value7, unsigned flags,
                         size_t maximum) {
        const size_t before = used;
        if (kelmssl_AddStringToBuffer(text, false, kDetailRoom, head, strlenU(head), &used) &&
            !kelmssl_AddStringToBufferEx(text, flags | SSSL_ADD_NEWLINE, kDetailRoom, value16, 0, value7,
                                         value7 != nullptr ? std::strlen(value7) : 0, maximum, &used)) {
            used = before;  // a piece goes in whole or not at all
            text[used] = 0;
        }
    };
    // The name recorded in the session is shown if there is one. Without it only the client roles
    // get a line, as sending the name is the client's part.
    const auto* record = static_cast<const KELMSSL_SESSION*>(hdl->binding_session);
    if (record != nullptr && record->sni_hostname != nullptr && record->sni_hostname[0] != 0) {
        add_value(u"  TLSextSNI srv_name = ", nullptr, record->sni_hostname, SSSL_ADD_QUOTES, 256);
    } else if (hdl->role == SSSL_ROLE_CLIENT || hdl->role == SSSL_ROLE_ANONYMOUS_CLIENT) {
        add(u"  (did not send TLSextSNI)\n");
    }
    add_value(u"  TargetHostname     = ", server_name, nullptr, SSSL_ADD_QUOTES, 256);
    // The first pass handles the subject, the second the issuer. An empty subject is reported as
    // such, while an empty issuer is left out.
    for (int which = 0; which < 2; ++which) {
        VC_DName* dn =
            which == 0 ? lib->aux_get_subject_of_Certificate(cert) : lib->aux_get_issuer_of_Certificate(cert);
        char* name = dn != nullptr ? lib->aux_sprint_DName(nullptr, dn) : nullptr;
        if (name == nullptr) continue;
        if (*name != 0) {
            add_value(which == 0 ? u"  ServerCert.subject = " : u"  ServerCert.issuer  = ", nullptr, name,
                      SSSL_ADD_BRACKETS, 256);
        } else if (which == 0) {
            add(u"  ServerCert.subject = <<EMPTY_Subject_Name>>\n");
        }
        // The text came from the library, so it goes back through the library's own release
        // function, not std::free.
        lib->aux_free_String(&name);
    }
    if (sans != nullptr && sans->count > 0) {
        char* printed = lib->vunkelm_sprint_CertEntryList(sans);
        if (printed != nullptr) {
            add_value(u"  ServerCert.SANs    = ", nullptr, printed, 0, 1024);
            lib->aux_free(printed);
        } else {
            add(u"  ServerCert.SANs    = <SAN conversion error>\n");
        }
    } else {
        add(u"  ServerCert.SANs    = <none>\n");
    }
    VUN_UTF16 line[320];
    if (VunISSLGetSocketInfo(hdl, line, 257) != nullptr) add(line);
    // Ownership passes to the handle here; the text must not be freed in this function afterwards.
    hdl->detail_text = text;
    hdl->detail_len = static_cast<uint32_t>(used);
    // The test keeps the unsigned subtraction from wrapping should used ever exceed the limit.
    hdl->detail_room = used < kDetailRoom ? static_cast<uint32_t>(kDetailRoom - used) : 0;
}

}  // namespace

int VunISSLParseTargetName(SSSL_TARGET_NAME* t) {
    if (t == nullptr || t->name == nullptr) return SSSLERR_BAD_TARGET_NAME;
    // Frees the result of an earlier parse, so a new structure must be zeroed before its first use
    // here.
    std::free(t->name7);
    t->name7 = nullptr;
    t->length = t->label_count = 0;
    const size_t units = strlenU(t->name);
    // The limit applies to the text as given, with port and brackets counted.
    if (units < 1 || units > 255) return SSSLERR_BAD_TARGET_NAME;
    size_t n = 0;
    size_t from = 0;
    size_t colons = 0;
    // One colon separates a port, two or more mean a bare IPv6 address, so the count must be known
    // before the name is cut.
    for (size_t i = 0; i < units; ++i) colons += t->name[i] == u':' ? 1 : 0;
    if (t->name[0] == u'[') {
        // "[address]" or "[address]:port": the address inside the brackets.
        from = 1;
        while (from + n < units && t->name[from + n] != u']') ++n;
        if (from + n == units) return SSSLERR_BAD_TARGET_NAME;
    } else if (colons > 1) {
        n = units;  // an IPv6 address, whose colons are no port
    } else {
        while (n < units && t->name[n] != u':') ++n;  // a port follows
    }
    while (n > 0 && t->name[from + n - 1] == u'.') --n;
    // n can be 0 here, as for ":443" or "."; the missing label is then caught after the loop.
    auto* name7 = static_cast<char*>(std::malloc(n + 1));
    if (name7 == nullptr) return SSSLERR_OUT_OF_MEMORY;
    uint32_t count = 0, at = 0;
    int rc = VUN_O_K;
    for (size_t i = 0; i < n && rc == 0; ++i) {
        const VUN_UTF16 u = t->name[from + i];
        // Only ASCII is taken, so an international name has to arrive in its "xn--" form.
        if (u > 127) {
            rc = SSSLERR_BAD_TARGET_NAME;
            break;
        }
        name7[i] = static_cast<char>(u);
        if (u == u'.') {
            // The limit is tested against count + 1 to keep one slot free for the last label,
            // which is stored after the loop.
            if (i == at || count + 1 >= SSSL_TARGET_MAX_LABELS) {
                rc = SSSLERR_BAD_TARGET_NAME;  // empty label, or the 10th dot
                break;
            }
            t->label_start[count] = at;
            t->label_length[count++] = static_cast<uint32_t>(i - at);
            at = static_cast<uint32_t>(i + 1);
        }
    }
    // No dot ends the last label, so it is added here. An IPv6 address without dots becomes a
    // single label this way.
    if (rc == 0 && at < n) {
        t->label_start[count] = at;
        t->label_length[count++] = static_cast<uint32_t>(n - at);
    }
    if (rc == 0 && count == 0) rc = SSSLERR_BAD_TARGET_NAME;
    if (rc != 0) {
        std::free(name7);
        return rc;
    }
    name7[n] = 0;
    t->name7 = name7;
    t->length = static_cast<uint32_t>(n);
    t->label_count = count;
    return VUN_O_K;
}

// Expects a target already parsed by VunISSLParseTargetName. A pattern without '*' must equal the
// whole name; one with '*' is first checked byte by byte and then handed to WildcardMatches.
int VunISSLMatchTargetName(const SSSL_TARGET_NAME* t, const char* label, const char* pattern) {
    if (pattern == nullptr || *pattern == 0) return SSSLERR_SERVER_CERT_MISMATCH;
    const size_t p = strnlen(pattern, kMaxPattern);
    if (p >= kMaxPattern || t == nullptr || t->name7 == nullptr) return SSSLERR_SERVER_CERT_MISMATCH;
    const char* verdict = "MISmatch";
    bool match = false;
    if (pattern[0] == '.') {
        // Tail patterns match any depth below a domain: never taken.
    } else if (std::memchr(pattern, '*', p) == nullptr) {
        // The lengths must agree, so neither name can match as a mere beginning of the other. The
        // target has lost its trailing dots, so a pattern that ends in one does not match.
        match = p == t->length && SameNoCase(pattern, t->name7, p);
        if (match) verdict = "EXACT match";
    } else {
        int stars = 0;
        for (size_t i = 0; i < p; ++i) {
            const auto c = static_cast<unsigned char>(pattern[i]);
            const int cls = c < 128 ? PatternClass(c) : 0;
            if (cls == 3) ++stars;
            // One byte outside the allowed classes or a second star refuses the whole pattern, as
            // in "*.*.example.com", before any label is compared.
            if (cls == 0 || stars > 1) {
                VunISSLLineA7(1, "Ignoring rogue Hostname pattern in server cert: \"%.256s\"\n", pattern);
                return SSSLERR_SERVER_CERT_MISMATCH;
            }
        }
        match = WildcardMatches(t, pattern, p);
        if (match) verdict = "WILDCARD match";
    }
    MatchLine(t, label, pattern, verdict, match);
    return match ? VUN_O_K : SSSLERR_SERVER_CERT_MISMATCH;
}

namespace {

constexpr size_t kOldTargetMax = 256;

// Only ASCII letters are folded; other units are compared as they stand.
VUN_UTF16 Lower7(VUN_UTF16 c) { return c >= u'A' && c <= u'Z' ? static_cast<VUN_UTF16>(c + 32) : c; }

bool SameNoCase16(const VUN_UTF16* a, const VUN_UTF16* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (Lower7(a[i]) != Lower7(b[i])) return false;
    return true;
}

size_t Dots(const VUN_UTF16* s, size_t n) { return static_cast<size_t>(std::count(s, s + n, u'.')); }

// The terminating zero is not a value character, so a scan with this test stops at the end of the
// string.
bool OldValueChar(VUN_UTF16 c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
           c == u'_' || c == u'.';
}

}  // namespace

// Works on a printed subject instead of a certificate: it tries the value after each "CN=" and
// accepts the first that fits. A null target is treated as empty, and the target is cut at its
// first ':' or after 256 units.
int VunISSLOldMatchTargetName(const VUN_UTF16* subject, const VUN_UTF16* target) {
    if (subject == nullptr) {
        VunISSLErrLine(u"%s(): Missing Subject DName", u"VunISSLOldMatchTargetName");
        return SSSLERR_SERVER_CERT_MISMATCH;
    }
    if (target == nullptr) target = u"";
    size_t n = 0;
    while (n < kOldTargetMax && target[n] != 0 && target[n] != u':') ++n;
    const size_t dots = Dots(target, n);
    for (const VUN_UTF16* at = subject; (at = strstrU(at, u"CN=")) != nullptr;) {
        // Moving past "CN=" before anything else lets the continue below resume the search without
        // finding the same place again.
        at += 3;
        const VUN_UTF16* value = at;
        const bool wild = value[0] == u'*' && value[1] == u'.';
        size_t length = wild ? 2 : 0;
        while (OldValueChar(value[length])) ++length;
        // A value counts only if it runs up to a comma or the end of the subject; one broken off
        // by another character, such as a space, is skipped.
        if (length == 0 || (value[length] != 0 && value[length] != u',')) continue;
        if (wild) {
            // "*." stands for one whole label in front of the rest.
            const VUN_UTF16* domain = value + 1;
            const size_t tail = length - 1;
            if (tail < n && Dots(domain, tail) == dots && SameNoCase16(domain, target + n - tail, tail)) {
                VunISSLLine(2, u"  OldMatchTarget(\"%.*s\", \"%.*s\") == WILDCARD\n", static_cast<int>(n),
                            target, static_cast<int>(length), value);
                return VUN_O_K;
            }
        } else if (length == n && SameNoCase16(value, target, n)) {
            VunISSLLine(2, u"  OldMatchTarget(\"%.*s\", \"%.*s\") == EXACT\n", static_cast<int>(n), target,
                        static_cast<int>(length), value);
            return VUN_O_K;
        }
    }
    VunISSLLine(1, u"  OldMatchTargetName(\"%.*s\", \"%.320s\") FAILS\n", static_cast<int>(n), target,
                subject);
    return SSSLERR_SERVER_CERT_MISMATCH;
}

// Parses the name, tries the alternative names, then perhaps the common names, and stops at the
// first match. A parse error is returned as it is; a missing library table or certificate counts
// as a mismatch. hdl may be null, in which case no report is kept.
int kelmssl_MatchServerNameToCert(SSSL_HDL_DESC* hdl, VC_Certificate* cert, const VUN_UTF16* server_name) {
    // Zeroed because the parser frees name7 before it sets it.
    SSSL_TARGET_NAME t{};
    t.name = server_name;
    if (int rc = VunISSLParseTargetName(&t); rc != 0) return rc;
    const KELMSSL_LIB_FUNCS* lib = kelmssl_lib.load();
    int rc = SSSLERR_SERVER_CERT_MISMATCH;
    VC_CertEntryList* sans = nullptr;
    if (lib != nullptr && cert != nullptr) {
        unsigned char address[16];
        // Decides which entries count: 0 means a host name, compared with DNS names, otherwise
        // only address entries are tried. The parser has already removed port and brackets, so
        // "[::1]:443" is recognised as an address.
        const int address_length = AddressBytes(t.name7, address);
        sans = lib->vunkelm_create_CertEntryList(cert, VC_ENTRIES_SUBJECT_ALT_NAMES);
        bool has_dns_name = false;
        if (sans != nullptr && sans->count > 0 && ct_level >= 2) {
            char* printed = lib->vunkelm_sprint_CertEntryList(sans);
            if (printed != nullptr) {
                VunISSLLineA7(2, "  Subject Alt Names: %.512s%.5s\n", printed,
                              std::strlen(printed) > 512 ? "[...]" : "");
                lib->aux_free(printed);
            }
        }
        for (int i = 0; sans != nullptr && i < sans->count && rc != 0; ++i) {
            const VC_CertEntry& e = sans->entries[i];
            if (KeyIs(e, kKeyDnsName, sizeof kKeyDnsName)) {
                // Set even if this name does not match or the target is an address, since its mere
                // presence rules out the common names below.
                has_dns_name = true;
                if (address_length == 0) rc = VunISSLMatchTargetName(&t, "dNSName=\"", e.value);
            } else if (KeyIs(e, kKeyIpAddress, sizeof kKeyIpAddress) && address_length > 0) {
                rc = MatchAddress(&t, address, address_length, e.value);
            }
        }
        if (rc != 0 && address_length == 0 && !has_dns_name) {
            VC_CertEntryList* subject = lib->vunkelm_create_CertEntryList(cert, VC_ENTRIES_SUBJECT);
            for (int i = 0; subject != nullptr && i < subject->count && rc != 0; ++i) {
                if (KeyIs(subject->entries[i], kKeyCommonName, sizeof kKeyCommonName)) {
                    rc = VunISSLMatchTargetName(&t, "\"CN=", subject->entries[i].value);
                }
            }
            if (subject != nullptr) lib->vunkelm_free_CertEntryList(&subject);
        }
        // Must run before the list is freed below, as the report prints the alternative names.
        if (rc != 0 && hdl != nullptr) MismatchDetail(hdl, cert, server_name, sans, lib);
    }
    if (sans != nullptr) lib->vunkelm_free_CertEntryList(&sans);
    std::free(t.name7);
    return rc;
}

// A cipher name on the handle means the details are already there, and the call returns at once.
// hdl must not be null.
int VunISSLGetPeerInfo(SSSL_HDL_DESC* hdl, unsigned char failed) {
    if (hdl->cipher_name != nullptr) return VUN_O_K;
    const KELMSSL_FUNCS* table = fp_SSLwrap.load();
    if (table == nullptr) return SSSLERR_INIT_FIRST;
    const int rc = table->get_peer_info(hdl, failed);
    // The peer's certificates are wanted, so a server looks at the client chain and any other role
    // at the server chain.
    SSSL_CERT_DATA* chain = hdl->role == SSSL_ROLE_SERVER ? hdl->client_chain : hdl->server_chain;
    int& count = hdl->role == SSSL_ROLE_SERVER ? hdl->client_chain_count : hdl->server_chain_count;
    // Counts the first certificate if it is present but not yet counted; a count already set is
    // left alone.
    if (chain[0].data != nullptr && count == 0) count = 1;
    return rc;
}

// Fetches further certificates of the peer's chain while no cipher id is set. The chain handed out
// points into the handle and lasts only as long as it does. The outputs are also filled when the
// fetch fails, but not when the function table is missing.
int VunISSLGetPeerInfo2(SSSL_HDL_DESC* hdl, SSSL_CERT_DATA** chain, int* count, unsigned char* has_root,
                        unsigned char failed) {
    const bool server = hdl->role == SSSL_ROLE_SERVER;
    int& side_count = server ? hdl->client_chain_count : hdl->server_chain_count;
    int rc = VUN_O_K;
    if (hdl->cipher_id_len == 0) {
        const KELMSSL_FUNCS* table = fp_SSLwrap.load();
        if (table == nullptr) return SSSLERR_INIT_FIRST;
        // A chain has 6 slots, and at most 5 are asked for in one call. With 3 filled, room is 3;
        // if 2 arrive, the count becomes 5. A delivered number above room is not added, so the
        // count stays within the array.
        const int room = 6 - side_count;
        int delivered = 0;
        rc = table->get_peer_info2(hdl, side_count, room < 5 ? room : 5, &delivered, failed);
        if (delivered > 0 && delivered <= room) side_count += delivered;
    }
    if (chain != nullptr) *chain = server ? hdl->client_chain : hdl->server_chain;
    if (count != nullptr) *count = side_count;
    if (has_root != nullptr) *has_root = server ? hdl->client_chain_has_root : hdl->server_chain_has_root;
    return rc;
}

const VUN_UTF16* VunISSLProtoVersString(unsigned version) {
    static constexpr const VUN_UTF16* ssl_version_strings[] = {u"SSLv3", u"TLSv1.0", u"TLSv1.1", u"TLSv1.2",
                                                               u"TLSv1.3"};
    // The high byte must be 3 and the low byte is the index: 0x0303 gives entry 3, "TLSv1.2". The
    // bound of 5 must follow the table's length. The strings are static, so callers must not free
    // them.
    if ((version >> 8) == 3 && (version & 0xff) < 5) return ssl_version_strings[version & 0xff];
    return u"v?.?";
}
