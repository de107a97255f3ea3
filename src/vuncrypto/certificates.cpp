// Certificates: lists, parts, print forms and entry lists. Names holding a
// zero byte or anything outside printable 7-bit ASCII are never handed out:
// a caller reading zero-terminated text would see a shortened name.
#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vuncrypto/vuncrypto_impl.h"

namespace vci {
namespace {

// Wraps OpenSSL certificates for callers of a C interface and turns their parts into bytes, text
// and entry lists. MakeCertificate takes a reference on the X509, and the part getters return
// pointers into that wrapper, which live as long as it does. Encodings, serial numbers, printed
// texts and entry lists are allocated with malloc and belong to the caller. An entry list is
// collected in an EntryBuilder first and moved to plain C arrays afterwards; its keys still point
// into the certificate or at the two constants here.
constexpr unsigned char kKeyDnsName[] = {0x55, 0x1d, 0x11, 0x02};
constexpr unsigned char kKeyIpAddress[] = {0x55, 0x1d, 0x11, 0x07};

// Accepts an empty range, which is why callers test for a length above 0 themselves.
bool Printable(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] < 0x20 || p[i] > 0x7e) return false;
    return true;
}

// The copy comes from malloc because the C side releases it with free; it is null when memory runs
// out.
char* Dup(const std::string& s) {
    char* out = static_cast<char*>(malloc(s.size() + 1));
    if (out != nullptr) memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

// The bytes belong to the BIO, so they must be copied before it is freed.
std::string MemText(BIO* out) {
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Collects entries while the certificate is walked. A failed copy clears ok but leaves the earlier
// entries in place, so whoever reads the result must free their values.
struct EntryBuilder {
    std::vector<VC_CertEntry> entries;
    bool ok = true;
    // Copies the value but stores the key as a bare pointer, so the key bytes must outlive the
    // entry.
    void Add(const unsigned char* key, int key_length, const std::string& value) {
        char* v = Dup(value);
        if (v == nullptr) {
            ok = false;
            return;
        }
        entries.push_back({key, key_length, v});
    }
};

// Adds the DNS names and IP addresses; other kinds of names are passed over. A certificate without
// the extension adds nothing and is no failure.
void SubjectAltNames(X509* x, EntryBuilder* out) {
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) return;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        if (g->type == GEN_DNS) {
            const unsigned char* p = ASN1_STRING_get0_data(g->d.dNSName);
            int n = ASN1_STRING_length(g->d.dNSName);
            if (n > 0 && Printable(p, static_cast<size_t>(n)))
                out->Add(kKeyDnsName, sizeof kKeyDnsName, std::string(reinterpret_cast<const char*>(p), n));
        } else if (g->type == GEN_IPADD) {
            const unsigned char* p = ASN1_STRING_get0_data(g->d.iPAddress);
            int n = ASN1_STRING_length(g->d.iPAddress);
            char text[INET6_ADDRSTRLEN];
            // The length decides the family: 4 bytes are IPv4, 16 are IPv6, and any other length
            // is skipped.
            if ((n == 4 && inet_ntop(AF_INET, p, text, sizeof text) != nullptr) ||
                (n == 16 && inet_ntop(AF_INET6, p, text, sizeof text) != nullptr))
                out->Add(kKeyIpAddress, sizeof kKeyIpAddress, text);
        }
    }
    // The decoded names are a copy of their own; the entries hold duplicated text and do not
    // depend on them.
    GENERAL_NAMES_free(names);
}

// Adds one entry per subject attribute in the order of the certificate, keyed by the attribute's
// object identifier bytes.
void SubjectEntries(X509* x, EntryBuilder* out) {
    X509_NAME* name = X509_get_subject_name(x);
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
        unsigned char* utf8 = nullptr;
        // Converts whatever string type the attribute uses. A failure gives a negative length and
        // leaves utf8 null, which OPENSSL_free accepts.
        int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
        if (n > 0 && Printable(utf8, static_cast<size_t>(n)) && OBJ_length(obj) > 0)
            out->Add(OBJ_get0_data(obj), static_cast<int>(OBJ_length(obj)),
                     std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)));
        OPENSSL_free(utf8);
    }
}

}  // namespace

// Copies the bytes; the result is released with vci_aux_free_OctetString. An empty string still
// gets one allocated byte, so data is not null and malloc(0) cannot look like a lack of memory.
VC_OctetString* NewOctetString(const unsigned char* data, int length) {
    auto* s = static_cast<VC_OctetString*>(malloc(sizeof(VC_OctetString)));
    auto* copy = static_cast<unsigned char*>(malloc(static_cast<size_t>(length > 0 ? length : 1)));
    if (s == nullptr || copy == nullptr) {
        free(s);
        free(copy);
        SetError(VC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    if (length > 0) memcpy(copy, data, static_cast<size_t>(length));
    s->length = length;
    s->data = copy;
    return s;
}

// The reference taken here is dropped by the destructor. Names and validity times are borrowed
// from inside the X509 and need no release of their own.
std::unique_ptr<VC_Certificate> MakeCertificate(X509* x509) {
    auto cert = std::make_unique<VC_Certificate>();
    X509_up_ref(x509);
    cert->x509 = x509;
    cert->subject.name = X509_get_subject_name(x509);
    cert->issuer.name = X509_get_issuer_name(x509);
    cert->validity.not_before = X509_get0_notBefore(x509);
    cert->validity.not_after = X509_get0_notAfter(x509);
    return cert;
}

}  // namespace vci

VC_Certificate::~VC_Certificate() { X509_free(x509); }

using namespace vci;

extern "C" {

// Counts from 1, so n = 1 is the first element. The list keeps ownership of what is returned.
VC_Certificate* vci_aux_get_Certificate_n_from_Certificates(VC_Certificates* list, int n) {
    if (list == nullptr || n < 1 || static_cast<size_t>(n) > list->items.size()) return nullptr;
    return list->items[static_cast<size_t>(n - 1)].get();
}

VC_OctetString* vci_e_Certificate(VC_Certificate* cert) {
    if (cert == nullptr) return nullptr;
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free
    // after the copy.
    int n = i2d_X509(cert->x509, &der);
    if (n <= 0) {
        ErrorFromOpenSsl(nullptr, false);
        return nullptr;
    }
    VC_OctetString* s = NewOctetString(der, n);
    OPENSSL_free(der);
    return s;
}

// Gives the big-endian magnitude without leading zero bytes; the caller frees the result.
VC_OctetString* vci_aux_get_serialnumber_of_Certificate(VC_Certificate* cert) {
    if (cert == nullptr) return nullptr;
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert->x509), nullptr);
    if (bn == nullptr) {
        ErrorFromOpenSsl(nullptr, false);
        return nullptr;
    }
    // Serial 0 is one zero byte.
    unsigned char bytes[64] = {0};
    // BN_num_bytes is 0 for the number 0; the length is then raised to 1 and the zeroed buffer
    // supplies the byte.
    int n = BN_num_bytes(bn);
    VC_OctetString* s = nullptr;
    // BN_bn2bin does not know the buffer's size, so the length must be checked first.
    if (n <= static_cast<int>(sizeof bytes)) {
        BN_bn2bin(bn, bytes);
        s = NewOctetString(bytes, n > 0 ? n : 1);
    } else {
        SetError(VC_ERR_ARGUMENT, "serial number too long");
    }
    BN_free(bn);
    return s;
}

// Clears the caller's pointer, which makes a second call on the same variable harmless.
void vci_aux_free_OctetString(VC_OctetString** string) {
    if (string == nullptr || *string == nullptr) return;
    free((*string)->data);
    free(*string);
    *string = nullptr;
}

VC_Validity* vci_aux_get_validity_of_Certificate(VC_Certificate* cert) {
    return cert != nullptr ? &cert->validity : nullptr;
}

VC_DName* vci_aux_get_subject_of_Certificate(VC_Certificate* cert) {
    return cert != nullptr ? &cert->subject : nullptr;
}

VC_DName* vci_aux_get_issuer_of_Certificate(VC_Certificate* cert) {
    return cert != nullptr ? &cert->issuer : nullptr;
}

// Answers just equal (0) or different (1), not an order. Two null names count as equal.
int vci_aux_cmp_DName(VC_DName* a, VC_DName* b) {
    if (a == nullptr || b == nullptr) return a == b ? 0 : 1;
    return X509_NAME_cmp(a->name, b->name) == 0 ? 0 : 1;
}

// The text is malloc'd. The RFC 2253 flags escape control characters and bytes above 7-bit ASCII,
// so a zero byte inside a name does not end the text early.
char* vci_aux_sprint_DName(void*, VC_DName* name) {
    if (name == nullptr) return nullptr;
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr) return nullptr;
    char* text = nullptr;
    if (X509_NAME_print_ex(out, name->name, 0, XN_FLAG_RFC2253) >= 0) text = Dup(MemText(out));
    BIO_free(out);
    return text;
}

char* vci_aux_sprint_Validity(void*, VC_Validity* validity) {
    if (validity == nullptr) return nullptr;
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr) return nullptr;
    char* text = nullptr;
    // The chain stops at the first step that fails and the result stays null, so no half-written
    // text is returned.
    if (BIO_puts(out, "notBefore=") > 0 && ASN1_TIME_print(out, validity->not_before) == 1 &&
        BIO_puts(out, "\nnotAfter=") > 0 && ASN1_TIME_print(out, validity->not_after) == 1)
        text = Dup(MemText(out));
    BIO_free(out);
    return text;
}

// The list must not outlive the certificate, because keys are not copied. A certificate without
// matching names gives a list with count 0, not null.
VC_CertEntryList* vci_vunkelm_create_CertEntryList(VC_Certificate* cert, int kind) {
    if (cert == nullptr || (kind != VC_ENTRIES_SUBJECT && kind != VC_ENTRIES_SUBJECT_ALT_NAMES)) {
        BadArgument("vunkelm_create_CertEntryList");
        return nullptr;
    }
    EntryBuilder b;
    if (kind == VC_ENTRIES_SUBJECT)
        SubjectEntries(cert->x509, &b);
    else
        SubjectAltNames(cert->x509, &b);
    // Skipped names may have left errors in OpenSSL's queue; a later call would take them for its
    // own.
    ERR_clear_error();
    auto* list = static_cast<VC_CertEntryList*>(calloc(1, sizeof(VC_CertEntryList)));
    // One element more than needed: calloc of 0 elements may return null, which would read as a
    // lack of memory.
    auto* entries = static_cast<VC_CertEntry*>(calloc(b.entries.size() + 1, sizeof(VC_CertEntry)));
    if (!b.ok || list == nullptr || entries == nullptr) {
        // The values are not yet owned by a list here and would otherwise leak.
        for (VC_CertEntry& e : b.entries) free(e.value);
        free(list);
        free(entries);
        SetError(VC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    // The value pointers move to the array; from here on freeing the list frees them.
    for (size_t i = 0; i < b.entries.size(); ++i) entries[i] = b.entries[i];
    list->count = static_cast<int>(b.entries.size());
    list->entries = entries;
    return list;
}

// Frees the values but not the keys, which the list does not own.
void vci_vunkelm_free_CertEntryList(VC_CertEntryList** list) {
    if (list == nullptr || *list == nullptr) return;
    for (int i = 0; i < (*list)->count; ++i) free((*list)->entries[i].value);
    free((*list)->entries);
    free(*list);
    *list = nullptr;
}

// Gives a malloc'd line such as "DNS:host, DNS:other", or "CN=host" for a subject entry; an empty
// list gives an empty string.
char* vci_vunkelm_sprint_CertEntryList(VC_CertEntryList* list) {
    if (list == nullptr) return nullptr;
    std::string text;
    for (int i = 0; i < list->count; ++i) {
        const VC_CertEntry& e = list->entries[i];
        if (!text.empty()) text += ", ";
        if (e.key_length == 4 && memcmp(e.key, kKeyDnsName, 4) == 0) {
            text += "DNS:";
        } else if (e.key_length == 4 && memcmp(e.key, kKeyIpAddress, 4) == 0) {
            text += "IP Address:";
        } else {
            char oid[80] = "?";
            ASN1_OBJECT* o = nullptr;
            const unsigned char* p = e.key;
            // The key holds only the identifier's content, so tag and length are put in front for
            // the decoder: 3 content bytes become 06 03 and the three bytes.
            std::string der =
                std::string("\x06", 1) + static_cast<char>(e.key_length) +
                std::string(reinterpret_cast<const char*>(e.key), static_cast<size_t>(e.key_length));
            p = reinterpret_cast<const unsigned char*>(der.data());
            // A single length byte can express less than 128. Longer or undecodable keys keep the
            // "?", and o stays null, which ASN1_OBJECT_free accepts.
            if (e.key_length < 128 && d2i_ASN1_OBJECT(&o, &p, static_cast<long>(der.size())) != nullptr) {
                int nid = OBJ_obj2nid(o);
                // An identifier OpenSSL knows prints as its short name, any other in dotted
                // numbers.
                if (nid != NID_undef)
                    snprintf(oid, sizeof oid, "%s", OBJ_nid2sn(nid));
                else
                    OBJ_obj2txt(oid, sizeof oid, o, 1);
            }
            ASN1_OBJECT_free(o);
            text += oid;
            text += '=';
        }
        text += e.value;
    }
    ERR_clear_error();
    return Dup(text);
}

}  // extern "C"
