// The ping test (direct, forwarded, responder) and the time-sync dialogue.
#include <endian.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <string>

#include "sendRawEth.h"

namespace {

// Splits wall-clock time into the two fields of a ping entry. A clock step between two calls
// therefore shows up in the reported latency.
void take_time(int64_t *sec, int64_t *usec)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    *sec = tv.tv_sec;
    *usec = tv.tv_usec;
}

// Copies through memcpy because p points into a frame and may be unaligned. Bytes 01 02 00 00 give
// 513 on a host of either byte order.
uint32_t get_le32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return le32toh(v);
}

void put_le32(uint8_t *p, uint32_t v)
{
    v = htole32(v);
    memcpy(p, &v, 4);
}

// Reads one frame: its length when it is a management frame for us of the given op with a good
// digest, 0 when it is to be skipped, -1 after a failed read. A frame that fails its digest
// check is reported and skipped.
ssize_t next_frame(uint8_t *rx, size_t rxmax, uint8_t op)
{
    ssize_t len = receive_packet(use_ip_encaps, mgt_sock, rx, rxmax);
    if (len < 0)
        return -1;
    // The length must be checked before the cast, since the tests below read header fields.
    if (len < ZKPKT_HDR_LEN)
        return 0;
    auto *pkt = (struct zkpkt *)rx;
    // These cheap header tests come before the digest check, so foreign or broadcast traffic is
    // neither verified nor reported as an authentication failure.
    if (ntohs(pkt->eth.h_proto) != ZK_ETH_P_MGT || pkt->hdr.op != op || memcmp(pkt->eth.h_dest, my_mac, 6) != 0)
        return 0;
    int vr = rawctl_verify(rx, (size_t)len);
    if (vr != 0) {
        printf("failed hmac auth: %d\n", vr);
        rawctl_auth_failure = vr;
        return 0;
    }
    return len;
}

void ping_report(void)
{
    for (uint32_t i = 0; i < nr_pings; i++) {
        // A zero microsecond field counts as not filled in, so pings that were never sent or never
        // answered are left out of the report.
        const ping_entry &e = zkmgt_pings[i];
        if (e.tx_usec == 0 || e.rx_usec == 0)
            continue;
        if (e.tx_sec != e.rx_sec)
            printf("NOTE: Ping %d [%ld - %ld] LATENCY = %ld sec\n", (int)i, (long)e.tx_sec, (long)e.rx_sec,
                   (long)(e.rx_sec - e.tx_sec));
        // Only the microsecond parts are subtracted here, so this line must be read with the NOTE
        // above it. Sent at 10 s 900000 us and answered at 11 s 100000 us prints 1 sec and -800000
        // us, together 200000 us.
        printf("Ping %d [%ld - %ld] LATENCY = %ld us\n", (int)i, (long)e.tx_usec, (long)e.rx_usec,
               (long)(e.rx_usec - e.tx_usec));
    }
}

// Replaces the global request frame and sets its length and op to match. RAWCTL_CONTINUE means a
// frame is ready for the run step, while RAWCTL_OK from rawctl_ping means nothing is left to do.
int build_frame(uint8_t op, size_t len)
{
    free(txbuf);
    txbuf = alloc_txbuf(len);
    if (!txbuf) {
        printf("Result:\nfailed\n");
        return RAWCTL_ENOMEM;
    }
    txlen = len;
    req_op = op;
    req_flags |= ZKMGT_REQ | ZKMGT_INFO;
    return RAWCTL_CONTINUE;
}

} // namespace

// Picks the mode from the two MAC flags: zk_mac alone needs no frame, both forward the command to
// that zk, and the ping MAC alone pings directly. With neither set, rawctl_ping_run sends no
// opening ping and just answers others.
int rawctl_ping(void)
{
    uint64_t target = mac_to_u64(zk_mac);
    if (zk_mac_set && !ping_mac_set) {
        printf("ZK 0x%lx listens for pings anyway\n", (unsigned long)target);
        return RAWCTL_OK;
    }
    if (zk_mac_set) {
        printf(nr_pings == 0 ? "Cleanup mgt ping state on zk 0x%lx\n" : "Forward mgt ping cmd to zk 0x%lx\n",
               (unsigned long)target);
        std::string text = std::string(ping_dest_text) + " " + (ping_count_text ? ping_count_text : "0");
        int rc = build_frame(ZKOP_PING_FWD, ZKPKT_HDR_LEN + text.size() + 1);
        if (rc == RAWCTL_CONTINUE)
            memcpy(txbuf + ZKPKT_HDR_LEN, text.data(), text.size());
        return rc;
    }
    // The ping target becomes the destination zk. As both flags are now set, a second call would
    // take the forwarding branch above.
    if (ping_mac_set) {
        memcpy(zk_mac, zkmgt_ping_mac, 6);
        zk_mac_set = true;
    }
    // The four payload bytes hold the sequence number, which is the index into zkmgt_pings.
    return build_frame(ZKOP_PING, ZKPKT_HDR_LEN + 4);
}

static int ping_forward(void)
{
    rawctl_sign(txbuf, txlen, true);
    if (send_packet(mgt_sock, txbuf, txlen, &mgt_addr) < 0) {
        printf("ping start: sendto MGT sock failed (err=%d)\n", errno);
        printf("Result:\nfailed\n");
        return RAWCTL_EIO;
    }
    // With a count of zero the command only cleans up, so no reply is awaited.
    if (nr_pings == 0)
        return RAWCTL_OK;
    wait_to_recv(mgt_sock, ZKOP_PING_FWD, rawctl_timeout);
    return RAWCTL_OK;
}

int rawctl_ping_run(void)
{
    if (req_op == ZKOP_PING_FWD)
        return ping_forward();

    if (ping_mac_set) {
        // Stamped before signing, so the first latency includes the time spent on the digest.
        take_time(&zkmgt_pings[0].tx_sec, &zkmgt_pings[0].tx_usec);
        printf("first ping\n");
        rawctl_sign(txbuf, txlen, false);
        printf("Sending PING!\n");
        if (send_packet(mgt_sock, txbuf, txlen, &mgt_addr) < 0) {
            printf("ping: sendto MGT sock failed (err=%d)\n", errno);
            printf("Result:\nfailed\n");
            return RAWCTL_EIO;
        }
    }
    printf("ping wait ...\n");
    // Shows the progress line before the wait even when stdout is a pipe and thus buffered.
    fflush(stdout);
    int64_t start = rawctl_mono();
    size_t rxmax = (size_t)mtu + ETH_HLEN + ZK_EOIP_HDR_LEN;
    uint8_t *rx = alloc_txbuf(rxmax);
    if (!rx)
        return RAWCTL_ENOMEM;
    int rc = RAWCTL_OK;
    for (;;) {
        // The limit covers the whole dialogue, as start is not reset by arriving frames. The loop
        // relies on end_without_reply not returning, because rx is already freed.
        if (rawctl_secs_since(start) > rawctl_timeout) {
            printf("timeout: %d\n", rawctl_timeout);
            free(rx);
            end_without_reply();
        }
        ssize_t len = next_frame(rx, rxmax, ZKOP_PING);
        if (len < 0)
            break;
        if (len == 0)
            continue;
        auto *pkt = (struct zkpkt *)rx;
        if (pkt->hdr.flags & ZKMGT_REQ) {
            // A ping from a peer: answer it with a pong that keeps payload and time stamp.
            pkt->hdr.flags = (uint8_t)((pkt->hdr.flags & ~ZKMGT_REQ) | ZKMGT_RSP);
            // The sender's address must be copied to the destination before the next line
            // overwrites it. The digest comes last, so that it matches the edited frame.
            memcpy(pkt->eth.h_dest, pkt->eth.h_source, 6);
            memcpy(pkt->eth.h_source, my_mac, 6);
            rawctl_digest(rx, (size_t)len);
            if (send_packet(mgt_sock, rx, (size_t)len, &mgt_addr) < 0) {
                printf("pong: sendto MGT sock failed (err=%d)\n", errno);
                break;
            }
        } else if (pkt->hdr.flags & ZKMGT_RSP) {
            // Without a ping table there is nothing to match a pong against, and a shorter frame
            // has no sequence number.
            if (!zkmgt_pings || len < ZKPKT_HDR_LEN + 4)
                continue;
            uint32_t s = get_le32(rx + ZKPKT_HDR_LEN);
            // The sequence number comes from the wire and is bounded before it indexes the table.
            // A count of zero still allows entry 0, which the first ping uses.
            uint32_t entries = nr_pings ? nr_pings : 1;
            if (s >= entries)
                continue;
            take_time(&zkmgt_pings[s].rx_sec, &zkmgt_pings[s].rx_usec);
            // With nr_pings 3, pongs 0 and 1 each trigger the next ping, and pong 2 prints the
            // report and ends the loop. The 64-bit sum cannot wrap.
            if ((uint64_t)s + 1 >= nr_pings) {
                ping_report();
                break;
            }
            // The received pong is turned into the next ping in place, so just one ping is in
            // flight at a time and the rest of its payload is carried along.
            put_le32(rx + ZKPKT_HDR_LEN, s + 1);
            pkt->hdr.flags = (uint8_t)((pkt->hdr.flags & ~ZKMGT_RSP) | ZKMGT_REQ);
            memcpy(pkt->eth.h_dest, pkt->eth.h_source, 6);
            memcpy(pkt->eth.h_source, my_mac, 6);
            take_time(&zkmgt_pings[s + 1].tx_sec, &zkmgt_pings[s + 1].tx_usec);
            rawctl_digest(rx, (size_t)len);
            if (send_packet(mgt_sock, rx, (size_t)len, &mgt_addr) < 0) {
                printf("ping: sendto MGT sock failed (err=%d)\n", errno);
                break;
            }
        } else {
            printf("mgt_hdr->flags & (ZKMGT_RSP | ZKMGT_REQ) == 0 ???\n");
        }
    }
    free(rx);
    return rc;
}

// Sends the request already prepared in txbuf, then answers each frame that carries ZKMGT_NONCE
// until one arrives without it, which ends the dialogue.
int rawctl_timesync(void)
{
    printf("first timesync\n");
    rawctl_sign(txbuf, txlen, false);
    printf("Sending timesync!\n");
    if (send_packet(mgt_sock, txbuf, txlen, &mgt_addr) < 0) {
        printf("timesync: sendto MGT sock failed (err=%d)\n", errno);
        printf("Result:\nfailed\n");
        return RAWCTL_EIO;
    }
    printf("time sync wait ...\n");
    fflush(stdout);
    int64_t start = rawctl_mono();
    size_t rxmax = (size_t)mtu + ETH_HLEN + ZK_EOIP_HDR_LEN;
    uint8_t *rx = alloc_txbuf(rxmax);
    if (!rx)
        return RAWCTL_ENOMEM;
    for (;;) {
        if (rawctl_secs_since(start) > rawctl_timeout) {
            printf("timeout: %d\n", rawctl_timeout);
            free(rx);
            end_without_reply();
        }
        ssize_t len = next_frame(rx, rxmax, ZKOP_TIMESYNC);
        if (len < 0)
            break;
        if (len == 0)
            continue;
        auto *in = (struct zkpkt *)rx;
        if (!(in->hdr.flags & ZKMGT_NONCE)) {
            printf("Result: \n");
            break;
        }
        // The values are read at payload offsets 0 and 8, so the second needs 12 bytes. A value
        // missing from a short frame becomes 0.
        uint32_t a = len >= ZKPKT_HDR_LEN + 4 ? get_le32(rx + ZKPKT_HDR_LEN) : 0;
        uint32_t b = len >= ZKPKT_HDR_LEN + 12 ? get_le32(rx + ZKPKT_HDR_LEN + 8) : 0;
        char text[64];
        // The reply carries the numbers as text: 31 and 0 become "0x1f 0". Two 32-bit values take
        // at most 21 characters, so the text is never cut and tlen is its true length.
        int tlen = snprintf(text, sizeof(text), "%#llx %#llx", (unsigned long long)a, (unsigned long long)b);
        size_t olen = ZKPKT_HDR_LEN + (size_t)tlen + 1;
        uint8_t *out = alloc_txbuf(olen);
        if (!out)
            break;
        // Header fields not overwritten below, such as the op, are carried over from the received
        // frame.
        memcpy(out, rx, ZKPKT_HDR_LEN);
        auto *pkt = (struct zkpkt *)out;
        memcpy(pkt->eth.h_dest, in->eth.h_source, 6);
        memcpy(pkt->eth.h_source, my_mac, 6);
        // Clears bits 0x80 and 0x04, sets 0x40 and 0x02, and keeps the others: 0x85 becomes 0x43.
        pkt->hdr.flags = (uint8_t)((in->hdr.flags & 0x7b) | 0x42);
        memcpy(out + ZKPKT_HDR_LEN, text, (size_t)tlen);
        rawctl_digest(out, olen);
        ssize_t sent = send_packet(mgt_sock, out, olen, &mgt_addr);
        // Each round allocates its own reply, so it is freed before the send result is checked,
        // which covers both paths.
        free(out);
        if (sent < 0) {
            printf("timesync: sendto MGT sock failed (err=%d)\n", errno);
            break;
        }
    }
    free(rx);
    return RAWCTL_OK;
}
