#!/usr/bin/python3
"""Writes frames.json: management frames byte for byte, made by the simulator's frame code.

corald's unit tests build the same requests with the daemon's builders and compare the bytes;
rawctl's tests may use the table the same way. Run again only when the table should change.
"""
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sim", "zelkova"))
import frames as F  # noqa: E402

KEY = b"golden-key"
CHANNEL = 0x1234
TIMESTAMP = 1700000000
SRC = "02:00:00:00:00:aa"   # the manager's interface
DST = "02:11:22:33:44:55"   # the node's first MAC

REQUESTS = [
    # name, builder, args, flags, op, payload text (None: no payload), tag, eoip
    ("info_vm_list", "packet_info_vm_list", [], 0x22, 0x02, None, 0, False),
    ("nw_list", "packet_nw_list", [], 0x42, 0xc3, None, 1, False),
    ("vm_destroy_7", "packet_vm_destroy", [7], 0x0a, 0x52, "7", 2, False),
    ("nw_create_123", "packet_nw_create", [123], 0x42, 0x71, "123", 3, False),
    ("time_sync_first", "packet_time_sync", [1, 1], 0xc2, 0x64, "1", 4, False),
    ("time_sync_second", "packet_time_sync", [1, 0], 0x42, 0x64, "0x1", 5, False),
    ("vm_add_vnic", "packet_vm_add_vnic", [3, 20, [10, 11, 12, 13, 14, 255]], 0x0a, 0x57, "3 20 0a:0b:0c:0d:0e:ff", 6, False),
    ("cpupool_list", "packet_cpupool_list", [], 0x0a, 0x5f, "8 0 0 0 0", 7, False),
    ("vm_add_vbd", "packet_vm_add_vbd", [5, "map1", "xvda257", "disk", "0", "1"], 0x0a, 0x59,
     "5,vbmap,map1,raw,0,,disk,xvdb1,257,0,1", 8, False),
    ("dk_reboot", "packet_dk_reboot", [], 0x0a, 0x5a, "0", 9, False),
    ("set_filter", "packet_set_filter", ["18446744073709551615", 42], 0x42, 0x7b, "18446744073709551615 42", 10, False),
    ("dk_control", "packet_dk_control", ["host_ctrl=1"], 0x0a, 0x6b, "host_ctrl=1", 0x0102030405060708, False),
    ("vm_destroy_7_eoip", "packet_vm_destroy", [7], 0x0a, 0x52, "7", 2, True),
    ("info_hwinfo_eoip", "packet_info_hwinfo", [], 0x22, 0x1d, None, 11, True),
]


def request(name, builder, args, flags, op, text, tag, eoip):
    payload = b"" if text is None else text.encode() + b"\0"
    f = F.build(DST, SRC, flags=flags, op=op, tag=tag, channel=CHANNEL, timestamp=TIMESTAMP, payload=payload, key=KEY)
    if eoip:
        f = F.eoip_wrap(f)
    return dict(name=name, kind="request", builder=builder, args=args, tag=tag, eoip=eoip, flags=flags, op=op,
                text=text, length=len(f), digest_bytes=len(f) - 14 - (34 if eoip else 0), hex=f.hex())


def advert():
    f = F.advertisement("02:11:22:33:44:56", 0x0a0b0c0d, KEY, channel=CHANNEL, zkgroup=0x30303, blade=0x202,
                        chassis=0x101, master=0x0a0b0c00, auxflags=1, changeset="1f2e", vnets=[16, 1 << 40],
                        timestamp=TIMESTAMP)
    return dict(name="advertisement", kind="advertisement", zkid=0x0a0b0c0d, zkgroup=0x30303, blade=0x202,
                chassis=0x101, masterdkid=0x0a0b0c00, auxflags=1, changeset="1f2e", vnets=[16, 1 << 40],
                src="02:11:22:33:44:56", length=len(f), hex=f.hex())


def reply():
    f = F.build(SRC, DST, flags=F.F_RSP | 0x20, op=0x02, status=3, num=2, offset=1400, tag=0x0102030405060708,
                channel=CHANNEL, timestamp=TIMESTAMP, payload=b"tail of a list", key=KEY)
    return dict(name="reply_fragment", kind="reply", op=2, status=3, num=2, offset=1400, tag=0x0102030405060708,
                text="tail of a list", length=len(f), hex=f.hex())


table = dict(key=KEY.decode(), channel=CHANNEL, timestamp=TIMESTAMP, src=SRC, dst=DST, mtu=1500,
             frames=[request(*r) for r in REQUESTS] + [advert(), reply()])
with open(os.path.join(HERE, "frames.json"), "w") as f:
    json.dump(table, f, indent=1)
    f.write("\n")
