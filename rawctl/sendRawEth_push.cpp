// The file push: a file copied into a node's memory region over EtherType 0x47DA, chunk by
// acknowledged, CRC-checked chunk, inside a connect/disconnect bracket.
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "sendRawEth.h"

namespace {

// The receiver masks the kind byte with 3 before comparing it, so a kind must fit in the low two
// bits.
enum { PUSH_DATA = 0, PUSH_CTRL = 2, PUSH_ACK = 3 };

// Field offsets of the push header.
enum {
    // The first 14 bytes are two 6-byte addresses and the EtherType. P_ADDR is eight bytes wide
    // when sent, but in an acknowledgement the same offset holds a signed 32-bit result. P_CRC is
    // also written eight bytes wide.
    P_CONN = 14,
    P_KIND = 18,
    P_SEQ = 19,
    P_LEN = 23,
    P_ADDR = 27,
    P_REGION = 51,
    P_CRC = 55,
};

// Filled on the first non-empty crc32 call. Entry 0 is zero even in a finished table, so crc32
// looks at entry 1 to see whether it is built.
uint32_t crc_32_tab[256];

// Runs each byte value through eight steps of the reflected CRC-32 polynomial. For n = 128, seven
// shifts leave 1 and the eighth step yields 0xEDB88320.
void crc_init(void)
{
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_32_tab[n] = c;
    }
}

// Copies instead of storing through a cast pointer, because fields such as P_SEQ at offset 19 are
// unaligned.
void put32(uint8_t *p, uint32_t v)
{
    v = htole32(v);
    memcpy(p, &v, 4);
}

void put64(uint8_t *p, uint64_t v)
{
    v = htole64(v);
    memcpy(p, &v, 8);
}

uint32_t get32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return le32toh(v);
}

// -1 means no open socket. fail and a finished push both restore it, so a descriptor is not closed
// twice.
int push_sock = -1;
struct sockaddr_ll push_addr_ll;

// Sends one push frame: header and optional chunk gathered into one frame (wrapped in EoIP
// mode, like the management frames).
ssize_t push_send(const uint8_t *hdr, const uint8_t *data, size_t dlen)
{
    struct msghdr msg = {};
    msg.msg_name = &push_addr_ll;
    msg.msg_namelen = sizeof(push_addr_ll);
    struct iovec iov[2];
    uint8_t *wrapped = nullptr;
    // zk_eoip_wrap takes one contiguous inner frame, so header and chunk are joined first. The
    // wrapped copy must outlive sendmsg; in plain mode it stays null and freeing it does nothing.
    if (use_ip_encaps) {
        size_t ilen = ZK_PUSH_HDR_LEN + dlen;
        uint8_t *inner = (uint8_t *)malloc(ilen);
        wrapped = (uint8_t *)malloc(ilen + ZK_EOIP_HDR_LEN);
        if (!inner || !wrapped) {
            free(inner);
            free(wrapped);
            return -1;
        }
        memcpy(inner, hdr, ZK_PUSH_HDR_LEN);
        if (dlen)
            memcpy(inner + ZK_PUSH_HDR_LEN, data, dlen);
        iov[0].iov_base = wrapped;
        iov[0].iov_len = zk_eoip_wrap(wrapped, inner, ilen);
        free(inner);
        msg.msg_iovlen = 1;
    } else {
        iov[0].iov_base = (void *)hdr;
        iov[0].iov_len = ZK_PUSH_HDR_LEN;
        iov[1].iov_base = (void *)data;
        iov[1].iov_len = dlen;
        msg.msg_iovlen = dlen ? 2 : 1;
    }
    msg.msg_iov = iov;
    ssize_t rc = sendmsg(push_sock, &msg, 0);
    free(wrapped);
    return rc < 0 ? -1 : rc;
}

// Waits while the socket holds more than 32 KiB unsent; bounded so a stuck queue cannot hold
// the run forever.
void wait_for_queue(void)
{
    // 10000 rounds of 1 ms give up after roughly ten seconds. An ioctl error also ends the wait,
    // and the caller sends either way.
    for (int i = 0; i < 10000; i++) {
        int outq = 0;
        if (ioctl(push_sock, SIOCOUTQ, &outq) < 0 || outq <= 32767)
            return;
        usleep(1000);
    }
}

// Hands the status back unchanged, so a caller can print its own line, clean up and return in one
// statement.
int fail(int status)
{
    printf("Result:\nfailed\n");
    if (push_sock >= 0) {
        close(push_sock);
        push_sock = -1;
    }
    return status;
}

} // namespace

uint32_t crc32(const uint8_t *buf, size_t len)
{
    if (len == 0)
        return 0;
    if (crc_32_tab[1] == 0)
        crc_init();
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < len; i++)
        c = crc_32_tab[(c ^ buf[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

// Leaves the file's bytes in push_buf behind ZK_PUSH_HDR_LEN spare bytes, where rawctl_push later
// builds the data header. An empty or unopenable file leaves got at 0 and ends in RAWCTL_EIO.
int rawctl_push_read_file(const char *path)
{
    int fd = open(path, O_RDONLY);
    struct stat sb;
    size_t got = 0;
    if (fd >= 0 && fstat(fd, &sb) == 0 && sb.st_size > 0) {
        // push_size is 32 bits wide, so a larger file could not be counted.
        if ((uint64_t)sb.st_size > UINT32_MAX) {
            close(fd);
            printf("error reading file: %s is larger than 4 GiB\n", path);
            return RAWCTL_EIO;
        }
        size_t size = (size_t)sb.st_size;
        free(push_buf);
        push_buf = (uint8_t *)calloc(1, size + ZK_PUSH_HDR_LEN);
        if (!push_buf) {
            close(fd);
            printf("Out of memory!\n");
            return RAWCTL_ENOMEM;
        }
        while (got < size) {
            size_t want = size - got < 4096 ? size - got : 4096;
            ssize_t n = read(fd, push_buf + ZK_PUSH_HDR_LEN + got, want);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += (size_t)n;
        }
    }
    if (fd >= 0)
        close(fd);
    if (got == 0) {
        printf("error reading file:%d\n", (int)got);
        return RAWCTL_EIO;
    }
    push_size = (uint32_t)got;
    return RAWCTL_CONTINUE;
}

// Returns 0 for an acceptance, the node's own non-zero result for a refusal, RAWCTL_ETIMEDOUT when
// time runs out and -1 when receiving fails. Frames that don't match are skipped without
// restarting the clock, so unrelated traffic cannot extend the wait.
int wait_to_recv_rdma(int sock, uint32_t conn, int t)
{
    int64_t start = rawctl_mono();
    uint8_t rx[16384];
    for (;;) {
        if (rawctl_secs_since(start) > t) {
            printf("timeout: %d\n", t);
            return RAWCTL_ETIMEDOUT;
        }
        ssize_t len = rawctl_recv_push(sock, rx, sizeof(rx));
        if (len < 0)
            return -1;
        // The result occupies bytes 27 to 30, so anything under 31 bytes is too short to read.
        if (len < P_ADDR + 4)
            continue;
        if (rx[12] != (ZK_ETH_P_PUSH >> 8) || rx[13] != (ZK_ETH_P_PUSH & 0xff))
            continue;
        if (memcmp(rx, my_mac, 6) != 0 && memcmp(rx, broadcast_mac, 6) != 0)
            continue;
        if ((rx[P_KIND] & 3) != PUSH_ACK || get32(rx + P_CONN) != conn)
            continue;
        int result = (int32_t)get32(rx + P_ADDR);
        if (result == 0)
            return 0;
        printf("%s: RDMA ACK failed (ret=%d)\n", "wait_to_recv_rdma", result);
        return result;
    }
}

// Sends the control frame until it is acknowledged or the window runs out. 0 when acknowledged.
static int push_control(const uint8_t *ctrl, int window, const char *step, const char *send_word, const char *sep)
{
    // Each attempt waits up to rawctl_timeout seconds, and the window spans several of them:
    // CONNECT passes four times that value and DISCONNECT three.
    int64_t start = rawctl_mono();
    while (rawctl_secs_since(start) <= window) {
        ssize_t sent = push_send(ctrl, nullptr, 0);
        if (sent < 0) {
            printf("RDMA %s: %s failed%s(%d)\n", step, send_word, sep, (int)sent);
            return fail((int)sent);
        }
        int r = wait_to_recv_rdma(push_sock, get32(ctrl + P_CONN), rawctl_timeout);
        if (r == 0)
            return 0;
        if (r == RAWCTL_ETIMEDOUT)
            continue;
        // A refusal of any sign ends the push: the node did not take the step.
        printf("RDMA %s: wait_to_recv_rdma failed%s(%d)\n", step, sep, r);
        return fail(rawctl_failure_status(r));
    }
    printf("RDMA %s: timeout\n", step);
    return fail(RAWCTL_ETIMEDOUT);
}

// Needs push_buf and push_size from rawctl_push_read_file, and my_mac and mgt_addr already set.
// Chunks go out one at a time: the next is built only after the node has accepted the current one.
int rawctl_push(void)
{
    push_sock = open_raw_socket(rawctl_ifname, ZK_ETH_P_PUSH);
    if (push_sock < 0) {
        printf("Failed to open RDMA socket\n");
        return fail(RAWCTL_EIO);
    }
    memset(&push_addr_ll, 0, sizeof(push_addr_ll));
    push_addr_ll.sll_family = AF_PACKET;
    push_addr_ll.sll_ifindex = mgt_addr.sll_ifindex;
    push_addr_ll.sll_halen = 6;
    memcpy(push_addr_ll.sll_addr, my_mac, 6);

    uint32_t conn = 0;
    // Acknowledgements are matched by this number, so it should differ between runs. Without
    // getrandom, clock and process id are mixed.
    if (getrandom(&conn, sizeof(conn), 0) != sizeof(conn))
        conn = (uint32_t)time(nullptr) ^ (uint32_t)getpid() << 16;

    uint8_t ctrl[ZK_PUSH_HDR_LEN] = {};
    memcpy(ctrl, zk_mac_set ? zk_mac : broadcast_mac, 6);
    memcpy(ctrl + 6, my_mac, 6);
    ctrl[12] = ZK_ETH_P_PUSH >> 8;
    ctrl[13] = ZK_ETH_P_PUSH & 0xff;
    put32(ctrl + P_CONN, conn);
    ctrl[P_KIND] = PUSH_CTRL;
    // In a control frame the sequence field repeats the connection number and the address field
    // carries the file size. The same bytes serve for CONNECT and DISCONNECT.
    put32(ctrl + P_SEQ, conn);
    put64(ctrl + P_ADDR, push_size);

    int rc = push_control(ctrl, 4 * rawctl_timeout, "CONNECT", "sendmesg", " ");
    if (rc != 0)
        return rc;

    uint8_t *hdr = push_buf;       // the header room in front of the file's bytes
    memcpy(hdr, ctrl, P_CONN + 4); // addresses, EtherType and the connection number
    hdr[P_KIND] = PUSH_DATA;
    put32(hdr + P_REGION, push_region);
    // Header, chunk and any EoIP wrapper must together fit in mtu, so the wrapper shortens the
    // chunk.
    size_t room = (size_t)mtu - ZK_PUSH_HDR_LEN - (use_ip_encaps ? ZK_EOIP_HDR_LEN : 0);
    uint64_t addr = push_addr;
    uint32_t seq = 0;
    size_t done = 0;
    while (done < push_size) {
        const uint8_t *chunk = push_buf + ZK_PUSH_HDR_LEN + done;
        size_t len = push_size - done < room ? push_size - done : room;
        seq++;
        put32(hdr + P_SEQ, seq);
        put32(hdr + P_LEN, (uint32_t)len);
        put64(hdr + P_ADDR, addr);
        put64(hdr + P_CRC, crc32(chunk, len));
        int r;
        // A timed-out chunk is resent with the same sequence number, address and CRC. Unlike the
        // control steps, this loop has no overall window.
        do {
            wait_for_queue();
            ssize_t sent = push_send(hdr, chunk, len);
            if (sent < 0) {
                printf("RDMA DATA: sendmsg failed (%d)\n", (int)sent);
                return fail((int)sent);
            }
            r = wait_to_recv_rdma(push_sock, conn, rawctl_timeout);
        } while (r == RAWCTL_ETIMEDOUT);
        if (r != 0) {
            printf("RDMA DATA: wait_to_recv_rdma failed (%d)\n", r);
            return fail(rawctl_failure_status(r));
        }
        done += len;
        addr += len;
    }

    // A failed DISCONNECT fails the run even though the chunks were accepted.
    rc = push_control(ctrl, 3 * rawctl_timeout, "DISCONNECT", "sendmsg", "");
    if (rc != 0)
        return rc;
    close(push_sock);
    push_sock = -1;
    return RAWCTL_OK;
}
