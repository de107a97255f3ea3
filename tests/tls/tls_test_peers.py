#!/usr/bin/env python3
"""TLS 1.2 peers of the session tests, on 127.0.0.1; each server prints "port N" first.

  tls_test_peers.py sni-server CHAIN KEY COUNT    records the server name of COUNT connections:
                                                   "sni NAME" or "sni -" for none
  tls_test_peers.py echo-server CHAIN KEY         echoes every connection on a thread of its own
                                                   until killed
  tls_test_peers.py raw-hello PORT NAME [split]   a ClientHello made by ssl.SSLObject over
                                                   ssl.MemoryBIO (NAME "-": no SNI), in two records
                                                   with "split"; prints "alert HEX" when the server
                                                   answers with an alert, else finishes the handshake
                                                   and prints "handshake ok"
"""
import socket
import ssl
import sys
import threading


def server_context(chain, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(chain, key)
    return ctx


def listen():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print("port %d" % listener.getsockname()[1], flush=True)
    return listener


def sni_server(chain, key, count):
    ctx = server_context(chain, key)

    def record(sslobj, name, context):
        print("sni %s" % (name if name else "-"), flush=True)

    ctx.sni_callback = record
    with listen() as listener:
        listener.settimeout(120)
        for _ in range(count):
            raw, _ = listener.accept()
            raw.settimeout(60)
            try:
                with ctx.wrap_socket(raw, server_side=True) as conn:
                    conn.recv(1)
            except (ssl.SSLError, OSError):
                pass


def echo(conn):
    try:
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
            conn.unwrap()
    except (ssl.SSLError, OSError):
        pass


def echo_server(chain, key):
    ctx = server_context(chain, key)
    with listen() as listener:
        while True:
            raw, _ = listener.accept()
            raw.settimeout(60)

            def serve(raw=raw):
                try:
                    conn = ctx.wrap_socket(raw, server_side=True)
                except (ssl.SSLError, OSError):
                    raw.close()
                    return
                echo(conn)

            threading.Thread(target=serve, daemon=True).start()


def split_records(flight):
    """The first handshake record of flight cut in two records."""
    length = int.from_bytes(flight[3:5], "big")
    record, rest = flight[5:5 + length], flight[5 + length:]
    half = len(record) // 2
    head = flight[0:3]
    return (head + half.to_bytes(2, "big") + record[:half] +
            head + (len(record) - half).to_bytes(2, "big") + record[half:] + rest)


def raw_hello(port, name, split):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname=None if name == "-" else name)
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        first = True
        while True:
            try:
                obj.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            out = outgoing.read()
            if out:
                if first and split:
                    out = split_records(out)
                first = False
                sock.sendall(out)
            if done:
                print("handshake ok", flush=True)
                return
            data = sock.recv(65536)
            if not data:
                print("closed", flush=True)
                return
            if data[0] == 0x15:
                print("alert %s" % data.hex(), flush=True)
                return
            incoming.write(data)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "sni-server":
        sni_server(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif mode == "echo-server":
        echo_server(sys.argv[2], sys.argv[3])
    else:
        raw_hello(int(sys.argv[2]), sys.argv[3], len(sys.argv) > 4 and sys.argv[4] == "split")
