// A fake security mechanism behind the CPI-C engine's SNC function table, for
// tests only: handshakes of a configurable number of round trips whose tokens
// name their step, wraps that add a configurable overhead and a checksum,
// peer names and ACL keys from a table, and errors on demand. Both ends of a
// relayed conversation in one process use it with sessions of their own; its
// shared tables take a lock of their own.
//
// Tokens: "FAKE-TOKEN INIT <k>/<rounds> <initiator's own name>" from the
// initiator and "FAKE-TOKEN ACPT <k>/<rounds>" back; the acceptor's context
// is established when it answers token <rounds>, the initiator's when it
// reads that answer. A wrapped frame: "FAKE-WRAP", the 4-byte big-endian
// data length, the data, `overhead` bytes 0xA5, the 4-byte FNV-1a sum of the
// data (0 without checksum).
#pragma once

#include <string>
#include <vector>

#include "cpic/cpic_internal.h"

namespace sncfake {

struct Options {
    int rounds = 1;                    // handshake round trips
    int overhead = 0;                  // bytes a wrap adds besides its head and sum
    unsigned char available = 1;       // what SncInit reports
    bool data_in_last_answer = false;  // the initiator's last handshake input also gives data
    int hold_ms = 0;
    int first_token_size = 0;  // above 0: the first initiator token padded to this size
    bool checksum = true;  // false: the sum is written as 0 and not checked (a plain copy) // ProcessOutput
                           // of a held session waits this long at most
};

// Installs the fake in the engine's table with fresh state (counters, start
// and failures cleared); Remove puts the built-in table back.
void Install(const Options& options = {});
void Remove();

// The nth next call (1: the next) of `call` ("Init", "SessionInit",
// "SetMyNameU", "SessionInitiatorU", "SetQOP", "SessionAcceptor",
// "ProcessOutput", "ProcessInput", "SessionDone", "GetPeerNameU",
// "GetPeerAclKey", "NameToAclKeyU_r", "AclKeyToNameU_r") returns rc.
void FailAt(const std::string& call, int nth, int rc);
// ProcessInput of the nth next call gives a negative application length and no token.
void NegativeLengthAt(int nth);

// Calls so far, each as its name with its arguments: "SetParamU(<lib>)",
// "Init(<type>)", "SetQOP(<min>,<max>,<use>)", "SetMyNameU(<name>)",
// "SessionInitiatorU(<name>)", "SessionAcceptor", "SessionInit",
// "SessionDone", "SetTraceFile".
std::vector<std::string> Calls();
int Count(const std::string& name);
int OpenSessions();

// The ACL key of a name (the table first, else "KEY:" and the name).
void SetAclKey(const std::u16string& name, const std::vector<unsigned char>& key);

// Handshakes of initiators towards `partner` wait in ProcessOutput until
// Release (or hold_ms). WaitHeld waits up to ms for one to be held.
void Hold(const std::u16string& partner);
void Release();
bool WaitHeld(int ms);

// The built frame of data, as a peer would send it (for scripted replies).
std::vector<unsigned char> Wrap(const std::vector<unsigned char>& data, int overhead = 0);
std::string InitToken(int step, int rounds, const std::string& own_name);
std::string AcceptToken(int step, int rounds);

}  // namespace sncfake
