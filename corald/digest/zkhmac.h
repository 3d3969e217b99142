// The digest of management frames (HMAC-SHA1 under the segment's shared key) and their IPv4
// wrap. The frame layout itself is in frame_defs.h. Shared by corald and rawctl: include it as
// "zkhmac.h".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "frame_defs.h"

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
