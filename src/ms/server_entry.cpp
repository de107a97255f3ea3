// Server-list entries: their system-service bits and their dump as
// labelled lines.
#include "ms/ms_internal.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// Sets, clears and tests single system-service bits of a server-list entry, and writes an entry as
// labelled text lines. The dump appends each line through one helper, which shares a running count
// of used units, so output stops quietly when the buffer is full. MsDoITraceClientInfo uses the
// same dump with a local buffer to send an entry to the trace.
constexpr unsigned char kLastServiceBit = MS_SYSTEM_SERVICE_NOLT_HDR_VER_3;

// Appends one formatted line within the room left; the units written.
template <class... A>
int Line(VUN_UTF16* buffer, int size, int* used, const VUN_UTF16* format, A... args) {
    // One unit left has space for the terminator alone, so nothing more is appended.
    const int room = size - *used;
    if (room <= 1) return 0;
    snprintf_sU16(buffer + *used, static_cast<size_t>(room), format, args...);
    // Counts what is really in the buffer, so a line that was cut short moves the position only by
    // its stored units.
    const int n = static_cast<int>(strlenU16(buffer + *used));
    *used += n;
    return n;
}

}  // namespace

// Bit 10, for example, is bit 2 of byte 1, with the mask 4. The other bits of that byte are kept.
int MsServiceModEntry(MSXXLIST* entry, unsigned char bit, unsigned char on) {
    if (entry == nullptr || bit > kLastServiceBit) return MSEINVAL;
    const auto mask = static_cast<unsigned char>(1u << (bit % 8));
    if (on)
        entry->sysservice[bit / 8] |= mask;
    else
        entry->sysservice[bit / 8] &= static_cast<unsigned char>(~mask);
    return 0;
}

// Gives 0 or 1; a null entry or a bit out of range reads as off and not as an error.
int MsServiceIsActive(const MSXXLIST* entry, unsigned char bit) {
    if (entry == nullptr || bit > kLastServiceBit) return 0;
    return (entry->sysservice[bit / 8] >> (bit % 8)) & 1;
}

// On entry *size is the capacity in units. Flag 2 replaces it with the units written, terminator
// not counted, and flag 1 also sends the text to the trace; without flag 2 it stays unchanged.
void MsDoIDumpClientEntry(const MSXXLIST* entry, VUN_UTF16* buffer, int* size, unsigned char flags,
                          const VUN_UTF16* heading) {
    if (entry == nullptr || buffer == nullptr || size == nullptr || *size <= 0) return;
    const int room = *size;
    int used = 0;
    buffer[0] = 0;
    if (heading != nullptr) Line(buffer, room, &used, u"%s", heading);
    VUN_UTF16 text[NI_NODEADDR_STR_LEN];
    // The precision cuts longer names to 20 units and also bounds the read, so the field needs no
    // terminator.
    Line(buffer, room, &used, u"client name           : %-20.20s\n", entry->name);
    Line(buffer, room, &used, u"client host           : %-20.20s\n", entry->host);
    Line(buffer, room, &used, u"client address (IPv6) : %s\n",
         NiAddrToStr2(&entry->nodeaddr, text, NI_NODEADDR_STR_LEN, 1));
    const NI_NODEADDR mapped = NiTransIPv4ToNode(entry->hostaddr);
    Line(buffer, room, &used, u"client address (IPv4) : %s\n",
         NiAddrToStr2(&mapped, text, NI_NODEADDR_STR_LEN, 1));
    Line(buffer, room, &used, u"client services       : %-20.20s\n", entry->serv);
    // The port is held high byte first: bytes 14 and 16 give 14 * 256 + 16 = 3600.
    Line(buffer, room, &used, u"client port           : %d\n", entry->servno[0] * 256 + entry->servno[1]);
    VUN_UTF16 name[MS_MSGTYPES_TEXT_LEN];
    Line(buffer, room, &used, u"status                : %s\n", MsStateText(entry->state, name));
    Line(buffer, room, &used, u"message types         : %s\n", MsGetMsgTypes(entry->msgtypes, name));
    Line(buffer, room, &used, u"system services       : ");
    for (int bit = 0; bit < 32; ++bit)
        if ((entry->sysservice[bit / 8] >> (bit % 8)) & 1)
            Line(buffer, room, &used, u"%s ", MsServiceText(static_cast<unsigned char>(bit), name));
    Line(buffer, room, &used, u"\n");
    if (flags & 2) *size = used;
    if ((flags & 1) && MsTrcOn(1)) DpTrcAtLevel(tf.load(), 1, u"%s", buffer);
}

void MsDoITraceClientInfo(const MSXXLIST* entry) {
    VUN_UTF16 buffer[2048];
    int size = 2048;
    MsDoIDumpClientEntry(entry, buffer, &size, 1, nullptr);
}
