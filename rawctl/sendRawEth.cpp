// rawctl's exchange: the raw socket, one request with resends inside its window, the reply
// filter, the joining of reply fragments and the output.
#include "sendRawEth.h"

#include <endian.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <linux/if_ether.h>

#include <unordered_set>

#include "config.h"
#include "numparse.h"

uint8_t zk_mac[6];
// rawctl_settle recomputes this from zk_mac: an all-zero address counts as unset, and
// rawctl_fill_header then addresses the broadcast MAC.
bool zk_mac_set;
char rawctl_ifname[16];
bool opt_ifname;
// Only the low 16 bits go into the frame header.
int32_t channel_id;
bool opt_cid;
const char *opt_key;
// Borrowed, not owned: after rawctl_settle it points at the --key text, at cfg_hmac_key or at an
// empty literal. Tearing down the configuration while frames are still signed would leave it
// dangling.
const uint8_t *key;
uint8_t key_len;
int rawctl_timeout = 10;
bool use_ip_encaps;
bool print_stats;
uint8_t my_mac[6];
const uint8_t broadcast_mac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Replaced by the interface's value in rawctl_run; wait_to_recv sizes its receive buffer and the
// joined reply from it.
int mtu = 1500;

uint8_t req_flags = ZKMGT_REQ;
uint8_t req_op;
bool have_cmd;
uint8_t *txbuf;
size_t txlen;

bool ping_cmd;
uint8_t zkmgt_ping_mac[6];
bool ping_mac_set;
const char *ping_dest_text;
const char *ping_count_text;
uint32_t nr_pings;
ping_entry *zkmgt_pings;
bool timesync_cmd;

bool rdma_push;
uint8_t *push_buf;
uint32_t push_size;
uint64_t push_addr = 0xbadf00d;
uint32_t push_region = 0xdeadbabe;

// A negative value means no socket is open; rawctl_end and rawctl_main test it before closing.
int mgt_sock = -1;
struct sockaddr_ll mgt_addr;
// The last digest failure seen while waiting; it becomes the exit status if no valid reply
// arrives.
int rawctl_auth_failure;
uint8_t rawctl_reply_status;

// Puts the request state back to its defaults so that a further command line can be parsed in the
// same process. The frame, push and ping buffers must be null or from malloc, as they are freed
// here; key is only cleared because it is borrowed. The socket is not touched.
void rawctl_reset(void)
{
    memset(zk_mac, 0, sizeof(zk_mac));
    zk_mac_set = false;
    snprintf(rawctl_ifname, sizeof(rawctl_ifname), "eth0");
    opt_ifname = false;
    channel_id = 0;
    opt_cid = false;
    opt_key = nullptr;
    key = nullptr;
    key_len = 0;
    rawctl_timeout = 10;
    use_ip_encaps = false;
    print_stats = false;
    memset(my_mac, 0, sizeof(my_mac));
    mtu = 1500;
    req_flags = ZKMGT_REQ;
    req_op = 0;
    have_cmd = false;
    free(txbuf);
    txbuf = nullptr;
    txlen = 0;
    ping_cmd = false;
    memset(zkmgt_ping_mac, 0, sizeof(zkmgt_ping_mac));
    ping_mac_set = false;
    ping_dest_text = nullptr;
    ping_count_text = nullptr;
    nr_pings = 0;
    free(zkmgt_pings);
    zkmgt_pings = nullptr;
    timesync_cmd = false;
    rdma_push = false;
    free(push_buf);
    push_buf = nullptr;
    push_size = 0;
    push_addr = 0xbadf00d;
    push_region = 0xdeadbabe;
    opt_config = RAWCTL_DEFAULT_CONFIG;
    rawctl_auth_failure = 0;
    rawctl_reply_status = 0;
}

static int hexval(char c) { return num_digit((unsigned char)c, 16); }

// Accepts six bytes in hex, either as "0a:0b:0c:0d:0e:ff" or as "0a0b0c0d0eff" with an optional
// 0x, after leading blanks. Bytes collect in a local array, so out is unchanged when -1 is
// returned.
int rawctl_parse_mac(const char *text, uint8_t out[6])
{
    // Only a whole address names a node: a short, long or garbled one must not fall back to a
    // zero target, which would send the request to every node of the segment.
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    bool colons = strchr(p, ':') != nullptr;
    if (!colons && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        p += 2;
    uint8_t mac[6];
    for (int i = 0; i < 6; i++) {
        // With colons, each byte after the first must follow exactly one; mixed forms such as
        // "0a:0b0c" fail here.
        if (colons && i > 0 && *p++ != ':')
            return -1;
        int hi = hexval(p[0]);
        // The second digit is read only when the first is valid, so a text that ends early is
        // never read past its terminator.
        int lo = hi < 0 ? -1 : hexval(p[1]);
        if (lo < 0)
            return -1;
        mac[i] = (uint8_t)(hi * 16 + lo);
        p += 2;
    }
    // Trailing characters, blanks included, make the address invalid.
    if (*p != '\0')
        return -1;
    memcpy(out, mac, 6);
    return 0;
}

// Stricter than rawctl_parse_mac: the all-zero address is refused too, because rawctl_settle would
// take it for no target at all.
int rawctl_parse_destination(const char *text, uint8_t out[6])
{
    static const uint8_t zero[6] = {};
    uint8_t mac[6];
    if (rawctl_parse_mac(text, mac) != 0 || memcmp(mac, zero, 6) == 0) {
        printf("Invalid MAC address: %s\n", text);
        return RAWCTL_EINVAL;
    }
    memcpy(out, mac, 6);
    return RAWCTL_CONTINUE;
}

// The first byte ends up most significant: 00:00:00:00:01:02 gives 0x0102, which is 258.
uint64_t mac_to_u64(const uint8_t mac[6])
{
    uint64_t v = 0;
    for (int i = 0; i < 6; i++)
        v = (v << 8) | mac[i];
    return v;
}

uint8_t *alloc_txbuf(size_t size)
{
    uint8_t *buf = (uint8_t *)calloc(1, size);
    if (!buf)
        printf("Failed to allocate buffer with size %d bytes\n", (int)size);
    return buf;
}

int64_t rawctl_now(void) { return (int64_t)time(nullptr); }

// Milliseconds from a clock that does not jump when the wall time is set, so timeouts measured
// with it hold; rawctl_now gives wall time for the header's timestamp.
int64_t rawctl_mono(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Whole seconds since `start` (a rawctl_mono() value). Counted from the start itself, not from
// the clock's second boundaries, so a wait of 10.05 s is 10 seconds whatever the phase.
int64_t rawctl_secs_since(int64_t start) { return (rawctl_mono() - start) / 1000; }

int rawctl_failure_status(int result)
{
    // A process status keeps 8 bits: a result such as 256 must not read as success.
    return (result & 0xff) ? result : 1;
}

[[noreturn]] void rawctl_end(int status)
{
    fflush(stdout);
    if (mgt_sock >= 0)
        close(mgt_sock);
    exit(status);
}

// Starts behind the Ethernet header, so the MAC addresses are not covered by the digest and
// everything after them is handed over. len counts the whole frame and must be at least ETH_HLEN.
void rawctl_digest(uint8_t *frame, size_t len)
{
    zk_generate_hmac_digest(frame + ETH_HLEN, (int32_t)(len - ETH_HLEN), key, key_len);
}

// Writes the channel and time before the digest, which covers them; a change to the covered bytes
// afterwards needs a new signature. With stamp false the timestamp already in the frame is kept,
// which gives a reproducible result.
void rawctl_sign(uint8_t *frame, size_t len, bool stamp)
{
    auto *pkt = (struct zkpkt *)frame;
    pkt->hdr.channel_id = htole16((uint16_t)channel_id);
    if (stamp)
        pkt->hdr.timestamp = htole32((uint32_t)rawctl_now());
    rawctl_digest(frame, len);
}

int rawctl_verify(uint8_t *frame, size_t len)
{
    return zk_verify_hmac_digest(frame + ETH_HLEN, (int32_t)(len - ETH_HLEN), key, key_len);
}

// Reports the failed step, closes the socket if there is one, and returns the -1 that
// open_raw_socket passes on.
static int fail_open(int sock, const char *step)
{
    printf("%s: %s failed\n", "open_raw_socket", step);
    if (sock >= 0)
        close(sock);
    return -1;
}

// Opens a packet socket tied to one interface. The caller owns the descriptor; -1 means a message
// was printed and nothing is left open.
int open_raw_socket(const char *ifname, uint16_t ethertype)
{
    // Wrapped frames travel as IPv4 on the wire, so the socket must listen for that type and not
    // for the inner one.
    uint16_t proto = use_ip_encaps ? ETH_P_IP : ethertype;
    int sock = socket(AF_PACKET, SOCK_RAW, htons(proto));
    if (sock < 0)
        return fail_open(-1, "listener: socket");
    int one = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0)
        return fail_open(sock, "setsockopt SO_REUSEADDR");
    // Without this limit recv could block forever on a quiet segment, and the callers' time
    // checks, which run between receives, would never be reached.
    struct timeval tv = {10, 0};
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0)
        return fail_open(sock, "setsockopt SO_RCVTIMEO");
    char name[IFNAMSIZ] = {};
    snprintf(name, sizeof(name), "%s", ifname);
    if (setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, name, (socklen_t)strnlen(name, IFNAMSIZ - 1)) < 0)
        return fail_open(sock, "setsockoptp SO_BINDTODEVICE");
    unsigned idx = if_nametoindex(name);
    if (idx != 0) {
        // Receive only this interface's frames of our protocol.
        struct sockaddr_ll sll = {};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(proto);
        sll.sll_ifindex = (int)idx;
        bind(sock, (struct sockaddr *)&sll, sizeof(sll));
        // Promiscuous mode as a membership of this socket: the kernel drops it when the socket
        // closes, however the run ends, so the interface is left as it was found.
        struct packet_mreq mr = {};
        mr.mr_ifindex = (int)idx;
        mr.mr_type = PACKET_MR_PROMISC;
        setsockopt(sock, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr));
    }
    return sock;
}

// Sends the frame as it is, or a wrapped temporary copy under IP encapsulation, so the caller's
// frame stays as signed and can be sent again. Returns sendto's result, or -1 with errno set.
ssize_t send_packet(int sock, const uint8_t *frame, size_t len, const struct sockaddr_ll *addr)
{
    if (!use_ip_encaps)
        return sendto(sock, frame, len, 0, (const struct sockaddr *)addr, sizeof(*addr));
    uint8_t *wrapped = (uint8_t *)malloc(len + ZK_EOIP_HDR_LEN);
    if (!wrapped) {
        errno = ENOMEM;
        return -1;
    }
    size_t wlen = zk_eoip_wrap(wrapped, frame, len);
    ssize_t rc = sendto(sock, wrapped, wlen, 0, (const struct sockaddr *)addr, sizeof(*addr));
    // free may change errno, and the caller prints it after a failed send.
    int err = errno;
    free(wrapped);
    errno = err;
    return rc;
}

// Receives one frame and removes the IPv4 wrap if present, so callers see the same layout in both
// modes. who names the caller in the message; a receive timeout also ends in -1.
static ssize_t recv_frame(bool eoip, int sock, uint8_t *buf, size_t max, const char *who)
{
    ssize_t len = recv(sock, buf, max, 0);
    if (len < 0) {
        printf("%s: recv failed\n", who);
        return -1;
    }
    // Bytes 12 and 13 are the EtherType, 0x0800 for IPv4, and byte 23 is the IP protocol: 14 bytes
    // of Ethernet header plus offset 9. The length test comes first so that these bytes were
    // really received. Other frames pass through unchanged.
    if (eoip && len >= ZK_EOIP_HDR_LEN && buf[12] == 0x08 && buf[13] == 0x00 && buf[23] == ZK_EOIP_PROTO) {
        // The regions overlap, which memmove allows and memcpy does not.
        memmove(buf, buf + ZK_EOIP_HDR_LEN, (size_t)len - ZK_EOIP_HDR_LEN);
        len -= ZK_EOIP_HDR_LEN;
    }
    return len;
}

ssize_t receive_packet(bool eoip, int sock, uint8_t *buf, size_t max)
{
    return recv_frame(eoip, sock, buf, max, "receive_packet");
}

ssize_t rawctl_recv_push(int sock, uint8_t *buf, size_t max)
{
    return recv_frame(use_ip_encaps, sock, buf, max, "wait_to_recv_rdma");
}

// Writes rows of 16 bytes to standard error, in hex and then as text. Bytes outside 0x21 to 0x7e
// show as a dot, so a blank does too; the last row is padded.
void rawctl_hexdump(const uint8_t *buf, size_t len)
{
    for (size_t row = 0; row < len; row += 16) {
        fprintf(stderr, "%p:", (const void *)(buf + row));
        for (size_t i = 0; i < 16; i++) {
            if (row + i < len)
                fprintf(stderr, " %02x", buf[row + i]);
            else
                fputc(' ', stderr);
        }
        fputc(' ', stderr);
        for (size_t i = 0; i < 16; i++) {
            if (row + i < len) {
                uint8_t c = buf[row + i];
                fputc(c >= 0x21 && c <= 0x7e ? c : '.', stderr);
            } else {
                fputc(' ', stderr);
            }
        }
        fputc('\n', stderr);
    }
}

// Prefers a recorded digest failure over the plain busy status, so that a wrong key can be told
// from a silent node.
[[noreturn]] void end_without_reply(void)
{
    rawctl_end(rawctl_auth_failure ? rawctl_failure_status(rawctl_auth_failure) : RAWCTL_EBUSY);
}

// True for a frame that answers our request: right EtherType, for us, from the target, a
// reply, of our op.
static bool is_our_reply(const uint8_t *frame, ssize_t len, uint8_t op)
{
    // The length is checked before any header field is read.
    if (len < ZKPKT_HDR_LEN)
        return false;
    auto *pkt = (const struct zkpkt *)frame;
    if (ntohs(pkt->eth.h_proto) != ZK_ETH_P_MGT)
        return false;
    if (memcmp(pkt->eth.h_dest, my_mac, 6) != 0 && memcmp(pkt->eth.h_dest, broadcast_mac, 6) != 0)
        return false;
    if (memcmp(pkt->eth.h_source, zk_mac, 6) != 0)
        return false;
    return (pkt->hdr.flags & ZKMGT_RSP) && pkt->hdr.op == op;
}

// Joins the fragments of one reply. The first verified frame fixes num and cap; end is the highest
// byte written, which sizes the output. The destructor frees buf on a normal return, while exits
// through rawctl_end leave it to the process's end.
struct reply_state {
    uint16_t num = 0;
    bool started = false;
    uint8_t *buf = nullptr;
    size_t cap = 0;
    std::unordered_set<uint32_t> offsets; // offsets taken, at most num of them
    uint32_t frags = 0;
    size_t bytes = 0;
    size_t end = 0;
    uint8_t status = 0;
    ~reply_state() { free(buf); }
};

// Waits for the complete, signed answer to op and prints it. Returns 0 with rawctl_reply_status
// set, or -1 when a receive fails, so that the caller can send again. Running out of time or
// memory ends the process instead of returning. Fragments of an abandoned attempt are dropped with
// st.
int wait_to_recv(int sock, uint8_t op, int timeout)
{
    int64_t start = rawctl_mono();
    // Room for a full MTU, the Ethernet header and the wrap, which is removed only after the frame
    // has been received.
    size_t rxmax = (size_t)mtu + ETH_HLEN + ZK_EOIP_HDR_LEN;
    uint8_t *rx = (uint8_t *)malloc(rxmax);
    if (!rx) {
        printf("Result:\nfailed\n");
        rawctl_end(RAWCTL_ENOMEM);
    }
    reply_state st;
    for (;;) {
        // The start is fixed on entry, so unrelated frames cannot prolong the wait. Whole seconds
        // are compared: with a timeout of 10, 10.9 s still passes and 11 s ends it.
        if (rawctl_secs_since(start) > timeout) {
            printf("timeout: %d\n", timeout);
            free(rx);
            end_without_reply();
        }
        ssize_t len = receive_packet(use_ip_encaps, sock, rx, rxmax);
        if (len < 0) {
            free(rx);
            return -1;
        }
        if (!is_our_reply(rx, len, op))
            continue;
        int vr = rawctl_verify(rx, (size_t)len);
        if (vr != 0) {
            // Anyone on the segment can send a frame that claims to be the reply; one that is not
            // signed with our key must not decide the run. Remember it and wait on.
            printf("failed hmac auth: %d\n", vr);
            rawctl_auth_failure = vr;
            continue;
        }
        auto *pkt = (struct zkpkt *)rx;
        if (!st.started) {
            uint16_t num = ntohs(pkt->hdr.num);
            // The count is the sender's: 65535 fragments at an MTU of 1500 would need 98302500
            // bytes, so the limit is applied before anything is allocated.
            size_t cap = (size_t)num * (size_t)mtu;
            if (cap > RAWCTL_REPLY_MAX) {
                printf("reply of %u fragments is too large, skipped\n", (unsigned)num);
                continue;
            }
            st.num = num;
            st.cap = cap;
            // The extra zero byte keeps the text terminated even if the fragments fill the buffer,
            // and makes a reply of no fragments a valid empty string.
            st.buf = (uint8_t *)calloc(1, cap + 1);
            if (!st.buf) {
                printf("Result:\nfailed\n");
                free(rx);
                rawctl_end(RAWCTL_ENOMEM);
            }
            st.started = true;
        }
        // A reply announcing no fragments carries only its status and completes with this frame.
        if (st.num > 0) {
            uint32_t off = ntohl(pkt->hdr.offset);
            size_t plen = (size_t)len - ZKPKT_HDR_LEN;
            // Repeats must not count: with num 2, offset 0 arriving twice would otherwise end the
            // wait with the second half missing.
            if (st.offsets.count(off))
                continue; // a repeated fragment
            // The sum is made in 64 bits so that a large offset cannot wrap. With two fragments at
            // an MTU of 1500, offset 1500 with 1500 bytes just fits the 3000; offset 1501 does
            // not.
            if ((uint64_t)off + plen > st.cap)
                continue;
            // With every slot taken the fragment still counts, unrecorded.
            if (st.offsets.size() < st.num)
                st.offsets.insert(off);
            memcpy(st.buf + off, rx + ZKPKT_HDR_LEN, plen);
            st.frags++;
            st.bytes += plen;
            if (off + plen > st.end)
                st.end = off + plen;
        }
        // The fragment that completes the reply has the last word on its status.
        st.status = pkt->hdr.status;
        if (st.frags < st.num)
            continue;
        break;
    }
    free(rx);
    rawctl_reply_status = st.status;
    // A memory dump is binary and goes to standard error as hex; other replies are text on
    // standard output.
    if (op == ZKOP_MEMDUMP) {
        if (st.buf)
            rawctl_hexdump(st.buf, st.end);
    } else if (st.status == 1) {
        printf("Result:\n%s\n", "failed");
    } else {
        const char *text = st.buf ? (const char *)st.buf : "";
        // Stops at the first zero byte or at the end of the received data, whichever comes first.
        printf("Result:\n%.*s\n", (int)strnlen(text, st.end), text);
    }
    fflush(stdout);
    return 0;
}

// Merges the configuration file with the command line, which wins, and checks that a key and a
// target exist. It must run after rawctl_parse, which may change opt_config, and once per process,
// since config_module_setup asserts that it was not already set up.
int rawctl_settle(void)
{
    config_module_setup();
    if (config_load() != 0)
        return RAWCTL_EBADCMD;
    if (!opt_cid)
        channel_id = cfg_chan_id;
    if (!opt_ifname)
        snprintf(rawctl_ifname, sizeof(rawctl_ifname), "%s", cfg_bind_interface);
    const char *k = opt_key ? opt_key : cfg_hmac_key;
    // Only a push may go on without a key; it then gets an empty one, so key is never null after
    // this point.
    if (!k && !rdma_push) {
        fprintf(stderr, "error: no digest key: set hmac_key in %s or give --key\n", opt_config);
        return RAWCTL_EBADCMD;
    }
    key = (const uint8_t *)(k ? k : "");
    key_len = (uint8_t)strlen((const char *)key);
    static const uint8_t zero[6] = {};
    zk_mac_set = memcmp(zk_mac, zero, 6) != 0;
    if (zk_mac_set)
        return RAWCTL_CONTINUE;
    // A ping may go on without a target; any other command ends here before a socket is opened.
    if (!ping_cmd) {
        // Every node of the segment would take the request: that is done only when asked for
        // by name.
        printf("No target node: name it with --zkmac (ffffffffffff sends to every node)\n");
        return RAWCTL_EINVAL;
    }
    // A direct ping goes to its destination, a responder sends only answers.
    printf("Zelkova id not specified, broadcast ..\n");
    return RAWCTL_CONTINUE;
}

// Fills the fixed part of the frame in txbuf, which must already be allocated. It needs the final
// my_mac and zk_mac_set, so it runs after the interface query; the timestamp and digest come later
// from rawctl_sign.
void rawctl_fill_header(void)
{
    auto *pkt = (struct zkpkt *)txbuf;
    memcpy(pkt->eth.h_dest, zk_mac_set ? zk_mac : broadcast_mac, 6);
    memcpy(pkt->eth.h_source, my_mac, 6);
    pkt->eth.h_proto = htons(print_stats ? ZK_ETH_P_STATS : ZK_ETH_P_MGT);
    pkt->hdr.flags = req_flags;
    pkt->hdr.op = req_op;
    pkt->hdr.channel_id = htole16((uint16_t)channel_id);
}

// Sends the request and waits, sending again when a receive fails within the window. A receive
// that gives up after 10 s leaves the elapsed time at 10, which still allows one more send.
static int ordinary_exchange(void)
{
    int64_t start = rawctl_mono();
    while (rawctl_secs_since(start) <= 10) {
        // Signed anew for each send, so a resend carries the current time.
        rawctl_sign(txbuf, txlen, true);
        if (send_packet(mgt_sock, txbuf, txlen, &mgt_addr) < 0) {
            printf("sendto MGT sock failed (err=%d)\n", errno);
            printf("Result:\nfailed\n");
            return RAWCTL_EIO;
        }
        // A reply with status 1 is a valid answer that reports failure, so it is not retried and
        // becomes exit status 1.
        if (wait_to_recv(mgt_sock, req_op, rawctl_timeout) == 0)
            return rawctl_reply_status == 1 ? 1 : RAWCTL_OK;
    }
    printf("timeout: %d\n", 10);
    printf("Result:\nfailed\n");
    end_without_reply();
}

// Asks the kernel about rawctl_ifname through the open mgt_sock. The results share one union in
// ifreq, so each answer has to be copied out before the next query clears it.
static int iface_query(unsigned long req, struct ifreq *ifr)
{
    memset(ifr, 0, sizeof(*ifr));
    snprintf(ifr->ifr_name, sizeof(ifr->ifr_name), "%s", rawctl_ifname);
    return ioctl(mgt_sock, req, ifr);
}

static int fail_prepare(const char *line)
{
    printf("%s\n", line);
    printf("Result:\nfailed\n");
    return RAWCTL_EIO;
}

// Opens the socket, learns the interface's index, MTU and MAC, then hands over to the exchange the
// command needs. On return mgt_sock may still be open; rawctl_main closes it.
static int rawctl_run(void)
{
    mgt_sock = open_raw_socket(rawctl_ifname, ZK_ETH_P_MGT);
    if (mgt_sock < 0)
        return fail_prepare("Failed to open MGT socket");
    struct ifreq ifr;
    if (iface_query(SIOCGIFINDEX, &ifr) < 0)
        return fail_prepare("Failed to get ifindex from MGT socket");
    memset(&mgt_addr, 0, sizeof(mgt_addr));
    mgt_addr.sll_family = AF_PACKET;
    mgt_addr.sll_ifindex = ifr.ifr_ifindex;
    mgt_addr.sll_halen = 6;
    if (iface_query(SIOCGIFMTU, &ifr) < 0)
        return fail_prepare("Failed to get mtu from MGT socket");
    mtu = ifr.ifr_mtu;
    // Runs once the MTU is known but before my_mac is read; a result other than RAWCTL_CONTINUE
    // ends the run here.
    if (ping_cmd) {
        int rc = rawctl_ping();
        if (rc != RAWCTL_CONTINUE)
            return rc;
    }
    if (iface_query(SIOCGIFHWADDR, &ifr) < 0)
        return fail_prepare("Failed to get ifhwaddr");
    memcpy(my_mac, ifr.ifr_hwaddr.sa_data, 6);

    // A push leaves before rawctl_fill_header, so the request frame in txbuf is not prepared for
    // it.
    if (rdma_push)
        return rawctl_push();

    rawctl_fill_header();
    if (ping_cmd)
        return rawctl_ping_run();
    if (req_op == ZKOP_TIMESYNC)
        return rawctl_timesync();
    return ordinary_exchange();
}

// Runs the stages in order: reset, parse, settle, run. The reset comes first because parsing
// stores its results in the globals it clears. A stage that returns something other than
// RAWCTL_CONTINUE ends the program with that value as its status.
int rawctl_main(int argc, char **argv)
{
    rawctl_reset();
    int rc = rawctl_parse(argc, argv);
    if (rc != RAWCTL_CONTINUE)
        return rc;
    rc = rawctl_settle();
    if (rc != RAWCTL_CONTINUE)
        return rc;
    rc = rawctl_run();
    fflush(stdout);
    if (mgt_sock >= 0) {
        close(mgt_sock);
        mgt_sock = -1;
    }
    return rc;
}
