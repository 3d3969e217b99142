// The management frame: an Ethernet frame of EtherType 0x4770 with an 80-byte header
// (14-byte Ethernet header + 66-byte management header) and a text payload, signed with
// HMAC-SHA1 under the segment's shared key. Optionally wrapped in IPv4 protocol 97.
// Shared by corald and rawctl: include it as "zkhmac.h".
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <linux/if_ether.h>

#define ZK_ETH_P_MGT      0x4770   // EtherType of management frames
#define ZK_ETH_P_IP       0x0800
#define ZKMGT_HDR_LEN     66
#define ZKPKT_HDR_LEN     80       // Ethernet header + management header
#define ZK_DIGEST_LEN     20       // HMAC-SHA1
#define ZK_HMAC_KEY_MAX   25
#define ZK_EOIP_HDR_LEN   34       // outer Ethernet header + IPv4 header
#define ZK_EOIP_PROTO     97
#define ZK_EOIP_IP_ID     0x084E
#define ZK_EOIP_SRC_ADDR  0x01010101u  // 1.1.1.1
#define ZK_EOIP_DST_ADDR  0x01000001u  // 1.0.0.1

// Values of zkmgt_hdr.flags
#define ZKMGT_ADV    0x01  // the whole byte: an advertisement
#define ZKMGT_REQ    0x02
#define ZKMGT_RSP    0x04
#define ZKMGT_VM     0x08  // VM, device, storage map, LUN, pool, region, module, node control
#define ZKMGT_STORE  0x10  // store requests (rawctl only)
#define ZKMGT_INFO   0x20  // lists, hardware, live patches
#define ZKMGT_NET    0x40  // network requests and time sync
#define ZKMGT_NONCE  0x80  // first step of a time sync (with ZKMGT_NET)

// Advertisement auxflags
#define ZKMGT_AUX_HOSTCTL 0x01

struct zkmgt_hdr {
    uint8_t  flags;
    uint8_t  op;
    uint8_t  status;
    uint8_t  auxflags;
    uint16_t num;          // big-endian
    uint32_t offset;       // big-endian
    uint32_t zkgroup;      // big-endian
    uint16_t blade;        // big-endian
    uint16_t chassis;      // big-endian
    uint64_t tag;          // little-endian
    uint16_t channel_id;   // little-endian
    uint16_t pad2;
    uint8_t  hmac_digest[ZK_DIGEST_LEN];
    uint32_t timestamp;    // little-endian, seconds since the epoch, low 32 bits
    uint32_t zkid;         // big-endian
    uint32_t masterdkid;   // big-endian
    uint32_t reserved;
} __attribute__((packed));

struct zkpkt {
    struct ethhdr    eth;
    struct zkmgt_hdr hdr;
    uint8_t          data[];
} __attribute__((packed));

static_assert(sizeof(struct zkmgt_hdr) == ZKMGT_HDR_LEN, "management header is 66 bytes");
static_assert(sizeof(struct zkpkt) == ZKPKT_HDR_LEN, "frame header is 80 bytes");

// hdr points at the management header (frame byte 14, or 48 in a wrapped frame); len is the
// number of bytes from there to the end of the frame. The digest field is zeroed first.
// Generation: 0, or 1 when the digest could not be computed (the field then stays zero).
int zk_generate_hmac_digest(uint8_t *hdr, int32_t len, const uint8_t *key, int keylen);
// 0 when the digest is right, non-zero otherwise; the digest field reads zero afterwards.
// The comparison takes the same time whatever bytes differ.
int zk_verify_hmac_digest(uint8_t *hdr, int32_t len, const uint8_t *key, int keylen);
// Bytes as two lower-case hex digits each, then a newline, on standard output.
void zk_print_hmac_digest(const uint8_t *bytes, int count);

// Equal-length comparison whose running time does not depend on the contents: 0 when equal.
int zk_ct_memcmp(const void *a, const void *b, size_t n);

// The standard IPv4 header checksum (ones' complement sum) over len bytes.
uint16_t zk_ip_checksum(const uint8_t *p, size_t len);
// Writes the EoIP-wrapped form of the inner frame (len bytes, its own Ethernet header included)
// to out, which has room for len + ZK_EOIP_HDR_LEN bytes. Returns the wrapped length.
size_t zk_eoip_wrap(uint8_t *out, const uint8_t *inner, size_t len);
