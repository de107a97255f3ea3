// Named counters the message server keeps for its clients: create, delete,
// count up and down, a threshold, read one, list all.
#include <cstdlib>
#include <cstring>

#include "ms/ms_internal.h"
#include "runtime/u16string.h"

namespace {

// Builds counter requests of a fixed layout, sends them through MsOpRequest and reads the numbers
// out of the reply. Create, delete, increment, decrement and register go through Simple, which
// like MsIGetCounter uses Single for the checks, the request and the length of the reply; the list
// has a request and a reply walk of its own. Reply lengths are checked before a fixed offset is
// read. The public forms at the end differ in where the connection comes from: the process's own,
// a handle, or none when the request is just to be handed out.
constexpr int kCountersRequestLen = 52;
// An entry of the list holds the id from offset 0 and its two numbers at 40 and 44.
constexpr int kEntryLen = 48;

// Tells Check what the number stands for, and so which word goes into the trace when it is
// negative.
enum class CountersValue { none, init, step, threshold };

// The checks before anything is built: 0 or MSOP_EINVAL with its line.
int Check(const VUN_UTF16* who, const VUN_UTF16* id, CountersValue kind, int value) {
    if (id == nullptr) {
        MsTrc(2, u"%s: uuid = NULL\n", who);
        return MSOP_EINVAL;
    }
    // The search stops one character past the limit, so an overlong or unterminated id is not read
    // further. An id of exactly MS_COUNTER_ID_LEN characters passes.
    if (strnlenU16(id, MS_COUNTER_ID_LEN + 1) > MS_COUNTER_ID_LEN) {
        MsTrc(2, u"%s: uuid %s too large\n", who, id);
        return MSOP_EINVAL;
    }
    // Zero is accepted for every kind: a step of 0 passes, a step of -1 gives MSOP_EINVAL.
    if (value >= 0) return 0;
    switch (kind) {
        case CountersValue::init:
            MsTrc(2, u"%s: init = %d\n", who, value);
            return MSOP_EINVAL;
        case CountersValue::step:
            MsTrc(2, u"%s: step = %d\n", who, value);
            return MSOP_EINVAL;
        case CountersValue::threshold:
            MsTrc(2, u"%s: thrshold = %d\n", who, value);
            return MSOP_EINVAL;
        case CountersValue::none:
            break;
    }
    return 0;
}

// One single-counter operation; *reply the reply after success with answer.
int Single(MS_CONNECTION* conn, const VUN_UTF16* who, unsigned char opcode, VUN_UTF16* id, CountersValue kind,
           int value, unsigned char option, unsigned char answer, int timeout, unsigned char* requestBuf,
           int* requestLen, unsigned char** reply, int need) {
    if (const int rc = Check(who, id, kind, value); rc != 0) return rc;
    // The bytes not named here start as zero. The id follows at 4, the number at 44 and the option
    // at 51, the last byte of the 52.
    unsigned char request[kCountersRequestLen] = {opcode, 0, 1, 3};
    if (!MsIPutText(request + 4, MS_COUNTER_ID_LEN, id, MS_COUNTER_ID_LEN)) {
        MsTrc(2, u"%s: uuid %s outside the network code page\n", who, id);
        return MSOP_EINVAL;
    }
    MsPut32(request + 44, static_cast<uint32_t>(value));
    request[51] = option;
    int replyLen = 0;
    int rc = MsOpRequest(conn, who, request, kCountersRequestLen, answer, timeout, requestBuf, requestLen,
                         reply, &replyLen);
    // Success without a reply is possible; the id then stays as the caller passed it.
    if (rc != 0 || *reply == nullptr) return rc;
    // need is the end of the last number the caller will read: 48 for one number at 44, and 52
    // when a second follows at 48. A shorter reply becomes an error, and the cleared pointer keeps
    // the caller from reading it.
    if ((rc = MsIReplyHolds(replyLen, need, who)) != 0) {
        *reply = nullptr;
        return MsOpTraceFailed(who, rc);
    }
    // The id from the reply replaces the caller's, so id must be writable and have room for
    // MS_COUNTER_ID_LEN characters; a string constant will not do.
    MsCpFromNet(id, MS_COUNTER_ID_LEN, nullptr, *reply + 4, MS_COUNTER_ID_LEN);
    return 0;
}

// The cast brings the sign back: the bits 0xFFFFFFFF read as -1.
int Number(const unsigned char* reply, int at) { return static_cast<int32_t>(MsGet32(reply + at)); }

// Create, delete, increment, decrement and register: the id and one number back.
int Simple(MS_CONNECTION* conn, const VUN_UTF16* who, unsigned char opcode, VUN_UTF16* id, CountersValue kind,
           int value, unsigned char option, unsigned char answer, int timeout, unsigned char* requestBuf,
           int* requestLen, const VUN_UTF16* okLine) {
    unsigned char* reply = nullptr;
    const int rc = Single(conn, who, opcode, id, kind, value, option, answer, timeout, requestBuf, requestLen,
                          &reply, 48);
    // okLine is used as the format, so it must take a text, a text and a number in this order.
    if (rc == 0 && reply != nullptr) MsTrc(2, okLine, who, id, Number(reply, 44));
    return rc;
}

}  // namespace

int MsICreateCounter(MS_CONNECTION* conn, VUN_UTF16* id, int init, unsigned char option, unsigned char answer,
                     int timeout, unsigned char* requestBuf, int* requestLen) {
    // The one operation that passes an option; the others send 0 in that byte.
    return Simple(conn, u"MsCreateCounter", MS_COUNTER_CREATE, id, CountersValue::init, init, option, answer,
                  timeout, requestBuf, requestLen, u"%s : received counter id %s (#%d)\n");
}

int MsIDeleteCounter(MS_CONNECTION* conn, VUN_UTF16* id, unsigned char answer, int timeout,
                     unsigned char* requestBuf, int* requestLen) {
    // Needs no number of its own, so the request carries 0 and the kind is none.
    return Simple(conn, u"MsDeleteCounter", MS_COUNTER_DELETE, id, CountersValue::none, 0, 0, answer, timeout,
                  requestBuf, requestLen, u"%s : received counter id %s (#%d)\n");
}

int MsIIncrementCounter(MS_CONNECTION* conn, VUN_UTF16* id, int step, unsigned char answer, int timeout,
                        unsigned char* requestBuf, int* requestLen) {
    return Simple(conn, u"MsIncrementCounter", MS_COUNTER_INCREMENT, id, CountersValue::step, step, 0, answer,
                  timeout, requestBuf, requestLen, u"%s : received counter id >%s< (%d)\n");
}

int MsIDecrementCounter(MS_CONNECTION* conn, VUN_UTF16* id, int step, unsigned char answer, int timeout,
                        unsigned char* requestBuf, int* requestLen) {
    // The direction lies in the opcode, not in the sign: to count down by 5 the step is 5, and -5
    // is refused.
    return Simple(conn, u"MsDecrementCounter", MS_COUNTER_DECREMENT, id, CountersValue::step, step, 0, answer,
                  timeout, requestBuf, requestLen, u"%s : received counter id >%s< (%d)\n");
}

int MsIRegisterCounter(MS_CONNECTION* conn, VUN_UTF16* id, int threshold, unsigned char answer, int timeout,
                       unsigned char* requestBuf, int* requestLen) {
    return Simple(conn, u"MsRegisterCounter", MS_COUNTER_REGISTER, id, CountersValue::threshold, threshold, 0,
                  answer, timeout, requestBuf, requestLen, u"%s : received counter id >%s< (%d)\n");
}

int MsIGetCounter(MS_CONNECTION* conn, VUN_UTF16* id, int* value1, int* value2, unsigned char answer,
                  int timeout, unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsGetCounter";
    // Single makes the same check again. Made here first, it lets a wrong id return before the
    // branch below that zeroes the caller's numbers.
    if (const int rc = Check(who, id, CountersValue::none, 0); rc != 0) return rc;
    unsigned char* reply = nullptr;
    const int rc = Single(conn, who, MS_COUNTER_GET, id, CountersValue::none, 0, 0, answer, timeout,
                          requestBuf, requestLen, &reply, 52);
    if (rc != 0) {
        // The numbers are zeroed on failure only if an answer was asked for; otherwise the
        // caller's values stay.
        if (answer) {
            if (value1 != nullptr) *value1 = 0;
            if (value2 != nullptr) *value2 = 0;
        }
        return rc;
    }
    // With no reply there are no numbers, so value1 and value2 keep what they held.
    if (reply == nullptr) return 0;
    const int a = Number(reply, 44), b = Number(reply, 48);
    if (value1 != nullptr) *value1 = a;
    if (value2 != nullptr) *value2 = b;
    MsTrc(2, u"%s : received counter id %s (%d/%d)\n", who, id, a, b);
    return 0;
}

int MsILstCounter(MS_CONNECTION* conn, int* number1, int* number2, MS_COUNTER_1** entries,
                  unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsLstCounter";
    // A list names no counter, so the id and the numbers stay zero.
    const unsigned char request[kCountersRequestLen] = {MS_COUNTER_LST, 0, 1, 3};
    // The request-only form hands out the head alone.
    if (requestBuf != nullptr && requestLen != nullptr)
        return MsOpRequest(nullptr, who, request, MS_INFO_HEAD_LEN, 0, 0, requestBuf, requestLen, nullptr,
                           nullptr);
    unsigned char* reply = nullptr;
    int replyLen = 0;
    int rc = MsOpRequest(conn, who, request, kCountersRequestLen, answer, timeout, nullptr, nullptr, &reply,
                         &replyLen);
    // 52 bytes reach just past the second number at 48, which is the least the code below reads.
    // The code of a short reply stays in rc, so it takes the failure branch that follows.
    if (rc == 0 && reply != nullptr && (rc = MsIReplyHolds(replyLen, 52, who)) != 0) MsOpTraceFailed(who, rc);
    if (rc != 0) {
        if (answer) {
            if (number1 != nullptr) *number1 = 0;
            if (number2 != nullptr) *number2 = 0;
        }
        return rc;
    }
    if (reply == nullptr) return 0;
    const int first = Number(reply, 44);
    int second = Number(reply, 48);
    MsTrc(2, u"%s : received counter (%d/%d)\n", who, first, second);
    // Behind the first 4 bytes lie a leading block of 48 and then the entries. A reply of 148
    // bytes gives 144 / 48 - 1 = 2 entries, at 52 and 100; one of 52 bytes gives none. An
    // incomplete entry at the end is dropped by the division.
    const int count = (replyLen - 4) / kEntryLen - 1;
    // The second number is cut down to the entries really received, so a caller who loops up to it
    // stays inside the list. It may be smaller than count; the list still holds count entries.
    if (second > count) second = count;
    if (entries != nullptr) {
        MS_COUNTER_1* list = nullptr;
        // Without entries the list stays null, and that is what the caller gets.
        if (count > 0) {
            // The memory passes to the caller through *entries, to be released with free.
            list = static_cast<MS_COUNTER_1*>(std::calloc(static_cast<size_t>(count), sizeof *list));
            if (list == nullptr) {
                return MsOpTraceFailed(who, MSENOMEM);
            }
        }
        for (int i = 0; i < count; ++i) {
            const unsigned char* e = reply + 52 + i * kEntryLen;
            int n = 0;
            MsCpFromNet(list[i].id, MS_COUNTER_ID_LEN, nullptr, e, MS_COUNTER_ID_LEN);
            // The id ends at its first zero byte.
            while (n < MS_COUNTER_ID_LEN && e[n] != 0) ++n;
            // An id that fills its field ends at index MS_COUNTER_ID_LEN, so the array in the
            // entry needs one element more than that.
            list[i].id[n] = 0;
            list[i].value1 = Number(e, 40);
            list[i].value2 = Number(e, 44);
        }
        *entries = list;
    }
    if (number1 != nullptr) *number1 = first;
    // This is the number after the cut, not the one in the reply.
    if (number2 != nullptr) *number2 = second;
    return 0;
}

// ---- the call forms
int MsCreateCounter(VUN_UTF16* id, int init, unsigned char option, unsigned char answer, int timeout) {
    // The plain forms run on the process's connection and pass neither a connection nor a request
    // buffer.
    return MsOpOnMyConn(MsICreateCounter, id, init, option, answer, timeout);
}
int MsRCreateCounter(int handle, VUN_UTF16* id, int init, unsigned char option, unsigned char answer,
                     int timeout) {
    // The R forms do the same for a connection chosen by its handle.
    return MsOpOnHandle(handle, MsICreateCounter, id, init, option, answer, timeout);
}
int MsCreateCounterBuf(VUN_UTF16* id, int init, unsigned char option, unsigned char* requestBuf,
                       int* requestLen) {
    // The Buf forms have no connection, ask for no answer and pass a timeout of 0. The checks on
    // id and number still apply, so a bad argument is refused here as well.
    return MsICreateCounter(nullptr, id, init, option, 0, 0, requestBuf, requestLen);
}
int MsDeleteCounter(VUN_UTF16* id, unsigned char answer, int timeout) {
    return MsOpOnMyConn(MsIDeleteCounter, id, answer, timeout);
}
int MsRDeleteCounter(int handle, VUN_UTF16* id, unsigned char answer, int timeout) {
    return MsOpOnHandle(handle, MsIDeleteCounter, id, answer, timeout);
}
int MsDeleteCounterBuf(VUN_UTF16* id, unsigned char* requestBuf, int* requestLen) {
    return MsIDeleteCounter(nullptr, id, 0, 0, requestBuf, requestLen);
}
int MsIncrementCounter(VUN_UTF16* id, int step, unsigned char answer, int timeout) {
    return MsOpOnMyConn(MsIIncrementCounter, id, step, answer, timeout);
}
int MsRIncrementCounter(int handle, VUN_UTF16* id, int step, unsigned char answer, int timeout) {
    return MsOpOnHandle(handle, MsIIncrementCounter, id, step, answer, timeout);
}
int MsIncrementCounterBuf(VUN_UTF16* id, int step, unsigned char* requestBuf, int* requestLen) {
    return MsIIncrementCounter(nullptr, id, step, 0, 0, requestBuf, requestLen);
}
int MsDecrementCounter(VUN_UTF16* id, int step, unsigned char answer, int timeout) {
    return MsOpOnMyConn(MsIDecrementCounter, id, step, answer, timeout);
}
int MsRDecrementCounter(int handle, VUN_UTF16* id, int step, unsigned char answer, int timeout) {
    return MsOpOnHandle(handle, MsIDecrementCounter, id, step, answer, timeout);
}
int MsDecrementCounterBuf(VUN_UTF16* id, int step, unsigned char* requestBuf, int* requestLen) {
    return MsIDecrementCounter(nullptr, id, step, 0, 0, requestBuf, requestLen);
}
int MsRegisterCounter(VUN_UTF16* id, int threshold, unsigned char answer, int timeout) {
    return MsOpOnMyConn(MsIRegisterCounter, id, threshold, answer, timeout);
}
int MsRRegisterCounter(int handle, VUN_UTF16* id, int threshold, unsigned char answer, int timeout) {
    return MsOpOnHandle(handle, MsIRegisterCounter, id, threshold, answer, timeout);
}
int MsRegisterCounterBuf(VUN_UTF16* id, int threshold, unsigned char* requestBuf, int* requestLen) {
    return MsIRegisterCounter(nullptr, id, threshold, 0, 0, requestBuf, requestLen);
}
int MsGetCounter(VUN_UTF16* id, int* value1, int* value2, unsigned char answer, int timeout) {
    return MsOpOnMyConn(MsIGetCounter, id, value1, value2, answer, timeout);
}
int MsRGetCounter(int handle, VUN_UTF16* id, int* value1, int* value2, unsigned char answer, int timeout) {
    return MsOpOnHandle(handle, MsIGetCounter, id, value1, value2, answer, timeout);
}
int MsGetCounterBuf(VUN_UTF16* id, unsigned char* requestBuf, int* requestLen) {
    // No answer is asked for, so there is no place for the two values either.
    return MsIGetCounter(nullptr, id, nullptr, nullptr, 0, 0, requestBuf, requestLen);
}
int MsLstCounter(int* number1, int* number2, MS_COUNTER_1** entries, unsigned char answer, int timeout) {
    return MsOpOnMyConn(MsILstCounter, number1, number2, entries, answer, timeout);
}
int MsRLstCounter(int handle, int* number1, int* number2, MS_COUNTER_1** entries, unsigned char answer,
                  int timeout) {
    return MsOpOnHandle(handle, MsILstCounter, number1, number2, entries, answer, timeout);
}
int MsLstCounterBuf(unsigned char* requestBuf, int* requestLen) {
    // With both pointers given, MsILstCounter takes its early path and hands out MS_INFO_HEAD_LEN
    // bytes instead of the full request.
    return MsILstCounter(nullptr, nullptr, nullptr, nullptr, 0, 0, requestBuf, requestLen);
}
