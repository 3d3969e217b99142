// Frame digest (HMAC-SHA1 over the management header and payload) and the EoIP wrap.
#include "zkhmac.h"
#include "usha.h"
#include "sha1.h"

#include <stdio.h>
#include <string.h>
#include <arpa/inet.h>

// The key's inner and outer SHA-1 states, kept for the last key used: every frame of a run is
// signed with the same key, so only the message blocks need hashing per frame.
// Single-threaded use only (the daemon and rawctl each run one thread).
static struct {
	int valid;
	int keylen;
	uint8_t key[SHA1_Message_Block_Size];
	uint32_t inner[SHA1_State_Words], outer[SHA1_State_Words];
} key_cache;

static void key_state(uint32_t s[SHA1_State_Words], const uint8_t *key, int keylen, uint8_t pad)
{
	uint8_t block[SHA1_Message_Block_Size];
	for (int i = 0; i < SHA1_Message_Block_Size; i++)
		block[i] = (uint8_t)((i < keylen ? key[i] : 0) ^ pad);
	static const uint32_t initial[SHA1_State_Words] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
							   0xC3D2E1F0u};
	memcpy(s, initial, sizeof initial);
	sha1_compress_blocks(s, block, 1);
	memset(block, 0, sizeof block);
}

static int hmac_sha1(const uint8_t *msg, int32_t len, const uint8_t *key, int keylen, uint8_t out[SHA1HashSize])
{
	if (len < 0 || keylen < 0 || (!key && keylen > 0) || (!msg && len > 0))
		return 1;
	if (keylen > SHA1_Message_Block_Size) {
		uint8_t d[USHAMaxHashSize];
		if (hmac(SHA1, msg, len, key, keylen, d) != shaSuccess)
			return 1;
		memcpy(out, d, SHA1HashSize);
		return 0;
	}
	if (!key_cache.valid || key_cache.keylen != keylen ||
	    (keylen && memcmp(key_cache.key, key, (size_t)keylen) != 0)) {
		key_state(key_cache.inner, key, keylen, 0x36);
		key_state(key_cache.outer, key, keylen, 0x5c);
		if (keylen)
			memcpy(key_cache.key, key, (size_t)keylen);
		key_cache.keylen = keylen;
		key_cache.valid = 1;
	}
	uint32_t s[SHA1_State_Words];
	memcpy(s, key_cache.inner, sizeof s);
	sha1_finish(s, msg, (size_t)len, SHA1_Message_Block_Size + (uint64_t)len);
	// The outer hash is always one block: the inner digest, the 1 bit, zeros and the length of
	// the key block and the digest in bits, laid out as words directly.
	uint32_t w[16] = {s[0], s[1], s[2], s[3], s[4], 0x80000000u};
	w[15] = (SHA1_Message_Block_Size + SHA1HashSize) * 8;
	memcpy(s, key_cache.outer, sizeof s);
	sha1_compress_words(s, w);
	sha1_state_bytes(s, out);
	return 0;
}

int zk_generate_hmac_digest(uint8_t *hdr, int32_t len, const uint8_t *key, int keylen)
{
	if (!hdr || len < ZKMGT_HDR_LEN) {
		printf("Error, ret: %d\n", 1);
		return 1;
	}
	struct zkmgt_hdr *h = (struct zkmgt_hdr *)hdr;
	memset(h->hmac_digest, 0, ZK_DIGEST_LEN);
	uint8_t d[SHA1HashSize];
	if (hmac_sha1(hdr, len, key, keylen, d) != 0) {
		printf("Error, ret: %d\n", 1);
		return 1;
	}
	memcpy(h->hmac_digest, d, ZK_DIGEST_LEN);
	return 0;
}

int zk_verify_hmac_digest(uint8_t *hdr, int32_t len, const uint8_t *key, int keylen)
{
	if (!hdr || len < ZKMGT_HDR_LEN) {
		printf("Error, ret: %d\n", 1);
		return 1;
	}
	struct zkmgt_hdr *h = (struct zkmgt_hdr *)hdr;
	uint8_t received[ZK_DIGEST_LEN], computed[SHA1HashSize];
	memcpy(received, h->hmac_digest, ZK_DIGEST_LEN);
	memset(h->hmac_digest, 0, ZK_DIGEST_LEN);
	if (hmac_sha1(hdr, len, key, keylen, computed) != 0) {
		printf("Error, ret: %d\n", 1);
		memset(computed, 0, sizeof computed);
		// a zero digest never matches a real one; fall through to the comparison
		if (zk_ct_memcmp(received, computed, ZK_DIGEST_LEN) == 0)
			return 1;
	}
	if (zk_ct_memcmp(received, computed, ZK_DIGEST_LEN) != 0) {
		printf("%s:hmacs do not match\n", "zk_verify_hmac_digest");
		zk_print_hmac_digest(received, ZK_DIGEST_LEN);
		zk_print_hmac_digest(computed, ZK_DIGEST_LEN);
		return 1;
	}
	return 0;
}

void zk_print_hmac_digest(const uint8_t *bytes, int count)
{
	for (int i = 0; i < count; i++)
		printf("%.2x", bytes[i]);
	printf("\n");
}

int zk_ct_memcmp(const void *a, const void *b, size_t n)
{
	const volatile uint8_t *x = (const volatile uint8_t *)a, *y = (const volatile uint8_t *)b;
	uint8_t diff = 0;
	for (size_t i = 0; i < n; i++)
		diff |= x[i] ^ y[i];
	return diff != 0;
}

uint16_t zk_ip_checksum(const uint8_t *p, size_t len)
{
	uint32_t sum = 0;
	for (size_t i = 0; i + 1 < len; i += 2)
		sum += ((uint32_t)p[i] << 8) | p[i + 1];
	if (len & 1)
		sum += (uint32_t)p[len - 1] << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)~sum;
}

size_t zk_eoip_wrap(uint8_t *out, const uint8_t *inner, size_t len)
{
	memcpy(out, inner, 12); // destination and source MAC of the inner frame
	out[12] = ZK_ETH_P_IP >> 8;
	out[13] = ZK_ETH_P_IP & 0xff;
	uint8_t *ip = out + 14;
	uint16_t total = (uint16_t)(20 + len);
	ip[0] = 0x45;
	ip[1] = 0;
	ip[2] = total >> 8;
	ip[3] = total & 0xff;
	ip[4] = ZK_EOIP_IP_ID >> 8;
	ip[5] = ZK_EOIP_IP_ID & 0xff;
	ip[6] = 0x40; // don't fragment
	ip[7] = 0;
	ip[8] = 64;
	ip[9] = ZK_EOIP_PROTO;
	ip[10] = ip[11] = 0;
	uint32_t src = htonl(ZK_EOIP_SRC_ADDR), dst = htonl(ZK_EOIP_DST_ADDR);
	memcpy(ip + 12, &src, 4);
	memcpy(ip + 16, &dst, 4);
	uint16_t ck = zk_ip_checksum(ip, 20);
	ip[10] = ck >> 8;
	ip[11] = ck & 0xff;
	memmove(out + ZK_EOIP_HDR_LEN, inner, len);
	return len + ZK_EOIP_HDR_LEN;
}
