// The socket BIO of a connection in mode OLD, where the library reads and
// writes the caller's socket. Sends never raise SIGPIPE in the caller's
// process: a peer that has gone is an error of the call.
#include <errno.h>
#include <openssl/bio.h>
#include <stdint.h>
#include <sys/socket.h>

#include "vuncrypto/vuncrypto_impl.h"

namespace vci {
namespace {

int Fd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

bool Retry(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int WriteCbSocketbio(BIO* b, const char* in, int inl) {
    BIO_clear_retry_flags(b);
    ssize_t n = send(Fd(b), in, static_cast<size_t>(inl), MSG_NOSIGNAL);
    if (n < 0 && Retry(errno)) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

int ReadCbSocketbio(BIO* b, char* out, int outl) {
    BIO_clear_retry_flags(b);
    ssize_t n = recv(Fd(b), out, static_cast<size_t>(outl), 0);
    if (n < 0 && Retry(errno)) BIO_set_retry_read(b);
    return static_cast<int>(n);
}

long CtrlCbSocketbio(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* MethodSocketbio() {
    static BIO_METHOD* method = NewBioMethod(BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "vuncrypto socket",
                                             WriteCbSocketbio, ReadCbSocketbio, CtrlCbSocketbio, nullptr);
    return method;
}

}  // namespace

BIO* NewSocketBio(int fd) {
    if (MethodSocketbio() == nullptr) return nullptr;
    BIO* b = BIO_new(MethodSocketbio());
    if (b != nullptr) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    return b;
}

}  // namespace vci
