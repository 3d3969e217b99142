"""Management frames as the zelkova nodes speak them (written apart from corald's code).

Frame: Ethernet header (14), management header (66), payload. Header fields, with their
frame offsets: flags 14, op 15, status 16, auxflags 17, num 18 (BE16), offset 20 (BE32),
zkgroup 24 (BE32), blade 28 (BE16), chassis 30 (BE16), tag 32 (LE64), channel 40 (LE16),
pad 42, digest 44 (20 bytes HMAC-SHA1), timestamp 64 (LE32), zkid 68 (BE32), masterdkid 72
(BE32), reserved 76. The digest covers frame byte 14 to the end with the digest field zero.
"""
import hashlib
import hmac
import struct

ETH_P_MGT = 0x4770
ETH_P_IP = 0x0800
HDR = 80
F_ADV, F_REQ, F_RSP = 0x01, 0x02, 0x04
F_VM, F_STORE, F_INFO, F_NET, F_NONCE = 0x08, 0x10, 0x20, 0x40, 0x80

_MGT = struct.Struct(">BBBBHIIHH")          # flags..chassis, frame bytes 14..31


def mac_bytes(mac):
    if isinstance(mac, (bytes, bytearray)):
        return bytes(mac)
    if isinstance(mac, int):
        return mac.to_bytes(6, "big")
    return bytes(int(x, 16) for x in mac.split(":"))


def mac_text(b):
    return ":".join("%02x" % x for x in b)


def digest(frame, key):
    body = bytearray(frame[14:])
    body[30:50] = bytes(20)
    return hmac.new(key, bytes(body), hashlib.sha1).digest()


def build(dst, src, flags=0, op=0, status=0, auxflags=0, num=0, offset=0, zkgroup=0, blade=0, chassis=0,
          tag=0, channel=0, timestamp=0, zkid=0, masterdkid=0, payload=b"", key=b"", ethertype=ETH_P_MGT,
          sign=True):
    f = bytearray(mac_bytes(dst) + mac_bytes(src) + struct.pack(">H", ethertype))
    f += _MGT.pack(flags, op, status, auxflags, num, offset, zkgroup, blade, chassis)
    f += struct.pack("<QHH", tag, channel, 0)
    f += bytes(20)
    f += struct.pack("<I", timestamp & 0xffffffff)
    f += struct.pack(">II", zkid, masterdkid)
    f += bytes(4)
    f += payload
    if sign:
        f[44:64] = digest(f, key)
    return bytes(f)


def parse(frame):
    """The header fields as a dict (frame of at least 80 bytes)."""
    (flags, op, status, aux, num, offset, group, blade, chassis) = _MGT.unpack_from(frame, 14)
    tag, channel = struct.unpack_from("<QH", frame, 32)
    (ts,) = struct.unpack_from("<I", frame, 64)
    zkid, master = struct.unpack_from(">II", frame, 68)
    return dict(dst=mac_text(frame[0:6]), src=mac_text(frame[6:12]), ethertype=struct.unpack_from(">H", frame, 12)[0],
                flags=flags, op=op, status=status, auxflags=aux, num=num, offset=offset, zkgroup=group, blade=blade,
                chassis=chassis, tag=tag, channel=channel, digest=frame[44:64].hex(), timestamp=ts, zkid=zkid,
                masterdkid=master, payload=bytes(frame[80:]))


def verify(frame, key):
    return hmac.compare_digest(bytes(frame[44:64]), digest(frame, key))


def ip_checksum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack(">%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def eoip_wrap(inner):
    ip = bytearray(struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(inner), 0x084E, 0x4000, 64, 97, 0,
                               bytes([1, 1, 1, 1]), bytes([1, 0, 0, 1])))
    ip[10:12] = struct.pack(">H", ip_checksum(bytes(ip)))
    return bytes(inner[0:12]) + struct.pack(">H", ETH_P_IP) + bytes(ip) + bytes(inner)


def eoip_unwrap(frame):
    """The inner frame, or None when the frame is not a wrapped one."""
    if len(frame) < 34 or frame[12:14] != b"\x08\x00" or frame[23] != 97:
        return None
    return bytes(frame[34:])


def advertisement(src, zkid, key, channel=0, zkgroup=0, blade=0, chassis=0, master=0, auxflags=0, changeset="0",
                  vnets=(), count=None, timestamp=0, payload=None):
    """An advertisement: change set (hex text in 8 bytes), LE64 id count, LE64 ids."""
    if payload is None:
        cs = changeset.encode()[:7]
        payload = cs + bytes(8 - len(cs))
        payload += struct.pack("<Q", len(vnets) if count is None else count)
        payload += b"".join(struct.pack("<Q", v) for v in vnets)
    return build("ff:ff:ff:ff:ff:ff", src, flags=F_ADV, auxflags=auxflags, zkgroup=zkgroup, blade=blade,
                 chassis=chassis, channel=channel, zkid=zkid, masterdkid=master, timestamp=timestamp,
                 payload=payload, key=key)
