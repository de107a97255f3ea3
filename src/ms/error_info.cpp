// The client's records in the thread's error information, and the server's
// host and service as its texts and traces show them.
#include <cstdlib>

#include "ms/ms_internal.h"
#include "ni/route/route.h"
#include "runtime/u16string.h"

MsServerText::MsServerText(const MS_CONNECTION* conn) : serv_(conn->msserv) {
    if (conn->mshost == nullptr) return;
    hostUnits_ = strlenU16(conn->mshost) + 1;
    host_ = static_cast<VUN_UTF16*>(std::calloc(hostUnits_, sizeof(VUN_UTF16)));
    if (host_ != nullptr && NiSecStr2(conn->mshost, host_, static_cast<unsigned>(hostUnits_)) != 0)
        host_[0] = 0;
}

MsServerText::~MsServerText() {
    if (host_ == nullptr) return;
    NiIRouteWipe(host_, hostUnits_ * sizeof(VUN_UTF16));
    std::free(host_);
}

void MsIErrInfoServer(const MS_CONNECTION* conn, int code, const VUN_UTF16* file, int line) {
    const MsServerText server(conn);
    ErrSet(kMsComponent, kMsErrVersion, file, line, MsTxt(code), code, u"", server.host(), server.serv());
}

void MsIErrInfoLength(int code, int length, const VUN_UTF16* file, int line) {
    ErrSet(kMsComponent, kMsErrVersion, file, line, MsTxt(code), code, u"", length);
}
