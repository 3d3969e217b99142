// Transactions, packets and received buffers.
#include "txn.h"
#include "packet.h"
#include "syslog.h"
#include "vevent.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

// Keeps the bookkeeping for transactions and their packets. A packet sits on its transaction's
// pkts_all through tq_links[0], while tq_links[1] is shared by the interface's ready and
// awaiting-reply queues and the transaction's acked and failed lists, so it can be in just one of
// those four at a time, as told by its flags. Completion or timeout first takes the packet out of
// the global tree and its queue, then files it under its result.
struct packet_tree packets = RB_INITIALIZER(&packets);
uint64_t next_packet_id;

// Compares instead of subtracting, since a difference of unsigned offsets would wrap. Equal
// offsets compare as 0, so the tree holds one fragment per offset.
int rawbuf_cmp(struct rawbuf *a, struct rawbuf *b) { return a->offset < b->offset ? -1 : a->offset > b->offset; }
int packet_cmp(struct packet *a, struct packet *b) { return a->id < b->id ? -1 : a->id > b->id; }
RB_GENERATE(rawbuf_tree, rawbuf, rb_links, rawbuf_cmp)
RB_GENERATE(packet_tree, packet, rb_links, packet_cmp)

struct transaction *transaction_alloc(void)
{
	struct transaction *t = (struct transaction *)calloc(1, sizeof *t);
	if (!t) {
		log_error("malloc(%zu): %s", sizeof *t, strerror(errno));
		return NULL;
	}
	TAILQ_INIT(&t->pkts_all);
	TAILQ_INIT(&t->pkts_acked);
	TAILQ_INIT(&t->pkts_failed);
	return t;
}

void transaction_free(struct transaction *t)
{
	struct packet *p;
	while ((p = TAILQ_FIRST(&t->pkts_all)) != NULL) {
		// A packet still queued on an interface must be dequeued before its transaction is freed,
		// or the queue would keep a dangling pointer.
		ZK_ASSERT(!(p->flags & (PKT_F_READY | PKT_F_TOACK)));
		TAILQ_REMOVE(&t->pkts_all, p, tq_links[0]);
		if (p->flags & PKT_F_ACKED) {
			TAILQ_REMOVE(&t->pkts_acked, p, tq_links[1]);
			ZK_ASSERT(--t->nacks >= 0);
		} else if (p->flags & PKT_F_FAILED) {
			TAILQ_REMOVE(&t->pkts_failed, p, tq_links[1]);
			ZK_ASSERT(--t->nfail >= 0);
		}
		ZK_ASSERT(--t->npkts >= 0);
		packet_free(p);
	}
	free(t);
}

// Out of the ready or awaiting-reply queue of its interface, if in one.
static void packet_unqueue(struct packet *p)
{
	struct packet_iface *pif = p->pif;
	if (p->flags & PKT_F_READY) {
		TAILQ_REMOVE(&pif->pkts_ready, p, tq_links[1]);
		p->flags &= ~PKT_F_READY;
	} else if (p->flags & PKT_F_TOACK) {
		TAILQ_REMOVE(&pif->pkts_toack, p, tq_links[1]);
		p->flags &= ~PKT_F_TOACK;
	}
}

void packet_deque(struct packet *p)
{
	ZK_ASSERT(RB_REMOVE(packet_tree, &packets, p) == p);
	packet_unqueue(p);
}

void transaction_timeout(struct transaction *t)
{
	struct packet *p;
	TAILQ_FOREACH(p, &t->pkts_all, tq_links[0])
	{
		// Skips packets already settled and those not in the tree, which packet_deque could not
		// remove.
		if (p->flags & (PKT_F_ACKED | PKT_F_FAILED) || packet_lookup(p->id) != p)
			continue;
		log_debug("pkt %llu mark as failed", (unsigned long long)p->id);
		// Dequeuing changes only tq_links[1], so the walk over tq_links[0] stays valid.
		packet_deque(p);
		p->flags |= PKT_F_FAILED;
		TAILQ_INSERT_TAIL(&t->pkts_failed, p, tq_links[1]);
		t->nfail++;
		ZK_ASSERT(t->nfail <= t->npkts);
	}
	t->flags |= TXN_F_TIMEDOUT;
	if (t->api_cb)
		t->api_cb(t);
}

void transaction_packet_done(struct packet *p)
{
	struct transaction *t = p->txn;
	packet_deque(p);
	p->flags |= PKT_F_ACKED;
	TAILQ_INSERT_TAIL(&t->pkts_acked, p, tq_links[1]);
	t->nacks++;
	ZK_ASSERT(t->nacks <= t->npkts);
	// Failed packets do not count here: with npkts 3 and one failed, nacks stops at 2 and this
	// callback does not run.
	if (t->nacks >= t->npkts && t->api_cb)
		t->api_cb(t);
}

struct packet *packet_alloc(struct vevent *sockev, struct transaction *t)
{
	struct packet_iface *pif = (struct packet_iface *)sockev->arg;
	struct packet *p = (struct packet *)calloc(1, sizeof *p);
	if (!p) {
		log_error("malloc(%zu): %s", sizeof *p, strerror(errno));
		return NULL;
	}
	p->data = (uint8_t *)calloc(1, (size_t)pif->mtu);
	if (!p->data) {
		log_error("malloc(%d): %s", pif->mtu, strerror(errno));
		free(p);
		return NULL;
	}
	p->len = pif->mtu;
	p->xmit_len = -1;
	p->pif = pif;
	p->txn = t;
	RB_INIT(&p->rbufs);
	// An id is used up only once both allocations have succeeded; the packet is not yet in the
	// global tree.
	p->id = next_packet_id++;
	TAILQ_INSERT_TAIL(&t->pkts_all, p, tq_links[0]);
	t->npkts++;
	return p;
}

void packet_unlink(struct packet *p)
{
	ZK_ASSERT(!(p->flags & (PKT_F_READY | PKT_F_TOACK | PKT_F_ACKED | PKT_F_FAILED)));
	// Only unlinks; the packet's memory remains for the caller to release with packet_free.
	TAILQ_REMOVE(&p->txn->pkts_all, p, tq_links[0]);
	ZK_ASSERT(--p->txn->npkts >= 0);
}

void packet_free(struct packet *p)
{
	ZK_ASSERT(!(p->flags & (PKT_F_READY | PKT_F_TOACK)));
	struct rawbuf *rb;
	while ((rb = RB_MIN(rawbuf_tree, &p->rbufs)) != NULL) {
		RB_REMOVE(rawbuf_tree, &p->rbufs, rb);
		rawbuf_free(rb);
	}
	free(p->data);
	free(p);
}

struct packet *packet_lookup(uint64_t id)
{
	struct packet key;
	// packet_cmp reads nothing but the id, so the rest of the key can stay unset.
	key.id = id;
	return RB_FIND(packet_tree, &packets, &key);
}

struct rawbuf *rawbuf_alloc(size_t size)
{
	struct rawbuf *rb = (struct rawbuf *)calloc(1, sizeof *rb);
	if (!rb) {
		log_error("malloc(%zu): %s", sizeof *rb, strerror(errno));
		return NULL;
	}
	// One byte beyond size leaves room for the terminating NUL, which is not written here.
	rb->data = (uint8_t *)malloc(size + 1);
	if (!rb->data) {
		log_error("malloc(%zu): %s", size + 1, strerror(errno));
		free(rb);
		return NULL;
	}
	rb->size = size;
	rb->offset = 0;
	return rb;
}

void rawbuf_free(struct rawbuf *rb)
{
	free(rb->data);
	free(rb);
}
