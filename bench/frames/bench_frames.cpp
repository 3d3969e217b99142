// HMAC-SHA1 signing and verification of 128- and 1500-byte frames with our SHA code (on the
// CPU's SHA instructions and on the portable code) and with OpenSSL's HMAC (both with the key set
// up once; which code OpenSSL runs is up to its own CPU check, OPENSSL_ia32cap), and frames per
// second through the receive path (checks, digest, filing under the request, completion) for a
// stream of three-fragment replies.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "config.h"
#include "object.h"
#include "packet.h"
#include "syslog.h"
#include "sha1.h"
#include "vevent.h"
#include "zkhmac.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <arpa/inet.h>
#include <endian.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

static const char KEY[] = "bench-segment-key";

static std::vector<uint8_t> frame_of(size_t len)
{
    std::vector<uint8_t> f(len);
    for (size_t i = 0; i < len; i++)
        f[i] = (uint8_t)(i * 7 + 1);
    return f;
}

// Runs the benchmark on the given block function; false (the benchmark skipped) when this CPU
// has no SHA instructions.
static bool use(benchmark::State &st, sha1_impl impl)
{
    if (sha1_select(impl) == 0)
        return true;
    st.SkipWithError("this CPU has no SHA instructions");
    return false;
}

template <sha1_impl Impl>
static void BM_ours_sign(benchmark::State &st)
{
    if (!use(st, Impl))
        return;
    auto f = frame_of((size_t)st.range(0));
    for (auto _ : st) {
        zk_generate_hmac_digest(f.data() + 14, (int32_t)(f.size() - 14), (const uint8_t *)KEY, sizeof KEY - 1);
        benchmark::DoNotOptimize(f[44]);
    }
    st.SetItemsProcessed(st.iterations());
}

template <sha1_impl Impl>
static void BM_ours_verify(benchmark::State &st)
{
    if (!use(st, Impl))
        return;
    auto f = frame_of((size_t)st.range(0));
    zk_generate_hmac_digest(f.data() + 14, (int32_t)(f.size() - 14), (const uint8_t *)KEY, sizeof KEY - 1);
    std::vector<uint8_t> d(f.begin() + 44, f.begin() + 64);
    for (auto _ : st) {
        memcpy(f.data() + 44, d.data(), 20);
        int r = zk_verify_hmac_digest(f.data() + 14, (int32_t)(f.size() - 14), (const uint8_t *)KEY, sizeof KEY - 1);
        benchmark::DoNotOptimize(r);
    }
    st.SetItemsProcessed(st.iterations());
}

// OpenSSL with its key set-up done once, as ours is: HMAC_CTX keyed once, then re-initialised
// with no key (which restarts from the stored inner and outer states), and the EVP_MAC
// interface the same way. The digest field is zeroed before signing, as ours does.
struct HmacCtx {
    HMAC_CTX *c = HMAC_CTX_new();
    HmacCtx()
    {
        if (!c || !HMAC_Init_ex(c, KEY, sizeof KEY - 1, EVP_sha1(), NULL))
            abort();
    }
    ~HmacCtx() { HMAC_CTX_free(c); }
    void digest(const uint8_t *p, size_t n, unsigned char out[EVP_MAX_MD_SIZE])
    {
        unsigned int len;
        if (!HMAC_Init_ex(c, NULL, 0, NULL, NULL) || !HMAC_Update(c, p, n) || !HMAC_Final(c, out, &len))
            abort();
    }
};

struct EvpMac {
    EVP_MAC *mac = EVP_MAC_fetch(NULL, "HMAC", NULL);
    EVP_MAC_CTX *c = mac ? EVP_MAC_CTX_new(mac) : NULL;
    EvpMac()
    {
        char sha1[] = "SHA1";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha1, 0), OSSL_PARAM_construct_end()};
        if (!c || !EVP_MAC_init(c, (const unsigned char *)KEY, sizeof KEY - 1, params))
            abort();
    }
    ~EvpMac()
    {
        EVP_MAC_CTX_free(c);
        EVP_MAC_free(mac);
    }
    void digest(const uint8_t *p, size_t n, unsigned char out[EVP_MAX_MD_SIZE])
    {
        size_t len;
        if (!EVP_MAC_init(c, NULL, 0, NULL) || !EVP_MAC_update(c, p, n) || !EVP_MAC_final(c, out, &len, EVP_MAX_MD_SIZE))
            abort();
    }
};

template <class Mac>
static void BM_openssl_sign(benchmark::State &st)
{
    auto f = frame_of((size_t)st.range(0));
    Mac mac;
    unsigned char d[EVP_MAX_MD_SIZE];
    for (auto _ : st) {
        memset(f.data() + 44, 0, 20);
        mac.digest(f.data() + 14, f.size() - 14, d);
        memcpy(f.data() + 44, d, 20);
        benchmark::DoNotOptimize(f[44]);
    }
    st.SetItemsProcessed(st.iterations());
}

template <class Mac>
static void BM_openssl_verify(benchmark::State &st)
{
    auto f = frame_of((size_t)st.range(0));
    Mac mac;
    unsigned char d[EVP_MAX_MD_SIZE], got[20];
    memset(f.data() + 44, 0, 20);
    mac.digest(f.data() + 14, f.size() - 14, d);
    memcpy(got, d, 20);
    for (auto _ : st) {
        memcpy(f.data() + 44, got, 20);  // the frame as received
        unsigned char rx[20];
        memcpy(rx, f.data() + 44, 20);
        memset(f.data() + 44, 0, 20);
        mac.digest(f.data() + 14, f.size() - 14, d);
        int r = CRYPTO_memcmp(d, rx, 20);
        benchmark::DoNotOptimize(r);
    }
    st.SetItemsProcessed(st.iterations());
}

BENCHMARK_TEMPLATE(BM_ours_sign, SHA1_SHA_NI)->Arg(128)->Arg(1500);
BENCHMARK_TEMPLATE(BM_ours_verify, SHA1_SHA_NI)->Arg(128)->Arg(1500);
BENCHMARK_TEMPLATE(BM_ours_sign, SHA1_PORTABLE)->Arg(128)->Arg(1500);
BENCHMARK_TEMPLATE(BM_ours_verify, SHA1_PORTABLE)->Arg(128)->Arg(1500);
BENCHMARK_TEMPLATE(BM_openssl_sign, HmacCtx)->Arg(128)->Arg(1500);
BENCHMARK_TEMPLATE(BM_openssl_verify, HmacCtx)->Arg(128)->Arg(1500);
BENCHMARK_TEMPLATE(BM_openssl_sign, EvpMac)->Arg(128)->Arg(1500);
BENCHMARK_TEMPLATE(BM_openssl_verify, EvpMac)->Arg(128)->Arg(1500);

// ---- the receive path ----

static long discard(const uint8_t *, size_t n) { return (long)n; }
static void done(struct transaction *t) { transaction_free(t); }

static void setup_daemon()
{
    static int ready;
    if (ready)
        return;
    ready = 1;
    if (!freopen("/dev/null", "w", stdout))
        abort();
    config_module_setup();
    cfg_hmac_key = strdup(KEY);
    cfg_api_port = 0;
    cfg_syslog_priority = LOG_ERR;
    syslog_module_setup();
    if (vevent_module_setup() < 0 || object_module_setup() < 0)
        abort();
    static const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    packet_test_iface("bench0", mac, 1500);
}

static void BM_receive_fragments(benchmark::State &st)
{
    setup_daemon();
    struct zknode *n = zknode_lookup(Zelkovas, 0xbe);
    if (!n) {
        n = zknode_alloc();
        n->id = 0xbe;
        zknode_insert(Zelkovas, n);
        struct macaddr *m = macaddr_alloc();
        m->addr = 0x020000000002;
        TAILQ_INSERT_TAIL(&n->macs, m, link);
    }
    const size_t frag = 1420, nfrag = 3;
    // the three fragments of one reply, tag filled in per request
    std::vector<std::vector<uint8_t>> frags(nfrag, std::vector<uint8_t>(ZKPKT_HDR_LEN + frag, 'x'));
    uint64_t frames = 0;
    for (auto _ : st) {
        struct transaction *t = transaction_alloc();
        t->api_cb = done;
        packet_info_vm_list(t, n);
        uint64_t tag = TAILQ_FIRST(&t->pkts_all)->id;
        packet_write_turn_with(discard);
        for (size_t i = 0; i < nfrag; i++) {
            size_t k = (i + 1) % nfrag;      // out of order
            auto &f = frags[k];
            auto *z = (struct zkpkt *)f.data();
            memset(f.data(), 0, ZKPKT_HDR_LEN);
            z->eth.h_proto = htons(ZK_ETH_P_MGT);
            z->hdr.flags = ZKMGT_RSP | ZKMGT_INFO;
            z->hdr.op = 0x02;
            z->hdr.num = htons(nfrag);
            z->hdr.offset = htonl((uint32_t)(k * frag));
            z->hdr.tag = htole64(tag);
            z->hdr.channel_id = htole16(cfg_chan_id);
            st.PauseTiming();   // signing is the node's work, not ours
            zk_generate_hmac_digest(f.data() + 14, (int32_t)(f.size() - 14), (const uint8_t *)KEY, sizeof KEY - 1);
            st.ResumeTiming();
            struct rawbuf *rb = rawbuf_alloc(f.size());
            memcpy(rb->data, f.data(), f.size());
            packet_input(rb);
            frames++;
        }
    }
    st.counters["frames_per_s"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_receive_fragments);

BENCHMARK_MAIN();
