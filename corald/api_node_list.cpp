// The node list (GET /zkNode) written straight into the answer buffer. The list is the largest
// answer the daemon gives and is asked for often; building it as a JSON tree cost a small
// allocation and a formatted print per field, then a dump and a copy. Here every field is
// written in place, in the form the tree's dump gives it (indent 4, keys in insertion order,
// the same escapes and the same repair of bad UTF-8), so the bytes are the same.
//
// The tree has one behaviour a stream cannot copy: a key set twice keeps its first place and
// its last value. Keys come from trees with unique keys, except the names and ids held in
// lists (live patches, PCI devices, NUMA nodes and cores, block devices) and names whose bad
// bytes are repaired, which could then meet another name. When either shows up, the writer
// gives up and the caller builds the tree instead.
#include <stdlib.h>
#include <string.h>

#include <event2/buffer.h>

#include "api_int.h"
#include "object.h"
#include "utf8.h"
#include "vevent.h"

namespace {

/* Bytes that a JSON string cannot carry as they are: 1 for the short escapes and \u00XX, 2 for
 * the start of a multi-byte sequence (the text is then checked as UTF-8 first). */
struct EscapeTable {
	unsigned char t[256];
	constexpr EscapeTable() : t()
	{
		for (int c = 0; c < 0x20; c++)
			t[c] = 1;
		t[(unsigned char)'"'] = t[(unsigned char)'\\'] = 1;
		for (int c = 0x80; c < 0x100; c++)
			t[c] = 2;
	}
};
constexpr EscapeTable esc;

/* The blocks lists are written into. A finished list goes into the answer by reference and its
 * block comes back here once the answer has been sent, so that a list costs no allocation and
 * touches no fresh pages: a block of this size handed back to the allocator is soon returned to
 * the system, and the next list would fault its pages in again. A few blocks are kept, as many
 * as answers are usually on their way at once; the others are freed. */
struct Block {
	size_t cap;
	char *data() { return (char *)(this + 1); }
};

constexpr int SPARE_BLOCKS = 8;
Block *spare_blocks[SPARE_BLOCKS];
int spare_count;

/* The size of the last list, so that one block usually holds the next. */
size_t last_size = 4096;

/* A block of at least want bytes; NULL when there is no memory. */
Block *block_take(size_t want)
{
	Block *b = spare_count > 0 ? spare_blocks[--spare_count] : NULL;
	if (b != NULL && b->cap >= want)
		return b;
	Block *nb = (Block *)realloc(b, sizeof(Block) + want);
	if (nb == NULL) {
		free(b);
		return NULL;
	}
	nb->cap = want;
	return nb;
}

void block_give_back(Block *b)
{
	/* a block grown for a list much longer than the last one is not kept */
	if (spare_count < SPARE_BLOCKS && b->cap <= 4 * (last_size + 1024))
		spare_blocks[spare_count++] = b;
	else
		free(b);
}

/* Called by the answer's buffer when it is done with the list. */
void block_done(const void *, size_t, void *extra) { block_give_back((Block *)extra); }

/* The text of one list, written straight into a block: no copy and no allocation per field.
 * A block that cannot grow stops the writing and is reported at the end. */
class Out {
public:
	explicit Out(size_t first) : b_(block_take(first))
	{
		if (b_ == NULL) {
			failed_ = true;
			return;
		}
		p_ = b_->data();
		end_ = p_ + b_->cap;
	}
	~Out()
	{
		if (b_ != NULL)
			block_give_back(b_);
	}
	Out(const Out &) = delete;
	Out &operator=(const Out &) = delete;

	/* Room for n more bytes at p(); false once the block could not grow. Writers may store
	 * past what they then keep (a fixed-size copy of a shorter text) within that room. */
	[[gnu::always_inline]] bool room(size_t n) { return (size_t)(end_ - p_) >= n || grow(n); }
	char *&p() { return p_; }
	[[gnu::always_inline]] void put(const char *s, size_t n)
	{
		if (!room(n))
			return;
		memcpy(p_, s, n);
		p_ += n;
	}
	[[gnu::always_inline]] void put1(char c)
	{
		if (room(1))
			*p_++ = c;
	}
	size_t length() { return b_ != NULL ? (size_t)(p_ - b_->data()) : 0; }
	/* Appends the text to out by reference (the block goes with it); -1 when something could
	 * not be written or appended. */
	int hand_to(struct evbuffer *out)
	{
		if (failed_)
			return -1;
		if (evbuffer_add_reference(out, b_->data(), length(), block_done, b_) != 0)
			return -1;
		b_ = NULL;
		return 0;
	}

private:
	[[gnu::noinline]] bool grow(size_t n)
	{
		if (failed_)
			return false;
		size_t used = length(), want = 2 * b_->cap;
		if (want < used + n)
			want = used + n;
		Block *nb = (Block *)realloc(b_, sizeof(Block) + want);
		if (nb == NULL) {
			failed_ = true;
			return false;
		}
		b_ = nb;
		b_->cap = want;
		p_ = b_->data() + used;
		end_ = b_->data() + want;
		return true;
	}

	Block *b_;
	char *p_ = NULL, *end_ = NULL;
	bool failed_ = false;
};

/* ---- numbers, as printf would give them ---- */

char *put_udec(char *p, unsigned long long v)
{
	char t[20];
	int n = 0;
	do
		t[n++] = (char)('0' + v % 10);
	while ((v /= 10) != 0);
	while (n > 0)
		*p++ = t[--n];
	return p;
}

/* %lld */
char *put_dec(char *p, long long v)
{
	if (v < 0) {
		*p++ = '-';
		return put_udec(p, 0ULL - (unsigned long long)v);
	}
	return put_udec(p, (unsigned long long)v);
}

/* The two hexadecimal digits of every byte. */
struct HexPairs {
	char t[512];
	constexpr HexPairs() : t()
	{
		const char digits[] = "0123456789abcdef";
		for (int b = 0; b < 256; b++) {
			t[2 * b] = digits[b >> 4];
			t[2 * b + 1] = digits[b & 15];
		}
	}
};
constexpr HexPairs hex_pairs;

/* %0<min>llx, written from the last digit, a byte at a time */
char *put_hex(char *p, unsigned long long v, int min)
{
	int n = v != 0 ? (67 - __builtin_clzll(v)) / 4 : 1;
	if (n < min)
		n = min;
	char *end = p + n, *q = end;
	for (; q - p >= 2; v >>= 8) {
		q -= 2;
		memcpy(q, &hex_pairs.t[2 * (v & 0xff)], 2);
	}
	if (q > p)
		*p = hex_pairs.t[2 * (v & 15) + 1];
	return end;
}

/* %#llx, and %#0<width>llx (the "0x" counts in the width; zero has no prefix). */
char *put_alt_hex(char *p, unsigned long long v, int width)
{
	if (v == 0)
		return put_hex(p, 0, width > 1 ? width : 1);
	*p++ = '0';
	*p++ = 'x';
	return put_hex(p, v, width - 2);
}

/* "%02x:%02x:%02x:%02x:%02x:%02x" of six words into a text of at most len - 1 characters, as
 * snprintf would cut it. */
size_t mac_words(char *buf, size_t len, const uint32_t m[6])
{
	if ((m[0] | m[1] | m[2] | m[3] | m[4] | m[5]) <= 0xff && len > 17) {
		/* six bytes, the usual case: two digits each */
		static const char digits[] = "0123456789abcdef";
		for (int i = 0; i < 6; i++) {
			buf[3 * i] = digits[m[i] >> 4];
			buf[3 * i + 1] = digits[m[i] & 15];
			if (i < 5)
				buf[3 * i + 2] = ':';
		}
		return 17;
	}
	char t[6 * 9];
	char *p = t;
	for (int i = 0; i < 6; i++) {
		if (i)
			*p++ = ':';
		p = put_hex(p, m[i], 2);
	}
	size_t n = (size_t)(p - t);
	if (n > len - 1)
		n = len - 1;
	memcpy(buf, t, n);
	return n;
}

/* "%02x:%02x:%02x:%02x:%02x:%02x" of a 48-bit MAC, from its most significant byte */
char *put_mac48(char *p, uint64_t a)
{
	for (int i = 0; i < 6; i++) {
		memcpy(p, &hex_pairs.t[2 * ((a >> (40 - 8 * i)) & 0xff)], 2);
		p[2] = ':';
		p += 3;
	}
	return p - 1;
}

/* ---- the document ---- */

#define K(lit) lit, sizeof(lit) - 1

/* One JSON document in the tree dump's layout: a new line and four spaces per level before
 * every member and before the closing bracket of a non-empty container, "{}" and "[]" when
 * empty. */
class Doc {
public:
	explicit Doc(Out &o) : o_(o) {}

	bool failed_key = false; /* a key the tree would repair or set twice */

	[[gnu::always_inline]] void open(char c)
	{
		o_.put1(c);
		empty_[++depth_] = true;
	}
	[[gnu::always_inline]] void close(char c)
	{
		bool members = !empty_[depth_--];
		if (!o_.room(NL_COPY + 1))
			return;
		char *p = o_.p();
		if (members)
			p = newline(p);
		*p++ = c;
		o_.p() = p;
	}
	/* Before a member of an array. */
	[[gnu::always_inline]] void item() { key("", 0); }
	/* Before a member of an object: key is a literal with its quotes, colon and space. The
	 * separator, the indent and the key go in under one check of room. */
	[[gnu::always_inline]] void key(const char *lit, size_t n)
	{
		bool first = empty_[depth_];
		empty_[depth_] = false;
		if (!o_.room(1 + NL_COPY + n))
			return;
		char *p = o_.p();
		*p = ',';
		p += first ? 0 : 1;
		p = newline(p);
		memcpy(p, lit, n);
		o_.p() = p + n;
	}
	/* Text that goes on a member already begun, or a further member of an object that has
	 * members already, with its separator, indent and key written out in the literal. */
	[[gnu::always_inline]] void more(const char *lit, size_t n) { o_.put(lit, n); }
	/* Text of at most bound bytes that write(p) puts at p (returning its end), under one check
	 * of room: for runs of fixed text and numbers inside one object. */
	template <class F> void run(size_t bound, F write)
	{
		if (o_.room(bound))
			o_.p() = write(o_.p());
	}
	/* A key from the model; false (and nothing written) when the tree would repair it. */
	bool key_text(const char *s)
	{
		if (!plain_or_valid(s)) {
			failed_key = true;
			return false;
		}
		item();
		string_valid(s);
		o_.put(K(": "));
		return true;
	}
	/* A key printed from a number (no escapes needed). */
	template <class F> void key_num(F print)
	{
		item();
		if (!o_.room(2 + 24 + 2))
			return;
		char *&p = o_.p();
		*p++ = '"';
		p = print(p);
		*p++ = '"';
		*p++ = ':';
		*p++ = ' ';
	}
	/* A string value printed from a number. */
	template <class F> void str_num(F print)
	{
		if (!o_.room(2 + 24))
			return;
		char *&p = o_.p();
		*p++ = '"';
		p = print(p);
		*p++ = '"';
	}
	void integer(long long v)
	{
		if (!o_.room(20))
			return;
		o_.p() = put_dec(o_.p(), v);
	}
	void boolean(bool v)
	{
		if (v)
			o_.put(K("true"));
		else
			o_.put(K("false"));
	}
	/* A string value from the model: bad UTF-8 is repaired first, as the tree's views do. */
	void text(const char *s)
	{
		if (plain_or_valid(s)) {
			string_valid(s);
			return;
		}
		char *owned;
		const char *t = utf8_sanitize(s, &owned);
		if (t == NULL) {
			failed_mem = true;
			return;
		}
		string_valid(t);
		free(owned);
	}
	/* A string value known to need no escapes. */
	void raw_string(const char *s, size_t n)
	{
		if (!o_.room(n + 2))
			return;
		char *&p = o_.p();
		*p++ = '"';
		memcpy(p, s, n);
		p += n;
		*p++ = '"';
	}

	bool failed_mem = false;

private:
	static bool plain_or_valid(const char *s)
	{
		for (const unsigned char *p = (const unsigned char *)s; *p; p++)
			if (*p >= 0x80)
				return utf8_valid((const char *)p) != 0;
		return true;
	}
	/* A new line and the indent of the current level, copied as one fixed-size block of which
	 * only the indent's length is kept. */
	static constexpr size_t NL_COPY = 72;
	char *newline(char *p) const
	{
		static constexpr char spaces[NL_COPY + 1] =
		    "\n                                                                       ";
		static_assert(sizeof spaces == NL_COPY + 1 && spaces[NL_COPY - 1] == ' ');
		size_t n = 1 + 4 * (size_t)depth_;
		if (n > 65) /* deeper than any view goes */
			n = 65;
		memcpy(p, spaces, NL_COPY);
		return p + n;
	}
	/* The quoted, escaped form of valid UTF-8 text: runs of plain bytes are copied at once. */
	void string_valid(const char *s)
	{
		size_t len = strlen(s);
		if (!o_.room(6 * len + 2))
			return;
		char *p = o_.p();
		*p++ = '"';
		const unsigned char *q = (const unsigned char *)s, *e = q + len;
		while (q < e) {
			const unsigned char *run = q;
			while (q < e && esc.t[*q] != 1)
				q++;
			memcpy(p, run, (size_t)(q - run));
			p += q - run;
			if (q == e)
				break;
			unsigned char c = *q++;
			*p++ = '\\';
			switch (c) {
			case '"':
			case '\\':
				*p++ = (char)c;
				break;
			case '\b':
				*p++ = 'b';
				break;
			case '\f':
				*p++ = 'f';
				break;
			case '\n':
				*p++ = 'n';
				break;
			case '\r':
				*p++ = 'r';
				break;
			case '\t':
				*p++ = 't';
				break;
			default:
				*p++ = 'u';
				*p++ = '0';
				*p++ = '0';
				*p++ = "0123456789ABCDEF"[c >> 4];
				*p++ = "0123456789ABCDEF"[c & 15];
			}
		}
		*p++ = '"';
		o_.p() = p;
	}

	Out &o_;
	int depth_ = 0;
	bool empty_[32];
};

#define KEY(d, name) (d).key(K("\"" name "\": "))

auto hex_of(unsigned long long v, int min = 1)
{
	return [v, min](char *p) { return put_hex(p, v, min); };
}
/* "0x%04x" */
auto hex4_of(unsigned v)
{
	return [v](char *p) {
		*p++ = '0';
		*p++ = 'x';
		return put_hex(p, v, 4);
	};
}
auto dec_of(long long v)
{
	return [v](char *p) { return put_dec(p, v); };
}
auto udec_of(unsigned long long v)
{
	return [v](char *p) { return put_udec(p, v); };
}

/* 1 when two members of a list carry the same key (the tree would merge them). */
template <class T, class Head, class Same> bool list_repeats(Head *head, Same same)
{
	for (T *a = TAILQ_FIRST(head); a != NULL; a = TAILQ_NEXT(a, link))
		for (T *b = TAILQ_NEXT(a, link); b != NULL; b = TAILQ_NEXT(b, link))
			if (same(a, b))
				return true;
	return false;
}

bool node_lists_repeat(struct zknode *node)
{
	auto same_name = [](auto *a, auto *b) { return strcmp(a->name, b->name) == 0; };
	auto same_id = [](auto *a, auto *b) { return a->id == b->id; };
	if (list_repeats<struct livepatch>(&node->livepatches, same_name) ||
	    list_repeats<struct pcidev>(&node->devs,
					[](struct pcidev *a, struct pcidev *b) { return strcmp(a->id, b->id) == 0; }) ||
	    list_repeats<struct numanode>(&node->numanodes, same_id))
		return true;
	struct numanode *n;
	TAILQ_FOREACH(n, &node->numanodes, link)
	if (list_repeats<struct cpucore>(&n->cores, same_id))
		return true;
	struct vmachine *vm;
	RB_FOREACH(vm, vmachine_tree, &node->domains)
	if (list_repeats<struct vblockdev>(&vm->vbds, same_name))
		return true;
	return false;
}

void pcidev_write(Doc &d, struct pcidev *dev)
{
	if (!d.key_text(dev->id))
		return;
	d.open('{');
	KEY(d, "class");
	d.str_num(hex4_of((unsigned)dev->aclass));
	KEY(d, "vendor");
	d.str_num(hex4_of((unsigned)dev->vendor));
	KEY(d, "devid");
	d.str_num(hex4_of((unsigned)dev->devid));
	KEY(d, "domid");
	d.integer(dev->domid);
	d.close('}');
}

void vif_write(Doc &d, struct viface *v)
{
	d.key_num(dec_of(v->id));
	d.open('{');
	KEY(d, "domid");
	d.integer(v->domid);
	KEY(d, "netid");
	d.str_num(udec_of(v->netid));
	KEY(d, "xdevid");
	d.integer(v->xdev_id);
	KEY(d, "xdevstate");
	d.integer(v->xdev_state);
	KEY(d, "txpkts");
	d.integer((json_int_t)v->txpkts);
	KEY(d, "txbytes");
	d.integer((json_int_t)v->txbytes);
	KEY(d, "rxpkts");
	d.integer((json_int_t)v->rxpkts);
	KEY(d, "rxbytes");
	d.integer((json_int_t)v->rxbytes);
	KEY(d, "type");
	d.text(v->type);
	KEY(d, "mtu");
	d.integer(v->mtu);
	KEY(d, "mac");
	char mac[32];
	d.raw_string(mac, mac_words(mac, sizeof mac, v->mac));
	KEY(d, "link_is_up");
	d.integer(v->link_is_up);
	d.close('}');
}

void vm_write(Doc &d, struct zknode *node, struct vmachine *vm)
{
	if (!d.key_text(vm->name))
		return;
	d.open('{');
	KEY(d, "domid");
	d.integer(vm->id);
	KEY(d, "memmb");
	d.integer(vm->memmb);
	KEY(d, "max_vcpus");
	d.integer(vm->max_vcpus);
	char state[7];
	api_vm_state(vm, state);
	KEY(d, "state");
	d.text(state);
	KEY(d, "cpupool");
	d.integer(vm->cpupool);
	KEY(d, "cputime");
	d.integer((json_int_t)vm->cputime);
	KEY(d, "VCPUS");
	d.open('{');
	d.close('}');
	KEY(d, "VIF");
	d.open('{');
	for (struct viface *v = viface_tree_RB_MINMAX(&node->vifs, -1); v != NULL; v = viface_tree_RB_NEXT(v))
		if (v->domid >= 0 && (uint32_t)v->domid == vm->id)
			vif_write(d, v);
	d.close('}');
	KEY(d, "VBD");
	d.open('{');
	struct vblockdev *b;
	TAILQ_FOREACH(b, &vm->vbds, link)
	{
		if (!d.key_text(b->name))
			return;
		d.open('{');
		KEY(d, "vbmap");
		d.text(b->vbmap_name);
		KEY(d, "sectsize");
		d.integer(b->sectsize);
		KEY(d, "nsectors");
		d.integer(b->nsectors);
		KEY(d, "xdevid");
		d.integer(b->xdev_id);
		KEY(d, "xdevstate");
		d.integer(b->xdev_state);
		d.close('}');
	}
	d.close('}');
	KEY(d, "pcidev");
	d.open('{');
	struct pcidev *dev;
	TAILQ_FOREACH(dev, &node->devs, link)
	if (dev->domid >= 0 && (uint32_t)dev->domid == vm->id)
		pcidev_write(d, dev);
	d.close('}');
	d.close('}');
}

void lun_write(Doc &d, struct aoelun *l)
{
	if (!d.key_text(l->name))
		return;
	d.open('{');
	KEY(d, "seqno");
	d.integer((json_int_t)l->seqno);
	KEY(d, "nsect");
	d.integer(l->nsect);
	KEY(d, "qlen");
	d.integer(l->qlen);
	KEY(d, "msgsect");
	d.integer(l->msgsect);
	KEY(d, "replicas");
	d.open('[');
	struct aoereplica *r;
	TAILQ_FOREACH(r, &l->replicas, link)
	{
		d.item();
		d.open('{');
		KEY(d, "index");
		d.integer(r->index);
		KEY(d, "mac");
		d.run(2 + 18, [r](char *p) {
			*p++ = '"';
			p = put_mac48(p, r->mac);
			*p++ = '"';
			return p;
		});
		KEY(d, "slot");
		d.integer(r->slot);
		KEY(d, "shelf");
		d.integer(r->shelf);
		KEY(d, "flags");
		char flags[64];
		api_replica_flags(r->flags, flags, sizeof flags);
		d.text(flags);
		d.close('}');
	}
	d.close(']');
	d.close('}');
}

void vbmap_write(Doc &d, struct zk_vbmap *m)
{
	if (!d.key_text(m->uuid))
		return;
	d.open('{');
	KEY(d, "domid");
	d.integer(m->domid);
	KEY(d, "nsect");
	d.integer((json_int_t)m->nsect);
	KEY(d, "luncount");
	d.integer(m->luncount);
	KEY(d, "suspend");
	d.integer(m->suspend);
	KEY(d, "rrios");
	d.integer(m->rrios);
	KEY(d, "priodev");
	d.integer(m->priodev);
	KEY(d, "mode");
	d.text(m->mode);
	KEY(d, "rdpolicy");
	d.text(m->rdpolicy);
	KEY(d, "rdios_total");
	d.integer((json_int_t)m->rdios_total);
	KEY(d, "rdios_pending");
	d.integer(m->rdios_pending);
	KEY(d, "wrios_total");
	d.integer((json_int_t)m->wrios_total);
	KEY(d, "wrios_pending");
	d.integer(m->wrios_pending);
	KEY(d, "vbLun");
	d.open('[');
	struct zk_vblun *v;
	TAILQ_FOREACH(v, &m->vbluns, link)
	{
		d.item();
		d.text(v->lun != NULL ? v->lun->name : "");
	}
	d.close(']');
	d.close('}');
}

void rdma_write(Doc &d, struct zknode *node, bool local)
{
	d.open('{');
	for (struct memregion *m = memregion_tree_RB_MINMAX(&node->memregions, -1); m != NULL;
	     m = memregion_tree_RB_NEXT(m)) {
		if ((m->zk == node->id) != local)
			continue;
		d.key_num(hex_of(m->id));
		d.open('{');
		KEY(d, "vaddr");
		d.str_num([m](char *p) { return put_alt_hex(p, m->vaddr, 16); });
		KEY(d, "size");
		d.str_num([m](char *p) { return put_alt_hex(p, m->size, 16); });
		KEY(d, "zk");
		d.str_num(hex_of(m->zk));
		d.close('}');
	}
	d.close('}');
}

void vnet_write(Doc &d, struct zknetref *r)
{
	d.key_num(udec_of(r->id));
	d.open('{');
	KEY(d, "zkNode");
	d.open('[');
	if (r->parent != NULL)
		for (struct zknoderef *nr = zknoderef_tree_RB_MINMAX(&r->parent->zelkovas, -1); nr != NULL;
		     nr = zknoderef_tree_RB_NEXT(nr)) {
			d.item();
			d.str_num(hex_of(nr->id));
		}
	d.close(']');
	KEY(d, "filter");
	d.str_num([r](char *p) { return put_alt_hex(p, r->filter, 0); });
	KEY(d, "physnetif");
	d.str_num(dec_of(r->physnetif));
	KEY(d, "sfcnetif");
	d.str_num(dec_of(r->sfcnetif));
	KEY(d, "vlan");
	d.boolean(r->id >= ZKNET_VLAN_BIT);
	KEY(d, "phys");
	d.boolean(r->flags & 0x01);
	KEY(d, "dedicated");
	d.boolean((r->flags & 0x11) == 0x11);
	KEY(d, "wired");
	d.boolean(r->flags & 0x04);
	KEY(d, "mac-masking");
	d.boolean(r->flags & 0x08);
	KEY(d, "mtu");
	d.str_num(udec_of((unsigned)r->mtu));
	KEY(d, "mac");
	char text[32];
	d.raw_string(text, mac_words(text, sizeof text, r->mac));
	d.close('}');
}

/* The members of a node are written at one depth, so the text between its values is fixed: the
 * separators, the indents and the keys go in as literals, and an empty collection as its key and
 * "{}" in one piece. */
#define I2 "\n        "
#define I3 "\n            "

/* A literal at p; its end. */
template <size_t N> char *lit(char *p, const char (&s)[N])
{
	memcpy(p, s, N - 1);
	return p + N - 1;
}

template <size_t N, size_t M, class F>
void node_object(Doc &d, bool empty, const char (&as_empty)[N], const char (&as_key)[M], F fill)
{
	if (empty) {
		d.more(as_empty, N - 1);
		return;
	}
	d.key(as_key, M - 1);
	d.open('{');
	fill();
	d.close('}');
}
#define NODE_OBJECT(d, empty, name, fill) node_object(d, empty, "," I2 "\"" name "\": {}", "\"" name "\": ", fill)

void node_write(Doc &d, struct zknode *node, time_t now)
{
	d.key_num(hex_of(node->id));
	d.open('{');
	if (node->hwinfo != NULL) {
		KEY(d, "hwinfo");
		d.text(node->hwinfo);
	}
	KEY(d, "changeset");
	d.str_num(hex_of(node->changesetid, 7));
	NODE_OBJECT(d, TAILQ_EMPTY(&node->livepatches), "livepatch", [&] {
		struct livepatch *lp;
		TAILQ_FOREACH(lp, &node->livepatches, link)
		{
			if (!d.key_text(lp->name))
				return;
			d.open('{');
			KEY(d, "state");
			d.integer(lp->state);
			KEY(d, "error");
			d.integer(lp->err);
			d.close('}');
		}
	});
	if (d.failed_key)
		return;
	static constexpr char group[] = "," I2 "\"zkgroupid\": \"";
	static constexpr char master[] = "\"," I2 "\"masterdkid\": \"";
	static constexpr char hostctrl0[] = "\"," I2 "\"hostctrl\": 0," I2 "\"lastseen\": ";
	static constexpr char hostctrl1[] = "\"," I2 "\"hostctrl\": 1," I2 "\"lastseen\": ";
	d.run(sizeof group + sizeof master + sizeof hostctrl0 + 16 + 16 + 20, [&](char *p) {
		p = lit(p, group);
		p = put_hex(p, node->group_id, 1);
		p = lit(p, master);
		p = put_hex(p, node->masterdk_id, 1);
		p = lit(p, (node->flags & ZKNODE_F_HOSTCTL) ? hostctrl1 : hostctrl0);
		return put_dec(p, (json_int_t)(now - node->lastseen));
	});
	if (TAILQ_EMPTY(&node->macs))
		d.more(K("," I2 "\"MAC\": []"));
	else {
		KEY(d, "MAC");
		d.open('[');
		struct macaddr *mac;
		TAILQ_FOREACH(mac, &node->macs, link)
		{
			d.item();
			d.run(2 + 18, [mac](char *p) {
				*p++ = '"';
				p = put_mac48(p, mac->addr);
				*p++ = '"';
				return p;
			});
		}
		d.close(']');
	}
	NODE_OBJECT(d, TAILQ_EMPTY(&node->devs), "pcidev", [&] {
		struct pcidev *dev;
		TAILQ_FOREACH(dev, &node->devs, link)
		pcidev_write(d, dev);
	});
	NODE_OBJECT(d, RB_EMPTY(&node->networks), "vNet", [&] {
		for (struct zknetref *r = zknetref_tree_RB_MINMAX(&node->networks, -1); r != NULL;
		     r = zknetref_tree_RB_NEXT(r))
			vnet_write(d, r);
	});
	NODE_OBJECT(d, RB_EMPTY(&node->modules), "Mod", [&] {
		for (struct mbmod *e = mbmod_tree_RB_MINMAX(&node->modules, -1); e != NULL; e = mbmod_tree_RB_NEXT(e)) {
			d.key_num(dec_of(e->idx));
			d.open('{');
			KEY(d, "name");
			d.text(e->name ? e->name : "");
			KEY(d, "region");
			d.str_num([e](char *p) { return put_alt_hex(p, (unsigned)e->region, 0); });
			KEY(d, "cmdline");
			d.text(e->cmdline ? e->cmdline : "");
			d.close('}');
		}
	});
	NODE_OBJECT(d, RB_EMPTY(&node->vifs), "VIF", [&] {
		for (struct viface *e = viface_tree_RB_MINMAX(&node->vifs, -1); e != NULL; e = viface_tree_RB_NEXT(e))
			vif_write(d, e);
	});
	NODE_OBJECT(d, RB_EMPTY(&node->domains), "VM", [&] {
		for (struct vmachine *e = vmachine_tree_RB_MINMAX(&node->domains, -1); e != NULL && !d.failed_key;
		     e = vmachine_tree_RB_NEXT(e))
			vm_write(d, node, e);
	});
	NODE_OBJECT(d, RB_EMPTY(&node->luns), "LUN", [&] {
		for (struct aoelun *e = aoelun_tree_RB_MINMAX(&node->luns, -1); e != NULL; e = aoelun_tree_RB_NEXT(e))
			lun_write(d, e);
	});
	NODE_OBJECT(d, RB_EMPTY(&node->vbmaps), "vbMap", [&] {
		for (struct zk_vbmap *e = vbmap_tree_RB_MINMAX(&node->vbmaps, -1); e != NULL; e = vbmap_tree_RB_NEXT(e))
			vbmap_write(d, e);
	});
	NODE_OBJECT(d, TAILQ_EMPTY(&node->numanodes), "Node", [&] {
		struct numanode *n;
		TAILQ_FOREACH(n, &node->numanodes, link)
		{
			d.key_num(dec_of(n->id));
			d.open('{');
			KEY(d, "memtotal");
			d.integer((json_int_t)n->mem_total);
			KEY(d, "memavail");
			d.integer((json_int_t)n->mem_avail);
			KEY(d, "Core");
			d.open('{');
			struct cpucore *c;
			TAILQ_FOREACH(c, &n->cores, link)
			{
				d.key_num(dec_of(c->id));
				d.open('{');
				d.close('}');
			}
			d.close('}');
			d.close('}');
		}
	});
	NODE_OBJECT(d, RB_EMPTY(&node->cpupools), "cpuPool", [&] {
		for (struct cpupool *e = cpupool_tree_RB_MINMAX(&node->cpupools, -1); e != NULL;
		     e = cpupool_tree_RB_NEXT(e)) {
			d.key_num(udec_of(e->id));
			d.open('{');
			json_int_t vcpus = 0;
			struct vmachine *vm;
			RB_FOREACH(vm, vmachine_tree, &node->domains)
			if (vm->cpupool == e->id)
				vcpus += vm->max_vcpus;
			KEY(d, "ncpus");
			d.integer(e->ncpus);
			KEY(d, "sched");
			d.text(e->sched);
			KEY(d, "domcnt");
			d.integer(e->domcnt);
			KEY(d, "cpulist");
			d.text(e->cpulist);
			KEY(d, "vcpus");
			d.integer(vcpus);
			d.close('}');
		}
	});
	if (RB_EMPTY(&node->memregions))
		d.more(K("," I2 "\"RDMA\": {" I3 "\"localExported\": {}," I3 "\"remoteAccessed\": {}" I2 "}"));
	else {
		KEY(d, "RDMA");
		d.open('{');
		KEY(d, "localExported");
		rdma_write(d, node, true);
		KEY(d, "remoteAccessed");
		rdma_write(d, node, false);
		d.close('}');
	}
	d.close('}');
}

} // namespace

int zkNode_list_write(struct evbuffer *out)
{
	Out o(last_size + 1024);
	Doc d(o);
	time_t now = vevent_now();
	d.open('{');
	for (struct zknode *n = zknode_tree_RB_MINMAX(Zelkovas, -1); n != NULL && !d.failed_key;
	     n = zknode_tree_RB_NEXT(n)) {
		/* Checked node by node as the list is written: one walk of the tree. */
		if (node_lists_repeat(n))
			return 1;
		node_write(d, n, now);
	}
	d.close('}');
	o.put1('\n');
	if (d.failed_key)
		return 1;
	size_t len = o.length();
	if (d.failed_mem || o.hand_to(out) < 0)
		return -1;
	last_size = len;
	return 0;
}
