// Transactions (one exchange with a node), their request packets and the received reply
// fragments. A transaction owns its packets, a packet its frame buffer and its fragments.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>
#include <sys/queue.h>
#include <bsd/sys/tree.h>

struct packet;
struct packet_iface;
struct vevent;

struct rawbuf {
	TAILQ_ENTRY(rawbuf) tq_links; // not used by the transport
	RB_ENTRY(rawbuf) rb_links;    // in a packet's fragment tree, by offset
	uint8_t *data;                // the received frame, NUL-terminated (size + 1 bytes)
	size_t size;                  // frame length
	uint32_t offset;              // fragment offset (from the frame's offset field)
};
RB_HEAD(rawbuf_tree, rawbuf);
int rawbuf_cmp(struct rawbuf *a, struct rawbuf *b);
RB_PROTOTYPE(rawbuf_tree, rawbuf, rb_links, rawbuf_cmp)

TAILQ_HEAD(packet_list, packet);

struct transaction;
typedef void (*transaction_cb)(struct transaction *txn);

struct txn_api_data {
	void *ptr;          // the caller's context (an HTTP request, a follow-up's data) or NULL
	transaction_cb fun; // follow-up called by a model completion, or NULL
	uint32_t uint;      // node id, for model completions
	uint32_t status;    // status handed to fun
};

#define TXN_F_TIMEDOUT 0x01

struct transaction {
	int flags;
	int npkts;
	int nacks;
	int nfail;
	struct packet_list pkts_all;    // first link of each packet
	struct packet_list pkts_acked;  // second link
	struct packet_list pkts_failed; // second link
	transaction_cb api_cb;
	struct txn_api_data api_data;
};

#define PKT_F_READY 0x01
#define PKT_F_TOACK 0x02
#define PKT_F_ACKED 0x04
#define PKT_F_FAILED 0x08
#define PKT_F_NOACK 0x10

struct packet {
	uint64_t id;
	int flags;
	int nbufs;
	struct transaction *txn;
	struct packet_iface *pif;
	int len;      // size of data: the interface MTU (plus the wrap once wrapped)
	int xmit_len; // bytes to send, -1 until queued
	TAILQ_ENTRY(packet) tq_links[2];
	RB_ENTRY(packet) rb_links;
	uint8_t *data;
	struct rawbuf_tree rbufs;
	time_t enque_time;
	time_t touch_time;
	int wrapped; // the EoIP wrap has been built into data
};
RB_HEAD(packet_tree, packet);
int packet_cmp(struct packet *a, struct packet *b);
RB_PROTOTYPE(packet_tree, packet, rb_links, packet_cmp)

extern struct packet_tree packets; // in flight, by id
extern uint64_t next_packet_id;

struct transaction *transaction_alloc(void);
void transaction_free(struct transaction *txn);
// Fails every packet still in flight, sets TXN_F_TIMEDOUT and runs the completion.
void transaction_timeout(struct transaction *txn);
// Marks an in-flight packet done (out of the tree and its queue, onto pkts_acked) and runs the
// completion when every packet is done. Used by the transport.
void transaction_packet_done(struct packet *pkt);

// A new packet on the interface of the socket event (zkvev), appended to the transaction.
struct packet *packet_alloc(struct vevent *sockev, struct transaction *txn);
// Takes a never-queued packet off its transaction again (a builder that fails after packet_alloc).
void packet_unlink(struct packet *pkt);
void packet_free(struct packet *pkt);
struct packet *packet_lookup(uint64_t id);
void packet_deque(struct packet *pkt);

struct rawbuf *rawbuf_alloc(size_t size);
void rawbuf_free(struct rawbuf *rb);
