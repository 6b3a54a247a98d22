#!/usr/bin/env python3
"""Prints the server's status record from the management pipe once a second.

Usage: tools/status.py [pipe folder]   (default: $JEX_PIPES, else ./var/pipes)
"""
import os
import socket
import struct
import sys

RECORD = 267


def text(b):
    return b.split(b"\0", 1)[0].decode("latin-1").strip()


def show(rec):
    groups = ["connections", "users", "work areas", "tables", "index files", "data locks"]
    for i, name in enumerate(groups):
        in_use, highest, configured, rejected = struct.unpack_from("<4I", rec, 16 * i)
        print(f"{name:12} in use {in_use:6}  highest {highest:6}  configured {configured:6}  rejected {rejected:6}")
    ops, errors = struct.unpack_from("<2I", rec, 96)
    busy, highest_busy, threads = struct.unpack_from("<3I", rec, 255)
    print(f"operations {ops}  errors logged {errors}  workers busy {busy} (highest {highest_busy}) of {threads}")
    print(f"up {text(rec[104:144])}  version {text(rec[210:222])}  "
          f"collations {text(rec[235:246])} / {text(rec[246:255])}")
    print(flush=True)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("JEX_PIPES", "var/pipes")
    path = os.path.join(folder, "JEXMgmtPipe")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    buf = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        buf += chunk
        while len(buf) >= RECORD:
            show(buf[:RECORD])
            buf = buf[RECORD:]


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
