"""Wire records of the gateway protocol, typed from the gateway's byte tables.

Nothing here comes from the library: every offset is written out by hand, so a
fault in the library's encoders cannot hide behind the same fault here.
All integers are big-endian; text fields are UTF-8, blank-padded unless said
to be zero-terminated.
"""
import struct

# NI framing: a 4-byte big-endian payload length, then the payload.
NI_PING = b"NI_PING\x00"
NI_PONG = b"NI_PONG\x00"
MAX_PACKET = 34048  # the handle limit of gateway connections

# Header lengths by version; any other version has none.
HDR_LEN = {1: 76, 2: 100, 3: 100, 4: 138, 5: 78, 6: 80}

FUNCTIONS = {
    0: "NO_REQUEST", 1: "INITIALIZE_CONVERSATION", 3: "ACCEPT_CONVERSATION", 5: "ALLOCATE",
    7: "SEND_DATA", 8: "ASEND_DATA", 9: "RECEIVE", 10: "ARECEIVE", 11: "DEALLOCATE",
    13: "SET_TP_NAME", 15: "SET_PARTNER_LU_NAME", 17: "SET_SECURITY_PASSWORD",
    19: "SET_SECURITY_USER_ID", 21: "SET_SECURITY_TYPE", 23: "SET_CONVERSATION_TYPE",
    25: "EXTRACT_TP_NAME", 27: "FLUSH",
    201: "VUN_ALLOCATE", 202: "VUN_INIT", 203: "VUN_SEND", 204: "AVUN_SEND", 205: "VUN_SYNC",
    206: "VUN_PING", 207: "VUN_REGTP", 208: "VUN_UNREGTP", 209: "VUN_ACCPTP",
    210: "VUN_UNACCPTP", 211: "VUN_CANCTP", 212: "VUN_SET_UID", 213: "VUN_CANCEL",
    214: "VUN_CANCELED", 215: "VUN_STOP_STREAMING", 216: "VUN_CONT_STREAMING",
}
F = {name: code for code, name in FUNCTIONS.items()}

# Info (byte 30), info2 (10), info3 (16), info4 (21) and vector (31) bits.
SYNC_CPIC_FUNCTION = 0x01
WITH_HOSTADDR = 0x02
WITH_GW_VUN_PARAMS_HDR = 0x04
CPIC_SYNC_REQ = 0x08
WITH_ERR_INFO = 0x10
WITH_LONG_LU_NAME = 0x01
WITH_LONG_HOSTADDR = 0x02
GW_SNC_ACTIVE = 0x08
SNC_INIT_PHASE = 0x20
GW_WITH_CODE_PAGE = 0x01
GW_CANCEL_SOFT = 0x08
GW_EXTENDED_INIT_OPTIONS = 0x40
GW_DIST_TRACE = 0x80
GW_WITH_STREAMING = 0x02
GW_WITH_RFCDEST = 0x04
F_V_SEND_DATA = 0x04
F_V_RECEIVE = 0x08

# CPI-C return codes the gateway sends.
CM_OK = 0
CM_DEALLOCATED_ABEND = 17
CM_DEALLOCATED_NORMAL = 18
CM_CANCEL_REQUEST = 10002

# Connect request types.
GW_CHECK_GATEWAY = 1
GW_NORMAL_CLIENT = 3
GW_SEND_INFO = 8
GW_REGISTER_TP = 11
GW_GET_NO_REGISTER_TP = 14
GW_CANCEL_REGISTER_TP = 16

# Accept info bits of the connect answer (byte 55) and accept_info2 (byte 29).
ACCEPT_EINFO = 0x01
ACCEPT_PING = 0x02
ACCEPT_SNC = 0x04
ACCEPT_CONN_EINFO = 0x08
ACCEPT_CODE_PAGE = 0x10
ACCEPT_NIPING = 0x20
ACCEPT_EXTINITOPT = 0x40
ACCEPT_DIST_TRACE = 0x80
ACCEPT2_STREAM = 0x02
ACCEPT2_RFCDEST = 0x04
ACCEPT2_PINGPONG = 0x08

# The error record's 21 strings, in order.
ERR_FIELDS = [
    "eyecatcher", "record_version", "error", "rc", "component", "release", "version",
    "module", "line", "detail", "time", "system_call", "errno", "errno_text", "counter",
    "location", "descr_msg_no", "descr_vargs", "detail_msg_no", "detail_vargs", "eyecatcher_end",
]


def u16(b, at):
    return struct.unpack_from(">H", b, at)[0]


def s16(b, at):
    return struct.unpack_from(">h", b, at)[0]


def s32(b, at):
    return struct.unpack_from(">i", b, at)[0]


def text(b):
    """A blank-padded field as text, blanks on the right dropped."""
    return b.decode("utf-8", "replace").rstrip(" ")


def ztext(b):
    """A zero-terminated field as text."""
    end = b.find(b"\x00")
    return (b if end < 0 else b[:end]).decode("utf-8", "replace")


def field(value, width, pad=b" "):
    """A text as a fixed-width field: UTF-8, cut to the width, padded."""
    raw = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    return raw[:width] + pad * (width - len(raw[:width]))


def hexbytes(value):
    return bytes.fromhex(value) if isinstance(value, str) else bytes(value)


# ---------------------------------------------------------------- connect buffer

def parse_connect(buf):
    """The client's connect buffer (64 bytes in version 2, 136 in version 3)."""
    rec = {"len": len(buf)}
    if len(buf) < 2:
        return rec
    rec["cb_version"] = buf[0]
    rec["req_type"] = buf[1]
    if len(buf) < 58:
        return rec
    rec["ip4"] = ".".join(str(x) for x in buf[2:6])
    rec["zero_6_9"] = buf[6:10] == bytes(4)
    rec["tp_z"] = ztext(buf[10:20])
    rec["codepage"] = buf[20:24].decode("latin-1")
    rec["accept_info2"] = buf[29]
    rec["host8"] = text(buf[30:38])
    rec["tp8"] = text(buf[38:46])
    rec["conv_id"] = buf[46:54].decode("latin-1")
    rec["offered_version"] = buf[54]
    rec["accept_info"] = buf[55]
    rec["conn_idx"] = s16(buf, 56)
    if len(buf) >= 74:
        rec["node_addr"] = buf[58:74].hex()
    return rec


def connect_answer(request, version=6, accept_info=0xFB, accept_info2=0x0E, codepage="4103",
                   error=0, echo=0, err_record=None, base="copy"):
    """The gateway's answer: the same offsets and length as the buffer sent,
    error code and echo flag at 58/62 for a 64-byte buffer, 130/134 for 136."""
    n = 136 if len(request) >= 136 else 64
    ans = bytearray(request[:n]) if base == "copy" else bytearray(n)
    ans += bytes(n - len(ans))
    ans[20:24] = field(codepage, 4, b"0")
    ans[29] = accept_info2 & 0xFF
    ans[54] = version & 0xFF
    ans[55] = accept_info & 0xFF
    err_at, echo_at = (58, 62) if n == 64 else (130, 134)
    struct.pack_into(">i", ans, err_at, error)
    ans[echo_at] = echo & 0xFF
    if err_record:
        ans += err_record
    return bytes(ans)


def parse_answer(ans, sent_len):
    """A connect answer as a client reads it (used by the self-tests)."""
    err_at, echo_at = (58, 62) if sent_len == 64 else (130, 134)
    return {"codepage": ans[20:24].decode("latin-1"), "accept_info2": ans[29], "version": ans[54],
            "accept_info": ans[55], "error": s32(ans, err_at), "echo": ans[echo_at],
            "record": ans[sent_len:]}


def parse_reg_block(blk):
    """The 512-byte registration block: host at 0, program name at 128, both zero-terminated."""
    return {"len": len(blk), "reg_host": ztext(blk[0:128]), "reg_tp": ztext(blk[128:192]),
            "blank_tail": blk[192:512] == b" " * 320}


# ---------------------------------------------------------------- error record

def err_record(fields=None, pad_to=0):
    """ERR_INFO_NET: 21 strings, each UTF-8 with its zero byte, no header."""
    values = {"eyecatcher": "*ERR*", "record_version": "1", "error": "partner error text",
              "rc": "-1", "component": "TESTGW (gateway stand-in)", "release": "753",
              "version": "2", "module": "testgw.py", "line": "1", "detail": "", "time": "",
              "system_call": "", "errno": "", "errno_text": "", "counter": "1",
              "location": "test gateway", "descr_msg_no": "", "descr_vargs": "",
              "detail_msg_no": "", "detail_vargs": "", "eyecatcher_end": "*ERR*"}
    values.update(fields or {})
    if pad_to:
        # Grow the detail so that the whole record has the asked size.
        base = sum(len(values[k].encode("utf-8")) + 1 for k in ERR_FIELDS)
        if pad_to > base:
            values["detail"] = values["detail"] + "d" * (pad_to - base)
    return b"".join(values[k].encode("utf-8") + b"\x00" for k in ERR_FIELDS)


def parse_err_record(raw):
    parts = raw.split(b"\x00")
    out = {}
    for i, k in enumerate(ERR_FIELDS):
        if i < len(parts):
            out[k] = parts[i].decode("utf-8", "replace")
    return out


# ---------------------------------------------------------------- APPC header

def header(version=6, **f):
    """An APPC header in the given version: the 80-byte layout filled, then cut
    (version 1: 76 bytes, 5: 78) or followed by zero bytes (2, 3: 100; 4: 138)."""
    h = bytearray(80)
    h[0] = version & 0xFF
    h[1] = f.get("function", 0) & 0xFF
    h[2] = f.get("protocol", 0) & 0xFF
    h[3] = f.get("mode", 0) & 0xFF
    struct.pack_into(">h", h, 4, f.get("uid", -1))
    struct.pack_into(">H", h, 8, f.get("errinfo_len", 0))
    h[10] = f.get("info2", 0) & 0xFF
    h[11] = f.get("trace", 0) & 0xFF
    h[16] = f.get("info3", 0) & 0xFF
    h[21] = f.get("info4", 0) & 0xFF
    struct.pack_into(">I", h, 22, f.get("dt_counter", 0) & 0xFFFFFFFF)
    struct.pack_into(">H", h, 26, f.get("vun_params_len", 0))
    h[30] = f.get("info", 0) & 0xFF
    h[31] = f.get("vector", 0) & 0xFF
    struct.pack_into(">i", h, 32, f.get("appc_rc", 0))
    struct.pack_into(">i", h, 36, f.get("vun_rc", 0))
    h[40:48] = field(f.get("conv_id", ""), 8)
    if "nparams" in f:
        h[48:76] = hexbytes(f["nparams"]).ljust(28, b"\x00")[:28]
    # Function data of replies.
    if "req_to_send" in f:  # SEND_DATA replies; receive replies use 52 for data received
        struct.pack_into(">i", h, 52, f["req_to_send"])
    for name, at in (("data_received", 52), ("rec_len", 56), ("status_received", 60),
                     ("rts_received", 64)):
        if name in f:
            struct.pack_into(">i", h, at, f[name])
    if "length_48" in f:
        struct.pack_into(">i", h, 48, f["length_48"])
    if "codepage" in f:
        h[69:73] = field(f["codepage"], 4, b"0")
    if "client_info" in f:
        h[68] = f["client_info"] & 0xFF
    struct.pack_into(">h", h, 76, f.get("comm_idx", -1))
    struct.pack_into(">h", h, 78, f.get("conn_idx", -1))
    n = HDR_LEN.get(version, 80)
    if n <= 80:
        return bytes(h[:n])
    return bytes(h) + bytes(n - 80)


def parse_header(msg, version):
    """Every field of a header of the given version; fields beyond its length are -1."""
    n = HDR_LEN.get(version, 0)
    if n == 0 or len(msg) < min(n, 76):
        return None
    h = msg[:n] if len(msg) >= n else msg
    fn = h[1]
    rec = {
        "version": h[0], "function": fn, "function_name": FUNCTIONS.get(fn, str(fn)),
        "protocol": h[2], "mode": h[3], "uid": s16(h, 4), "errinfo_len": u16(h, 8),
        "info2": h[10], "trace": h[11], "info3": h[16], "info4": h[21],
        "dt_counter": struct.unpack_from(">I", h, 22)[0], "vun_params_len": u16(h, 26),
        "info": h[30], "vector": h[31], "appc_rc": s32(h, 32), "vun_rc": s32(h, 36),
        "conv_id": h[40:48].decode("latin-1"), "nparams": h[48:76].hex(),
        "comm_idx": s16(h, 76) if n >= 78 else -1, "conn_idx": s16(h, 78) if n >= 80 else -1,
        "hdr_len": n,
    }
    if fn in (1, 202):
        rec.update(dest=text(h[48:56]), lu=text(h[56:64]), tp=text(h[64:72]), ctype=chr(h[72]),
                   client_info=h[73])
    elif fn in (7, 8):
        rec.update(send_length=s32(h, 48), req_to_send=s32(h, 52))
    elif fn in (9, 10):
        rec.update(req_length=s32(h, 48), data_received=s32(h, 52), rec_len=s32(h, 56),
                   status_received=s32(h, 60), rts_received=s32(h, 64))
    elif fn == 203:
        rec.update(data_received=s32(h, 52), rec_len=s32(h, 56), status_received=s32(h, 60),
                   rts_received=s32(h, 64))
    elif fn == 5:
        rec.update(codepage=h[69:73].decode("latin-1"))
    elif fn in (13, 15):
        rec.update(name8=text(h[48:56]), name_len=s32(h, 56))
    elif fn == 17:
        rec.update(password=h[48:56].decode("latin-1"), password_len=s32(h, 56))
    elif fn == 19:
        rec.update(sec_usr=text(h[48:60]), sec_usr_len=s32(h, 60))
    elif fn in (21, 23):
        rec.update(value_48=s32(h, 48))
    elif fn == 212:
        rec.update(new_uid=s16(h, 48), new_mode=h[50])
    elif fn == 25:
        rec.update(length_48=s32(h, 48))
    else:
        rec.update(length_48=s32(h, 48))
    return rec


def params_len_received(h):
    """Length of the parameter block as received: 0 without the info bit, else
    bytes 26..27, else implied by the function and info bits."""
    if not h["info"] & WITH_GW_VUN_PARAMS_HDR:
        return 0
    if h["vun_params_len"]:
        return h["vun_params_len"]
    fn = h["function"]
    if fn in (1, 202):
        if h["info3"] & GW_DIST_TRACE:
            return 340
        if h["info3"] & GW_EXTENDED_INIT_OPTIONS:
            return 295
        if h["info2"] & WITH_LONG_LU_NAME:
            return 268
        if h["info2"] & WITH_LONG_HOSTADDR:
            return 124
        return 268
    return {13: 64, 15: 144, 203: 8, 204: 8}.get(fn, 373)


def parse_dt(b):
    """The 45-byte distributed-trace block."""
    return {"dt_version": b[0], "dt_creator": b[1:9].hex(), "dt_root_id": b[9:25].hex(),
            "dt_conn_id": b[25:41].hex(), "dt_block_counter": struct.unpack_from(">I", b, 41)[0]}


def parse_cminit(p):
    """The initialise parameter block; a shorter, older form is the tail of the 373-byte form."""
    full = bytes(373 - len(p)) + p if len(p) < 373 else p[:373]
    rec = {
        "rfc_dest": text(full[0:32]), "streaming": full[32], "cpic_timeout": s32(full, 78),
        "keepalive_timeout": s32(full, 82), "export_trace": full[86], "start_type": full[87],
        "net_protocol": full[88], "long_lu": ztext(full[105:233]), "addr_long": full[233:249].hex(),
        "user": text(full[249:261]), "sec_password_hex": full[261:269].hex(),
        "sec_usr": text(full[273:285]), "sec_usr_len": s32(full, 285), "sec_type": s32(full, 289),
        "p_send_length": s32(full, 293), "p_req_length": s32(full, 297),
        "addr4": ".".join(str(x) for x in full[301:305]), "long_tp": ztext(full[309:373]),
    }
    rec.update(parse_dt(full[33:78]))
    return rec


def split_message(msg, version):
    """Header fields, data and parameter block of one message from the client."""
    h = parse_header(msg, version)
    if h is None:
        return None, b"", b""
    n = h["hdr_len"]
    plen = params_len_received(h)
    body = msg[n:]
    if plen and plen <= len(body):
        return h, body[:len(body) - plen], body[len(body) - plen:]
    return h, body, b""


def decode_message(msg, version):
    """One flat record of a message: header fields, data and the parameter block's fields."""
    h, data, params = split_message(msg, version)
    if h is None:
        return {"short": True}
    rec = dict(h)
    rec["data_hex"] = data.hex()
    rec["data_len"] = len(data)
    rec["params_len"] = len(params)
    if params:
        rec["params_hex"] = params.hex()
        fn = h["function"]
        if fn in (1, 202):
            rec.update(parse_cminit(params))
        elif fn in (203, 204) and len(params) == 8:
            rec.update(p_send_length=s32(params, 0), p_req_length=s32(params, 4))
        elif fn == 13:
            rec.update(long_tp=ztext(params[:64]))
        elif fn == 15:
            rec.update(long_lu=ztext(params[:128]))
    if h["info"] & WITH_ERR_INFO and data:
        rec.update({"err_" + k: v for k, v in parse_err_record(data).items()})
    return rec


def asks_data(h):
    """A request that waits for the partner's data: RECEIVE, ARECEIVE, or a
    combined request with the receive vector bit."""
    return h["function"] in (9, 10) or (h["function"] in (202, 203, 204) and h["vector"] & F_V_RECEIVE)


def requested_length(h, params):
    if h["function"] in (9, 10):
        return h.get("req_length", 0)
    if len(params) == 8:
        return s32(params, 4)
    return MAX_PACKET


# ---------------------------------------------------------------- incoming conversation

def snc_block(partner="p:CN=partner", myname="p:CN=me", lib="libgssapi_krb5.so.2", qop=9, mode=1, role=1):
    """The 776-byte SNC block of an incoming conversation."""
    b = bytearray(776)
    b[2:259] = field(partner, 256, b"\x00") + b"\x00"
    b[259:516] = field(myname, 256, b"\x00") + b"\x00"
    b[516:773] = field(lib, 256, b"\x00") + b"\x00"
    b[773] = qop & 0xFF
    b[774] = mode & 0xFF
    b[775] = role & 0xFF
    return bytes(b)


def dt_block(version=1, creator="GWTEST", root_id=None, conn_id=None, counter=1):
    b = bytearray(45)
    b[0] = version
    b[1:9] = field(creator, 8, b"\x00")
    b[9:25] = hexbytes(root_id) if root_id else bytes(range(16))
    b[25:41] = hexbytes(conn_id) if conn_id else bytes(range(16, 32))
    struct.pack_into(">I", b, 41, counter)
    return bytes(b)
