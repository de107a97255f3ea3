/*
 * Turns numeric frame types, states, roles, protection levels and name types into fixed texts.
 * Each function indexes its own table through Pick, so a text's position is its numeric value and
 * new entries must keep that order. The results are string literals that the caller must not free.
 */
#include "snc/snc_internal.h"

namespace {

template <size_t N>
const char* Pick(const char* const (&names)[N], int value) {
    return value >= 0 && size_t(value) < N && names[value] != nullptr ? names[value] : "????";
}

}  // namespace

const char* SncIFrameName(int value) {
    static const char* const names[] = {"REVERSE_REQ", "INIT_REQ",      "INIT",      "INIT_ACK", "ACCEPT",
                                        "ACCEPT_ACK",  "ACCEPT_FAILED", "DATA_OPEN", "DATA_MIC", "DATA_WRAP",
                                        "SHUTDOWN",    "SHUTDOWN_MSG",  "REJECTED",  "ERROR"};
    return Pick(names, value);
}

const char* SncIStateName(int value) {
    // ESTABLISHED stands at 10, after the handshake and refresh states.
    static const char* const names[] = {"NONE",         "UNDECIDED",   "DO_INITIATE", "DO_ACCEPT",
                                        "DO_INI_REFR",  "DO_ACC_REFR", "INITIATING",  "ACCEPTING",
                                        "INI_REFR",     "ACC_REFR",    "ESTABLISHED", "SHUTDOWN",
                                        "SHUTDOWN_MSG", "DEAD",        "ERROR"};
    return Pick(names, value);
}

const char* SncIRoleName(int value) {
    static const char* const names[] = {"NO_ROLE", "INITIATE", "ACCEPT", "HIDDEN_INITIATE"};
    return Pick(names, value);
}

const char* SncIQOPName(int value) {
    static const char* const names[] = {"None",  "Open",  "Integrity",   "Privacy", nullptr,
                                        nullptr, nullptr, "min default", "default", "max default"};
    return Pick(names, value);
}

const char* SncINTName(int value) {
    static const char* const names[] = {nullptr,
                                        "native (NULL)",
                                        "USERNAME",
                                        "EXPORTED NAME",
                                        "HOSTBASED SERVICE NAME",
                                        "CNAME (DEPRECATED!)",
                                        "PRIVATE 1",
                                        "PRIVATE 2",
                                        "PRIVATE 3",
                                        "PRIVATE 4"};
    return Pick(names, value);
}
