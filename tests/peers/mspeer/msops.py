"""Serving answers of the test message server to the opcodes of the
logon-group road: logon entries (44), host names (68 with the property FQN),
the system ID (78), dumps with the FQDN lists (30), security keys (8, 9) and
names by address (70). Every byte is typed from the protocol's tables, never
taken from the client's writers.

Each handler reads its setting (README "Serving") and returns the items to
send, or None to leave the request to the default answer."""
import ipaddress
import struct

import mswire as w

MS_GET_SECURITY_KEY = 8
MS_GET_SECURITY_KEY2 = 9
MS_DUMP_INFO = 30
MS_GET_LOGON = 44
MS_IP_PORT_TO_NAME = 70
MS_GET_SID = 78
MSOP_SECURITY_KEY_NOTSET = 3
MS_PROPERTY_FQN = 10
MSOP_NOTSET = 19

# Settings of these handlers; Settings takes a copy of each.
DEFAULTS = {
    # Entries of MS_GET_LOGON: the first whose "name" ("*" any) and "prot"
    # (a list, or None for any) match answers with its fields (logon_entry),
    # its "retcode" and the reply cut to "length"; none: retcode 19.
    "logon": {"retcode": 0, "entries": [
        {"name": "*", "prot": [2, 3], "port": 3200, "ipv4": "10.0.0.1", "host": "apphost01.test"}]},
    # MS_GET_PROPERTY / FQN: the host of a name ("hosts"), else "host"; the
    # port of a name ("ports"), else the request's; "notset": 19 at 90..91.
    "fqn": {"retcode": 0, "host": "apphost01.test", "hosts": {}, "ports": {}, "notset": False,
            "host_len": None, "length": None},
    # MS_GET_SID: the system ID (8 bytes, zero-filled) or its hex, and the
    # reply's length (head included) when cut.
    "sid": {"retcode": 0, "sid": "TST", "sid_hex": None, "length": None},
    # MS_DUMP_INFO: kinds 29/30 the "servers" as server lines (GUI "port",
    # RFC "rfc_port"), 31/32 the "groups" as group lines, each line's tokens
    # in "order" (a list of keys, missing ones left out; "reverse" for the
    # format's order backwards), then the "lines" as they are; "texts" (kind
    # as text -> text) instead; "length" cuts the reply.
    "dump": {"retcode": 0, "order": None, "lines": [], "texts": {}, "length": None,
             "servers": [{"asname": "appsrv01_TST_00", "hostname": "apphost01.test", "port": 3200,
                          "rfc_port": 3300, "vunsrv": "vunsrv00", "snc": "p:CN=appsrv01"},
                         {"asname": "appsrv02_TST_01", "hostname": "apphost02.test", "port": 3201,
                          "rfc_port": 3301, "vunsrv": "vunsrv01", "snc": ""}],
             "groups": [{"group": "GROUP1", "hostname": "lbhost.test", "port": 3600, "rfc_port": 3300,
                         "snc": "p:CN=lbhost"}]},
    # Security keys by name (8) and by address (9, "ip:port" of the IPv4
    # field, else of the node address): "by_name" / "by_addr", else
    # "default" (null: retcode 3); the by-name reply's "version" and
    # "charset" (1 and 11: the key at 24, else at 44); "length" cuts.
    "keys": {"retcode": 0, "by_name": {}, "by_addr": {}, "default": "p:CN=appsrv01", "version": 1,
             "charset": 0, "length": None},
    # Names by address (70): "by_addr" ("ip:port"), else "default"; a
    # "version" 1 server answers every request in the first version's
    # layout; "name_len" lies, "length" cuts.
    "names": {"retcode": 0, "by_addr": {}, "default": "appsrv01_TST_00", "version": 2, "name_len": None,
              "length": None},
}


def text_field(value, ebcdic):
    """A text of the entry: a 16-bit length and its bytes."""
    raw = value.encode("cp500" if ebcdic else "ascii") if isinstance(value, str) else bytes(value)
    return struct.pack(">H", len(raw)) + raw


def logon_entry(e, prot, ebcdic=False):
    """One MS_LOGON_1: protocol, port, IPv4, name, protname, host, misc, the
    IPv6 block when "ipv6" is given (else a block of the bytes of "extra",
    hex, when given), the end mark unless "end_mark" is false. "lengths"
    replaces the four length fields (lying entries)."""
    b = bytearray(struct.pack(">hH", e.get("prot", prot), e.get("port", 0)))
    b += w.ipv4_bytes(e.get("ipv4"))
    lies = e.get("lengths")
    for i, key in enumerate(("name", "protname", "host", "misc")):
        field = bytearray(text_field(e.get(key, ""), ebcdic))
        if lies is not None and lies[i] is not None:
            field[0:2] = struct.pack(">H", lies[i] & 0xFFFF)
        b += field
    if e.get("ipv6"):
        b += struct.pack(">H", 16) + ipaddress.IPv6Address(e["ipv6"]).packed
    elif e.get("extra") is not None:
        extra = bytes.fromhex(e["extra"])
        b += struct.pack(">H", len(extra)) + extra
    if e.get("end_mark", True):
        b += b"\xff\xff"
    return bytes(b)


def request_data(req):
    return bytes.fromhex(req["data_hex"])


def ebcdic_of(req):
    return req.get("eyecatcher") == "ebcdic"


def answer(peer, conn, req, opts, retcode, body, length=None):
    t = {"retcode": retcode, "body": body.hex()}
    if length is not None:
        t["data"] = (w.info_head(req["opcode"], retcode, req["op_version"], req["charset"]) + body)[:length].hex()
    t.update({k: v for k, v in opts.items() if k != "auto"})
    return list(peer.expand(conn, req, None, [t]))


def get_logon(peer, conn, req, opts):
    data = request_data(req)
    cfg = peer.settings.logon
    prot = struct.unpack(">h", data[4:6])[0] if len(data) >= 6 else 0
    name = ""
    if len(data) >= 14:
        n = struct.unpack(">H", data[12:14])[0]
        name = w.from_net(data[14:14 + n], ebcdic_of(req))
    for e in cfg["entries"]:
        if e.get("name", "*") not in ("*", name):
            continue
        if e.get("prot") is not None and prot not in e["prot"]:
            continue
        entry = dict(e, prot=e.get("reply_prot", prot))
        body = logon_entry(entry, prot, ebcdic_of(req))
        return answer(peer, conn, req, opts, e.get("retcode", cfg["retcode"]), body, e.get("length"))
    return answer(peer, conn, req, opts, MSOP_NOTSET, b"")


def get_fqn(peer, conn, req, opts):
    data = request_data(req)
    if len(data) < 96 or struct.unpack(">I", data[44:48])[0] != MS_PROPERTY_FQN:
        return None
    cfg = peer.settings.fqn
    ebcdic = ebcdic_of(req)
    name = w.from_net(data[48:88], ebcdic).split("\x00")[0]
    host = cfg["hosts"].get(name, cfg["host"])
    port = cfg["ports"].get(name, struct.unpack(">H", data[92:94])[0])
    # One byte a character: the client widens each byte to its character, so
    # a name beyond ASCII travels as its Latin-1 bytes (EBCDIC: cp500).
    raw = host.encode("cp500" if ebcdic else "latin-1")
    body = bytearray(data[4:90])  # 4..89: the server's own; the request's bytes back
    body += struct.pack(">H", MSOP_NOTSET if cfg["notset"] else 0)
    body += struct.pack(">H", port & 0xFFFF)
    body += struct.pack(">H", (len(raw) if cfg["host_len"] is None else cfg["host_len"]) & 0xFFFF)
    body += raw
    return answer(peer, conn, req, opts, cfg["retcode"], bytes(body), cfg["length"])


def get_sid(peer, conn, req, opts):
    cfg = peer.settings.sid
    if cfg["sid_hex"] is not None:
        sid = bytes.fromhex(cfg["sid_hex"])
    else:
        sid = cfg["sid"].encode("cp500" if ebcdic_of(req) else "ascii")[:8].ljust(8, b"\x00")
    return answer(peer, conn, req, opts, cfg["retcode"], sid, cfg["length"])


LINE_KEYS = {"server": ("ASNAME", "HOSTNAME", "PORT", "VUNSRV", "SNC"), "group": ("GROUP", "HOSTNAME", "PORT", "SNC")}


def dump_line(kind, e, order, rfc):
    """One line of a list dump, its tokens in the order asked."""
    keys = LINE_KEYS[kind]
    values = {k: e.get(k.lower(), "") for k in keys}
    values["PORT"] = e.get("rfc_port", e.get("port")) if rfc else e.get("port")
    if order == "reverse":
        order = list(reversed(keys))
    return "|".join("%s=%s" % (k, "" if values.get(k) is None else values[k]) for k in (order or keys)
                    if k in values)


def dump(peer, conn, req, opts):
    data = request_data(req)
    if len(data) < 12:
        return None
    kind = struct.unpack(">H", data[10:12])[0]
    cfg = peer.settings.dump
    if str(kind) in cfg["texts"]:
        text = cfg["texts"][str(kind)]
    elif kind in (29, 30, 31, 32):
        which, entries = ("server", cfg["servers"]) if kind in (29, 30) else ("group", cfg["groups"])
        text = "\n".join([dump_line(which, e, cfg["order"], kind in (30, 32)) for e in entries] + cfg["lines"])
    else:
        text = ""
    body = text.encode("cp500" if ebcdic_of(req) else "latin-1")
    return answer(peer, conn, req, opts, cfg["retcode"], body, cfg["length"])


def addr_key(v4, port, node):
    if v4 != bytes(4) or node is None:
        return "%s:%d" % (ipaddress.IPv4Address(v4), port)
    return "%s:%d" % (ipaddress.IPv6Address(node).compressed, port)


def security_key(peer, conn, req, opts):
    data = request_data(req)
    cfg = peer.settings.keys
    ebcdic = ebcdic_of(req)
    if req["opcode"] == MS_GET_SECURITY_KEY:
        name = w.stripped(w.from_net(data[4:44], ebcdic).replace("\x00", " "))
        key = cfg["by_name"].get(name, cfg["default"])
        version, charset = cfg["version"], cfg["charset"]
        body = bytearray(296)
        body[0:40] = data[4:44].ljust(40, b"\x00")
        at = 24 if (version, charset) == (1, 11) else 44
    else:
        port = struct.unpack(">H", data[8:10])[0] if len(data) >= 10 else 0
        node = data[266:282] if len(data) >= 282 else None
        key = cfg["by_addr"].get(addr_key(data[4:8], port, node), cfg["default"])
        version, charset = req["op_version"], req["charset"]
        body = bytearray(data[4:282].ljust(278, b"\x00"))
        at = 10
    if key is None:
        return answer(peer, conn, req, opts, MSOP_SECURITY_KEY_NOTSET, bytes(body))
    raw = key.encode("cp500" if ebcdic else "ascii")[:256].ljust(256, b"\x00")
    body[at - 4:at - 4 + 256] = raw
    t = {"retcode": cfg["retcode"], "op_version": version, "charset": charset, "body": bytes(body).hex()}
    if cfg["length"] is not None:
        t["data"] = (w.info_head(req["opcode"], cfg["retcode"], version, charset) + bytes(body))[:cfg["length"]].hex()
    t.update({k: v for k, v in opts.items() if k != "auto"})
    return list(peer.expand(conn, req, None, [t]))


def name_by_addr(peer, conn, req, opts):
    data = request_data(req).ljust(27, b"\x00")
    cfg = peer.settings.names
    v1 = cfg["version"] == 1 or req["op_version"] == 1
    if req["op_version"] == 1:
        key = addr_key(data[4:8], struct.unpack(">H", data[8:10])[0], None)
    else:
        node = data[4:20]
        v4 = node[12:16] if node[:12] == bytes(10) + b"\xff\xff" else bytes(4)
        key = addr_key(v4, struct.unpack(">H", data[20:22])[0], node)
    name = cfg["by_addr"].get(key, cfg["default"]).encode("cp500" if ebcdic_of(req) else "ascii")
    n = len(name) if cfg["name_len"] is None else cfg["name_len"]
    if v1:
        body = data[4:10] + struct.pack(">i", n) + name
    else:
        body = data[4:22] + struct.pack(">i", n) + name
    version = 1 if v1 else 2
    t = {"retcode": cfg["retcode"], "op_version": version, "body": body.hex()}
    if cfg["length"] is not None:
        t["data"] = (w.info_head(MS_IP_PORT_TO_NAME, cfg["retcode"], version, 0) + body)[:cfg["length"]].hex()
    t.update({k: v for k, v in opts.items() if k != "auto"})
    return list(peer.expand(conn, req, None, [t]))


HANDLERS = {MS_GET_LOGON: get_logon, w.MS_GET_PROPERTY: get_fqn, MS_GET_SID: get_sid, MS_DUMP_INFO: dump,
            MS_GET_SECURITY_KEY: security_key, MS_GET_SECURITY_KEY2: security_key,
            MS_IP_PORT_TO_NAME: name_by_addr}
