// The management-frame transport: one raw packet socket on the management interface, the queue
// of frames ready to be sent, the queue of sent frames awaiting their reply, the checks on every
// received frame, and the 1-second timer that fails transactions whose replies stop coming.
#include "packet.h"
#include "config.h"
#include "io.h"
#include "numparse.h"
#include "object.h"
#include "syslog.h"
#include "vevent.h"
#include "zkhmac.h"

#include <arpa/inet.h>
#include <endian.h>
#include <errno.h>
#include <net/if_arp.h>
#include <linux/if_packet.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// NULL before setup and after teardown. packet_header refuses to build a request without it and
// packet_timer skips the queues, so both can run when no interface is open.
struct vevent *zkvev;
struct vevent *timvev;

static packet_send_fn test_send; // set by the tests: frames go there instead of the socket

// The key is read from the configuration again on each call, and its length is that of the C
// string, so a key cannot contain a NUL byte. An unset key gives length 0, which packet_open
// refuses, so the transport does not start without one.
static const uint8_t *hmac_key(int *len)
{
	const char *k = cfg_hmac_key ? cfg_hmac_key : "";
	*len = (int)strlen(k);
	return (const uint8_t *)k;
}

// Valid only for an event whose arg was set by packet_open or packet_test_iface; there is no check
// here.
static struct packet_iface *sock_iface(struct vevent *vev) { return (struct packet_iface *)vev->arg; }

// Rebuilds the event with or without EV_WRITE. Reading stays on in both cases. Write interest is
// on only while frames may be queued, because a raw socket is nearly always writable and the loop
// would otherwise spin. An event with no descriptor, as in the tests, is left alone.
static void packet_watch(struct vevent *vev, int want_write)
{
	if (vev->fd < 0)
		return;
	// The event must not be pending when it is assigned again, so it is removed first and added
	// back after.
	vevent_del(vev);
	vevent_assign(vev, (short)(EV_READ | EV_PERSIST | (want_write ? EV_WRITE : 0)), packet_dispatch);
	vevent_add(vev, NULL);
}

// ---- start and stop ------------------------------------------------------------------------

static int packet_open(struct vevent *vev)
{
	const char *fn = "packet_open";
	const char *ifname = cfg_bind_interface ? cfg_bind_interface : "";
	int keylen;
	// The settings are checked before anything is allocated or opened, so these early returns have
	// nothing to undo.
	hmac_key(&keylen);
	if (keylen == 0) {
		log_error_fn(fn, "hmac_key is not set");
		return -1;
	}
	if (!*ifname) {
		log_error_fn(fn, "Interface name must not be empty");
		return -1;
	}
	// IFNAMSIZ counts the NUL: with 16 on Linux, a name of 15 characters is the longest that
	// passes.
	if (strlen(ifname) > IFNAMSIZ - 1) {
		log_error_fn(fn, "Interface name too long");
		return -1;
	}
	struct packet_iface *pif = (struct packet_iface *)calloc(1, sizeof *pif);
	if (!pif) {
		log_error_fn(fn, "malloc(%zu): %s", sizeof *pif, strerror(errno));
		return -1;
	}
	snprintf(pif->ifname, sizeof pif->ifname, "%s", ifname);
	TAILQ_INIT(&pif->pkts_ready);
	TAILQ_INIT(&pif->pkts_toack);

	// With EoIP the frames arrive inside IP packets, so the socket asks for the IP Ethernet type
	// and packet_input picks out the tunnelled ones. Without it the socket asks for the management
	// type directly. The protocol argument of a packet socket is in network byte order.
	int proto = htons(cfg_use_eoip ? ZK_ETH_P_IP : ZK_ETH_P_MGT);
	int s = socket(AF_PACKET, SOCK_RAW, proto);
	if (s < 0) {
		log_error_fn(fn, "socket(AF_PACKET): %s", strerror(errno));
		free(pif);
		return -1;
	}
	int one = 1;
	struct ifreq ifr;
	socklen_t sl;
	if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
		log_error_fn(fn, "setsockopt(SO_REUSEADDR): %s", strerror(errno));
		goto fail;
	}
	if (setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, pif->ifname, (socklen_t)strlen(pif->ifname)) < 0) {
		log_error_fn(fn, "setsockopt(SO_BINDTODEVICE, %s): %s", pif->ifname, strerror(errno));
		goto fail;
	}
	memset(&ifr, 0, sizeof ifr);
	snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", pif->ifname);
	if (ioctl(s, SIOCGIFHWADDR, &ifr) < 0) {
		log_error_fn(fn, "ioctl(SIOCGIFHWADDR, %s): %s", pif->ifname, strerror(errno));
		goto fail;
	}
	if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) {
		log_error_fn(fn, "%s is not an Ethernet device", pif->ifname);
		goto fail;
	}
	// The ioctl results share one union in ifr, so each value is copied out before the next call
	// overwrites it. The name lies outside the union and serves all three calls.
	memcpy(pif->mac, ifr.ifr_hwaddr.sa_data, 6);
	if (ioctl(s, SIOCGIFINDEX, &ifr) < 0) {
		log_error_fn(fn, "ioctl(SIOCGIFINDEX, %s): %s", pif->ifname, strerror(errno));
		goto fail;
	}
	pif->ifindex = ifr.ifr_ifindex;
	if (ioctl(s, SIOCGIFMTU, &ifr) < 0) {
		log_error_fn(fn, "ioctl(SIOCGIFMTU, %s): %s", pif->ifname, strerror(errno));
		goto fail;
	}
	pif->mtu = ifr.ifr_mtu;
	sl = sizeof pif->rcvbuf;
	if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, &pif->rcvbuf, &sl) < 0) {
		log_error_fn(fn, "getsockopt(SO_RCVBUF): %s", strerror(errno));
		goto fail;
	}
	sl = sizeof pif->sndbuf;
	if (getsockopt(s, SOL_SOCKET, SO_SNDBUF, &pif->sndbuf, &sl) < 0) {
		log_error_fn(fn, "getsockopt(SO_SNDBUF): %s", strerror(errno));
		goto fail;
	}
	log_debug_fn(fn, "BIND %s MAC=%02x:%02x:%02x:%02x:%02x:%02x INDEX=%d MTU=%d RCVBUF=%d SNDBUF=%d", pif->ifname,
		     pif->mac[0], pif->mac[1], pif->mac[2], pif->mac[3], pif->mac[4], pif->mac[5], pif->ifindex,
		     pif->mtu, pif->rcvbuf, pif->sndbuf);
	// The event receives the socket and the interface only after every step has succeeded; on
	// failure both are released here and the event is unchanged.
	vev->fd = s;
	vev->arg = pif;
	vev->type = 1;
	return 0;
fail:
	fd_close(s);
	free(pif);
	return -1;
}

// The socket and the tree of packets are ready before either event is added, so no callback can
// meet half-built state. A failure leaves both globals NULL. The timer event is one-shot;
// packet_timer arms it again on each run.
int packet_module_setup(void)
{
	zkvev = vevent_alloc();
	if (!zkvev)
		return -1;
	if (packet_open(zkvev) < 0) {
		vevent_free(zkvev);
		zkvev = NULL;
		return -1;
	}
	RB_INIT(&packets);
	timvev = vevent_alloc();
	if (!timvev) {
		vevent_free(zkvev);
		zkvev = NULL;
		return -1;
	}
	vevent_assign(zkvev, EV_READ | EV_PERSIST, packet_dispatch);
	vevent_add(zkvev, NULL);
	vevent_assign(timvev, 0, packet_timer);
	struct timeval tv = {1, 0};
	vevent_add(timvev, &tv);
	return 0;
}

void packet_module_teardown(void)
{
	struct packet *p;
	// Fails every outstanding transaction while the interface and its queues still exist, since
	// the packets are linked into them. The loop takes the minimum afresh each time because one
	// failure may remove several packets; it ends only because transaction_timeout takes the
	// packet out of the tree.
	while ((p = RB_MIN(packet_tree, &packets)) != NULL)
		transaction_timeout(p->txn);
	if (timvev) {
		if (event_initialized(&timvev->ev))
			vevent_del(timvev);
		vevent_free(timvev);
		timvev = NULL;
	}
	if (zkvev) {
		if (zkvev->fd >= 0)
			vevent_del(zkvev);
		vevent_free(zkvev);
		zkvev = NULL;
	}
}

// Builds the same interface state as packet_open but without a socket, and installs it as zkvev so
// that the request builders work. It also resets the tree of packets, so it must not be called
// while packets are outstanding.
struct vevent *packet_test_iface(const char *ifname, const uint8_t mac[6], int mtu)
{
	struct vevent *vev = vevent_alloc();
	struct packet_iface *pif = (struct packet_iface *)calloc(1, sizeof *pif);
	ZK_ASSERT(vev && pif);
	snprintf(pif->ifname, sizeof pif->ifname, "%s", ifname);
	memcpy(pif->mac, mac, 6);
	pif->mtu = mtu;
	pif->ifindex = 1;
	TAILQ_INIT(&pif->pkts_ready);
	TAILQ_INIT(&pif->pkts_toack);
	vev->arg = pif;
	vev->type = 1;
	zkvev = vev;
	RB_INIT(&packets);
	return vev;
}

// ---- sending ---------------------------------------------------------------------------------

void packet_enque(struct vevent *sockev, struct packet *p, int len)
{
	// len counts the Ethernet header, the management header and the payload, but not the EoIP
	// wrapper, which is added at send time. From here the packet is both in the ready queue and in
	// the tree where packet_input looks up replies.
	struct packet_iface *pif = sock_iface(sockev);
	p->xmit_len = len;
	p->enque_time = p->touch_time = vevent_now();
	// The ready and to-ack queues use the same link, tq_links[1], so a packet may be in only one
	// of them at a time. PKT_F_READY and PKT_F_TOACK record which.
	TAILQ_INSERT_TAIL(&pif->pkts_ready, p, tq_links[1]);
	p->flags |= PKT_F_READY;
	// Ids must be unique among outstanding packets: the id is the tag that a reply carries back,
	// and two packets with one id could not be told apart.
	ZK_ASSERT(RB_INSERT(packet_tree, &packets, p) == NULL);
	packet_watch(sockev, 1);
	log_debug("pkt=%llu ready to send!", (unsigned long long)p->id);
}

// Gives the frame its source MAC and, in EoIP mode, its wrapper. A frame put back after a refused
// send comes through here again; the wrapped flag keeps it from being wrapped twice. Returns the
// length to send, or -1 when memory runs out, with the packet still holding its old buffer.
int packet_prepare_xmit(struct packet_iface *pif, struct packet *p)
{
	uint8_t *inner = p->data + (p->wrapped ? ZK_EOIP_HDR_LEN : 0);
	// An Ethernet header starts with the 6-byte destination, so the source address is at offset 6
	// of the inner frame.
	memcpy(inner + 6, pif->mac, 6);
	if (cfg_use_eoip && !p->wrapped) {
		uint8_t *w = (uint8_t *)malloc((size_t)p->len + ZK_EOIP_HDR_LEN);
		if (!w) {
			log_error_fn("packet_write", "malloc(%zu): %s", (size_t)p->len + ZK_EOIP_HDR_LEN,
				     strerror(errno));
			return -1;
		}
		zk_eoip_wrap(w, p->data, (size_t)p->xmit_len);
		free(p->data);
		p->data = w;
		// Both lengths grow by the wrapper: len is the size of the buffer, xmit_len the part of it
		// that is sent.
		p->len += ZK_EOIP_HDR_LEN;
		p->xmit_len += ZK_EOIP_HDR_LEN;
		p->wrapped = 1;
	}
	return p->xmit_len;
}

// Stamps and signs the frame. It must run after packet_prepare_xmit, which decides where the inner
// frame starts, and after the last change to header or payload, since the digest covers both. The
// digest starts behind the Ethernet header, so that header is not part of it.
void packet_seal(struct packet *p, time_t now)
{
	int off = p->wrapped ? ZK_EOIP_HDR_LEN : 0;
	struct zkpkt *z = (struct zkpkt *)(p->data + off);
	// The timestamp and channel are set before the digest is computed because they lie in the
	// signed range. Both are little-endian, while the fragment count and offset of the same header
	// are read in network order.
	z->hdr.timestamp = htole32((uint32_t)now);
	z->hdr.channel_id = htole16(cfg_chan_id);
	int keylen;
	const uint8_t *key = hmac_key(&keylen);
	zk_generate_hmac_digest((uint8_t *)&z->hdr, p->xmit_len - off - (int)sizeof(struct ethhdr), key, keylen);
}

// A send error that no retry can cure: the frame itself is refused.
static int send_error_is_permanent(int err) { return err == EMSGSIZE || err == EINVAL || err == EFAULT; }

// Sends at most one frame per writable event. Write interest stays on after a send, so the next
// event takes the next frame, and it is turned off only when the queue is found empty.
static void packet_write(struct vevent *vev)
{
	const char *fn = "packet_write";
	struct packet_iface *pif = sock_iface(vev);
	log_debug_fn(fn, "Can write to %s", pif->ifname);
	struct packet *p = TAILQ_FIRST(&pif->pkts_ready);
	if (!p) {
		log_debug_fn(fn, "Ready packets queue empty on %s", pif->ifname);
		packet_watch(vev, 0);
		return;
	}
	// During the send the packet is in neither queue and carries neither queue flag. Each path
	// below must therefore queue it again, complete it or fail its transaction.
	TAILQ_REMOVE(&pif->pkts_ready, p, tq_links[1]);
	p->flags &= ~PKT_F_READY;
	p->touch_time = vevent_now();
	if (packet_prepare_xmit(pif, p) < 0) {
		transaction_timeout(p->txn);
		return;
	}
	for (int tries = 0;; tries++) {
		struct sockaddr_ll sll;
		memset(&sll, 0, sizeof sll);
		sll.sll_family = AF_PACKET;
		sll.sll_ifindex = pif->ifindex;
		sll.sll_halen = 6;
		memcpy(sll.sll_addr, pif->mac, 6);
		// Sealing is inside the loop so that each attempt carries a current timestamp and a digest
		// that matches it.
		packet_seal(p, vevent_now());
		ssize_t n = test_send
				? test_send(p->data, (size_t)p->xmit_len)
				: sendto(vev->fd, p->data, (size_t)p->xmit_len, 0, (struct sockaddr *)&sll, sizeof sll);
		if (n >= 0) {
			log_debug_fn(fn, "sendto(%d): %zd", p->xmit_len, n);
			// A frame that expects no reply is complete once the socket accepts it. Others move to
			// the to-ack queue, where touch_time, set above, starts the wait for the reply.
			if (p->flags & PKT_F_NOACK) {
				transaction_packet_done(p);
			} else {
				p->flags |= PKT_F_TOACK;
				TAILQ_INSERT_TAIL(&pif->pkts_toack, p, tq_links[1]);
			}
			return;
		}
		int err = errno;
		// Transient errors are retried at once: tries runs from 0 to 100, so at most 101 sends are
		// made in one turn before the error is logged and the frame goes back to the queue.
		if ((err == EINTR || err == EAGAIN || err == EWOULDBLOCK) && tries < 100) {
			if (err != EINTR)
				log_warn_fn(fn, "sendto(%d): %s", p->xmit_len, strerror(err));
			continue;
		}
		log_error_fn(fn, "sendto(%d): %s", p->xmit_len, strerror(err));
		if (send_error_is_permanent(err)) {
			// The frame can never go out (too large for the interface, for one): fail its
			// transaction now rather than leave it at the head of the queue for ever.
			transaction_timeout(p->txn);
			return;
		}
		// Back to the head, not the tail, so the order of frames is kept. The next writable event
		// tries again, and packet_timer fails the transaction if this goes on too long.
		TAILQ_INSERT_HEAD(&pif->pkts_ready, p, tq_links[1]);
		p->flags |= PKT_F_READY;
		return;
	}
}

// Runs one write turn with the frame handed to send instead of the socket. A send that reports
// failure must set errno, because packet_write chooses its path by it. The hook is cleared
// afterwards.
void packet_write_turn_with(packet_send_fn send)
{
	test_send = send;
	packet_write(zkvev);
	test_send = NULL;
}

// ---- receiving -------------------------------------------------------------------------------

static void mac_of(const uint8_t *p, unsigned *m)
{
	for (int i = 0; i < 6; i++)
		m[i] = p[i];
}

// A fragment whose payload range meets that of a fragment already filed.
static int rawbuf_overlaps(struct packet *p, struct rawbuf *rb)
{
	// Only the two neighbours by offset need checking, since the fragments already filed do not
	// overlap one another. Take a filed fragment at 1000 with 500 bytes: a new one at 1400 is
	// refused because 1500 > 1400, one at 1500 is accepted, and one at 600 with 500 bytes is
	// refused because 1100 > 1000. The 64-bit sums keep an offset near the 32-bit limit from
	// wrapping.
	size_t plen = rb->size - ZKPKT_HDR_LEN;
	struct rawbuf *next = RB_NFIND(rawbuf_tree, &p->rbufs, rb);
	struct rawbuf *prev = next ? RB_PREV(rawbuf_tree, &p->rbufs, next) : RB_MAX(rawbuf_tree, &p->rbufs);
	if (next && (uint64_t)rb->offset + plen > next->offset)
		return 1;
	if (prev && (uint64_t)prev->offset + (prev->size - ZKPKT_HDR_LEN) > rb->offset)
		return 1;
	return 0;
}

// Takes ownership of rb: it is either filed in the reply of its packet or freed at drop. rb->data
// must have one writable byte beyond rb->size for the NUL added below. The checks go from cheap
// framing tests to the digest, and only then are the other header fields acted upon.
void packet_input(struct rawbuf *rb)
{
	const char *fn = "packet_read";
	uint8_t *f = rb->data;
	size_t len = rb->size;
	int keylen;
	const uint8_t *key = hmac_key(&keylen);

	if (len < sizeof(struct ethhdr)) {
		log_error_fn(fn, "recvfrom(%zu): %zu (truncated packet)", rb->size + 1, len);
		goto drop;
	}
	if (cfg_use_eoip) {
		// Byte 23 is the IP protocol field: 14 bytes of Ethernet header plus offset 9 in the IP
		// header. The length test comes first so that the byte exists. Other IP traffic is normal
		// on this socket, so it is dropped without a log line.
		if (len < ZK_EOIP_HDR_LEN || f[23] != ZK_EOIP_PROTO)
			goto drop;
		// Removes the wrapper in place, so from here on the frame looks the same in both modes.
		// The ranges may overlap, hence memmove. rb->size must follow, because rawbuf_overlaps
		// derives the payload length from it.
		memmove(f, f + ZK_EOIP_HDR_LEN, len - ZK_EOIP_HDR_LEN);
		len -= ZK_EOIP_HDR_LEN;
		rb->size = len;
	}
	if (len < ZKPKT_HDR_LEN) {
		log_error_fn(fn, "Truncated zkmgt packet %zd < %zu)", (ssize_t)len, (size_t)ZKPKT_HDR_LEN);
		goto drop;
	}
	{
		struct zkpkt *z = (struct zkpkt *)f;
		unsigned chan = le16toh(z->hdr.channel_id);
		if (chan != cfg_chan_id) {
			log_error_fn(fn, "recvchan(%u): our chan %u", chan, (unsigned)cfg_chan_id);
			goto drop;
		}
		int r = zk_verify_hmac_digest((uint8_t *)&z->hdr, (int32_t)(len - sizeof(struct ethhdr)), key, keylen);
		if (r != 0) {
			printf("failed hmac auth: %d\n", r);
			fflush(stdout);
			goto drop;
		}
		// The payload is logged below as a C string, so it needs an end even when the sender did
		// not include a NUL.
		f[len] = 0;
		unsigned s[6], d[6];
		mac_of(z->eth.h_source, s);
		mac_of(z->eth.h_dest, d);
		unsigned proto = ntohs(z->eth.h_proto);
		log_debug_fn(fn,
			     "len=%zu src=%02x:%02x:%02x:%02x:%02x:%02x dst=%02x:%02x:%02x:%02x:%02x:%02x proto=%#04x",
			     len, s[0], s[1], s[2], s[3], s[4], s[5], d[0], d[1], d[2], d[3], d[4], d[5], proto);
		// In EoIP mode the socket selected only on the outer type, so the type of the inner frame
		// still has to be checked.
		if (proto != ZK_ETH_P_MGT) {
			log_info_fn(fn, "DROP");
			goto drop;
		}
		// An advertisement answers no request and has no packet to look up, so it is handled
		// before the reply checks. The buffer is freed right after the handler returns; the
		// handler must not keep pointers into it.
		if (z->hdr.flags == ZKMGT_ADV) {
			handle_advertise_nws_frame(f, len);
			goto drop;
		}
		unsigned num = ntohs(z->hdr.num);
		uint32_t offset = ntohl(z->hdr.offset);
		uint64_t tag = le64toh(z->hdr.tag);
		log_debug_fn(fn, "flags=%#x op=%#x num=%u offset=%u tag=%#llx data=%s", z->hdr.flags, z->hdr.op, num,
			     offset, (unsigned long long)tag, (const char *)z->data);
		if (!(z->hdr.flags & ZKMGT_RSP))
			goto drop;
		if (num == 0) {
			log_warn_fn(fn, "Zero number of packets!?");
			goto drop;
		}
		// The tag is the packet id that packet_header wrote into the request. A reply that arrives
		// after its transaction has ended finds no packet and is dropped silently.
		struct packet *p = packet_lookup(tag);
		if (!p)
			goto drop;
		if (p->flags & PKT_F_READY) {
			log_warn_fn(fn, "ACK for a not-yet-sent packet?! (drop)");
			goto drop;
		}
		if (p->flags & PKT_F_ACKED) {
			log_warn_fn(fn, "Duplicate packet ACK?! (drop)");
			goto drop;
		}
		// The offset has to be set before the lookup, since the tree of fragments is ordered by
		// it.
		rb->offset = offset;
		if (RB_FIND(rawbuf_tree, &p->rbufs, rb)) {
			log_warn_fn(fn, "Duplicate rawbuf?! (drop)");
			goto drop;
		}
		// Fragments of one reply must agree on their count and must not overlap: a reply that
		// breaks either is not what the node sent, and joining it would give a wrong text.
		struct rawbuf *first = RB_MIN(rawbuf_tree, &p->rbufs);
		if (first) {
			unsigned first_num = ntohs(((struct zkpkt *)first->data)->hdr.num);
			if (first_num != num) {
				log_warn_fn(fn, "Fragment count %u differs from %u (drop)", num, first_num);
				goto drop;
			}
		}
		if (rawbuf_overlaps(p, rb)) {
			log_warn_fn(fn, "Overlapping rawbuf?! (drop)");
			goto drop;
		}
		// The tree now owns rb, so no path after this may go to drop.
		RB_INSERT(rawbuf_tree, &p->rbufs, rb);
		p->nbufs++;
		// Each accepted fragment restarts the wait, so a long reply times out only when its
		// fragments stop coming, not because of its total length.
		p->touch_time = vevent_now();
		// Fragments may arrive in any order: with num = 3 the third one accepted completes the
		// packet, whichever offset it has. The packet may be gone after the completion call, so
		// nothing touches it afterwards.
		if ((unsigned)p->nbufs >= num)
			transaction_packet_done(p);
		return;
	}
drop:
	rawbuf_free(rb);
}

static void packet_read(struct vevent *vev)
{
	const char *fn = "packet_read";
	ssize_t n;
	for (;;) {
		// Peeking with MSG_TRUNC and no buffer returns the real length of the next frame and
		// leaves it in the socket, so the buffer can be allocated to fit.
		n = recv(vev->fd, NULL, 0, MSG_PEEK | MSG_TRUNC);
		if (n >= 0)
			break;
		if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
			log_warn_fn(fn, "recvfrom(PEEK): %s", strerror(errno));
			if (errno != EINTR)
				return; // nothing waits after all; the loop calls again when something does
			continue;
		}
		log_error_fn(fn, "recvfrom(PEEK): %s", strerror(errno));
		return;
	}
	log_debug_fn(fn, "recvfrom(PEEK): %zd", n);
	if (n == 0)
		return;
	struct rawbuf *rb = rawbuf_alloc((size_t)n);
	if (!rb)
		return;
	size_t bufsize = (size_t)n;
	for (int tries = 0;; tries++) {
		n = recv(vev->fd, rb->data, bufsize, MSG_TRUNC);
		if (n >= 0)
			break;
		if ((errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) && tries < 100) {
			if (errno != EINTR)
				log_warn_fn(fn, "recvfrom(%zu): %s", bufsize, strerror(errno));
			continue;
		}
		log_error_fn(fn, "recvfrom(%zu): %s", bufsize, strerror(errno));
		rawbuf_free(rb);
		return;
	}
	// MSG_TRUNC makes recv return the full length of the frame even when it was cut to the buffer.
	// A larger number than bufsize means the tail is lost, so the frame is discarded.
	if ((size_t)n > bufsize) {
		log_error_fn(fn, "recvfrom(%zu): %zd (oversized packet)", bufsize, n);
		rawbuf_free(rb);
		return;
	}
	rb->size = (size_t)n;
	packet_input(rb);
}

void packet_dispatch(int fd, short events, void *arg)
{
	struct vevent *vev = (struct vevent *)arg;
	if (events & EV_WRITE)
		packet_write(vev);
	if (events & EV_READ)
		packet_read(vev);
}

// ---- the transport timer ---------------------------------------------------------------------

// Fails the transaction of the first packet of the queue that waited too long; 1 when one did.
static int packet_expire_one(struct packet_list *q, time_t now, int by_touch)
{
	struct packet *p;
	TAILQ_FOREACH(p, q, tq_links[1])
	{
		// The to-ack queue is measured by touch_time, the last send or fragment. The ready queue
		// is measured by enque_time, because packet_write renews touch_time on every attempt and a
		// frame that is refused again and again would never expire. The comparison is strict: a
		// wait of exactly the limit is still allowed.
		time_t since = now - (by_touch ? p->touch_time : p->enque_time);
		if (since > PACKET_TIMEOUT_SECS) {
			transaction_timeout(p->txn);
			return 1;
		}
	}
	return 0;
}

void packet_timer(int fd, short events, void *arg)
{
	time_t now = vevent_now();
	if (zkvev) {
		struct packet_iface *pif = sock_iface(zkvev);
		struct packet *p;
		TAILQ_FOREACH(p, &pif->pkts_toack, tq_links[1])
		log_debug("pkt %llu enqueued %u sent %u seconds ago", (unsigned long long)p->id,
			  (unsigned)(now - p->enque_time), (unsigned)(now - p->touch_time));
		// The completion may free any packet: start the walk again after each failure.
		while (packet_expire_one(&pif->pkts_toack, now, 1))
			;
		// A frame that the socket keeps refusing fails the same way instead of blocking the queue.
		while (packet_expire_one(&pif->pkts_ready, now, 0))
			;
	}
	// The timer fires once per arming, so it is armed again at the end of each run, also when
	// there is no interface.
	if (timvev && event_initialized(&timvev->ev)) {
		struct timeval tv = {1, 0};
		vevent_add(timvev, &tv);
	}
}

// ---- request builders ------------------------------------------------------------------------

// A new packet of the transaction with the 80-byte header filled for the head of the node's MAC
// list; NULL (nothing changed) when the node has no MAC or memory runs out.
static struct packet *packet_header(struct transaction *txn, struct zknode *node, uint8_t flags, uint8_t op)
{
	// The head of the list is the address used for this request; packet_finish rotates the list
	// after queuing, so successive requests go through the node's addresses in turn.
	struct macaddr *m = TAILQ_FIRST(&node->macs);
	if (!m || !zkvev)
		return NULL;
	struct packet *p = packet_alloc(zkvev, txn);
	if (!p)
		return NULL;
	// Fields not set here stay zero until the frame is sent: packet_prepare_xmit adds the source
	// MAC, packet_seal the timestamp, channel and digest.
	memset(p->data, 0, ZKPKT_HDR_LEN);
	struct zkpkt *z = (struct zkpkt *)p->data;
	// The address is a number whose highest byte of 48 bits goes first on the wire: 0x001122334455
	// gives shifts of 40, 32 and so on down to 0, and the bytes 00 11 22 33 44 55.
	for (int i = 0; i < 6; i++)
		z->eth.h_dest[i] = (uint8_t)(m->addr >> (40 - 8 * i));
	z->eth.h_proto = htons(ZK_ETH_P_MGT);
	z->hdr.flags = flags;
	z->hdr.op = op;
	z->hdr.tag = htole64(p->id);
	return p;
}

// For a packet that packet_header built but packet_enque has not seen. The transaction itself is
// not freed and remains with the caller.
static void packet_drop_unsent(struct packet *p)
{
	packet_unlink(p);
	packet_free(p);
}

// Queues the frame (header and, with a text, the text and its NUL) and rotates the MAC list.
static int packet_finish(struct zknode *node, struct packet *p, const char *text)
{
	int len = ZKPKT_HDR_LEN;
	if (text) {
		size_t n = strlen(text);
		// NULL means a frame without payload, but an empty text is an error, as is one that does
		// not fit with its NUL. The packet is dropped and the MAC list is not rotated. With the
		// 80-byte header, the text "12" gives a frame of 80 + 2 + 1 = 83 bytes.
		if (n == 0 || n + ZKPKT_HDR_LEN + 1 > (size_t)p->len) {
			packet_drop_unsent(p);
			return -1;
		}
		memcpy(p->data + ZKPKT_HDR_LEN, text, n + 1);
		len = (int)(ZKPKT_HDR_LEN + n + 1);
	}
	packet_enque(zkvev, p, len);
	macaddr_list_rotate(&node->macs);
	return 0;
}

// The common path of most builders: 0 means queued, not sent or answered. The outcome reaches the
// transaction later, through packet_input, packet_write or the timer. On -1 nothing was queued.
int packet_req(struct transaction *txn, struct zknode *node, uint8_t class_flags, uint8_t op, const char *text)
{
	struct packet *p = packet_header(txn, node, (uint8_t)(class_flags | ZKMGT_REQ), op);
	if (!p)
		return -1;
	return packet_finish(node, p, text);
}

int packet_vm_op(struct transaction *txn, struct zknode *node, uint32_t domid, uint8_t op, const char *text)
{
	char buf[16];
	// Without a text the domain id in decimal is the payload; with one, domid is not used and the
	// text must name the domain itself. Ten digits are the most a 32-bit id needs, so the buffer
	// is large enough.
	if (!text) {
		snprintf(buf, sizeof buf, "%u", domid);
		text = buf;
	}
	return packet_req(txn, node, ZKMGT_VM, op, text);
}

// Formats a payload into a buffer of limit characters (and the NUL); -1 when it does not fit.
static int fmt_text(char *buf, size_t limit, const char *fn, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
static int fmt_text(char *buf, size_t limit, const char *fn, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	// vsnprintf returns the length the whole text would have had, so a text that was cut is
	// detected and refused rather than sent short. buf must hold limit + 1 bytes.
	int n = vsnprintf(buf, limit + 1, fmt, ap);
	va_end(ap);
	if (n < 0 || (size_t)n > limit)
		return -1;
	log_debug_fn(fn, "buf=%s", buf);
	return 0;
}

// Ends the calling function: both paths return from it, so nothing after the macro runs. It uses
// the caller's txn and node by name, and __func__ puts the caller's name in the log. A text longer
// than limit gives -1 before any packet is allocated.
#define REQ_TEXT(limit, cls, op, ...)                                  \
	do {                                                           \
		char buf[(limit) + 1];                                 \
		if (fmt_text(buf, (limit), __func__, __VA_ARGS__) < 0) \
			return -1;                                     \
		return packet_req(txn, node, (cls), (op), buf);        \
	} while (0)

// Frame-bounded texts: the packet's buffer is the limit.
#define FRAME_LIMIT 65535

int packet_info_vm_list(struct transaction *txn, struct zknode *node)
{
	return packet_req(txn, node, ZKMGT_INFO, ZKOP_VM_LIST, NULL);
}
int packet_info_numa(struct transaction *txn, struct zknode *node)
{
	return packet_req(txn, node, ZKMGT_INFO, ZKOP_NUMA_INFO, NULL);
}
int packet_info_lspci(struct transaction *txn, struct zknode *node)
{
	return packet_req(txn, node, ZKMGT_INFO, ZKOP_LSPCI, NULL);
}
int packet_info_lsvifs(struct transaction *txn, struct zknode *node)
{
	return packet_req(txn, node, ZKMGT_INFO, ZKOP_LSVIFS, NULL);
}
int packet_info_lsvbds(struct transaction *txn, struct zknode *node)
{
	return packet_req(txn, node, ZKMGT_INFO, ZKOP_LSVBDS, NULL);
}
int packet_info_lsluns(struct transaction *txn, struct zknode *node)
{
	return packet_req(txn, node, ZKMGT_INFO, ZKOP_LSLUNS, NULL);
}
int packet_info_hwinfo(struct transaction *txn, struct zknode *node)
{
	return packet_req(txn, node, ZKMGT_INFO, ZKOP_HWINFO, NULL);
}
int packet_info_vm_vcpuinfo(struct transaction *txn, struct zknode *node, uint32_t domid)
{
	REQ_TEXT(63, ZKMGT_INFO, ZKOP_VCPUINFO, "%u", domid);
}
int packet_livepatch_list(struct transaction *txn, struct zknode *node)
{
	return packet_req(txn, node, ZKMGT_INFO, ZKOP_LIVEPATCH_LIST, NULL);
}
int packet_livepatch_add(struct transaction *txn, struct zknode *node, const char *name, uint32_t memreg_id)
{
	// The region id is in hexadecimal without a prefix, unlike the decimal timeout in the action
	// request below.
	REQ_TEXT(255, ZKMGT_INFO, ZKOP_LIVEPATCH_UPLOAD, "%s %x", name, memreg_id);
}
int packet_livepatch_action(struct transaction *txn, struct zknode *node, const char *name, const char *action,
			    uint32_t timeout)
{
	REQ_TEXT(255, ZKMGT_INFO, ZKOP_LIVEPATCH_ACTION, "%s %s %u", name, action, timeout);
}

int packet_vm_mod_list(struct transaction *txn, struct zknode *node)
{
	return packet_req(txn, node, ZKMGT_VM, ZKOP_MOD_LIST, NULL);
}
int packet_mod_add(struct transaction *txn, struct zknode *node, const char *name, unsigned long long vaddr,
		   unsigned long long size, const char *cmdline)
{
	// Address and size are hexadecimal. The command line comes last, and one that pushes the text
	// past 127 characters makes the request fail instead of being cut.
	REQ_TEXT(127, ZKMGT_VM, ZKOP_MOD_CREATE, "%s %llx %llx %s", name, vaddr, size, cmdline);
}
int packet_mod_rm(struct transaction *txn, struct zknode *node, uint32_t modidx)
{
	REQ_TEXT(127, ZKMGT_VM, ZKOP_MOD_DESTROY, "%u", modidx);
}

int packet_vm_create(struct transaction *txn, struct zknode *node, uint32_t kidx, int ridx, uint32_t mem,
		     uint32_t max_mem, uint32_t vcpus, int poolid, const char *name, const char *type,
		     const char *cmdline)
{
	struct packet *p = packet_header(txn, node, ZKMGT_VM | ZKMGT_REQ, ZKOP_VM_CREATE);
	if (!p)
		return -1;
	// The text is written straight into the packet's buffer rather than through a fixed local one,
	// so a long command line is limited only by the room left behind the header.
	char *ptr = (char *)p->data + ZKPKT_HDR_LEN;
	size_t room = (size_t)p->len - ZKPKT_HDR_LEN;
	// An absent or empty command line uses the shorter format, so the text ends after the type
	// with no trailing space.
	int n = cmdline && *cmdline ? snprintf(ptr, room, "%u %d %u %u %u %d %s %s %s", kidx, ridx, mem, max_mem, vcpus,
					       poolid, name, type, cmdline)
				    : snprintf(ptr, room, "%u %d %u %u %u %d %s %s", kidx, ridx, mem, max_mem, vcpus,
					       poolid, name, type);
	if (n < 0 || (size_t)n >= room) {
		packet_drop_unsent(p);
		return -1;
	}
	log_debug("ptr=`%s'", ptr);
	packet_enque(zkvev, p, ZKPKT_HDR_LEN + n + 1);
	macaddr_list_rotate(&node->macs);
	return 0;
}
int packet_vm_destroy(struct transaction *txn, struct zknode *node, uint32_t domid)
{
	return packet_vm_op(txn, node, domid, ZKOP_VM_DESTROY, NULL);
}
int packet_vm_pause(struct transaction *txn, struct zknode *node, uint32_t domid)
{
	return packet_vm_op(txn, node, domid, ZKOP_VM_PAUSE, NULL);
}
int packet_vm_unpause(struct transaction *txn, struct zknode *node, uint32_t domid)
{
	return packet_vm_op(txn, node, domid, ZKOP_VM_UNPAUSE, NULL);
}
int packet_vm_reboot(struct transaction *txn, struct zknode *node, uint32_t domid)
{
	return packet_vm_op(txn, node, domid, ZKOP_VM_REBOOT, NULL);
}
int packet_vm_shutdown(struct transaction *txn, struct zknode *node, uint32_t domid)
{
	return packet_vm_op(txn, node, domid, ZKOP_VM_SHUTDOWN, NULL);
}

int packet_vm_add_vnic(struct transaction *txn, struct zknode *node, uint32_t domid, unsigned long long netid,
		       const uint32_t mac[6])
{
	// The bytes arrive as 32-bit values, and %02x sets only a minimum width: 0x100 would print as
	// three digits and spoil the address.
	for (int i = 0; i < 6; i++)
		if (mac[i] > 0xff)
			return -1;
	// Two hex digits per byte: a node reads "0a", never " a".
	REQ_TEXT(63, ZKMGT_VM, ZKOP_ADD_VIF, "%u %llu %02x:%02x:%02x:%02x:%02x:%02x", domid, netid, mac[0], mac[1],
		 mac[2], mac[3], mac[4], mac[5]);
}

// Turns "xvda" plus a decimal number into a disk name: the number divided by 256 selects the
// letters, the remainder is the partition, left out when 0. "xvda0" gives "xvda", "xvda257" gives
// "xvdb1" and "xvda6656" gives "xvdaa", since 6656 / 256 = 26. num receives the whole number and
// is set only on success.
int encode_disk_name(const char *vbd, char *out, size_t outlen, unsigned *num)
{
	if (!vbd || strncmp(vbd, "xvda", 4) != 0)
		return -1;
	const char *d = vbd + 4;
	// The digits must be present and run to the end of the name. Nine digits at most keep the
	// value below 2^32, so the cast to unsigned loses nothing.
	size_t nd = strspn(d, "0123456789");
	if (nd == 0 || d[nd] != '\0' || nd > 9)
		return -1;
	unsigned n = (unsigned)num_atoull(d, 10);
	char letters[16];
	int li = (int)sizeof letters - 1;
	letters[li] = '\0';
	unsigned long v = n / 256 + 1; // bijective base 26: 0 -> a, 25 -> z, 26 -> aa
	// The letters are produced from the last to the first, so they fill the buffer from its end.
	// Taking 1 off before each step is what makes 27 come out as "aa" rather than with a zero
	// digit.
	while (v > 0 && li > 0) {
		v--;
		letters[--li] = (char)('a' + v % 26);
		v /= 26;
	}
	int w = (n % 256) ? snprintf(out, outlen, "xvd%s%u", letters + li, n % 256)
			  : snprintf(out, outlen, "xvd%s", letters + li);
	if (w < 0 || (size_t)w >= outlen)
		return -1;
	*num = n;
	return 0;
}

int packet_vm_add_vbd(struct transaction *txn, struct zknode *node, uint32_t domid, const char *vbmap, const char *vbd,
		      const char *devtype, const char *removable, const char *readonly)
{
	char disk[32];
	unsigned n;
	if (encode_disk_name(vbd, disk, sizeof disk, &n) < 0)
		return -1;
	// The node gets both forms of the disk: for "xvda257" the name "xvdb1" and the number 257.
	REQ_TEXT(127, ZKMGT_VM, ZKOP_ADD_VBD, "%u,vbmap,%s,raw,0,,%s,%s,%u,%s,%s", domid, vbmap, devtype, disk, n,
		 removable, readonly);
}

int packet_vm_add_vbd_local(struct transaction *txn, struct zknode *node, uint32_t domid, const char *vbd,
			    uint32_t bdomid, uint32_t bmajor, uint32_t bminor)
{
	(void)bmajor; // not sent
	// At most 7 characters, so the part before the first digit always fits in letters with its
	// NUL. A name without a digit is refused. "sda3" is split into "sda" and 3.
	if (!vbd || !*vbd || strlen(vbd) > 7)
		return -1;
	size_t nl = strcspn(vbd, "0123456789");
	if (vbd[nl] == '\0')
		return -1;
	char letters[8];
	memcpy(letters, vbd, nl);
	letters[nl] = '\0';
	unsigned num = (unsigned)num_atoull(vbd + nl, 10);
	REQ_TEXT(63, ZKMGT_VM, ZKOP_ADD_VBD, "%u,local,%s,raw,%s,%u,disk,%u,%u,0,w", domid, "BLAH", letters, bdomid,
		 bminor, num);
}

int packet_vdev_remove(struct transaction *txn, struct zknode *node, uint32_t domid, uint32_t devid, uint32_t type)
{
	REQ_TEXT(63, ZKMGT_VM, ZKOP_VDEV_REMOVE, "%u %u %u", domid, devid, type);
}
int packet_vdev_disconnect(struct transaction *txn, struct zknode *node, uint32_t domid, uint32_t devid, uint32_t type)
{
	REQ_TEXT(63, ZKMGT_VM, ZKOP_VDEV_DISCONNECT, "%u %u %u", domid, devid, type);
}
enum { VDEV_NET = 0, VDEV_PCI = 1, VDEV_BLOCK = 2, VDEV_CONS = 3 };
int packet_vm_rm_vbd(struct transaction *txn, struct zknode *node, uint32_t domid, uint32_t devid)
{
	// The device type is the third number of the text: 2 for a block device here, 0 for a network
	// device in the vnic calls.
	return packet_vdev_remove(txn, node, domid, devid, VDEV_BLOCK);
}
int packet_vm_rm_vnic(struct transaction *txn, struct zknode *node, uint32_t domid, uint32_t devid)
{
	return packet_vdev_remove(txn, node, domid, devid, VDEV_NET);
}
int packet_vm_disconn_vbd(struct transaction *txn, struct zknode *node, uint32_t domid, uint32_t devid)
{
	return packet_vdev_disconnect(txn, node, domid, devid, VDEV_BLOCK);
}
int packet_vm_disconn_vnic(struct transaction *txn, struct zknode *node, uint32_t domid, uint32_t devid)
{
	return packet_vdev_disconnect(txn, node, domid, devid, VDEV_NET);
}

int packet_dk_reboot(struct transaction *txn, struct zknode *node) { REQ_TEXT(15, ZKMGT_VM, ZKOP_REBOOT, "%u", 0u); }
int packet_dk_control(struct transaction *txn, struct zknode *node, const char *command)
{
	// A NULL command becomes an empty text, which packet_finish refuses with -1. Passing NULL on
	// would instead queue a frame without payload.
	return packet_req(txn, node, ZKMGT_VM, ZKOP_DK_CONTROL, command ? command : "");
}
int packet_vm_vcpu_pin(struct transaction *txn, struct zknode *node, uint32_t domid, uint32_t vcpu, uint32_t cpu)
{
	REQ_TEXT(63, ZKMGT_VM, ZKOP_VCPU_PIN, "%u %u %u", domid, vcpu, cpu);
}
int packet_vm_vcpu_unpin(struct transaction *txn, struct zknode *node, uint32_t domid, uint32_t vcpu)
{
	REQ_TEXT(63, ZKMGT_VM, ZKOP_VCPU_UNPIN, "%u %u", domid, vcpu);
}
int packet_vm_set_target(struct transaction *txn, struct zknode *node, uint32_t domid, const char *args)
{
	char buf[4096];
	if (fmt_text(buf, sizeof buf - 1, __func__, "%u %s", domid, args) < 0)
		return -1;
	log_info("set target: %s\n", buf);
	return packet_req(txn, node, ZKMGT_VM, ZKOP_SET_TARGET, buf);
}

int packet_lun_inject(struct transaction *txn, struct zknode *node, uint32_t zk_id, uint32_t node_id, uint32_t major,
		      uint32_t minor, uint32_t size, uint32_t qlen, const char *mac, unsigned long long chkpnt,
		      uint32_t vbd_minor, unsigned long long v2p_alloc_unit, uint32_t v2p_memregid,
		      const struct aoelun *lun)
{
	// The lun id is hexadecimal, and 0 is sent when no lun is given; the other numbers are
	// decimal.
	REQ_TEXT(127, ZKMGT_VM, ZKOP_AOELUN_INJECT, "%u %u %u %u %u %u %s %llu %llx %u %llu %u", zk_id, node_id, major,
		 minor, size, qlen, mac, chkpnt, (unsigned long long)(lun ? lun->id : 0), vbd_minor, v2p_alloc_unit,
		 v2p_memregid);
}
int packet_lun_control(struct transaction *txn, struct zknode *node, const char *command)
{
	return packet_req(txn, node, ZKMGT_VM, ZKOP_LUN_CONTROL, command ? command : "");
}
int packet_zk_vbmap_create(struct transaction *txn, struct zknode *node, const char *uuid, const char *args)
{
	// The first call only measures, so the text can be as long as the arguments need;
	// packet_finish still refuses one that does not fit in the packet.
	int n = snprintf(NULL, 0, "%s,%s", uuid, args);
	if (n < 0)
		return -1;
	char *buf = (char *)malloc((size_t)n + 1);
	if (!buf) {
		log_error("malloc(%d): %s", n + 1, strerror(errno));
		return -1;
	}
	snprintf(buf, (size_t)n + 1, "%s,%s", uuid, args);
	log_debug("buf=%s", buf);
	// The text is copied into the packet before packet_req returns, so the buffer can be freed
	// whether or not the request was queued.
	int r = packet_req(txn, node, ZKMGT_VM, ZKOP_VBMAP_ADD, buf);
	free(buf);
	return r;
}
int packet_zk_vbmap_destroy(struct transaction *txn, struct zknode *node, const char *uuid)
{
	return packet_req(txn, node, ZKMGT_VM, ZKOP_VBMAP_DESTROY, uuid ? uuid : "");
}

int packet_cpupool_list(struct transaction *txn, struct zknode *node)
{
	// All the cpupool requests share one opcode and a text of five fields. The first field selects
	// the operation, and fields that an operation does not use are sent as 0 so that the positions
	// stay fixed.
	REQ_TEXT(63, ZKMGT_VM, ZKOP_CPUPOOL, "%d %d %d %d %d", 8, 0, 0, 0, 0);
}
int packet_cpupool_create(struct transaction *txn, struct zknode *node)
{
	REQ_TEXT(63, ZKMGT_VM, ZKOP_CPUPOOL, "%d 0 0 0 0", 1);
}
int packet_cpupool_destroy(struct transaction *txn, struct zknode *node, uint32_t pool_id)
{
	REQ_TEXT(63, ZKMGT_VM, ZKOP_CPUPOOL, "%d %u 0 0 0", 2, pool_id);
}
int packet_cpupool_addcpu(struct transaction *txn, struct zknode *node, uint32_t pool_id, const char *cpus)
{
	REQ_TEXT(63, ZKMGT_VM, ZKOP_CPUPOOL, "%d %u 0 0 %s", 4, pool_id, cpus);
}
int packet_cpupool_rmcpu(struct transaction *txn, struct zknode *node, uint32_t pool_id, const char *cpus)
{
	REQ_TEXT(63, ZKMGT_VM, ZKOP_CPUPOOL, "%d %u 0 0 %s", 5, pool_id, cpus);
}
int packet_cpupool_movedomain(struct transaction *txn, struct zknode *node, uint32_t pool_id, uint32_t domid)
{
	REQ_TEXT(63, ZKMGT_VM, ZKOP_CPUPOOL, "%d %u 0 %u 0", 6, pool_id, domid);
}

int packet_vm_mem_region_alloc(struct transaction *txn, struct zknode *node, unsigned long long mreg_size)
{
	REQ_TEXT(63, ZKMGT_VM, ZKOP_MEM_REGION_ALLOC, "%llx", mreg_size);
}
int packet_vm_mem_region_free(struct transaction *txn, struct zknode *node, uint32_t mreg_id)
{
	REQ_TEXT(15, ZKMGT_VM, ZKOP_MEM_REGION_FREE, "%x", mreg_id);
}
int packet_vm_mem_region_list(struct transaction *txn, struct zknode *node)
{
	return packet_req(txn, node, ZKMGT_VM, ZKOP_MEM_REGION_LIST, NULL);
}
int packet_vm_mem_region_register(struct transaction *txn, struct zknode *node, uint32_t zk_id,
				  unsigned long long mreg_vaddr, unsigned long long mreg_size)
{
	// Three hexadecimal numbers joined by colons, at most 8 + 16 + 16 digits, so the text always
	// fits in the limit.
	REQ_TEXT(63, ZKMGT_VM, ZKOP_MEM_REGION_REGISTER, "%x:%llx:%llx", zk_id, mreg_vaddr, mreg_size);
}

int packet_nw_list(struct transaction *txn, struct zknode *node)
{
	return packet_req(txn, node, ZKMGT_NET, ZKOP_NW_LIST, NULL);
}
int packet_nw_create(struct transaction *txn, struct zknode *node, unsigned long long id)
{
	// Network ids are decimal in all of these requests. A 64-bit number needs at most 20
	// characters, so even the requests with two numbers stay well below 63.
	REQ_TEXT(63, ZKMGT_NET, ZKOP_NW_CREATE, "%llu", id);
}
int packet_nw_destroy(struct transaction *txn, struct zknode *node, unsigned long long id)
{
	REQ_TEXT(63, ZKMGT_NET, ZKOP_NW_DESTROY, "%llu", id);
}
int packet_set_filter(struct transaction *txn, struct zknode *node, unsigned long long id, unsigned long long filter)
{
	REQ_TEXT(63, ZKMGT_NET, ZKOP_NW_SET_FILTER, "%llu %llu", id, filter);
}
int packet_add_nw_physnetif(struct transaction *txn, struct zknode *node, unsigned long long id, long long physnetif)
{
	REQ_TEXT(63, ZKMGT_NET, ZKOP_NW_SET_PHYSNETIF, "%llu %lld", id, physnetif);
}
int packet_rm_nw_physnetif(struct transaction *txn, struct zknode *node, unsigned long long id, long long physnetif)
{
	REQ_TEXT(63, ZKMGT_NET, ZKOP_NW_RM_PHYSNETIF, "%llu %lld", id, physnetif);
}
int packet_set_nw_sfcnetif(struct transaction *txn, struct zknode *node, unsigned long long id, long long sfcnetif)
{
	REQ_TEXT(63, ZKMGT_NET, ZKOP_NW_SET_SFCNETIF, "%llu %lld", id, sfcnetif);
}
int packet_nw_enable_sfc(struct transaction *txn, struct zknode *node, unsigned long long id)
{
	REQ_TEXT(63, ZKMGT_NET, ZKOP_NW_ENABLE_SFC, "%llu", id);
}
int packet_nw_disable_sfc(struct transaction *txn, struct zknode *node, unsigned long long id)
{
	REQ_TEXT(63, ZKMGT_NET, ZKOP_NW_DISABLE_SFC, "%llu", id);
}
int packet_nw_enable_mac_masking(struct transaction *txn, struct zknode *node, unsigned long long id)
{
	REQ_TEXT(63, ZKMGT_NET, ZKOP_NW_ENABLE_MAC_MASKING, "%llu", id);
}
int packet_nw_disable_mac_masking(struct transaction *txn, struct zknode *node, unsigned long long id)
{
	REQ_TEXT(63, ZKMGT_NET, ZKOP_NW_DISABLE_MAC_MASKING, "%llu", id);
}
int packet_nw_enable_dedicated(struct transaction *txn, struct zknode *node, unsigned long long id)
{
	REQ_TEXT(63, ZKMGT_NET, ZKOP_NW_ENABLE_DEDICATED, "%llu", id);
}
int packet_nw_disable_dedicated(struct transaction *txn, struct zknode *node, unsigned long long id)
{
	REQ_TEXT(63, ZKMGT_NET, ZKOP_NW_DISABLE_DEDICATED, "%llu", id);
}
int packet_set_daisy_chain(struct transaction *txn, struct zknode *node, unsigned long long vif_id)
{
	REQ_TEXT(63, ZKMGT_NET, ZKOP_SET_DAISY_CHAIN, "%llu", vif_id);
}

int packet_time_sync(struct transaction *txn, struct zknode *node, unsigned long long value, int nonce)
{
	// Only the low byte of nonce counts: 0x100 is treated like 0. A nonzero byte sends the value
	// in decimal with the nonce flag; otherwise it goes in hexadecimal without the flag. The value
	// 255 is thus sent as "255" or "0xff".
	int first = (nonce & 0xff) != 0;
	char buf[32];
	if (first)
		snprintf(buf, sizeof buf, "%llu", value);
	else
		snprintf(buf, sizeof buf, "%#llx", value);
	struct packet *p =
	    packet_header(txn, node, (uint8_t)(ZKMGT_REQ | ZKMGT_NET | (first ? ZKMGT_NONCE : 0)), ZKOP_TIMESYNC);
	if (!p)
		return -1;
	return packet_finish(node, p, buf);
}

void packet_zk_advertise_cb(struct transaction *txn)
{
	// No API caller waits for an advertisement, so there is nobody to answer and the transaction
	// is simply freed.
	ZK_ASSERT(txn->api_data.ptr == NULL && txn->api_data.fun == NULL);
	transaction_free(txn);
}

void packet_zk_advertise(struct zknode *node)
{
	if (TAILQ_EMPTY(&node->macs))
		return;
	struct transaction *txn = transaction_alloc();
	if (!txn)
		return;
	// Once the frame is queued, this callback is what frees the transaction; before that, the
	// failure path below has to do it.
	txn->api_cb = packet_zk_advertise_cb;
	struct packet *p = packet_header(txn, node, ZKMGT_VM | ZKMGT_REQ, ZKOP_ZK_ADVERTISE);
	if (!p) {
		transaction_free(txn);
		return;
	}
	// The flag must be set before the frame is sent, because packet_write reads it to decide
	// whether to complete the packet or wait for a reply.
	p->flags |= PKT_F_NOACK;
	// Without a text packet_finish has no failing path, so its result needs no check.
	packet_finish(node, p, NULL);
}
