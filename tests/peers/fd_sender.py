#!/usr/bin/env python3
"""Passes one socket over an inherited UNIX-domain stream with the 15-byte
socket info record (bytes 0-3 zero, 4-5 record length, 6 version, 7-10 family,
11-14 type, big-endian), written from the record's wire table.

usage: fd_sender.py CHANNEL_FD KIND [LENGTH [TRAILING [VERSION [HEAD]]]]
  KIND      tcp | udp: the socket that is passed (AF_INET)
  LENGTH    the record length field (default 15)
  TRAILING  how many bytes follow the record (default LENGTH - 15)
  VERSION   the version byte (default 0)
  HEAD      the value of bytes 0-3, which the receiver ignores (default 0)
Prints the family and type it announced.
"""
import socket
import struct
import sys

channel = socket.socket(fileno=int(sys.argv[1]))
kind = sys.argv[2]
length = int(sys.argv[3]) if len(sys.argv) > 3 else 15
trailing = int(sys.argv[4]) if len(sys.argv) > 4 else length - 15
version = int(sys.argv[5]) if len(sys.argv) > 5 else 0
head = int(sys.argv[6]) if len(sys.argv) > 6 else 0

stype = socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM
passed = socket.socket(socket.AF_INET, stype)
passed.bind(("127.0.0.1", 0))

record = struct.pack(">IHBii", head, length, version, int(socket.AF_INET), int(stype))
assert len(record) == 15
socket.send_fds(channel, [record], [passed.fileno()])
if trailing:
    channel.sendall(b"x" * trailing)
channel.shutdown(socket.SHUT_WR)
print(int(socket.AF_INET), int(stype), passed.getsockname()[1])
