// The public credential and parameter calls: credentials, bundles and their
// attachment to sessions, reloads, cache settings, and the process-wide,
// credential and session parameters.
#include <cstdlib>

#include "runtime/u16printf.h"
#include "tls/tls_credentials.h"
#include "tls/tls_internal.h"
#include "tls/tls_names.h"

namespace {

// Null and zero-length text count alike, so one test covers both for the required string
// arguments.
bool Empty(const VUN_UTF16* text) { return text == nullptr || text[0] == 0; }

// A session's state after a credential call: startable after a success,
// unstartable after a failure.
void AfterCredential(SSSL_HDL_DESC* hdl, int rc) {
    // Only these two states are exchanged; a session in a different state keeps it whatever rc
    // says.
    if (rc == 0 && hdl->state == SSSL_STATE_NO_CRED) hdl->state = SSSL_STATE_READY;
    if (rc != 0 && hdl->state == SSSL_STATE_READY) hdl->state = SSSL_STATE_NO_CRED;
}

// Returns a printable name for the trace lines: either the caller's buffer, which must outlive the
// result, or the fixed text "!?!" when the handle is null, fails its check or has no name. Callers
// can therefore pass a handle that was just refused.
const VUN_UTF16* CredName(const void* cred, VUN_UTF16* buffer, size_t units) {
    const auto* entry = static_cast<const SSSL_CRED_ENTRY*>(cred);
    buffer[0] = 0;
    if (entry == nullptr || VunISSLCheckCredHdl(entry) != 0 || entry->pse_name == nullptr) return u"!?!";
    size_t n = 0;
    // Stops one unit early to leave room for the terminator, so 208 units hold at most 207
    // characters. The cast keeps a byte such as 0xE9 at 0x00E9; where char is signed it would
    // otherwise widen to 0xFFE9.
    for (; entry->pse_name[n] != 0 && n + 1 < units; ++n)
        buffer[n] = static_cast<unsigned char>(entry->pse_name[n]);
    buffer[n] = 0;
    return buffer;
}

// Returns zero once the library is initialized. Calls without a session handle start with it, and
// do not reach the function table while it fails.
int NoLayer() { return sssl_is_initialized ? VUN_O_K : SSSLERR_INIT_FIRST; }

}  // namespace

int VunSSLSetSessionCredential(SSSL_HDL sssl_hdl, const VUN_UTF16* cred_name) {
    static constexpr const VUN_UTF16* kName = u"VunSSLSetSessionCredential";
    // This runs before the arguments are checked, so the name is shown by address and not read.
    if (ct_level >= 3) VunISSLLine(3, u"->> %.64s(sssl_hdl=%p, &cred_name=%p)\n", kName, sssl_hdl, cred_name);
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = VunISSLCheckedHdl(sssl_hdl, &rc);
    if (hdl == nullptr) return VunISSLCallExit(nullptr, kName, rc, nullptr);
    if (Empty(cred_name)) {
        rc = SSSLERR_FUNC_ARGS;
    } else if (!TlsSetUp(hdl)) {
        rc = SSSLERR_SESSION_ALREADY_STARTED;
    } else {
        // auth_type is an enum, but the table call takes a pointer to int, so the value goes
        // through a local. It is written back whether or not the call succeeded, and then the
        // state is adjusted to rc.
        int auth = hdl->auth_type;
        rc = TlsTable()->set_session_cred(hdl, cred_name, &auth);
        hdl->auth_type = static_cast<SSSL_AUTH_T>(auth);
        AfterCredential(hdl, rc);
    }
    return VunISSLCallExit(hdl, kName, rc, cred_name);
}

int VunSSLSetSessionCredHdl(SSSL_HDL sssl_hdl, CRED_HDL cred_hdl) {
    static constexpr const VUN_UTF16* kName = u"VunSSLSetSessionCredHdl";
    if (ct_level >= 3) VunISSLLine(3, u"->> %.64s(sssl_hdl=%p, cred_hdl=%p)\n", kName, sssl_hdl, cred_hdl);
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = VunISSLCheckedHdl(sssl_hdl, &rc);
    if (hdl == nullptr) return VunISSLCallExit(nullptr, kName, rc, nullptr);
    // The assignment in the condition leaves the error in rc, and the empty branch only skips the
    // rest. The handle has to pass here before it is cast to a credential entry below.
    if ((rc = VunISSLCheckCredHdl(cred_hdl)) != 0) {
    } else if (!TlsSetUp(hdl)) {
        rc = SSSLERR_SESSION_ALREADY_STARTED;
    } else {
        int auth = hdl->auth_type;
        rc = TlsTable()->set_session_cred_hdl(hdl, static_cast<SSSL_CRED_ENTRY*>(cred_hdl), &auth);
        hdl->auth_type = static_cast<SSSL_AUTH_T>(auth);
        AfterCredential(hdl, rc);
    }
    VUN_UTF16 name[208];
    VUN_UTF16 text[256];
    // CredName checks the handle again, so a refused one is traced as "!?!" and not read for its
    // name. The precision of 200 keeps the whole line within the 256 units of text.
    snprintfU(text, 256, u"cred_hdl=%p  (cred_name=%.200s)", cred_hdl, CredName(cred_hdl, name, 208));
    return VunISSLCallExit(hdl, kName, rc, text);
}

int VunSSLSetSessionCredBundle(SSSL_HDL sssl_hdl, CRED_BUNDLE* cred_bundle) {
    static constexpr const VUN_UTF16* kName = u"VunSSLSetSessionCredBundle";
    if (ct_level >= 3) {
        VunISSLLine(3, u"->> %.64s(sssl_hdl=%p, cred_bundle=%p)\n", kName, sssl_hdl,
                    static_cast<void*>(cred_bundle));
    }
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = VunISSLCheckedHdl(sssl_hdl, &rc);
    if (hdl == nullptr) return VunISSLCallExit(nullptr, kName, rc, nullptr);
    // The tests run from the bundle to the session: the bundle must be registered, the session
    // still in setup, and its role server, since a bundle is chosen from by the name a client
    // sends. The first failure decides rc and leaves the session's current bundle attached.
    if ((rc = VunISSLCheckBundle(cred_bundle)) != 0) {
    } else if (!TlsSetUp(hdl)) {
        rc = SSSLERR_SESSION_ALREADY_STARTED;
    } else if (hdl->role != SSSL_ROLE_SERVER) {
        rc = SSSLERR_SERVER_ONLY;
    } else {
        // Takes a count on the bundle for the session and first drops the count on one attached
        // earlier. From here on VunSSLSetSessionParam refuses the old blocking mode for as long as
        // cred_bundle is set.
        rc = VunISSLUseCredBundle(cred_bundle, &hdl->cred_bundle);
        // The blocking engine cannot choose a credential by name.
        hdl->block_mode = SSSL_BLOCKMODE_NEW;
        if (rc == 0) {
            hdl->state = SSSL_STATE_READY;
            int auth = hdl->auth_type;
            // The session gets no fixed credential, because the bundle supplies one by server
            // name. Neither the return code nor the changed auth value is kept, unlike in the two
            // calls above.
            TlsTable()->set_session_cred_hdl(hdl, nullptr, &auth);
        }
    }
    VUN_UTF16 text[48];
    snprintfU(text, 48, u"cred_bundle=%p", static_cast<void*>(cred_bundle));
    return VunISSLCallExit(hdl, kName, rc, text);
}

int VunSSLGetSessionCredHdl(SSSL_HDL sssl_hdl, CRED_HDL* cred_hdl) {
    static constexpr const VUN_UTF16* kName = u"VunSSLGetSessionCred";
    if (ct_level >= 3) {
        VunISSLLine(3, u"->> %.64s(sssl_hdl=%p, &cred_hdl=%p)\n", kName, sssl_hdl,
                    static_cast<void*>(cred_hdl));
    }
    // Tested before the handle, because the next step writes through the pointer. Clearing it
    // first means that each later error leaves the caller with null.
    if (cred_hdl == nullptr) return VunISSLCallExit(nullptr, kName, SSSLERR_FUNC_ARGS, nullptr);
    *cred_hdl = nullptr;
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = VunISSLCheckedHdl(sssl_hdl, &rc);
    if (hdl == nullptr) return VunISSLCallExit(nullptr, kName, rc, nullptr);
    // Relies on the order of the state constants: states below SSSL_STATE_ESTABLISHED count as not
    // started. A session past that point may still have no credential, which is a separate error.
    if (hdl->state < SSSL_STATE_ESTABLISHED) {
        rc = SSSLERR_SESSION_NOT_STARTED;
    } else if (hdl->cred_hdl == nullptr) {
        rc = SSSLERR_CRED_NOT_FOUND;
    } else {
        *cred_hdl = hdl->cred_hdl;
    }
    VUN_UTF16 name[208];
    VUN_UTF16 text[256];
    snprintfU(text, 256, u"cred_hdl=%p (cred_name=%.200s)", *cred_hdl, CredName(*cred_hdl, name, 208));
    return VunISSLCallExit(hdl, kName, rc, text);
}

int VunSSLCreateCredHdl(const VUN_UTF16* cred_name, int role, const VUN_UTF16* csuites, int csize, int cltime,
                        CRED_HDL* cred_hdl) {
    static constexpr const VUN_UTF16* kName = u"VunSSLCreateCredHdl";
    if (ct_level >= 3) {
        VunISSLLine(3,
                    u"->> %.64s(&cred_name=%p, role=%.32s, csize=%d, cltime=%d, csuites=%p, &cred_hdl=%p)\n",
                    kName, cred_name, VunISSLRoleName(static_cast<SSSL_ROLE_T>(role)), csize, cltime, csuites,
                    static_cast<void*>(cred_hdl));
    }
    // Cleared before the tests so that a failed call does not leave an old handle with the caller.
    // The null pointer itself is refused further down, after the check for initialization.
    if (cred_hdl != nullptr) *cred_hdl = nullptr;
    int rc = NoLayer();
    SSSL_CRED_ENTRY* cred = nullptr;
    if (rc != 0) {
    } else if (Empty(cred_name) || cred_hdl == nullptr) {
        // A missing name and a missing place for the result share one error code.
        rc = SSSLERR_FUNC_ARGS;
    } else if (role < SSSL_ROLE_CLIENT || role > SSSL_ROLE_ANONYMOUS_CLIENT) {
        // A range test, so it depends on the role constants running without gaps from client to
        // anonymous client; a new role outside that range must be added here.
        rc = SSSLERR_BAD_ROLE;
    } else if ((rc = TlsTable()->create_cred_hdl(cred_name, role, csuites, csize, cltime, &cred)) == 0) {
        *cred_hdl = cred;
    }
    // The first part takes at most 447 units: 41 of fixed text, 256 and 128 for the strings and 11
    // for each number. That leaves 65 for the handle and the terminator. The length test below
    // keeps the second print inside the buffer should the format grow.
    VUN_UTF16 text[512];
    int n =
        snprintfU(text, 512, u"cred_name=\"%.256s\", csuites=\"%.128s\", csize=%d, cltime=%d",
                  cred_name != nullptr ? cred_name : u"", csuites != nullptr ? csuites : u"", csize, cltime);
    // A failed creation has no handle to show.
    if (rc == 0 && n > 0 && n < 512)
        snprintfU(text + n, size_t(512 - n), u", cred_hdl=%p", static_cast<void*>(cred));
    return VunISSLCallExit(nullptr, kName, rc, text);
}

int VunSSLReloadCredential(const VUN_UTF16* cred_name, int when, int* count) {
    static constexpr const VUN_UTF16* kName = u"VunSSLReloadCredential";
    if (ct_level >= 3) {
        VunISSLLine(3, u"->> %.64s(&cred_name=%p, when=%.32s, &count=%p)\n", kName, cred_name,
                    VunISSLReloadMethod(when), static_cast<void*>(count));
    }
    // count is read again for the exit trace, so a null one has to leave here, before the first
    // write to it.
    if (count == nullptr) return VunISSLCallExit(nullptr, kName, SSSLERR_FUNC_ARGS, nullptr);
    *count = 0;
    int rc = NoLayer();
    if (rc == 0) {
        // Only the two known reload methods pass; other values of when are refused before the
        // table is called, and count stays 0.
        if (Empty(cred_name) || (when != SSSL_RELOAD_IFCHANGED && when != SSSL_RELOAD_UNCONDITIONAL)) {
            rc = SSSLERR_FUNC_ARGS;
        } else {
            rc = TlsTable()->reload_cred(cred_name, when, count);
        }
    }
    VUN_UTF16 text[300];
    snprintfU(text, 300, u"cred_name=\"%.256s\", count=%d", cred_name != nullptr ? cred_name : u"", *count);
    return VunISSLCallExit(nullptr, kName, rc, text);
}

int VunSSLReloadCredHdl(CRED_HDL cred_hdl, int when, const VUN_UTF16* csuites, int csize, int cltime,
                        unsigned char* reloaded) {
    static constexpr const VUN_UTF16* kName = u"VunSSLReloadCredHdl";
    if (ct_level >= 3) {
        VunISSLLine(3, u"->> %.64s(cred_hdl=%p, when=%.32s, csize=%d, cltime=%d, &csuites=%p, &reloaded=%p)",
                    kName, cred_hdl, VunISSLReloadMethod(when), csize, cltime, csuites,
                    static_cast<void*>(reloaded));
    }
    if (reloaded == nullptr) return VunISSLCallExit(nullptr, kName, SSSLERR_FUNC_ARGS, nullptr);
    *reloaded = 0;
    int rc = NoLayer();
    // The handle is checked only after the initialization test has passed, and when only after the
    // handle. With several bad arguments the caller sees the first error in that order.
    if (rc == 0 && (rc = VunISSLCheckCredHdl(cred_hdl)) == 0) {
        if (when != SSSL_RELOAD_IFCHANGED && when != SSSL_RELOAD_UNCONDITIONAL) {
            rc = SSSLERR_FUNC_ARGS;
        } else {
            char* suites = nullptr;
            // rc is still 0 on entry to this branch, so a null csuites goes on to the table call
            // as a null suites. A failed copy skips that call and is returned as it is.
            if (csuites != nullptr) rc = VunISSLCopyStringB7(kName, csuites, nullptr, 0, &suites, nullptr);
            int done = 0;
            if (rc == 0) {
                rc = TlsTable()->reload_cred_hdl(static_cast<SSSL_CRED_ENTRY*>(cred_hdl), when, suites, csize,
                                                 cltime, &done);
            }
            *reloaded = rc == 0 && done != 0 ? 1 : 0;
            // The copy belongs to this call and is freed on success and failure alike; free
            // accepts the null left when there was no cipher suite text. Before that, reloaded
            // becomes 1 only if the call succeeded and also reported a reload.
            std::free(suites);
        }
    }
    VUN_UTF16 text[64];
    snprintfU(text, 64, u"cred_hdl=%p, reloaded=%d", cred_hdl, *reloaded);
    return VunISSLCallExit(nullptr, kName, rc, text);
}

int VunSSLModifyCacheByCredHdl(CRED_HDL cred_hdl, unsigned char flush, int csize, int cltime) {
    static constexpr const VUN_UTF16* kName = u"VunSSLModifyCacheByCredHdl";
    if (ct_level >= 3) {
        VunISSLLine(3, u"->> %.64s(cred_hdl=%p, flush=%d, csize=%ld, cltime=%ld)\n", kName, cred_hdl, flush,
                    static_cast<long>(csize), static_cast<long>(cltime));
    }
    int rc = NoLayer();
    // The cast to a credential entry is reached only with an initialized library and a handle that
    // passed its check. flush, csize and cltime are passed on without a range test here.
    if (rc == 0 && (rc = VunISSLCheckCredHdl(cred_hdl)) == 0)
        rc = TlsTable()->modify_cache_by_cred_hdl(static_cast<SSSL_CRED_ENTRY*>(cred_hdl), flush, csize,
                                                  cltime);
    return VunISSLCallExit(nullptr, kName, rc, nullptr);
}

int VunSSLAddCredHdlToCredBundle(CRED_HDL cred_hdl, const VUN_UTF16* server_name, CRED_BUNDLE** cred_bundle,
                                 int* srvid_match, long* cred_lifetime) {
    static constexpr const VUN_UTF16* kName = u"VunSSLAddCredHdlToCredBundle";
    if (ct_level >= 3) {
        VunISSLLine(3, u"->> %.64s(cred_hdl=%p, &server_name=%p, &cred_bundle=%p, &match=%p)\n", kName,
                    cred_hdl, server_name, static_cast<void*>(cred_bundle), static_cast<void*>(srvid_match));
    }
    // Both results are optional. They start at -1, which the caller keeps after a failure, and
    // also after a success that compared no name: a removal, an empty name or the any-name marker.
    if (srvid_match != nullptr) *srvid_match = -1;
    if (cred_lifetime != nullptr) *cred_lifetime = -1;
    int rc = NoLayer();
    // Locals stand in for the optional pointers, so the inner call has somewhere to write even
    // when the caller passed null. They are copied out only on success, but the exit trace shows
    // them in either case.
    int match = -1;
    long lifetime = -1;
    if (rc != 0) {
    } else if (cred_bundle == nullptr) {
        rc = SSSLERR_FUNC_ARGS;
    } else if (cred_hdl != nullptr && (rc = VunISSLCheckCredHdl(cred_hdl)) != 0) {
    } else if (*cred_bundle != nullptr && (rc = VunISSLCheckBundle(*cred_bundle)) != 0) {
    } else if (cred_hdl != nullptr && static_cast<SSSL_CRED_ENTRY*>(cred_hdl)->role != SSSL_ROLE_SERVER) {
        rc = SSSLERR_SERVER_ONLY;
    } else if ((rc = VunISSLAddCredHdlToCredBundle(static_cast<SSSL_CRED_ENTRY*>(cred_hdl), server_name,
                                                   cred_bundle, &match, &lifetime)) == 0) {
        if (srvid_match != nullptr) *srvid_match = match;
        if (cred_lifetime != nullptr) *cred_lifetime = lifetime;
    }
    VUN_UTF16 text[384];
    // Formatted after the call, so a bundle that was just created appears with its new address.
    snprintfU(text, 384, u"cred_hdl=%p, server_name=\"%.256s\", cred_bundle=%p, match=%d, lifetime=%ld",
              cred_hdl, server_name != nullptr ? server_name : u"",
              cred_bundle != nullptr ? static_cast<void*>(*cred_bundle) : nullptr, match, lifetime);
    return VunISSLCallExit(nullptr, kName, rc, text);
}

int VunSSLReleaseCredBundle(CRED_BUNDLE** cred_bundle) {
    static constexpr const VUN_UTF16* kName = u"VunSSLReleaseCredBundle";
    if (ct_level >= 3)
        VunISSLLine(3, u"->> %.64s(&cred_bundle=%p)\n", kName, static_cast<void*>(cred_bundle));
    int rc = NoLayer();
    if (rc != 0) {
    } else if (cred_bundle == nullptr) {
        rc = SSSLERR_FUNC_ARGS;
    } else if ((rc = VunISSLCheckBundle(*cred_bundle)) == 0) {
        // Passes 1 for the owner's release: the caller's pointer becomes null, while sessions
        // still attached keep the bundle alive until the last of them lets go.
        rc = VunISSLReleaseCredBundle(cred_bundle, 1);
    }
    return VunISSLCallExit(nullptr, kName, rc, nullptr);
}

int VunSSLSetParam(int gparam, int iarg, const VUN_UTF16* parg) {
    static constexpr const VUN_UTF16* kName = u"VunSSLSetParam";
    if (ct_level >= 3) {
        VunISSLLine(3, u"->> %.64s(gparam=%.64s, iarg=%d, parg=%p)\n", kName, VunISSLParamName(gparam), iarg,
                    parg);
    }
    int rc = NoLayer();
    if (rc == 0) rc = TlsTable()->set_param(gparam, iarg, parg);
    // A success at a trace level below 2 returns here without formatting the text. Failures go on,
    // so they are reported with their arguments at each level.
    if (ct_level < 2 && rc == 0) return rc;
    VUN_UTF16 text[384];
    // For these three parameters parg is printed as a string, for the rest only as an address.
    // Another parameter belongs in this list only if its parg is null or terminated UTF-16 text,
    // since the print reads it.
    if (gparam == 2 || gparam == 3 || gparam == 5) {
        snprintfU(text, 384, u"%.64s, iarg=%d, parg=\"%.256s\"", VunISSLParamName(gparam), iarg,
                  parg != nullptr ? parg : u"");
    } else {
        snprintfU(text, 384, u"%.64s, iarg=%d, parg=%p", VunISSLParamName(gparam), iarg, parg);
    }
    return VunISSLCallExit(nullptr, kName, rc, text);
}

int VunSSLSearchSniBlocklist(const VUN_UTF16* hostname) {
    static constexpr const VUN_UTF16* kName = u"VunSSLSearchSniBlocklist";
    if (ct_level >= 3) VunISSLLine(3, u"->> %.64s(&hostname=%p)\n", kName, hostname);
    int rc = NoLayer();
    if (rc != 0) {
    } else if (Empty(hostname)) {
        rc = SSSLERR_FUNC_ARGS;
    } else {
        // The lookup goes through parameter 5 of the general setter, with the host name as parg,
        // and the setter's return code is the caller's answer. Changing how that parameter is
        // handled changes this call too.
        rc = TlsTable()->set_param(5, 0, hostname);
    }
    return VunISSLCallExit(nullptr, kName, rc, hostname);
}

int VunSSLSetCredParam(CRED_HDL cred_hdl, int cparam, int iarg, const VUN_UTF16* parg) {
    static constexpr const VUN_UTF16* kName = u"VunSSLSetCredParam";
    if (ct_level >= 3) {
        VunISSLLine(3, u"->> %.64s(cred_hdl=%p, sparam=%.64s, iarg=%d, parg=%p)\n", kName, cred_hdl,
                    VunISSLCredParamName(cparam), iarg, parg);
    }
    int rc = NoLayer();
    if (rc == 0 && (rc = VunISSLCheckCredHdl(cred_hdl)) == 0)
        rc = TlsTable()->set_cred_param(static_cast<SSSL_CRED_ENTRY*>(cred_hdl), cparam, iarg, parg);
    // parg is handed to the trace as text for the ALPN list alone; for other parameters null is
    // passed, so that it is not taken for a string.
    return VunISSLCallExit(nullptr, kName, rc, cparam == SSSL_CPARAM_TLSEXT_ALPN_LIST ? parg : nullptr);
}

int VunSSLSetSessionParam(SSSL_HDL sssl_hdl, int sparam, int iarg, const VUN_UTF16* parg) {
    static constexpr const VUN_UTF16* kName = u"VunSSLSetSessionParam";
    if (ct_level >= 3) {
        VunISSLLine(3, u"->> %.64s(sssl_hdl=%p, sparam=%.64s, iarg=%d, parg=%p)\n", kName, sssl_hdl,
                    VunISSLSessionParamName(sparam), iarg, parg);
    }
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = VunISSLCheckedHdl(sssl_hdl, &rc);
    if (hdl == nullptr) return VunISSLCallExit(nullptr, kName, rc, nullptr);
    // The blocking mode is settled here and does not reach the table. It can change only during
    // setup, and the old mode also needs a session without a bundle.
    if (sparam == SSSL_SPARAM_BLOCKING_TYPE) {
        if (!TlsSetUp(hdl)) {
            rc = SSSLERR_SESSION_ALREADY_STARTED;
        } else if (iarg == SSSL_BLOCKMODE_NEW) {
            hdl->block_mode = SSSL_BLOCKMODE_NEW;
        } else if (iarg == SSSL_BLOCKMODE_OLD && hdl->cred_bundle == nullptr) {
            hdl->block_mode = SSSL_BLOCKMODE_OLD;
        } else {
            if (iarg == SSSL_BLOCKMODE_OLD)
                VunISSLErrLineA7("  Session is using CredBundle -- OLD Blocking mode impossible!\n");
            // Also the answer for an iarg that is neither mode; only the conflict with a bundle
            // writes the extra error line.
            rc = SSSLERR_BLOCKMODE_MISMATCH;
        }
    } else {
        rc = TlsTable()->set_session_param(hdl, sparam, iarg, parg);
    }
    // Names the parameters whose parg is a string for the exit trace. The list differs from the
    // one in VunSSLGetSessionParam, so the two must be kept up separately.
    const bool text = sparam == 1 || sparam == 3 || sparam == 4 || sparam == 6;
    return VunISSLCallExit(hdl, kName, rc, text ? parg : nullptr);
}

int VunSSLGetSessionParam(SSSL_HDL sssl_hdl, int sparam, int* iarg, void* parg) {
    static constexpr const VUN_UTF16* kName = u"VunSSLGetSessionParam";
    if (ct_level >= 3) {
        VunISSLLine(3, u"->> %.64s(sssl_hdl=%p, sparam=%.64s, &iarg=%p, parg=%p)\n", kName, sssl_hdl,
                    VunISSLSessionParamName(sparam), static_cast<void*>(iarg), parg);
    }
    int rc = VUN_O_K;
    SSSL_HDL_DESC* hdl = VunISSLCheckedHdl(sssl_hdl, &rc);
    if (hdl == nullptr) return VunISSLCallExit(nullptr, kName, rc, nullptr);
    // iarg is required for each parameter, even one whose result goes to parg; parg itself may be
    // null as far as this function is concerned.
    if (iarg == nullptr) {
        rc = SSSLERR_FUNC_ARGS;
    } else {
        rc = TlsTable()->get_session_param(hdl, sparam, iarg, parg);
    }
    // The channel binding is bytes: shown by address only.
    if (sparam == SSSL_SPARAM_CHBIND_TLS_UNIQUE && (ct_level >= 2 || rc != 0))
        return VunPSSLApiTrace(hdl, kName, rc, SSSL_ARG_PTR | SSSL_ARG_OUT, u"parg", parg, 0UL);
    // parg is an output here, so it is read as text only after a success and only for these
    // parameters. After a failure it may hold whatever the caller left in it.
    const bool text = rc == 0 && parg != nullptr && (sparam == 1 || sparam == 5 || sparam == 6);
    return VunISSLCallExit(hdl, kName, rc, text ? static_cast<const VUN_UTF16*>(parg) : nullptr);
}

int VunSSLGetDefaultCredName(int role, const VUN_UTF16** acred, const VUN_UTF16** ocred,
                             const VUN_UTF16** fbcred, const VUN_UTF16** psedir) {
    static constexpr const VUN_UTF16* kName = u"VunSSLGetDefaultCredName";
    if (ct_level >= 3) {
        VunISSLLine(3, u"->> %.64s(role=%.32s, &acred=%p, &ocred=%p, &fbcred=%p, &psedir=%p)\n", kName,
                    VunISSLRoleName(static_cast<SSSL_ROLE_T>(role)), static_cast<const void*>(acred),
                    static_cast<const void*>(ocred), static_cast<const void*>(fbcred),
                    static_cast<const void*>(psedir));
    }
    // Each output is optional. Those given are cleared before the first test, so an uninitialized
    // library or a bad role leaves nulls and no stale pointers.
    for (const VUN_UTF16** out : {acred, ocred, fbcred, psedir}) {
        if (out != nullptr) *out = nullptr;
    }
    int rc = NoLayer();
    if (rc != 0) {
    } else if (role >= SSSL_ROLE_CLIENT && role <= SSSL_ROLE_ANONYMOUS_CLIENT) {
        rc = TlsTable()->get_def_cred_name(role, acred, ocred, fbcred, psedir);
    } else if (role == 0 && acred == nullptr && ocred == nullptr && fbcred == nullptr) {
        rc = TlsTable()->get_def_cred_name(role, nullptr, nullptr, nullptr, psedir);
    } else {
        VunISSLErrLine(u"%.64s(role=%d) -- invalid role specified!\n", kName, role);
        rc = SSSLERR_BAD_ROLE;
    }
    return VunISSLCallExit(nullptr, kName, rc, nullptr);
}
