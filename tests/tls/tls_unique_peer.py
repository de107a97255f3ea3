#!/usr/bin/env python3
"""A TLS 1.2 peer that prints the tls-unique channel binding of each connection.

  tls_unique_peer.py server CHAIN KEY          listens on 127.0.0.1, prints "port N"
  tls_unique_peer.py client PORT CAFILE        connects twice, the second time resuming

For each connection it prints "unique HEX reused 0|1" and flushes.
"""
import socket
import ssl
import sys


def report(conn):
    print("unique %s reused %d" % (conn.get_channel_binding("tls-unique").hex(), int(conn.session_reused)), flush=True)


def serve(chain, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(chain, key)
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(2)
        listener.settimeout(120)
        print("port %d" % listener.getsockname()[1], flush=True)
        for _ in range(2):
            raw, _ = listener.accept()
            raw.settimeout(60)
            with ctx.wrap_socket(raw, server_side=True) as conn:
                report(conn)
                try:
                    while conn.recv(1024):
                        pass
                    # A session closed without close_notify is not resumed.
                    conn.unwrap()
                except (ssl.SSLError, OSError):
                    pass


def connect(port, cafile):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_verify_locations(cafile)
    session = None
    for _ in range(2):
        with socket.create_connection(("127.0.0.1", port), timeout=60) as raw:
            with ctx.wrap_socket(raw, server_hostname="127.0.0.1", session=session) as conn:
                report(conn)
                conn.sendall(b"x")
                session = conn.session
                conn.recv(1)


if __name__ == "__main__":
    if sys.argv[1] == "server":
        serve(sys.argv[2], sys.argv[3])
    else:
        connect(int(sys.argv[2]), sys.argv[3])
