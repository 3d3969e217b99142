#!/usr/bin/python3
"""Prints, one hex line each, the management frames (EtherType 0x4770) that arrive on an interface
from a given source MAC, until the given number of seconds has passed or the count is reached.

    capture.py IFACE SRC_MAC SECONDS COUNT
"""
import select
import socket
import sys
import time


def main():
    iface, src, seconds, count = sys.argv[1], bytes.fromhex(sys.argv[2].replace(":", "")), float(sys.argv[3]), int(sys.argv[4])
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x4770))
    s.bind((iface, 0))
    print("ready", flush=True)
    end = time.monotonic() + seconds
    seen = 0
    while seen < count and time.monotonic() < end:
        r, _, _ = select.select([s], [], [], 0.1)
        if r:
            f = s.recv(65536)
            if f[6:12] == src:
                print(f.hex(), flush=True)
                seen += 1


if __name__ == "__main__":
    main()
