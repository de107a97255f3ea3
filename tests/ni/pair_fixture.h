// NI started as in NiTest, with a listener on a system-chosen port (and its
// UNIX-domain twin) and connections to it or to the Python peer, made
// through the public calls.
#pragma once

#include <string>

#include "ni/api/ni_calls.h"
#include "ni/ni_fixture.h"
#include "ni/py_peer.h"

namespace ni_test {

class NiPairTest : public NiTest {
protected:
    // A client connected to the listener ("localhost", the protocol given) and the accepted end.
    void pair(NI_HDL* client, NI_HDL* server, int protocol = NI_PROTO_FAM_IPv4) {
        if (listener == -1) {
            listenPort = NI_FINDSERV_OS;
            ASSERT_EQ(NiServerHandleForPort(&listenPort, &listener), 0);
        }
        const std::u16string serv = U(std::to_string(listenPort));
        ASSERT_EQ(NiHandleForProto(u"localhost", serv.c_str(), protocol, 2000, client), 0);
        ASSERT_EQ(NiAcceptEx(listener, 2000, server, nullptr, nullptr), 0);
    }
    NI_HDL toPeer(const Peer& peer) {
        NI_HDL h = -1;
        const std::u16string serv = U(std::to_string(peer.port()));
        EXPECT_EQ(NiHandleForProto(u"127.0.0.1", serv.c_str(), NI_PROTO_FAM_IPv4, 2000, &h), 0);
        return h;
    }
    void TearDown() override {
        if (listener != -1) NiCloseHandle(listener);
        NiTest::TearDown();
    }
    NI_HDL listener = -1;
    uint16_t listenPort = 0;
};

}  // namespace ni_test
