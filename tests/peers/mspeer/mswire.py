"""Wire records of the message-server protocol, typed from its byte tables.

Nothing here comes from the library: every offset is written out by hand, so
a fault in the library's encoders cannot hide behind the same fault here.
Integers are big-endian. Text fields are blank-padded, one byte a character:
7-bit ASCII, or EBCDIC (Python's cp500) for a peer with the foreign code page.
"""
import ipaddress
import struct

# NI framing: a 4-byte big-endian payload length, then the payload.
NI_PING = b"NI_PING\x00"
NI_PONG = b"NI_PONG\x00"

# The eyecatcher in both code pages: "**MESSAGE**" and a zero byte.
EYE_ASCII = b"**MESSAGE**\x00"
EYE_EBCDIC = bytes([0x5C, 0x5C, 0xD4, 0xC5, 0xE2, 0xE2, 0xC1, 0xC7, 0xC5, 0x5C, 0x5C, 0x00])

# Header length by layout: version 4 and above, 3, 2 and below.
HDR_LEN = {4: 110, 3: 70, 2: 228}
MAX_DATA = 32000
BUF_LEN = 32110

# Field tables: (name, offset, size, kind). Kinds: "text" (a name field),
# "u8", "s8", "u16" (big-endian), "bytes".
V4_FIELDS = [
    ("eyecatcher", 0, 12, "bytes"),
    ("version", 12, 1, "u8"),
    ("mserrno", 13, 1, "s8"),
    ("toname", 14, 40, "text"),
    ("msgtypes", 54, 1, "u8"),
    ("reserved", 55, 1, "u8"),
    ("domain", 56, 1, "u8"),
    ("support_mask", 57, 1, "u8"),
    ("mskey", 58, 8, "bytes"),
    ("msflag", 66, 1, "u8"),
    ("msiflag", 67, 1, "u8"),
    ("fromname", 68, 40, "text"),
    ("servno", 108, 2, "u16"),
]
V3_FIELDS = [
    ("eyecatcher", 0, 12, "bytes"),
    ("version", 12, 1, "u8"),
    ("mserrno", 13, 1, "s8"),
    ("toname", 14, 20, "text"),
    ("msgtypes", 34, 1, "u8"),
    ("v3_pad", 35, 3, "bytes"),
    ("mskey", 38, 8, "bytes"),
    ("msflag", 46, 1, "u8"),
    ("msiflag", 47, 1, "u8"),
    ("fromname", 48, 20, "text"),
    ("servno", 68, 2, "u16"),
]
# Version 2: bytes 0..67 at the version-3 offsets (no service number at
# 68..69), the sender's service as text at 88..107, data from 228.
V2_FIELDS = V3_FIELDS[:-1] + [("service", 88, 20, "text")]
# The other version-2 reading: bytes 12..87 at the version-4 offsets (what an
# up-conversion that leaves them in place reads), fromname cut to 20.
V2_FIELDS_V4 = V4_FIELDS[:11] + [("fromname", 68, 20, "text"), ("service", 88, 20, "text")]
FIELDS = {4: V4_FIELDS, 3: V3_FIELDS, 2: V2_FIELDS}

MS_ONE_WAY, MS_REQUEST, MS_REPLY, MS_ADMIN = 1, 2, 3, 4
MSFLAGS = {1: "MS_ONE_WAY", 2: "MS_REQUEST", 3: "MS_REPLY", 4: "MS_ADMIN"}
MSIFLAGS = {
    1: "MS_SEND_NAME", 2: "MS_SEND_TYPE", 3: "MS_LOGIN", 4: "MS_LOGOUT", 5: "MS_ADM_OPCODES",
    6: "MS_MOD_MSGTYPES", 7: "MS_SEND_TYPE_ONCE", 8: "MS_LOGIN_2", 9: "MS_MOD_STATE", 10: "MS_J2EE_LOGIN",
    12: "MS_J2EE_SEND_TO_CLUSTERID", 13: "MS_J2EE_SEND_BROADCAST", 14: "MS_SEND_TYPE_ACK",
    15: "MS_J2EE_LOGIN_2", 16: "MS_SEND_SERVICE", 17: "MS_J2EE_LOGIN_3", 18: "MS_J2EE_LOGIN_4",
}
# Logins a server answers, and the old login it never answers.
LOGIN_IFLAGS = (8, 10, 15, 17)
OLD_LOGIN_IFLAG = 3

# Message-server codes the peer sends in mserrno.
MSE = {
    "MSEPARTNERUNKNOWN": -9, "MSEMSGDESTROYED": -11, "MSEWRONGVERSION": -12, "MSEREPLYTOOLARGE": -13,
    "MSESHUTDOWN": -14, "MSEACCESSDENIED": -20, "MSESOFTSHUTDOWN": -25, "MSEMOREDATA": -28,
    "MSESUSPEND": -39, "MSERESUME": -40,
}
MSOP_OK = 0
MSOP_UNKNOWN_OPCODE = 1

# Admin opcodes the peer decodes or answers by itself.
MS_SERVER_CHG = 1
MS_SERVER_LST = 5
MS_CHANGE_IP = 6
MS_NOOP = 33
MS_SERVER_LONG_LIST = 64
MS_SET_PROPERTY = 67
MS_GET_PROPERTY = 68
MS_DEL_PROPERTY = 69
MS_SERVER_LST_SUBSYSTEM = 77
MS_PROPERTY_RELINFO = 7

# Server-list entries: size by list version; above 100 reads as version 1.
ENTRY_LEN = {1: 67, 2: 115, 3: 150, 4: 160}


def entry_len(version, default=160):
    if version > 100:
        return 67
    return ENTRY_LEN.get(version, default)


# ---------------------------------------------------------------- text

def to_net(value, size, ebcdic=False, pad=b" "):
    """A text (or bytes) as a fixed field in the network code page: cut to
    the size, padded on the right."""
    if isinstance(value, str):
        raw = value.encode("cp500" if ebcdic else "ascii")
    else:
        raw = bytes(value)
    pad = (" ".encode("cp500") if ebcdic and pad == b" " else pad)
    return raw[:size] + pad * (size - len(raw[:size]))


def from_net(raw, ebcdic=False):
    """A field as text; bytes outside 7-bit ASCII stay visible as Latin-1."""
    return raw.decode("cp500") if ebcdic else raw.decode("latin-1")


def stripped(name):
    """A name as the receiving side compares it: up to its first zero byte,
    trailing blanks dropped."""
    end = name.find("\x00")
    return (name if end < 0 else name[:end]).rstrip(" ")


def hexbytes(value):
    return bytes.fromhex(value) if isinstance(value, str) else bytes(value)


# ---------------------------------------------------------------- header

def layout_of(version):
    """The header layout that a version byte selects."""
    return 4 if version >= 4 else 3 if version == 3 else 2


def eyecatcher_kind(payload):
    if payload[:12] == EYE_ASCII:
        return "ascii"
    if payload[:12] == EYE_EBCDIC:
        return "ebcdic"
    return None


def header(version=4, ebcdic=False, eyecatcher=None, v2_offsets="v3", **f):
    """A header of the layout the version selects, every field from `f` or
    its initial value (eyecatcher, zeros, names "-" and blanks)."""
    lay = layout_of(version)
    table = V2_FIELDS_V4 if lay == 2 and v2_offsets == "v4" else FIELDS[lay]
    b = bytearray(HDR_LEN[lay])
    if eyecatcher is None:
        eyecatcher = "ebcdic" if ebcdic else "ascii"
    for name, at, size, kind in table:
        if name == "eyecatcher":
            value = {"ascii": EYE_ASCII, "ebcdic": EYE_EBCDIC}.get(eyecatcher)
            b[at:at + 12] = value if value is not None else hexbytes(eyecatcher)[:12].ljust(12, b"\x00")
        elif name == "version":
            b[at] = version & 0xFF
        elif kind == "text":
            b[at:at + size] = to_net(f.get(name, "-" if name in ("toname", "fromname") else ""), size, ebcdic)
        elif kind in ("u8", "s8"):
            b[at] = f.get(name, 0) & 0xFF
        elif kind == "u16":
            struct.pack_into(">H", b, at, f.get(name, 0) & 0xFFFF)
        else:
            b[at:at + size] = hexbytes(f.get(name, bytes(size)))[:size].ljust(size, b"\x00")
    return bytes(b)


def message(data=b"", **f):
    return header(**f) + data


def parse_header(payload, v2_offsets="v3"):
    """The header of a message by its version byte, or None without an
    eyecatcher. Names are given whole (`toname`) and as compared (`to`)."""
    eye = eyecatcher_kind(payload)
    if eye is None or len(payload) < 13:
        return None
    version = payload[12]
    lay = layout_of(version)
    n = HDR_LEN[lay]
    rec = {"eyecatcher": eye, "version": version, "layout": lay, "hdr_len": n}
    if len(payload) < n:
        rec["hdr_incomplete"] = True
        return rec
    ebcdic = eye == "ebcdic"
    table = V2_FIELDS_V4 if lay == 2 and v2_offsets == "v4" else FIELDS[lay]
    for name, at, size, kind in table:
        raw = payload[at:at + size]
        if name in ("eyecatcher", "version"):
            continue
        if kind == "text":
            rec[name] = from_net(raw, ebcdic)
        elif kind == "u8":
            rec[name] = raw[0]
        elif kind == "s8":
            rec[name] = struct.unpack(">b", raw)[0]
        elif kind == "u16":
            rec[name] = struct.unpack(">H", raw)[0]
        else:
            rec[name] = raw.hex()
    rec["to"] = stripped(rec["toname"])
    rec["from"] = stripped(rec["fromname"])
    if "service" in rec:
        rec["service"] = stripped(rec["service"].replace("\x00", " "))
    rec["msflag_name"] = MSFLAGS.get(rec["msflag"], str(rec["msflag"]))
    rec["msiflag_name"] = MSIFLAGS.get(rec["msiflag"], str(rec["msiflag"]))
    rec["data_len"] = len(payload) - n
    return rec


# ---------------------------------------------------------------- admin opcodes

def info_head(opcode, retcode=0, version=1, charset=0):
    """The 4-byte MSXXINFO head of every admin-opcode request and reply."""
    return bytes([opcode & 0xFF, retcode & 0xFF, version & 0xFF, charset & 0xFF])


def parse_opcode_data(data, ebcdic=False):
    """The head and, for the requests the peer knows, their fields."""
    if len(data) < 4:
        return {"head_short": True}
    rec = {"opcode": data[0], "retcode": data[1], "op_version": data[2], "charset": data[3]}
    op = data[0]
    if op in (MS_SET_PROPERTY, MS_GET_PROPERTY, MS_DEL_PROPERTY) and len(data) >= 48:
        rec["client_name"] = stripped(from_net(data[4:44], ebcdic).replace("\x00", " "))
        rec["property"] = struct.unpack(">I", data[44:48])[0]
        if op == MS_SET_PROPERTY and rec["property"] == MS_PROPERTY_RELINFO and len(data) >= 70:
            rec["release"] = from_net(data[48:58], ebcdic).rstrip("\x00")
            rec["rel_num1"], rec["rel_num2"], rec["rel_num3"] = struct.unpack(">iiI", data[58:70])
            if len(data) >= 74:
                rec["subsystem"] = struct.unpack(">i", data[70:74])[0]
    elif op == MS_CHANGE_IP and len(data) >= 24:
        rec["ipv4"] = str(ipaddress.IPv4Address(data[4:8]))
        rec["ipv6"] = str(ipaddress.IPv6Address(data[8:24]))
    return rec


def relinfo_request(client_name=b"", release=b"", nums=(0, 0, 0), subsystem=None):
    """The 70-byte release information request (74 with a subsystem number)."""
    b = bytearray(info_head(MS_SET_PROPERTY, 0, 1, 0))
    b += to_net(client_name, 40, pad=b"\x00")
    b += struct.pack(">I", MS_PROPERTY_RELINFO)
    b += to_net(release, 10, pad=b"\x00")
    b += struct.pack(">iiI", *nums)
    if subsystem is not None:
        b += struct.pack(">i", subsystem)
    return bytes(b)


# ---------------------------------------------------------------- server list

def ipv4_bytes(text):
    return ipaddress.IPv4Address(text or "0.0.0.0").packed


def ipv6_bytes(text, ipv4=None):
    if text:
        return ipaddress.IPv6Address(text).packed
    return bytes(10) + b"\xff\xff" + ipv4_bytes(ipv4) if ipv4 else bytes(16)


def list_entry(version, e, ebcdic=False):
    """One server-list entry of a list version (entry sizes 67/115/150/160;
    above 100 the 67-byte entry, any other version a 160-byte one)."""
    name, host, serv = e.get("name", ""), e.get("host", ""), e.get("serv", "")
    types = e.get("msgtypes", 1) & 0xFF
    ip4 = ipv4_bytes(e.get("ipv4"))
    port = struct.pack(">H", e.get("servno", 0) & 0xFFFF)
    state = e.get("state", 1) & 0xFF
    sysservice = e.get("sysservice", 0)
    sysb = struct.pack("<I", sysservice) if isinstance(sysservice, int) else hexbytes(sysservice)[:4]
    if version == 1 or version > 100:
        b = to_net(name, 20, ebcdic) + to_net(host, 20, ebcdic) + to_net(serv, 20, ebcdic)
        b += bytes([types]) + ip4 + port
        assert len(b) == 67
        return b
    if version == 2:
        b = to_net(name, 40, ebcdic) + to_net(host, 32, ebcdic) + to_net(serv, 20, ebcdic)
        b += bytes([types]) + ip4 + port + bytes([state]) + hexbytes(e.get("tail", ""))[:15].ljust(15, b"\x00")
        assert len(b) == 115
        return b
    b = to_net(name, 40, ebcdic) + to_net(host, 64, ebcdic) + to_net(serv, 20, ebcdic)
    b += bytes([types]) + ipv6_bytes(e.get("ipv6"), e.get("ipv4")) + ip4 + port + bytes([state])
    if version == 3:
        b += bytes(2)
        assert len(b) == 150
        return b
    # Version 4, and the size the other versions keep: byte 148, the
    # system services at 149..152, then 7 bytes not read.
    b += bytes(1) + sysb + bytes(7)
    assert len(b) == 160
    return b


def parse_list_entry(version, raw, ebcdic=False):
    """A wire entry back to its fields (the self-tests read what was sent)."""
    t = lambda a, b: stripped(from_net(raw[a:b], ebcdic))  # noqa: E731
    if version == 1 or version > 100:
        return {"name": t(0, 20), "host": t(20, 40), "serv": t(40, 60), "msgtypes": raw[60],
                "ipv4": str(ipaddress.IPv4Address(raw[61:65])), "servno": struct.unpack(">H", raw[65:67])[0]}
    if version == 2:
        return {"name": t(0, 40), "host": t(40, 72), "serv": t(72, 92), "msgtypes": raw[92],
                "ipv4": str(ipaddress.IPv4Address(raw[93:97])), "servno": struct.unpack(">H", raw[97:99])[0],
                "state": raw[99]}
    rec = {"name": t(0, 40), "host": t(40, 104), "serv": t(104, 124), "msgtypes": raw[124],
           "ipv6": str(ipaddress.IPv6Address(raw[125:141])), "ipv4": str(ipaddress.IPv4Address(raw[141:145])),
           "servno": struct.unpack(">H", raw[145:147])[0], "state": raw[147]}
    if version == 4:
        rec["sysservice"] = raw[149:153].hex()
    return rec
