// The public calls that create a TLS session on a caller's connection, run
// its handshake and end it; and the completion every handshake passes,
// which checks the peer and settles the session's state.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "ni/api/ni_calls.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "tls/tls_credentials.h"
#include "tls/tls_internal.h"
#include "tls/tls_name_match.h"
#include "tls/tls_names.h"
#include "tls/tls_session.h"

namespace {

// Takes a caller's handle through its life: creation, setup of connection and target name,
// handshake, end, and a query of its last error. Setup calls are accepted only while TlsSetUp
// allows them, and a start then needs a connection, a ready state and, for clients, a target name.
// The TLS work itself goes through the function table from TlsTable, with flags, timeout and
// progress passed in the handle's io fields. Both starts finish in VunISSLSessionStartFin, which
// sets the state to established or failed, and both end calls go through EndSession, which clears
// the caller's handle once it is freed.
constexpr int kCloseWaitMs = 10000;
// Buffers are declared one larger than this, so that a path filling all 111 places still has its
// terminator.
constexpr size_t kUdsPathRoom = 111;

// Both roles count as client because VunSSLSessionInit turns some client sessions into anonymous
// ones.
bool IsClientSessionCalls(const SSSL_HDL_DESC* hdl) {
    return hdl->role == SSSL_ROLE_CLIENT || hdl->role == SSSL_ROLE_ANONYMOUS_CLIENT;
}

// The line and result of a role and authentication type the layer refuses.
int BadCombination(int role, int auth) {
    // The two range checks come first, so that the name lookup and the switch below see only known
    // numbers.
    if (role < SSSL_ROLE_CLIENT || role > SSSL_ROLE_ANONYMOUS_CLIENT) return SSSLERR_BAD_ROLE;
    if (auth < 0 || auth > 5) return SSSLERR_BAD_AUTH_TYPE;
    const auto auth_name = VunISSLAuthTypeName(static_cast<SSSL_AUTH_T>(auth));
    switch (role) {
        case SSSL_ROLE_CLIENT:
            // A client may use types 0, 3, 4 and 5.
            if (auth == 1 || auth == 2) {
                VunISSLErrLine(u"%.64s(ROLE_CLIENT,AUTH_%.64s) invalid combination", u"VunSSLSessionInit",
                               auth_name);
                return SSSLERR_BAD_AUTH_TYPE;
            }
            return VUN_O_K;
        case SSSL_ROLE_SERVER:
            // Type 3 gets its own line in the trace; 4 and 5 are refused for a server with the
            // result alone.
            if (auth == 3) {
                VunISSLErrLine(u"%.64s(ROLE_SERVER, AUTH_DEFAULT_CLIENT_CERT) invalid combination\n",
                               u"VunSSLSessionInit");
            }
            return auth <= 2 ? VUN_O_K : SSSLERR_BAD_AUTH_TYPE;
        default:
            // Only types 0 and 4 pass here. Types 1 to 3 are refused with a line, type 5 without
            // one.
            if (auth >= 1 && auth <= 3) {
                VunISSLErrLine(u"%.64s(ROLE_ANON_CLIENT,AUTH_%.64s) invalid combination",
                               u"VunSSLSessionInit", auth_name);
            }
            return auth == 0 || auth == 4 ? VUN_O_K : SSSLERR_BAD_AUTH_TYPE;
    }
}

// Replaces an owned text of the handle.
int StoreText(VUN_UTF16** field, const VUN_UTF16* text, size_t length) {
    // The copy is made before the old text is freed, so a failure leaves the handle's present
    // value in place, and the new text may even be the old one.
    VUN_UTF16* copy = nullptr;
    if (const int rc = VunISSLCopyString(u"VunSSL", text, nullptr, length, &copy, nullptr); rc != 0)
        return rc;
    std::free(*field);
    *field = copy;
    return VUN_O_K;
}

// Builds the IPv4-mapped IPv6 form: 10 zero bytes, two of 0xff, then the 4 address bytes, 16 in
// all. Both address families can then share the same handle fields.
void MappedV4(const unsigned char* v4, unsigned char* out) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, v4, 4);
}

int EndpointsFromSocket(SSSL_HDL_DESC* hdl) {
    SI_SOCK* sock = &hdl->si_sock;
    // The handle stores addresses as client and server, while the socket knows only its own side
    // and its peer. The role decides which is which: on a server its own name is the server
    // address.
    const bool server = hdl->role == SSSL_ROLE_SERVER;
    unsigned char* own_addr = server ? hdl->server_addr : hdl->client_addr;
    unsigned char* peer_addr = server ? hdl->client_addr : hdl->server_addr;
    uint16_t* own_port = server ? &hdl->server_port : &hdl->client_port;
    uint16_t* peer_port = server ? &hdl->client_port : &hdl->server_port;
    auto failed = [&](const VUN_UTF16* call, int code) {
        if (ct_level >= 2) {
            const VUN_UTF16* name = SiGetSiErrorName(code);
            VunISSLLine(2, u"%s(): %s() failed with %s\n", u"VunSSLSetSiSock", call,
                        name != nullptr ? name : u"??");
        }
        return SSSLERR_BAD_SI_SOCK;
    };
    unsigned short port = 0;
    if (sock->family == AF_UNIX) {
        char path[kUdsPathRoom + 1] = {};
        // The path belongs to the server's end of the connection, so a server asks for its own
        // name and a client for its peer's. Addresses and ports stay zero, as ClearEndpoints left
        // them.
        const int code = server ? SiGetSockName(sock, path, kUdsPathRoom, &port)
                                : SiGetPeerName(sock, path, kUdsPathRoom, &port);
        if (code != SI_OK) return failed(server ? u"SiGetSockName" : u"SiGetPeerName", code);
        VUN_UTF16 wide[kUdsPathRoom + 1];
        size_t n = 0;
        // The cast to unsigned char stops sign extension where char is signed: byte 0xE4 must
        // become 0x00E4, not 0xFFE4.
        for (; path[n] != 0 && n < kUdsPathRoom; ++n) wide[n] = static_cast<unsigned char>(path[n]);
        wide[n] = 0;
        return StoreText(&hdl->uds_path, wide, 0);
    }
    if (sock->family != AF_INET6 && sock->family != AF_INET) return SSSLERR_BAD_SI_SOCK;
    const bool v6 = sock->family == AF_INET6;
    unsigned char address[16] = {};
    // The length passed is the size of the raw address, 16 bytes for IPv6 and 4 for IPv4. The port
    // arrives in network byte order and is stored in host order.
    int code = SiGetSockName(sock, address, v6 ? 16 : 4, &port);
    if (code != SI_OK) return failed(u"SiGetSockName", code);
    if (v6) {
        std::memcpy(own_addr, address, 16);
    } else {
        MappedV4(address, own_addr);
    }
    *own_port = ntohs(port);
    // The address and port buffers are used again, which is why the own side had to be copied out
    // first.
    code = SiGetPeerName(sock, address, v6 ? 16 : 4, &port);
    if (code != SI_OK) return failed(u"SiGetPeerName", code);
    if (v6) {
        std::memcpy(peer_addr, address, 16);
    } else {
        MappedV4(address, peer_addr);
    }
    *peer_port = ntohs(port);
    return VUN_O_K;
}

// Run before a new connection is read, so that no path, address or port of an earlier one is mixed
// with the new. A connection over a Unix socket fills only the path, and the others fill only
// addresses and ports.
void ClearEndpoints(SSSL_HDL_DESC* hdl) {
    hdl->si_sock_ref = nullptr;
    hdl->client_port = hdl->server_port = 0;
    std::memset(hdl->client_addr, 0, sizeof hdl->client_addr);
    std::memset(hdl->server_addr, 0, sizeof hdl->server_addr);
    std::free(hdl->uds_path);
    hdl->uds_path = nullptr;
}

// The exit of an end call: the handle is gone, so only its address is shown.
int DoneExit(const VUN_UTF16* name, int rc, const void* hdl, NI_HDL ni_hdl, int socket) {
    // A successful end is traced only from level 2, but a failure at any level.
    if (ct_level < 2 && rc == 0) return rc;
    VUN_UTF16 text[96];
    if (ni_hdl != NI_INVALID_HDL) {
        snprintfU(text, 96, u"sssl_hdl=%p, ni_hdl=%d", hdl, ni_hdl);
    } else {
        snprintfU(text, 96, u"sssl_hdl=%p, sock=%d", hdl, socket);
    }
    return VunISSLCallExit(nullptr, name, rc, text);
}

}  // namespace

// Leaves *sssl_hdl set only when the close would block, and callers tell a pending end from a
// finished one by that pointer. Any other result, an error included, frees the handle. Without a
// function table there is nothing to close and the handle is freed all the same.
int VunISSLSessionDone(SSSL_HDL_DESC** sssl_hdl) {
    if (sssl_hdl == nullptr || *sssl_hdl == nullptr) return VUN_O_K;
    SSSL_HDL_DESC* hdl = *sssl_hdl;
    const KELMSSL_FUNCS* table = TlsTable();
    const int rc = table != nullptr ? table->session_done(hdl) : VUN_O_K;
    if (rc == SSSLRC_EWOULDBLOCK) return rc;
    // The credentials are reached through the handle, so they are released before it is freed.
    VunISSLReleaseCredBundle(&hdl->cred_bundle, 0);
    VunISSLFreeHdl(hdl);
    *sssl_hdl = nullptr;
    return rc;
}

// Takes the handshake's result in rc and returns the final one, which may turn a good handshake
// into a failure. An error already in rc is kept, as each check replaces it only while it is 0.
int VunISSLSessionStartFin(const VUN_UTF16* name, SSSL_HDL_DESC* hdl, int rc) {
    const bool server = hdl->role == SSSL_ROLE_SERVER;
    // Peer details are gathered after a failed handshake too; the last argument tells the callee
    // which case it is.
    const int info = VunISSLGetPeerInfo(hdl, rc != 0 ? 1 : 0);
    if (server) {
        if (info != 0 && rc == 0) {
            VunISSLErrLineA7("VunISSLGetPeerInfo() failed -- Failing Client Authentication!\n");
            // A server passes on the error of the lookup itself, while a client reports a missing
            // server certificate.
            rc = info;
        }
    } else {
        if (info != 0 && rc == 0) {
            VunISSLErrLineA7("VunISSLGetPeerInfo() failed -- Failing Server Verification!\n");
            rc = SSSLERR_NO_SERVER_CERT;
        } else if (info == 0 && rc == 0 &&
                   (hdl->server_cert_subject == nullptr || hdl->server_cert_subject[0] == 0)) {
            VunISSLErrLineA7(
                "VunISSLGetPeerInfo() returned empty subject DN -- Failing Server verification!\n");
            rc = SSSLERR_BAD_X500DN_IN_CERT;
        }
        if (hdl->no_target_match) {
            // The caller chose to accept any server name: said where it is seen.
            if (rc == 0) VunISSLWarnLineA7("  caller requested NO target matching for this session\n");
        } else if (rc == 0) {
            // The target name is present here, because StartChecks refuses a client without one.
            rc = TlsTable()->match_target_name(hdl, hdl->server_cert_subject, hdl->target_hostname);
        }
    }
    if (info == 0 && ct_level >= 2 && (rc == SSSLERR_PEER_CERT_EXPIRED || rc == SSSLERR_PEER_CERT_UNTRUSTED))
        VunISSLGetPeerInfo2(hdl, nullptr, nullptr, nullptr, 1);
    // A server that is not the one asked for ends the session like any other
    // failure: nobody may use it by mistake.
    hdl->state = rc == 0 ? SSSL_STATE_ESTABLISHED : SSSL_STATE_FAILED;
    // Stays empty unless the session succeeded and the trace level is at least 2; the exit below
    // picks its form by that.
    VUN_UTF16 status[256] = {0};
    if (rc == 0 && ct_level >= 2) {
        // A received certificate is looked at first, so "NOT requested" is shown only when none
        // came and the authentication type asked for none.
        const VUN_UTF16* peer =
            server ? (hdl->peer_cert_received                      ? u", received client cert"
                      : hdl->auth_type == SSSL_AUTH_NO_CLIENT_CERT ? u", client cert NOT requested"
                                                                   : u", NO client cert")
                   : u"";
        snprintfU(status, 256, u"%.16s SSL session,%.10s,%.64s%.64s",
                  hdl->session_resumed ? u"resumed" : u"new", VunISSLProtoVersString(hdl->protocol_version),
                  hdl->cipher_name != nullptr ? hdl->cipher_name : u"?cipher?", peer);
    }
    if (status[0] != 0) {
        VunPSSLApiTrace(hdl, name, rc, SSSL_ARG_TEXT | SSSL_ARG_IN, u"status", status, 0UL);
    } else {
        VunISSLCallExit(hdl, name, rc, nullptr);
    }
    if (rc == 0 && ct_level >= 2) {
        const VUN_UTF16* subject = server ? hdl->client_cert_subject : hdl->server_cert_subject;
        if (subject != nullptr) {
            const VUN_UTF16* issuer = server ? hdl->client_cert_issuer : hdl->server_cert_issuer;
            const VUN_UTF16* serial = server ? hdl->client_cert_serial : hdl->server_cert_serial;
            VunISSLLine(2, u"  Subject DN = \"%.256s\"\n", subject);
            VunISSLLine(2, u"  Issuer  DN = \"%.256s\"\n", issuer != nullptr ? issuer : u"");
            VunISSLLine(2, u"  SerialNum  = %.128s\n", serial != nullptr ? serial : u"??");
        }
    }
    return rc;
}

// Creates a handle and hands it out only when every step succeeded. *sssl_hdl is set to null
// before the checks, so after a failure the caller does not keep an old value.
int VunSSLSessionInit(SSSL_HDL* sssl_hdl, int role, int auth_type) {
    static constexpr const VUN_UTF16* kName = u"VunSSLSessionInit";
    if (ct_level >= 3) {
        VunISSLLine(3, u"->> %.64s(&sssl_hdl=%p, role=%d (%.64s), auth_type=%d (%.64s))\n", kName,
                    static_cast<void*>(sssl_hdl), role, VunISSLRoleName(static_cast<SSSL_ROLE_T>(role)),
                    auth_type, VunISSLAuthTypeName(static_cast<SSSL_AUTH_T>(auth_type)));
    }
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = nullptr;
    if (sssl_hdl == nullptr) {
        rc = SSSLERR_FUNC_ARGS;
    } else {
        *sssl_hdl = nullptr;
        if (!sssl_is_initialized) rc = SSSLERR_INIT_FIRST;
    }
    // Judges the role as the caller gave it, before it may be changed to the anonymous client
    // below.
    if (rc == 0) rc = BadCombination(role, auth_type);
    if (rc == 0 && (hdl = VunISSLNewHdl()) == nullptr) rc = SSSLERR_OUT_OF_MEMORY;
    if (rc == 0) {
        // A client that presents no certificate is run as an anonymous client. The changed role is
        // stored in the handle and also shown in the exit line, while the entry line shows the one
        // passed in.
        if (role == SSSL_ROLE_CLIENT &&
            (auth_type == SSSL_AUTH_NO_CLIENT_CERT || auth_type == SSSL_AUTH_ANON_SRVCERT_NO_VERIFY)) {
            role = SSSL_ROLE_ANONYMOUS_CLIENT;
        }
        hdl->role = static_cast<SSSL_ROLE_T>(role);
        hdl->auth_type = static_cast<SSSL_AUTH_T>(auth_type);
        hdl->state = SSSL_STATE_READY;
        // Marks "no socket"; VunSSLSetSiSock refuses a socket with this number.
        hdl->si_sock.socketNo = -1;
        rc = TlsTable()->session_init(hdl);
        if (rc != 0) {
            VunISSLSessionDone(&hdl);
        } else {
            *sssl_hdl = hdl;
            if (auth_type == SSSL_AUTH_ANON_SRVCERT_NO_VERIFY || auth_type == SSSL_AUTH_SRVCERT_NO_VERIFY) {
                // Nobody checks who the server is: worth a warning wherever errors are seen.
                VunISSLWarnLineA7("  Warning: SSSL_AUTH_SERVER_CERT_NO_VERIFY requested for sssl_hdl=%p\n",
                                  static_cast<void*>(hdl));
            }
        }
    }
    if (ct_level >= 2 || rc != 0) {
        VUN_UTF16 text[128];
        snprintfU(text, 128, u"role=%d (%.40s), auth_type=%d (%.40s)", role,
                  VunISSLRoleName(static_cast<SSSL_ROLE_T>(role)), auth_type,
                  VunISSLAuthTypeName(static_cast<SSSL_AUTH_T>(auth_type)));
        // After a failure there is no handle to report on, so the exit is traced without one.
        VunISSLCallExit(rc == 0 ? hdl : nullptr, kName, rc, text);
    }
    return rc;
}

int VunSSLSetSiSock(SSSL_HDL sssl_hdl, SI_SOCK* si_sock) {
    static constexpr const VUN_UTF16* kName = u"VunSSLSetSiSock";
    if (ct_level >= 3)
        VunISSLLine(3, u"->> %.64s(sssl_hdl=%p, &si_sock=%p)\n", kName, sssl_hdl,
                    static_cast<void*>(si_sock));
    int rc = VUN_O_K;
    // A handle that is not accepted gives null here and the reason in rc, which is the pattern of
    // the calls below as well.
    SSSL_HDL_DESC* hdl = VunISSLCheckedHdl(sssl_hdl, &rc);
    if (hdl == nullptr) return VunISSLCallExit(nullptr, kName, rc, nullptr);
    if (si_sock == nullptr || si_sock->socketNo == -1) {
        rc = SSSLERR_BAD_SI_SOCK;
    } else if (!TlsSetUp(hdl)) {
        rc = SSSLERR_SESSION_ALREADY_STARTED;
    } else {
        ClearEndpoints(hdl);
        // The socket description is copied into the handle, so the caller's SI_SOCK need not
        // outlive this call, and later changes to it have no effect here.
        hdl->si_sock = *si_sock;
        rc = EndpointsFromSocket(hdl);
        if (rc == 0) {
            // Set only once the endpoints were read. A handle uses either a socket or an NI
            // handle: this call clears ni_hdl, and VunSSLSetNiHdl clears si_sock_ref through
            // ClearEndpoints.
            hdl->si_sock_ref = &hdl->si_sock;
            hdl->ni_hdl = NI_INVALID_HDL;
            VunISSLTrcSocketInfo(2, hdl);
        }
    }
    VUN_UTF16 text[64];
    snprintfU(text, 64, u"si_sock=%p, sock=%d", static_cast<void*>(si_sock),
              si_sock != nullptr ? si_sock->socketNo : -1);
    return VunISSLCallExit(hdl, kName, rc, text);
}

int VunSSLSetNiHdl(SSSL_HDL sssl_hdl, NI_HDL ni_hdl) {
    static constexpr const VUN_UTF16* kName = u"VunSSLSetNiHdl";
    if (ct_level >= 3) {
        VunISSLLine(3, u"->> %.64s(sssl_hdl=%p, ni_hdl=%lu)\n", kName, sssl_hdl,
                    static_cast<unsigned long>(ni_hdl));
    }
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = VunISSLCheckedHdl(sssl_hdl, &rc);
    if (hdl == nullptr) return VunISSLCallExit(nullptr, kName, rc, nullptr);
    if (ni_hdl == NI_INVALID_HDL) {
        rc = SSSLERR_BAD_NI_HDL;
    } else if (!TlsSetUp(hdl)) {
        rc = SSSLERR_SESSION_ALREADY_STARTED;
    } else {
        ClearEndpoints(hdl);
        const bool server = hdl->role == SSSL_ROLE_SERVER;
        NI_NODEADDR own{}, peer{};
        unsigned short own_port = 0, peer_port = 0;
        VUN_UTF16 uds[256] = {0};
        const VUN_UTF16* failed_call = nullptr;
        // One call serves both kinds of connection: a non-empty uds text means a Unix socket,
        // whose path is stored and whose peer is not asked for.
        int code = NiHdlGetName(ni_hdl, &own, &own_port, uds);
        if (code != 0) {
            failed_call = u"NiHdlGetName";
        } else if (uds[0] != 0) {
            rc = StoreText(&hdl->uds_path, uds, 0);
        } else {
            std::memcpy(server ? hdl->server_addr : hdl->client_addr, &own, 16);
            (server ? hdl->server_port : hdl->client_port) = own_port;
            code = NiHdlGetPeer(ni_hdl, &peer, &peer_port, nullptr);
            if (code != 0) {
                failed_call = u"NiHdlGetPeer";
            } else {
                std::memcpy(server ? hdl->client_addr : hdl->server_addr, &peer, 16);
                (server ? hdl->client_port : hdl->server_port) = peer_port;
            }
        }
        if (failed_call != nullptr) {
            // A broken connection has its own result, so that the caller can tell a peer that has
            // gone from a handle that is no good.
            if (code == NIECONN_BROKEN) {
                rc = SSSLRC_CONN_CLOSED;
            } else {
                VunISSLLine(3, u"%.64s(): %s(ni_hdl=%lu)==%d (%.128s)!\n", kName, failed_call,
                            static_cast<unsigned long>(ni_hdl), code, NiErrStr(code));
                rc = SSSLERR_BAD_NI_HDL;
            }
        }
        if (rc == 0) {
            // Stored last, so a failed lookup does not attach the new NI handle to the session.
            hdl->ni_hdl = ni_hdl;
            VunISSLTrcSocketInfo(2, hdl);
        }
    }
    if (ct_level < 2 && rc == 0) return rc;
    return VunPSSLApiTrace(hdl, kName, rc, SSSL_ARG_INLINE, u"ni_hdl", nullptr,
                           static_cast<unsigned long>(ni_hdl));
}

int VunSSLSetTargetHostname(SSSL_HDL sssl_hdl, const VUN_UTF16* hostname) {
    static constexpr const VUN_UTF16* kName = u"VunSSLSetTargetHostname";
    if (ct_level >= 3) VunISSLLine(3, u"->> %.64s(sssl_hdl=%p, &hostname=%p)\n", kName, sssl_hdl, hostname);
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = VunISSLCheckedHdl(sssl_hdl, &rc);
    if (hdl == nullptr) return VunISSLCallExit(nullptr, kName, rc, nullptr);
    bool dots_only = hostname != nullptr;
    // Once a character other than a dot is seen the flag stays false: ".." is refused, while "a."
    // passes and is stored with its dot.
    for (const VUN_UTF16* p = hostname; p != nullptr && *p != 0; ++p) dots_only = dots_only && *p == u'.';
    if (hostname == nullptr || hostname[0] == 0 || dots_only) {
        rc = SSSLERR_FUNC_ARGS;
    } else if (!TlsSetUp(hdl)) {
        rc = SSSLERR_SESSION_ALREADY_STARTED;
    } else if (hdl->role == SSSL_ROLE_SERVER) {
        rc = SSSLERR_CLIENT_ONLY;
    } else if ((rc = StoreText(&hdl->target_hostname, hostname, 0)) == 0) {
        hdl->target_hostname_len = strlenU(hostname);
    }
    return VunISSLCallExit(hdl, kName, rc, hostname);
}

int VunSSLTargetMatchParam(SSSL_HDL sssl_hdl, const VUN_UTF16* matchparam) {
    static constexpr const VUN_UTF16* kName = u"VunSSLTargetMatchParam";
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = VunISSLCheckedHdl(sssl_hdl, &rc);
    if (hdl == nullptr) return VunISSLCallExit(nullptr, kName, rc, nullptr);
    if (matchparam == nullptr || matchparam[0] == 0) {
        rc = SSSLERR_FUNC_ARGS;
    } else if (!TlsSetUp(hdl)) {
        rc = SSSLERR_SESSION_ALREADY_STARTED;
    } else if (hdl->role == SSSL_ROLE_SERVER) {
        rc = SSSLERR_CLIENT_ONLY;
    } else if (VunISSLstrncasecmpU(matchparam, u"NONE", 5) == 0) {
        // Read at the end of the handshake by VunISSLSessionStartFin. No value of matchparam
        // switches matching on again.
        hdl->no_target_match = 1;
    } else {
        rc = SSSLERR_BAD_MATCH_TYPE;
    }
    return VunISSLCallExit(hdl, kName, rc, matchparam);
}

namespace {

// The checks both starts share; 0 when the session may start.
int StartChecks(SSSL_HDL_DESC* hdl) {
    // Either kind of connection will do.
    if (hdl->ni_hdl == NI_INVALID_HDL && hdl->si_sock_ref == nullptr) return SSSLERR_NEED_NI_HDL;
    // Missing credentials are tested before the general state check, which would otherwise report
    // them as a session already started.
    if (hdl->state == SSSL_STATE_NO_CRED) return SSSLERR_MISSING_SESSION_CRED;
    // A handle can be started once: the state leaves READY before the handshake and becomes
    // established or failed after it, so another try needs a new handle.
    if (hdl->state != SSSL_STATE_READY) return SSSLERR_SESSION_ALREADY_STARTED;
    // Without a name there would be nothing to match the server's certificate against. This holds
    // even if matching was switched off.
    if (IsClientSessionCalls(hdl) && (hdl->target_hostname == nullptr || hdl->target_hostname_len == 0))
        return SSSLERR_MISSING_TARGET_HOSTNAME;
    return VUN_O_K;
}

}  // namespace

int VunSSLSessionStart(SSSL_HDL sssl_hdl) {
    static constexpr const VUN_UTF16* kName = u"VunSSLSessionStart";
    if (ct_level >= 3) VunISSLLine(3, u"->> %.64s(sssl_hdl=%p)\n", kName, sssl_hdl);
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = VunISSLCheckedHdl(sssl_hdl, &rc);
    if (hdl == nullptr) return VunISSLCallExit(nullptr, kName, rc, nullptr);
    if ((rc = StartChecks(hdl)) != 0) return VunISSLCallExit(hdl, kName, rc, nullptr);
    hdl->state = SSSL_STATE_HANDSHAKE;
    // A prefilled handle goes through session_start_nb, whatever block mode was set before.
    if (hdl->prefilled) hdl->block_mode = SSSL_BLOCKMODE_NEW;
    // Any mode other than these two, a leftover SSSL_BLOCKMODE_NB included, is replaced by the
    // configured default.
    if (hdl->block_mode != SSSL_BLOCKMODE_NEW && hdl->block_mode != SSSL_BLOCKMODE_OLD)
        hdl->block_mode = sssl_default_blockmode;
    hdl->io_flags = 0;
    hdl->io_timeout = -1;
    hdl->io_state = 0;
    rc = hdl->block_mode == SSSL_BLOCKMODE_OLD ? TlsTable()->session_start(hdl)
                                               : TlsTable()->session_start_nb(hdl);
    // The completion follows whatever the result, so any rc other than 0 leaves the session in the
    // failed state.
    return VunISSLSessionStartFin(kName, hdl, rc);
}

// Starts a handshake that may still be running on return. The caller must look at *IOstate, since
// a result of 0 with the SSSL_IO_HANDSHAKE bit set is not yet an established session. Calling this
// again does not continue it, because StartChecks refuses a handle in the handshake state.
int VunSSLSessionStartNB(SSSL_HDL sssl_hdl, unsigned flags, int timeout, unsigned* IOstate) {
    static constexpr const VUN_UTF16* kName = u"VunSSLSessionStartNB";
    if (ct_level >= 3) {
        VunISSLLine(3, u"->> %.64s(sssl_hdl=%p, flags=0x%04x, timeout=%d, &IOstat=%p)\n", kName, sssl_hdl,
                    flags, timeout, static_cast<void*>(IOstate));
    }
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = VunISSLCheckedHdl(sssl_hdl, &rc);
    if (hdl == nullptr) return VunISSLCallExit(nullptr, kName, rc, nullptr);
    VUN_UTF16 text[96];
    snprintfU(text, 96, u"fl=%08x, timeout=%d", flags, timeout);
    // This pointer is required here, as it is how the caller learns that the handshake is still
    // going on.
    if (IOstate == nullptr) return VunISSLCallExit(hdl, kName, SSSLERR_FUNC_ARGS, text);
    *IOstate = 0;
    if ((rc = StartChecks(hdl)) != 0) return VunISSLCallExit(hdl, kName, rc, text);
    // A request not to flush is dropped for the handshake; the other flags are passed on.
    flags &= ~SSSL_NBF_NO_FLUSH;
    hdl->state = SSSL_STATE_HANDSHAKE;
    hdl->block_mode = SSSL_BLOCKMODE_NB;
    hdl->io_flags = flags;
    hdl->io_timeout = timeout;
    hdl->io_state = 0;
    rc = TlsTable()->session_start_nb(hdl);
    *IOstate = hdl->io_state;
    // The completion runs here on a hard error or when the handshake bit is gone. The state test
    // skips it if the table's function has already moved the session on, so that it does not run
    // twice.
    if (hdl->state == SSSL_STATE_HANDSHAKE &&
        ((rc != 0 && rc != SSSLRC_EWOULDBLOCK) || (hdl->io_state & SSSL_IO_HANDSHAKE) == 0)) {
        return VunISSLSessionStartFin(kName, hdl, rc);
    }
    snprintfU(text, 96, u"fl=%08x, timeout=%d, io=%.16s", flags, timeout, VunISSLIoStatusDesc(hdl->io_state));
    return VunISSLCallExit(hdl, kName, rc, text);
}

int VunSSLPrefillReadBuffer(SSSL_HDL sssl_hdl, const void* data, int len, int* taken) {
    static constexpr const VUN_UTF16* kName = u"VunSSLPrefillReadBuffer";
    if (ct_level >= 3) {
        VunISSLLine(3, u"->> %.64s(sssl_hdl=%p, data=%p, len=%d, taken=%p)\n", kName, sssl_hdl, data, len,
                    static_cast<void*>(taken));
    }
    // Cleared before the checks, so a refused call reports that none of the data was taken.
    if (taken != nullptr) *taken = 0;
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = VunISSLCheckedHdl(sssl_hdl, &rc);
    if (hdl == nullptr) return VunISSLCallExit(nullptr, kName, rc, nullptr);
    int got = 0;
    // Bytes can be handed in only before the session starts.
    if (!TlsSetUp(hdl)) {
        rc = SSSLERR_SESSION_ALREADY_STARTED;
    } else if (data == nullptr && len > 0) {
        rc = SSSLERR_FUNC_ARGS;
    } else {
        // The number taken is reported on its own, also when rc is an error; the caller should go
        // by it and not assume that all of len went in.
        rc = TlsTable()->prefill_read_buffer(hdl, data, len, &got);
        if (taken != nullptr) *taken = got;
    }
    VUN_UTF16 text[128];
    snprintfU(text, 128, u"data= %p, len= %ld (taken= %d), &taken= %p", data, static_cast<long>(len), got,
              static_cast<void*>(taken));
    return VunISSLCallExit(hdl, kName, rc, text);
}

namespace {

// Both end calls: the session ends within timeout, or (-71, only with
// SSSL_NBF_CLOSE_RETRY) stays for another call.
int EndSession(const VUN_UTF16* name, SSSL_HDL* sssl_hdl, unsigned flags, int timeout, unsigned* IOstate) {
    if (IOstate != nullptr) *IOstate = 0;
    if (sssl_hdl == nullptr) return VunISSLCallExit(nullptr, name, SSSLERR_FUNC_ARGS, nullptr);
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = VunISSLCheckedHdl(*sssl_hdl, &rc);
    if (hdl == nullptr) return VunISSLCallExit(nullptr, name, rc, nullptr);
    // Kept aside for the exit line, because VunISSLSessionDone frees the handle these are read
    // from.
    const void* old = hdl;
    const NI_HDL ni_hdl = hdl->ni_hdl;
    const int socket = hdl->si_sock.socketNo;
    // The close reads its flags and timeout from the handle, so they are set before
    // VunISSLSessionDone is called.
    hdl->io_flags = flags;
    hdl->io_timeout = timeout;
    hdl->io_state = 0;
    rc = VunISSLSessionDone(&hdl);
    // The local pointer is still set only when the close would block. The caller's handle then
    // stays valid and must be passed in again.
    if (hdl != nullptr) {
        // Still pending: the caller ends it again when the socket is writable.
        hdl->io_state = SSSL_IO_NEED_WRITE;
        if (IOstate != nullptr) *IOstate = hdl->io_state;
        return VunISSLCallExit(hdl, name, rc, nullptr);
    }
    *sssl_hdl = nullptr;
    // The caller's handle has been cleared by now even if rc is an error, so a failed end must not
    // be repeated.
    return DoneExit(name, rc, old, ni_hdl, socket);
}

}  // namespace

int VunSSLSessionDone(SSSL_HDL* sssl_hdl) {
    static constexpr const VUN_UTF16* kName = u"VunSSLSessionDone";
    if (ct_level >= 3) VunISSLLine(3, u"->> %.64s(&sssl_hdl=%p)\n", kName, static_cast<void*>(sssl_hdl));
    // No flags are passed, so this form does not ask for a retry, and it has no IOstate through
    // which to report one. The wait for the close is limited to 10000 ms.
    return EndSession(kName, sssl_hdl, 0, kCloseWaitMs, nullptr);
}

int VunSSLSessionDoneNB(SSSL_HDL* sssl_hdl, unsigned flags, int timeout, unsigned* IOstate) {
    static constexpr const VUN_UTF16* kName = u"VunSSLSessionDoneNB";
    if (ct_level >= 3) {
        VunISSLLine(3, u"->> %.64s(&sssl_hdl=%p,flags=0x%04x,timeout=%d,&IOstate=%p)\n", kName,
                    static_cast<void*>(sssl_hdl), flags, timeout, static_cast<void*>(IOstate));
    }
    // Here the caller chooses flags and timeout. With SSSL_NBF_CLOSE_RETRY the handle can survive
    // the call, so *sssl_hdl has to be checked before it is dropped.
    return EndSession(kName, sssl_hdl, flags, timeout, IOstate);
}

int VunSSLSessionLastError(SSSL_HDL sssl_hdl, int* rc_out, const VUN_UTF16** rc_name,
                           const VUN_UTF16** rc_desc, const VUN_UTF16** rc_detail, unsigned* detail_len) {
    if (ct_level >= 3) {
        VunISSLLine(3, u"->> %.64s(sssl_hdl=%p, &rc=%p, &rc_name=%p, &rc_desc=%p, &rc_detail=%p)\n",
                    u"VunSSLSessionLastError", sssl_hdl, static_cast<void*>(rc_out),
                    static_cast<void*>(rc_name), static_cast<void*>(rc_desc), static_cast<void*>(rc_detail));
    }
    // Every output is optional and gets a default before the handle is checked, so the texts can
    // be printed even after a bad handle.
    if (rc_out != nullptr) *rc_out = 0;
    if (rc_name != nullptr) *rc_name = u"<?>";
    if (rc_desc != nullptr) *rc_desc = u"<?>";
    if (rc_detail != nullptr) *rc_detail = u"";
    if (detail_len != nullptr) *detail_len = 0;
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = VunISSLCheckedHdl(sssl_hdl, &rc);
    // The return value tells only whether the handle was accepted; the session's last error comes
    // back through rc_out.
    if (hdl == nullptr) return rc;
    const VUN_UTF16* desc = nullptr;
    const VUN_UTF16* name = VunISSLErrorNameAndDesc(hdl->last_rc, &desc);
    if (rc_out != nullptr) *rc_out = hdl->last_rc;
    if (rc_name != nullptr) *rc_name = name;
    if (rc_desc != nullptr) *rc_desc = desc;
    // This points to the handle's own text and is not a copy, so the caller must not free it and
    // should copy what it needs before ending the session.
    if (rc_detail != nullptr && hdl->detail_text != nullptr) *rc_detail = hdl->detail_text;
    // The stored length counts only while there is a text; without one the caller gets 0.
    if (detail_len != nullptr) *detail_len = hdl->detail_text != nullptr ? hdl->detail_len : 0;
    return VUN_O_K;
}
