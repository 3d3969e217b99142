// Completions of the node model's requests: joining a reply's fragments, and the
// parsers that merge each list reply into the node's records.
#include "object_list.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "numparse.h"
#include "object.h"
#include "packet.h"
#include "syslog.h"
#include "vevent.h"

// Turns the acknowledged replies to node requests into the records kept for each node. A
// completion joins the reply's fragments with handle_transaction, finds the node by the id stored
// in the transaction, hands the text to a parser and at the end frees the transaction. The parsers
// cut the text in place, so it can be read once. Most of them stamp the records a reply names with
// a new generation number and, after the last line was accepted, sweep out those with another
// stamp; NUMA and PCI data are built in a separate list and swapped in. object_module_setup has to
// run first, because completions search Zelkovas.
#define ZK_HDR_LEN 80
// Offset of the status byte inside a fragment's header, so a fragment needs at least 17 bytes
// before its status can be read.
#define ZK_HDR_STATUS 16

/* Largest vCPU table a VM list reply can make: the count comes from the node and
 * must not turn into an unbounded allocation. */
#define VM_VCPUS_TABLE_MAX 4096

/* Generation counters of the merging parsers, shared by all nodes. */
static int32_t cpupool_gen, mreg_gen, mod_gen, vif_gen, vm_gen, livepatch_gen, lun_gen;

/* ------------------------------------------------------------------ text helpers */

/* Cuts the next line off *cur (NULL at the end of the text). */
static char *next_line(char **cur)
{
	// The text "a\n" gives "a", then an empty line, then NULL, because *cur is left on the
	// terminator after the last newline. Many parsers take that empty line as the end of the list.
	char *s = *cur;
	if (s == NULL)
		return NULL;
	char *nl = strchr(s, '\n');
	if (nl != NULL) {
		*nl = '\0';
		*cur = nl + 1;
	} else {
		*cur = NULL;
	}
	return s;
}

/* Next blank-separated field of *cur, cut in place; NULL when none is left. After
 * the call *cur points just past the single blank that ended the field. */
static char *next_field(char **cur)
{
	// Only the blank separates fields; a tab or a newline stays part of the field. From "  ab  c"
	// the call returns "ab" and leaves *cur on the second blank before "c".
	char *s = *cur;
	while (*s == ' ')
		s++;
	// *cur stays on the terminator, so further calls keep returning NULL. Callers rely on this
	// when they fetch several fields in a row and test them afterwards.
	if (*s == '\0') {
		*cur = s;
		return NULL;
	}
	char *f = s;
	while (*s != '\0' && *s != ' ')
		s++;
	// Step over the separator but never over the terminator, or the next call would read past the
	// text.
	if (*s == ' ')
		*s++ = '\0';
	*cur = s;
	return f;
}

/* A decimal number that is the whole field, with an optional sign. A negative
 * value fails every unsigned read. */
static bool parse_dec_u(const char *f, unsigned long long max, unsigned long long *out)
{
	// NULL is accepted so that the result of next_field can be passed straight in; a missing field
	// and a malformed one then fail alike.
	if (f == NULL)
		return false;
	// The sign is taken off here and judged after the digits are read: "-0" is accepted as 0,
	// while "-5" is refused. *out is written on success only.
	bool neg = *f == '-';
	if (*f == '+' || *f == '-')
		f++;
	unsigned long long v;
	if (num_whole_u(f, 10, max, &v) < 0 || (neg && v != 0))
		return false;
	*out = v;
	return true;
}

static bool parse_dec_s(const char *f, long long min, long long max, long long *out)
{
	// As with the unsigned reader, a missing field counts as a failed read, which lets callers
	// chain reads in one condition.
	return f != NULL && num_whole_s(f, min, max, out) == 0;
}

static bool u32_field(const char *f, uint32_t *out)
{
	// The limit handed to the reader makes the narrowing cast lossless; *out keeps its old value
	// when the read fails.
	unsigned long long v;
	if (!parse_dec_u(f, UINT32_MAX, &v))
		return false;
	*out = (uint32_t)v;
	return true;
}

static bool s32_field(const char *f, int32_t *out)
{
	long long v;
	if (!parse_dec_s(f, INT32_MIN, INT32_MAX, &v))
		return false;
	*out = (int32_t)v;
	return true;
}

static bool begins_with_int(const char *f)
{
	// Looks at the first digit only, so "12abc" and "-3" pass while "-" and "abc" do not. It is a
	// weaker test than parse_dec_u, and f must not be NULL.
	if (*f == '+' || *f == '-')
		f++;
	return *f >= '0' && *f <= '9';
}

static bool keyword(char **cur, const char *word)
{
	// The field is consumed whether it matches or not, so a caller cannot try a second word on the
	// same field.
	const char *f = next_field(cur);
	return f != NULL && strcmp(f, word) == 0;
}

static void copy_cut(char *dst, size_t cap, const char *src)
{
	// cap must be at least 1, since cap - 1 is unsigned. With cap 8 a source of 10 characters is
	// cut to 7 plus the terminator, and strnlen never looks further than that.
	size_t n = strnlen(src, cap - 1);
	memcpy(dst, src, n);
	dst[n] = '\0';
}

/* Removes and releases every element of a tree whose colour is not gen, in key
 * order (the successor is taken first); say runs for each before it goes. */
#define SWEEP(tname, tree, gen, release, say)                                             \
	do {                                                                              \
		for (auto *e = tname##_RB_MINMAX(tree, -1), *nx = e; e != NULL; e = nx) { \
			nx = tname##_RB_NEXT(e);                                          \
			if (e->colour != (gen)) {                                         \
				say;                                                      \
				tname##_RB_REMOVE(tree, e);                               \
				release(e);                                               \
			}                                                                 \
		}                                                                         \
	} while (0)

/* ------------------------------------------------------------------ joining a reply */

int handle_transaction(struct transaction *t, char **text, size_t *size, int *status)
{
	// Works in two passes, one to add up the payload and one to copy it. The outputs are written
	// only when 0 is returned, and the caller then owns *text and must free it. A non-zero status
	// in the reply still returns 0, so callers have to check both.
	if (t->flags & TXN_F_TIMEDOUT)
		return -1;
	struct packet *pkt = TAILQ_FIRST(&t->pkts_acked);
	if (pkt == NULL)
		return -1;
	size_t len = 0;
	int st = 0;
	struct rawbuf *rb;
	// The tree's key order decides the order in which the payloads are joined.
	for (rb = rawbuf_tree_RB_MINMAX(&pkt->rbufs, -1); rb != NULL; rb = rawbuf_tree_RB_NEXT(rb)) {
		// The test has to come before the subtraction: a 60-byte fragment has no payload and must
		// not add 60 - 80. Fragments of 1080 and 580 bytes give 1000 + 500, so len is 1500 and the
		// buffer 1501 bytes.
		if (rb->size > ZK_HDR_LEN)
			len += rb->size - ZK_HDR_LEN;
		// A later zero does not clear an earlier error; if several fragments carry a non-zero
		// status, the last one in tree order is reported.
		if (rb->size > ZK_HDR_STATUS && rb->data[ZK_HDR_STATUS] != 0)
			st = rb->data[ZK_HDR_STATUS];
	}
	// The extra byte holds the terminator, so a reply without payload still yields a valid empty
	// string.
	char *buf = (char *)malloc(len + 1);
	if (buf == NULL) {
		log_error("malloc(%zu): %s", len + 1, strerror(errno));
		return -1;
	}
	size_t off = 0;
	// This walk must use the same size test as the one that computed len, otherwise the copies
	// would not fit the buffer.
	for (rb = rawbuf_tree_RB_MINMAX(&pkt->rbufs, -1); rb != NULL; rb = rawbuf_tree_RB_NEXT(rb)) {
		if (rb->size > ZK_HDR_LEN) {
			memcpy(buf + off, rb->data + ZK_HDR_LEN, rb->size - ZK_HDR_LEN);
			off += rb->size - ZK_HDR_LEN;
		}
	}
	// The terminator lets the parsers use string functions. A binary answer may contain zero bytes
	// itself and has to be measured by *size instead.
	buf[off] = '\0';
	*text = buf;
	*size = len;
	*status = st;
	return 0;
}

/* ------------------------------------------------------------------ module set-up */

int object_module_setup(void)
{
	// Creates the three global trees and starts the object timer. The failure path frees all three
	// pointers, so those not yet allocated must be NULL on entry.
	Zelkovas = (struct zknode_tree *)malloc(sizeof(*Zelkovas));
	if (Zelkovas == NULL) {
		log_error("malloc(%zu): %s", sizeof(*Zelkovas), strerror(errno));
		return -1;
	}
	RB_INIT(Zelkovas);
	Networks = (struct zknet_tree *)malloc(sizeof(*Networks));
	if (Networks == NULL) {
		log_error("malloc(%zu): %s", sizeof(*Networks), strerror(errno));
		goto fail;
	}
	RB_INIT(Networks);
	Chassis = (struct zkchassis_tree *)malloc(sizeof(*Chassis));
	if (Chassis == NULL) {
		log_error("malloc(%zu): %s", sizeof(*Chassis), strerror(errno));
		goto fail;
	}
	RB_INIT(Chassis);
	objvev = vevent_alloc();
	if (objvev == NULL)
		goto fail;
	{
		// The timeout passed along is 1 second and 0 microseconds.
		vevent_assign(objvev, 0, object_timer);
		struct timeval tv = {1, 0};
		vevent_add(objvev, &tv);
	}
	return 0;
fail:
	// One label serves every failure because free(NULL) does nothing. The pointers are reset
	// afterwards so that no global is left pointing at a freed tree head.
	free(Chassis);
	free(Networks);
	free(Zelkovas);
	Chassis = NULL;
	Networks = NULL;
	Zelkovas = NULL;
	return -1;
}

/* ------------------------------------------------------------------ NUMA */

/* Reads exactly count distances (each a decimal number filling its field, not
 * negative) into a new table; the fields are counted before anything is allocated,
 * so the table never outgrows the reply. */
static int32_t *read_distances(char **cur, int32_t count)
{
	// next_field moves *cur and overwrites separators, so the start is remembered for the second
	// walk.
	char *save = *cur;
	// The count was announced by the node and can be as large as INT32_MAX, but the loop stops at
	// the first missing or bad field: with count 3, "10 21" fails on the third read. Callers pass
	// a count above 0.
	for (int32_t i = 0; i < count; i++) {
		long long v;
		if (!parse_dec_s(next_field(cur), 0, INT32_MAX, &v))
			return NULL;
	}
	int32_t *d = (int32_t *)malloc(sizeof(int32_t) * (size_t)count);
	if (d == NULL) {
		log_error("malloc(%zu): %s", sizeof(int32_t) * (size_t)count, strerror(errno));
		return NULL;
	}
	/* the fields were cut in place; walk them again */
	char *p = save;
	// After the first walk a separator may be a terminator or a blank: "10  21" has become "10", a
	// zero byte, a blank and "21". Skipping both kinds cannot run off the text, because the first
	// walk proved that count fields are there.
	for (int32_t i = 0; i < count; i++) {
		while (*p == ' ' || *p == '\0')
			p++;
		d[i] = (int32_t)num_atoll(p, 10);
		p += strlen(p);
	}
	return d;
}

// Fills the list from hostinfo, cpuinfo and meminfo lines; other kinds are skipped. The hostinfo
// counts set the length of the distance tables, so lines that come before it are read without
// distances. After -1 the list may hold half the reply, and the caller has to flush it.
static int numa_parse_lines(char *text, struct numanode_list *list)
{
	// -1 means that no hostinfo line has been seen yet; it is also what records created before
	// that line store as their count.
	long long nodes = -1, cpus = -1;
	char *cur = text, *line;
	while ((line = next_line(&cur)) != NULL) {
		// An empty line ends the reply successfully, whereas a line made only of blanks is refused
		// just below.
		if (line[0] == '\0')
			return 0;
		char *p = line;
		char *kind = next_field(&p);
		if (kind == NULL)
			return -1;
		if (strcmp(kind, "hostinfo") == 0) {
			long long n, c;
			unsigned long long m;
			// Fewer CPUs than nodes is refused, so "NODES 4 CPUS 2" fails. MEMSIZE must be a valid
			// number although its value is not kept.
			if (!keyword(&p, "NODES") || !parse_dec_s(next_field(&p), 0, INT32_MAX, &n) ||
			    !keyword(&p, "CPUS") || !parse_dec_s(next_field(&p), 0, INT32_MAX, &c) || c < n ||
			    !keyword(&p, "MEMSIZE") || !parse_dec_u(next_field(&p), UINT64_MAX, &m))
				return -1;
			nodes = n;
			cpus = c;
		} else if (strcmp(kind, "cpuinfo") == 0) {
			long long core, numa;
			if (!keyword(&p, "CPU") || !parse_dec_s(next_field(&p), 0, INT32_MAX, &core) ||
			    !keyword(&p, "NODE") || !parse_dec_s(next_field(&p), 0, INT32_MAX, &numa))
				return -1;
			// A node is created by whichever line names it first, cpuinfo or meminfo, so neither
			// may assume that the other came before.
			struct numanode *nn = numanode_lookup(list, (int32_t)numa);
			if (nn == NULL) {
				if ((nn = numanode_alloc()) == NULL)
					return -1;
				nn->id = (int32_t)numa;
				nn->node_count = (int32_t)nodes;
				TAILQ_INSERT_TAIL(list, nn, link);
			}
			struct cpucore *c = cpucore_lookup(&nn->cores, (int32_t)core);
			if (c != NULL) {
				// A repeated CPU keeps its first record when there is no CPU count or when its
				// table already has the current length; the rest of the line is then not looked
				// at.
				if (cpus < 1 || cpus == c->cpu_count)
					continue;
				cpucore_free(c);
			}
			int32_t *dist = NULL;
			// Once the CPU count is known, the line must carry one distance for each CPU. They are
			// read before the record is allocated, so a short line leaves no half-built core
			// behind.
			if (cpus > 0) {
				if (!keyword(&p, "DIST") || (dist = read_distances(&p, (int32_t)cpus)) == NULL)
					return -1;
			}
			// The table does not belong to a record yet, so a failed allocation has to release it
			// here.
			if ((c = cpucore_alloc()) == NULL) {
				free(dist);
				return -1;
			}
			c->id = (int32_t)core;
			c->cpu_count = (int32_t)cpus;
			c->numa = nn;
			c->distance = dist;
			TAILQ_INSERT_TAIL(&nn->cores, c, link);
		} else if (strcmp(kind, "meminfo") == 0) {
			long long id;
			unsigned long long s, f;
			int32_t *dist = NULL;
			// The field after the kind and the value after "start" must be present, but their
			// contents are not checked.
			if (next_field(&p) == NULL || !keyword(&p, "NODE") ||
			    !parse_dec_s(next_field(&p), 0, INT32_MAX, &id) || !keyword(&p, "start") ||
			    next_field(&p) == NULL || !keyword(&p, "size") ||
			    !parse_dec_u(next_field(&p), UINT64_MAX, &s) || !keyword(&p, "free") ||
			    !parse_dec_u(next_field(&p), UINT64_MAX, &f))
				return -1;
			if (nodes > 0 && (!keyword(&p, "dist") || (dist = read_distances(&p, (int32_t)nodes)) == NULL))
				return -1;
			struct numanode *nn = numanode_lookup(list, (int32_t)id);
			// A node made under a different count, for instance -1 from a cpuinfo line ahead of
			// hostinfo, is replaced. Keeping it would break the rule that a distance table has
			// node_count entries, which the memcpy below depends on.
			if (nn != NULL && nodes > 0 && nn->node_count != nodes) {
				TAILQ_REMOVE(list, nn, link);
				numanode_free(nn);
				nn = NULL;
			}
			if (nn == NULL) {
				if ((nn = numanode_alloc()) == NULL) {
					free(dist);
					return -1;
				}
				nn->id = (int32_t)id;
				nn->node_count = (int32_t)nodes;
				TAILQ_INSERT_TAIL(list, nn, link);
			}
			// A node can have several memory lines, so the amounts are added: sizes 100 and 200
			// raise mem_total by 300.
			nn->mem_total += s;
			nn->mem_avail += f;
			// The first line gives its table to the node; later lines overwrite the values in
			// place and free their own copy, so the distances of the last line stand.
			if (dist != NULL) {
				if (nn->distance == NULL)
					nn->distance = dist;
				else {
					memcpy(nn->distance, dist, sizeof(int32_t) * (size_t)nodes);
					free(dist);
				}
			}
		}
	}
	return 0;
}

int object_node_info_numa_parse(char *text, struct zknode *node)
{
	struct numanode_list fresh;
	// Parses into a local list first, so a bad reply leaves the node's present NUMA records
	// untouched. TAILQ_CONCAT moves the elements over and leaves the local list empty, so there is
	// nothing to free afterwards.
	TAILQ_INIT(&fresh);
	if (numa_parse_lines(text, &fresh) < 0) {
		numanode_list_flush(&fresh);
		return -1;
	}
	numanode_list_flush(&node->numanodes);
	TAILQ_CONCAT(&node->numanodes, &fresh, link);
	return 0;
}

/* ------------------------------------------------------------------ CPU pools */

int object_node_cpupool_list_parse(char *text, struct zknode *node)
{
	static const char *const fn = "object_node_cpupool_list_parse";
	// Every call gets its own number. In generation 7 the pools named by the reply are stamped 7,
	// and those still at 6 are swept at the end; an empty reply therefore removes all pools of the
	// node.
	int32_t gen = ++cpupool_gen;
	char *cur = text, *line;
	while ((line = next_line(&cur)) != NULL && line[0] != '\0') {
		char *p = line, *f;
		uint32_t id, n, d;
		if (!keyword(&p, "pool"))
			return -1;
		// The warning needs a text to show, so a missing field fails silently and a malformed one
		// is logged.
		if (!u32_field(f = next_field(&p), &id)) {
			if (f != NULL)
				log_warn_fn(fn, "Wrong poolid %s", f);
			return -1;
		}
		if (!keyword(&p, "ncpus"))
			return -1;
		if (!u32_field(f = next_field(&p), &n)) {
			if (f != NULL)
				log_warn_fn(fn, "Wrong ncpus %s", f);
			return -1;
		}
		char *sched;
		// sched points into the reply text and stays valid while the later fields are cut, since
		// cutting only overwrites separators.
		if (!keyword(&p, "sched") || (sched = next_field(&p)) == NULL || !keyword(&p, "domcnt"))
			return -1;
		if (!u32_field(f = next_field(&p), &d)) {
			if (f != NULL)
				log_warn_fn(fn, "Wrong domcnt %s", f);
			return -1;
		}
		char *list;
		if (!keyword(&p, "cpulist") || (list = next_field(&p)) == NULL)
			return -1;
		// The record is looked up only after the whole line was read, so a malformed line neither
		// creates a pool nor changes one.
		struct cpupool *pool = cpupool_lookup(node, id);
		if (pool == NULL) {
			if ((pool = cpupool_alloc()) == NULL)
				return -1;
			// The id is the key by which pools are found and has to be set before the insertion.
			pool->id = id;
			cpupool_insert(node, pool);
		}
		pool->ncpus = n;
		copy_cut(pool->sched, sizeof(pool->sched), sched);
		pool->domcnt = d;
		pool->colour = gen;
		copy_cut(pool->cpulist, sizeof(pool->cpulist), list);
		log_debug_fn(fn, "pool %u", id);
	}
	// Reached only when every line was accepted. An early return keeps the changes of the lines
	// before it but removes nothing, so a broken reply cannot make existing pools vanish.
	SWEEP(cpupool_tree, &node->cpupools, gen, cpupool_free,
	      log_debug_fn(fn, "CPUPOOL %u NO LONGER EXISTS ON NODE %x", e->id, node->id));
	return 0;
}

/* ------------------------------------------------------------------ memory regions */

static bool read_hex(char **p, unsigned long long *out)
{
	// Leaves *p just behind the number, so calls can be chained along a line; on failure *p has
	// moved past blanks and tabs at most. Signs are turned away here, before the scanner sees
	// them.
	while (**p == ' ' || **p == '\t')
		(*p)++;
	if (**p == '-' || **p == '+')
		return false;
	const char *end;
	if (num_scan_u(*p, 16, out, &end) < 0)
		return false;
	*p = (char *)end;
	return true;
}

int object_node_list_mreg_parse(char *text, struct zknode *node)
{
	static const char *const fn = "object_node_list_mreg_parse";
	int32_t gen = ++mreg_gen;
	char *cur = text, *line;
	while ((line = next_line(&cur)) != NULL && line[0] != '\0') {
		char *p = line;
		unsigned long long id, zk, vaddr, size;
		// A line needs four hexadecimal numbers in this order; whatever follows them is ignored.
		if (!read_hex(&p, &id) || !read_hex(&p, &zk) || !read_hex(&p, &vaddr) || !read_hex(&p, &size))
			return -1;
		// The id is cut to 32 bits for the search in the same way as for the stored key, so the
		// next reply finds the record again.
		struct memregion *m = mreg_lookup(node, (uint32_t)id);
		if (m == NULL) {
			if ((m = mreg_alloc()) == NULL)
				return -1;
			m->id = (uint32_t)id;
			mreg_insert(node, m);
		}
		m->vaddr = vaddr;
		m->size = size;
		m->colour = gen;
		m->zk = (uint32_t)zk;
		log_debug_fn(fn, "mreg id %x zk %x vaddr %#llx size %#llx", m->id, m->zk, vaddr, size);
	}
	SWEEP(memregion_tree, &node->memregions, gen, mreg_free,
	      log_debug_fn(fn, "MREG %#llx NO LONGER EXISTS ON NODE %x", (unsigned long long)e->id, node->id));
	return 0;
}

/* ------------------------------------------------------------------ modules */

int object_node_info_mod_list_parse(char *text, struct zknode *node)
{
	static const char *const fn = "object_node_info_mod_list_parse";
	int32_t gen = ++mod_gen;
	char *cur = text, *line;
	while ((line = next_line(&cur)) != NULL && line[0] != '\0') {
		// Slot 0 stays unused so that the index equals the position of the field in the line.
		char *p = line, *f[14] = {};
		for (int i = 1; i <= 13; i++)
			if ((f[i] = next_field(&p)) == NULL)
				return -1;
		// The command line is the rest of the line and may contain blanks. If field 13 ended the
		// line, p is on the terminator and the command line is an empty string.
		const char *cmdline = p; /* after the single blank that ended field 13 */
		long long idx;
		if (!parse_dec_s(f[2], 0, 65535, &idx))
			return -1;
		// Both copies are made before the record is looked up, so running out of memory leaves an
		// existing module as it was.
		char *name = strdup(f[4]);
		if (name == NULL) {
			log_error_fn(fn, "strdup(%zu): %s", strlen(f[4]), strerror(errno));
			return -1;
		}
		char *cmd = strdup(cmdline);
		if (cmd == NULL) {
			log_error_fn(fn, "strdup(%zu): %s", strlen(cmdline), strerror(errno));
			free(name);
			return -1;
		}
		struct mbmod *m = mod_lookup(node, (int32_t)idx);
		if (m == NULL) {
			if ((m = mod_alloc()) == NULL) {
				free(name);
				free(cmd);
				return -1;
			}
			m->idx = (int32_t)idx;
			m->name = name;
			// NULL marks that the record now owns the string. A name that is still set further
			// down means the module already existed and its old name has to be freed and replaced.
			name = NULL;
			mod_insert(node, m);
		}
		m->colour = gen;
		if (name != NULL) {
			free(m->name);
			m->name = name;
		}
		m->region = (int32_t)num_atoull(f[10], 16);
		// The record takes over cmd, so the previous string is released first; after this neither
		// copy may be freed here.
		free(m->cmdline);
		m->cmdline = cmd;
		log_debug_fn(fn, "modidx %d name %s cmdline %s", m->idx, m->name, m->cmdline);
	}
	SWEEP(mbmod_tree, &node->modules, gen, mod_free,
	      log_debug_fn(fn, "MOD %d NO LONGER EXISTS ON NODE %x", e->idx, node->id));
	return 0;
}

/* ------------------------------------------------------------------ virtual interfaces */

static const char *const vif_kinds[] = {"virtual", "external-dd", "daisy_chained", "external-zk"};

static bool read_mac6(const char *f, uint32_t mac[6])
{
	// Each part keeps its low 8 bits, so "1ff" is stored as 0xff. Fewer than six parts fail and
	// leave mac unchanged; text after the sixth part is not examined.
	unsigned v[6];
	int n = 0;
	if (f == NULL || sscanf(f, "%x:%x:%x:%x:%x:%x%n", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &n) != 6)
		return false;
	for (int i = 0; i < 6; i++)
		mac[i] = v[i] & 0xff;
	return true;
}

/* One interface line after its record exists; false when the line is bad. */
static bool vif_line_rest(char **p, struct viface *v)
{
	// Writes straight into a record that is already in the tree, so after false the values read up
	// to the bad field remain. The caller then gives up on the reply without sweeping.
	static const char *const fn = "object_node_info_vif_list_parse";
	const char *kind_text = NULL;
	char *f = next_field(p);
	// A line that stops after the interface id is valid. It describes an interface without a
	// network: netid gets the largest value and the counters go to zero.
	if (f == NULL) {
		v->netid = UINT64_MAX;
		v->txpkts = v->txbytes = v->rxpkts = v->rxbytes = 0;
		return true;
	}
	if ((f = next_field(p)) == NULL) {
		log_warn_fn(fn, "didn't get is_external attr");
		return false;
	}
	// Kinds 0 to 3 select a name, so 1 gives "external-dd". Any other number is accepted and
	// leaves the stored type as it was.
	unsigned long long kind = num_atoull(f, 10);
	if (kind < 4)
		kind_text = vif_kinds[kind];
	if (next_field(p) == NULL)
		return false;
	if ((f = next_field(p)) == NULL || !begins_with_int(f))
		return false;
	v->netid = num_atoull(f, 10);
	unsigned long long netid;
	if (!parse_dec_u(f, UINT64_MAX, &netid))
		return false;
	if ((f = next_field(p)) == NULL || !begins_with_int(f))
		return false;
	v->xdev_id = (uint32_t)num_atoull(f, 10);
	if ((f = next_field(p)) == NULL || !begins_with_int(f))
		return false;
	v->xdev_state = (uint32_t)num_atoull(f, 10);
	if ((f = next_field(p)) == NULL || !begins_with_int(f))
		return false;
	v->mtu = (int32_t)num_atoll(f, 10);
	if (!read_mac6(next_field(p), v->mac))
		return false;

	bool have_link = false;
	// Skips words up to the link state. A number is the state itself; "queue" means that no state
	// was given, and link_is_up then keeps its previous value.
	while ((f = next_field(p)) != NULL) {
		if (strcmp(f, "queue") == 0) {
			have_link = true;
			break;
		}
		if (begins_with_int(f)) {
			v->link_is_up = (int32_t)num_atoll(f, 10);
			have_link = true;
			break;
		}
	}
	// The order of this table must match the order in which the counters are read below, because
	// got is used as the index of the first one that is missing.
	uint64_t *counters[4] = {&v->txpkts, &v->txbytes, &v->rxpkts, &v->rxbytes};
	int got = 0;
	// Expects one field to skip, then tx packets, tx bytes, rx packets and rx bytes with their
	// words. Each successful step raises got, and a mismatch just ends the reading without failing
	// the line.
	if (have_link && next_field(p) != NULL && keyword(p, "tx") && (f = next_field(p)) != NULL) {
		v->txpkts = num_atoull(f, 10), got = 1;
		if (keyword(p, "packets") && (f = next_field(p)) != NULL) {
			v->txbytes = num_atoull(f, 10), got = 2;
			if (keyword(p, "Bytes") && keyword(p, "rx") && (f = next_field(p)) != NULL) {
				v->rxpkts = num_atoull(f, 10), got = 3;
				if (keyword(p, "packets") && (f = next_field(p)) != NULL) {
					v->rxbytes = num_atoull(f, 10), got = 4;
					next_field(p);
				}
			}
		}
	}
	// Clears the counters that were not reached, so old values do not linger. For "tx 5 packets
	// 300" at the end of a line got is 2, and rxpkts and rxbytes become 0.
	for (int i = got; i < 4; i++)
		*counters[i] = 0;
	// The longest name, "daisy_chained", needs 14 bytes with its terminator; type must be at least
	// that large, also when a kind is added.
	if (kind_text != NULL)
		strcpy(v->type, kind_text);
	return true;
}

// Merges the interface list. Fields 2 and 4 of a line are the domid and the interface id; fields 1
// and 3 must exist but are not compared with anything.
int object_node_info_vif_list_parse(char *text, struct zknode *node)
{
	static const char *const fn = "object_node_info_vif_list_parse";
	int32_t gen = ++vif_gen;
	char *cur = text, *line;
	while ((line = next_line(&cur)) != NULL && line[0] != '\0') {
		char *p = line;
		int32_t domid, id;
		if (next_field(&p) == NULL || !s32_field(next_field(&p), &domid) || next_field(&p) == NULL ||
		    !s32_field(next_field(&p), &id))
			return -1;
		// Interfaces are found by id alone, so the domid plays no part in the search.
		struct viface *v = vif_lookup(node, id);
		if (v == NULL) {
			if ((v = vif_alloc()) == NULL)
				return -1;
			v->id = id;
			v->domid = domid;
			vif_insert(node, v);
		}
		v->colour = gen;
		if (!vif_line_rest(&p, v))
			return -1;
		log_debug_fn(fn, "vif %d domid %d netid %llu txpkts %llu txbytes %llu rxpkts %llu rxbytes %llu", v->id,
			     v->domid, (unsigned long long)v->netid, (unsigned long long)v->txpkts,
			     (unsigned long long)v->txbytes, (unsigned long long)v->rxpkts,
			     (unsigned long long)v->rxbytes);
	}
	SWEEP(viface_tree, &node->vifs, gen, vif_free,
	      log_debug_fn(fn, "VIF %d NO LONGER EXISTS ON NODE %x", e->id, node->id));
	return 0;
}

/* ------------------------------------------------------------------ VMs */

int object_node_info_vm_list_parse(char *text, struct zknode *node)
{
	static const char *const fn = "object_node_info_vm_list_parse";
	int32_t gen = ++vm_gen;
	char *cur = text, *line;
	while ((line = next_line(&cur)) != NULL && line[0] != '\0') {
		char *p = line, *f;
		char *name = next_field(&p);
		if (name == NULL)
			return -1;
		// Refused rather than shortened: the name is the search key, and a cut name could match
		// another VM.
		if (strlen(name) > VM_NAME_MAX) {
			log_warn_fn(fn, "Incorrect VM name %s", name);
			return -1;
		}
		uint32_t domid;
		if (!u32_field(next_field(&p), &domid))
			return -1;
		struct vmachine *vm = vm_lookup(node, name);
		if (vm == NULL) {
			if ((vm = vm_alloc()) == NULL)
				return -1;
			vm_setname(vm, name);
			vm->id = domid;
			vm_insert(node, vm);
		}
		vm->colour = gen;
		// Also refreshed for a known VM, because records are found by name and the same name can
		// come back under another domid. The block device parser compares against this id.
		vm->id = domid;
		if ((f = next_field(&p)) == NULL)
			return -1;
		vm->memmb = (uint32_t)num_atoull(f, 10);
		if ((f = next_field(&p)) == NULL)
			return -1;
		vm->max_vcpus = (uint32_t)num_atoull(f, 10);
		// The table is made once, while it does not exist yet. vm_init_vcpus receives nothing but
		// the record, so max_vcpus is lowered for the call: a reply of 10000 asks for 4096
		// entries, and 10000 is then put back.
		if (vm->vcpus == NULL) {
			uint32_t want = vm->max_vcpus;
			if (want > VM_VCPUS_TABLE_MAX)
				vm->max_vcpus = VM_VCPUS_TABLE_MAX;
			int rc = vm_init_vcpus(vm);
			// Restored before the result is checked, so that the failure path keeps the reported
			// number too.
			vm->max_vcpus = want;
			if (rc < 0) {
				log_warn_fn(fn, "%s: Failed to alloc vcpus", vm->name);
				return -1;
			}
		}
		// The flags below are ORed in, so bits from the previous reply have to be cleared first.
		vm->state = 0;
		vm->shutdown_reason = 0;
		char *st[6];
		// The state comes as six separate fields, of which the first character counts. "- b - - -
		// -" sets VM_STATE_BLOCKED alone and stores the character '-' as shutdown_reason.
		for (int i = 0; i < 6; i++)
			if ((st[i] = next_field(&p)) == NULL)
				return -1;
		if (st[0][0] == 'r')
			vm->state |= VM_STATE_RUNNING;
		if (st[1][0] == 'b')
			vm->state |= VM_STATE_BLOCKED;
		if (st[2][0] == 'p')
			vm->state |= VM_STATE_PAUSED;
		if (st[3][0] == 's')
			vm->state |= VM_STATE_SHUTDOWN;
		vm->shutdown_reason = st[4][0];
		if (st[5][0] == 'd')
			vm->state |= VM_STATE_DYING;
		if ((f = next_field(&p)) == NULL)
			return -1;
		vm->cputime = num_atoull(f, 10);
		if ((f = next_field(&p)) == NULL)
			return -1;
		// Read as a signed number so that "-1" is kept as 4294967295; the log line casts it back
		// and prints -1.
		vm->cpupool = (uint32_t)(int32_t)num_atoll(f, 10);
		log_debug_fn(fn, "domid %u memmb %u vcpus %u state %c%c%c%c%c%c cputime %llu cpupool %d", vm->id,
			     vm->memmb, vm->max_vcpus, vm->state & VM_STATE_RUNNING ? 'r' : '-',
			     vm->state & VM_STATE_BLOCKED ? 'b' : '-', vm->state & VM_STATE_PAUSED ? 'p' : '-',
			     vm->state & VM_STATE_SHUTDOWN ? 's' : '-', vm->shutdown_reason,
			     vm->state & VM_STATE_DYING ? 'd' : '-', (unsigned long long)vm->cputime, (int)vm->cpupool);
	}
	SWEEP(vmachine_tree, &node->domains, gen, vm_free,
	      log_debug_fn(fn, "VM %u NO LONGER EXISTS ON NODE %x", e->id, node->id));
	return 0;
}

/* ------------------------------------------------------------------ VBDs */

int object_node_info_vbd_list_parse(char *text, struct zknode *node)
{
	static const char *const fn = "object_node_info_vbd_list_parse";
	// Block devices carry no generation stamp. The lists of all VMs are emptied first and filled
	// again from the reply, so after a bad line just the devices read before it are present.
	vmtree_flush_vbds(&node->domains);
	char *cur = text, *line;
	while ((line = next_line(&cur)) != NULL && line[0] != '\0') {
		char *p = line;
		char *name = next_field(&p);
		if (name == NULL)
			return 0;
		struct vmachine *vm = vm_lookup(node, name);
		// A device of a VM that is not in the records is skipped, not treated as an error, since
		// the VM list arrives in a reply of its own.
		if (vm == NULL)
			continue;
		int32_t domid;
		if (!s32_field(next_field(&p), &domid))
			return -1;
		// The name matches but the domid does not, so the line is about another instance of that
		// VM and must not be attached to this record.
		if ((uint32_t)domid != vm->id)
			continue;
		char *dev = next_field(&p), *map = next_field(&p);
		if (dev == NULL || strlen(dev) > VBD_NAME_MAX || map == NULL)
			return -1;
		// The prefix is optional and is dropped before the length check: "vbmap:abc" and "abc" are
		// both stored as "abc".
		if (strncmp(map, "vbmap:", 6) == 0)
			map += 6;
		unsigned long long sectsize, nsect;
		uint32_t xid, xstate;
		// Sector sizes below 512 and devices of fewer than 1024 sectors are refused along with
		// malformed numbers. The record is allocated after these checks, so no failure here has
		// anything to free.
		if (strlen(map) > VBMAP_UUID_MAX || !parse_dec_u(next_field(&p), UINT32_MAX, &sectsize) ||
		    sectsize < 512 || !parse_dec_u(next_field(&p), UINT32_MAX, &nsect) || nsect < 1024 ||
		    !u32_field(next_field(&p), &xid) || !u32_field(next_field(&p), &xstate))
			return -1;
		struct vblockdev *b = vbd_alloc();
		if (b == NULL)
			return -1;
		copy_cut(b->name, sizeof(b->name), dev);
		copy_cut(b->vbmap_name, sizeof(b->vbmap_name), map);
		b->sectsize = (uint32_t)sectsize;
		b->nsectors = (uint32_t)nsect;
		b->xdev_id = xid;
		b->xdev_state = xstate;
		TAILQ_INSERT_TAIL(&vm->vbds, b, link);
		log_debug_fn(fn, "vbd %s vbmap %s domain %s domid %d", b->name, b->vbmap_name, vm->name, domid);
	}
	return 0;
}

/* ------------------------------------------------------------------ live patches */

int object_node_livepatch_list_parse(char *text, struct zknode *node)
{
	int32_t gen = ++livepatch_gen;
	char *cur = text, *line;
	while ((line = next_line(&cur)) != NULL && line[0] != '\0') {
		char *p = line;
		// The three reads may run past the end of a short line, since next_field then returns NULL
		// again; one test afterwards covers them.
		char *name = next_field(&p), *st = next_field(&p), *err = next_field(&p);
		if (name == NULL || st == NULL || err == NULL || !begins_with_int(st) || !begins_with_int(err))
			return -1;
		/* a longer name than the record holds would alias another patch: refuse it */
		if (strlen(name) > LIVEPATCH_NAME_MAX)
			return -1;
		struct livepatch *lp = livepatch_lookup(node, name);
		if (lp == NULL && (lp = livepatch_alloc(node, name)) == NULL)
			return -1;
		lp->colour = gen;
		lp->state = (uint32_t)num_atoull(st, 10);
		lp->err = (int32_t)num_atoll(err, 10);
	}
	struct livepatch *e, *next;
	// Live patches are kept in a list, not a tree, so SWEEP does not fit and the same rule is
	// written out by hand. The successor is fetched first because the element may be freed.
	for (e = TAILQ_FIRST(&node->livepatches); e != NULL; e = next) {
		next = TAILQ_NEXT(e, link);
		if (e->colour != gen) {
			TAILQ_REMOVE(&node->livepatches, e, link);
			livepatch_free(e);
		}
	}
	return 0;
}

/* ------------------------------------------------------------------ PCI devices */

int object_node_info_lspci_parse(char *text, struct zknode *node)
{
	static const char *const fn = "object_node_info_lspci_parse";
	struct pcidev_list fresh;
	TAILQ_INIT(&fresh);
	char *cur = text, *line;
	while ((line = next_line(&cur)) != NULL && line[0] != '\0') {
		struct pcidev *d = pcidev_alloc();
		if (d == NULL)
			goto bad;
		// Linked before the line is parsed, so that the flush at the bad label also releases the
		// device whose line turned out wrong.
		TAILQ_INSERT_TAIL(&fresh, d, link);
		// The values are taken from fields 1, 3, 5, 7 and 9; the even ones must be present but are
		// not checked.
		char *p = line, *f[10] = {};
		for (int i = 1; i <= 9; i++)
			if ((f[i] = next_field(&p)) == NULL)
				goto bad;
		if (strlen(f[1]) > PCIDEV_ID_MAX)
			goto bad;
		strcpy(d->id, f[1]);
		d->aclass = (int32_t)num_atoll(f[3], 0);
		d->vendor = (int32_t)num_atoll(f[5], 0);
		d->devid = (int32_t)num_atoll(f[7], 0);
		d->domid = (int32_t)num_atoll(f[9], 0);
		log_debug_fn(fn, "%s class %#x vendor %#x devid %#x domid %d", d->id, (unsigned)d->aclass,
			     (unsigned)d->vendor, (unsigned)d->devid, d->domid);
	}
	// The node's old devices are dropped only after the last line was accepted, so a bad reply
	// changes nothing.
	pcidev_list_flush(&node->devs);
	TAILQ_CONCAT(&node->devs, &fresh, link);
	return 0;
bad:
	pcidev_list_flush(&fresh);
	return -1;
}

/* ------------------------------------------------------------------ vCPU information */

int object_node_vcpuinfo_parse(char *text, struct zknode *node)
{
	static const char *const fn = "object_node_vcpuinfo_parse";
	// The reply is not split into lines. It is one run of blank-separated fields: the VM name,
	// then groups of vCPU number, CPU, state, uptime and affinity.
	char *p = text;
	char *name = next_field(&p);
	if (name == NULL)
		return 0;
	if (strlen(name) > VM_NAME_MAX) {
		log_warn_fn(fn, "Incorrect VM name %s", name);
		return -1;
	}
	struct vmachine *vm = vm_lookup(node, name);
	if (vm == NULL) {
		log_warn_fn(fn, "Could not find VM named %s", name);
		return -1;
	}
	// Running out of fields before a group is the normal end; running out inside a group is an
	// error, and the vCPUs updated so far keep their new values.
	for (;;) {
		char *f = next_field(&p);
		uint32_t n;
		if (f == NULL)
			return 0;
		if (!u32_field(f, &n))
			return -1;
		if (n >= vm->max_vcpus) {
			log_warn_fn(fn, "%s: vcpu_id=%u >= vm->max_vcpus=%u", vm->name, n, vm->max_vcpus);
			return -1;
		}
		// The test against max_vcpus is not enough, because the VM list parser caps the table but
		// stores the reported number. With max_vcpus 10000 and a table of 4096, vCPU 5000 passes
		// the first test and is stopped here.
		if (vm->vcpus == NULL || n >= vm->nvcpus)
			return -1; /* the table was made smaller; never write past it */
		struct vcpu *v = &vm->vcpus[n];
		v->id = n;
		if ((f = next_field(&p)) == NULL)
			return -1;
		v->cpu = (uint32_t)num_atoull(f, 10);
		if ((f = next_field(&p)) == NULL)
			return -1;
		v->state = num_atoull(f, 10);
		if ((f = next_field(&p)) == NULL)
			return -1;
		v->uptime = num_atoull(f, 10);
		// This length limit is what keeps the strcpy below inside the affinity buffer.
		if ((f = next_field(&p)) == NULL || strlen(f) > VCPU_AFFINITY_MAX)
			return -1;
		strcpy(v->affinity, f);
		log_debug_fn(fn, "domid %u vcpu %u cpu %u state %llu time %llu affinity %s", vm->id, v->id, v->cpu,
			     (unsigned long long)v->state, (unsigned long long)v->uptime, v->affinity);
	}
}

/* ------------------------------------------------------------------ LUNs and vbMaps */

/* 1 to 19 characters whose leading hexadecimal digits make a number other than 0. */
static bool lun_name_ok(const char *name, uint64_t *id)
{
	size_t len = strlen(name);
	if (len < 1 || len > LUN_NAME_MAX)
		return false;
	// Without skipping the prefix the scan would stop at the x with a value of 0, and every name
	// written that way would be refused.
	const char *p = name;
	if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
		p += 2;
	unsigned long long v = 0;
	bool any = false;
	// Stops at the first character that is not a hexadecimal digit, so "0x1fg" gives 31. Each
	// digit shifts the value by 4 bits; with more than 16 digits the leading ones are shifted out.
	for (; *p; p++) {
		int d;
		if (*p >= '0' && *p <= '9')
			d = *p - '0';
		else if (*p >= 'a' && *p <= 'f')
			d = *p - 'a' + 10;
		else if (*p >= 'A' && *p <= 'F')
			d = *p - 'A' + 10;
		else
			break;
		v = (v << 4) | (unsigned)d;
		any = true;
	}
	if (!any || v == 0)
		return false;
	*id = v;
	return true;
}

// p starts just behind "lun ". The number fields are checked before the record is looked up, but
// the replicas come after it has been updated, so a bad replica leaves the new numbers and a
// partial replica list.
static bool lun_line(char *p, struct zknode *node, int32_t gen)
{
	static const char *const fn = "object_node_info_lun_list_parse";
	char *name = next_field(&p);
	uint64_t id;
	if (name == NULL)
		return false;
	if (!lun_name_ok(name, &id)) {
		log_warn_fn(fn, "Incorrect LUN name %s", name);
		return false;
	}
	unsigned long long seqno;
	uint32_t nsect, qlen, msgsect;
	// The labels between the numbers have to be present but are not compared with any word.
	if (next_field(&p) == NULL || !parse_dec_u(next_field(&p), UINT64_MAX, &seqno) || next_field(&p) == NULL ||
	    !u32_field(next_field(&p), &nsect) || next_field(&p) == NULL || !u32_field(next_field(&p), &qlen) ||
	    next_field(&p) == NULL || !u32_field(next_field(&p), &msgsect))
		return false;
	struct aoelun *l = lun_lookup(node, name);
	if (l == NULL) {
		if ((l = lun_alloc()) == NULL)
			return false;
		lun_setname(l, name);
		lun_insert(node, l);
	}
	l->id = id;
	l->nsect = nsect;
	l->qlen = qlen;
	l->seqno = seqno;
	l->msgsect = msgsect;
	l->colour = gen;
	// Replicas have no stamp of their own; the list is emptied and rebuilt from this line, so
	// repeated replies do not pile up duplicates.
	replica_list_flush(&l->replicas);
	// next_field has cut the text only before p, so the rest of the line is still one string that
	// strstr can search. Going on 4 characters later steps over the "rep " just handled.
	for (char *r = strstr(p, "rep "); r != NULL; r = strstr(r + 4, "rep ")) {
		unsigned idx, m[6], shelf, slot, flags;
		if (sscanf(r, "rep %u %x:%x:%x:%x:%x:%x %u %u %u", &idx, &m[0], &m[1], &m[2], &m[3], &m[4], &m[5],
			   &shelf, &slot, &flags) != 10)
			return false;
		uint64_t mac = 0;
		for (int i = 0; i < 6; i++) {
			// A part above 0xff would spill into the neighbouring byte of the packed address.
			// Valid parts are joined with the first one highest: 00:11:22:33:44:55 becomes
			// 0x001122334455.
			if (m[i] > 0xff)
				return false;
			mac = (mac << 8) | m[i];
		}
		struct aoereplica *rep = replica_alloc();
		if (rep == NULL)
			return false;
		rep->index = idx;
		rep->mac = mac;
		rep->shelf = shelf;
		rep->slot = slot;
		rep->flags = flags;
		TAILQ_INSERT_TAIL(&l->replicas, rep, link);
		log_debug_fn(
		    fn,
		    "lun %s nsect %u qlen %u msgsect %u mac %02x:%02x:%02x:%02x:%02x:%02x shelf %u slot %u index %u",
		    l->name, l->nsect, l->qlen, l->msgsect, m[0], m[1], m[2], m[3], m[4], m[5], shelf, slot, idx);
	}
	return true;
}

// Reads a word and the number behind it. If the word differs, the number is left unread and the
// line has to be given up.
static bool u_kw(char **p, const char *word, unsigned long long max, unsigned long long *out)
{
	return keyword(p, word) && parse_dec_u(next_field(p), max, out);
}

// p starts just behind "vbmap ". The words must come in exactly this order, and "mirror" is the
// only mode accepted. The whole line is validated before a record is created or changed.
static bool vbmap_line(char *p, struct zknode *node, int32_t gen)
{
	static const char *const fn = "object_node_info_lun_list_parse";
	unsigned long long num, nsect, luncount, flags, suspend, rrios, priodev, rdios, rdpend, wrios, wrpend;
	long long domid;
	if (!parse_dec_u(next_field(&p), UINT32_MAX, &num) || !keyword(&p, "uuid"))
		return false;
	char *uuid = next_field(&p);
	if (uuid == NULL || strlen(uuid) > VBMAP_UUID_MAX) {
		if (uuid != NULL)
			log_warn_fn(fn, "Incorrect VBMAP name %s", uuid);
		return false;
	}
	if (!keyword(&p, "domain") || !parse_dec_s(next_field(&p), INT32_MIN, INT32_MAX, &domid) ||
	    !keyword(&p, "mode") || !keyword(&p, "mirror") || !u_kw(&p, "nsect", UINT64_MAX, &nsect) ||
	    !u_kw(&p, "luncount", 65535, &luncount) || !u_kw(&p, "flags", UINT32_MAX, &flags) ||
	    !u_kw(&p, "suspend", 65535, &suspend) || !keyword(&p, "rdpolicy"))
		return false;
	char *rdpolicy = next_field(&p);
	if (rdpolicy == NULL || !u_kw(&p, "rrios", 65535, &rrios) || !u_kw(&p, "priodev", 65535, &priodev) ||
	    !u_kw(&p, "rdios", UINT64_MAX, &rdios) || !u_kw(&p, "rdpend", UINT32_MAX, &rdpend) ||
	    !u_kw(&p, "wrios", UINT64_MAX, &wrios) || !u_kw(&p, "wrpend", UINT32_MAX, &wrpend))
		return false;
	struct zk_vbmap *v = vbmap_lookup(node, uuid);
	if (v == NULL) {
		if ((v = vbmap_alloc()) == NULL)
			return false;
		vbmap_setuuid(v, uuid);
		vbmap_insert(node, v);
	}
	v->num = (uint32_t)num;
	v->domid = (int32_t)domid;
	v->nsect = nsect;
	v->luncount = (uint8_t)luncount;
	v->suspend = (uint8_t)suspend;
	v->rrios = (uint8_t)rrios;
	v->priodev = (uint8_t)priodev;
	strcpy(v->mode, "mirror");
	copy_cut(v->rdpolicy, sizeof(v->rdpolicy), rdpolicy);
	v->rdios_total = rdios;
	v->wrios_total = wrios;
	v->rdios_pending = (uint32_t)rdpend;
	v->wrios_pending = (uint32_t)wrpend;
	// The members are listed by vblun lines, which have to follow the vbmap line of their map; any
	// that came before it would be thrown away here.
	vblun_list_flush(&v->vbluns);
	v->colour = gen;
	log_debug_fn(fn, "vbmap uuid %s num %u domid=%d nsect=%llu", v->uuid, v->num, v->domid,
		     (unsigned long long)v->nsect);
	return true;
}

// Links a LUN into a vbMap. Both must already be in the node's records, so the vblun line has to
// come after the lines that introduce them; an unknown one fails the whole reply.
static bool vblun_line(char *p, struct zknode *node)
{
	static const char *const fn = "object_node_info_lun_list_parse";
	unsigned long long num;
	if (!parse_dec_u(next_field(&p), 65535, &num) || !keyword(&p, "uuid"))
		return false;
	char *uuid = next_field(&p);
	if (uuid == NULL || strlen(uuid) > VBMAP_UUID_MAX) {
		if (uuid != NULL)
			log_warn_fn(fn, "Incorrect VBMAP name %s", uuid);
		return false;
	}
	struct zk_vbmap *v = vbmap_lookup(node, uuid);
	if (v == NULL) {
		log_warn_fn(fn, "Nonexistent VBMAP %s", uuid);
		return false;
	}
	if (!keyword(&p, "lun"))
		return false;
	char *name = next_field(&p);
	uint64_t id;
	if (name == NULL)
		return false;
	if (!lun_name_ok(name, &id)) {
		log_warn_fn(fn, "Incorrect LUN name %s", name);
		return false;
	}
	struct aoelun *l = lun_lookup(node, name);
	if (l == NULL) {
		log_warn_fn(fn, "Unknown LUN %s", name);
		return false;
	}
	char *fl, *err;
	if (!keyword(&p, "nsect") || next_field(&p) == NULL || !keyword(&p, "flags") || (fl = next_field(&p)) == NULL ||
	    !keyword(&p, "err") || (err = next_field(&p)) == NULL)
		return false;
	struct zk_vblun *m = vblun_alloc();
	if (m == NULL)
		return false;
	// The member borrows the LUN and does not own it, which is why vbmaps_forget_lun has to run
	// before a LUN is freed.
	m->lun = l;
	// The flags are read as hexadecimal and the error count as decimal, so "10" means 16 in one
	// and 10 in the other.
	m->flags = (uint32_t)num_atoull(fl, 16);
	m->err_count = (uint32_t)num_atoull(err, 10);
	TAILQ_INSERT_TAIL(&v->vbluns, m, link);
	log_debug_fn(fn, "vblun vbmap %s lun %s flags=%#x err_count=%u", v->uuid, l->name, m->flags, m->err_count);
	return true;
}

/* Drops every vbMap member that refers to the LUN, so that none outlives it. */
static void vbmaps_forget_lun(struct zknode *node, struct aoelun *l)
{
	// A LUN has no list of the maps using it, so every map of the node is searched. The successor
	// is saved first, as the current member may be freed.
	struct zk_vbmap *v;
	RB_FOREACH(v, vbmap_tree, &node->vbmaps)
	{
		struct zk_vblun *m, *next;
		for (m = TAILQ_FIRST(&v->vbluns); m != NULL; m = next) {
			next = TAILQ_NEXT(m, link);
			if (m->lun == l) {
				TAILQ_REMOVE(&v->vbluns, m, link);
				vblun_free(m);
			}
		}
	}
}

// Handles three kinds of lines in one reply and merges two record types under one generation
// number. LUNs and vbMaps are stamped; members are not, as they are rebuilt with their map.
int object_node_info_lun_list_parse(char *text, struct zknode *node)
{
	static const char *const fn = "object_node_info_lun_list_parse";
	int32_t gen = ++lun_gen;
	char *cur = text, *line;
	while ((line = next_line(&cur)) != NULL) {
		// Here an empty line is skipped and does not end the list, so records after a gap between
		// sections are still read.
		if (line[0] == '\0')
			continue;
		bool ok;
		// Each prefix includes its blank, and its length of 4 or 6 is what is added to the line,
		// so the helper starts at the first value.
		if (strncmp(line, "lun ", 4) == 0)
			ok = lun_line(line + 4, node, gen);
		else if (strncmp(line, "vbmap ", 6) == 0)
			ok = vbmap_line(line + 6, node, gen);
		else if (strncmp(line, "vblun ", 6) == 0)
			ok = vblun_line(line + 6, node);
		else
			ok = false;
		// Returning before both sweeps keeps the records that a broken reply did not get to
		// mention.
		if (!ok)
			return -1;
	}
	// Stale maps go first, so the search for members in the next sweep runs over the surviving
	// maps only.
	SWEEP(vbmap_tree, &node->vbmaps, gen, vbmap_free,
	      log_debug_fn(fn, "VBMAP %s NO LONGER EXISTS ON NODE %x", e->uuid, node->id));
	// A vblun line may name a LUN known from an earlier reply but absent from this one, so a
	// surviving map can still refer to a LUN about to go. Its members are dropped before lun_free
	// runs.
	SWEEP(aoelun_tree, &node->luns, gen, lun_free,
	      (log_debug_fn(fn, "LUN %s NO LONGER EXISTS ON NODE %x", e->name, node->id), vbmaps_forget_lun(node, e)));
	return 0;
}

/* ------------------------------------------------------------------ completions */

struct list_kind {
	const char *fn;   /* the completion's name */
	const char *word; /* debug word of the reply */
	// May overwrite the text while cutting it into fields, so nothing can read the text as a whole
	// afterwards.
	int (*parse)(char *text, struct zknode *node);
	// A pointer to member lets one shared function set a different time field for each kind of
	// list.
	time_t zknode::*stamp; /* NULL: nothing stamped */
	// Whether the function left in api_data.fun is called once the reply has been dealt with.
	bool followup;
};

// Common path of the list completions; it takes over t and frees it. The status is -1 if there is
// no usable reply or the node is not found, the reply's own value if that is not 0, and 0 once the
// parser has run.
static void list_complete(struct transaction *t, const struct list_kind *k)
{
	int status = -1, st = 0;
	char *text = NULL;
	size_t size = 0;
	if (handle_transaction(t, &text, &size, &st) == 0) {
		// Logged before parsing, because the parser would leave terminators in the middle of the
		// text.
		log_debug_fn(k->fn, "%s=%s", k->word, text);
		if (st != 0) {
			log_error_fn(k->fn, "STATUS=%#x", (unsigned)st);
			status = st;
		} else {
			// The transaction holds the node's id and not a pointer, so a node removed while the
			// request was under way is simply not found.
			struct zknode *node = zknode_lookup(Zelkovas, t->api_data.uint);
			if (node != NULL) {
				k->parse(text, node);
				if (k->stamp != NULL)
					node->*(k->stamp) = vevent_now();
				status = 0;
			}
		}
		free(text);
	}
	// The function receives t and reads the status from it, so it has to run before
	// transaction_free and must not free t itself. A status of -1 is stored as 4294967295.
	if (k->followup && t->api_data.fun != NULL) {
		t->api_data.status = (uint32_t)status;
		t->api_data.fun(t);
	}
	transaction_free(t);
}

// Generates a completion with its own constant description; #cbname turns the function's name into
// the one used in the log.
#define LIST_COMPLETION(cbname, word, parse, stamp, followup)                              \
	void cbname(struct transaction *t)                                                 \
	{                                                                                  \
		static const struct list_kind k = {#cbname, word, parse, stamp, followup}; \
		list_complete(t, &k);                                                      \
	}

// Of these kinds, lspci and vcpuinfo call no follow-up function, and vcpuinfo has no time stamp
// because its data belongs to a single VM.
LIST_COMPLETION(object_node_info_numa_cb, "numa", object_node_info_numa_parse, &zknode::numa_info_time, true)
LIST_COMPLETION(object_node_cpupool_list_cb, "cpupool", object_node_cpupool_list_parse, &zknode::cpupool_list_time,
		true)
LIST_COMPLETION(object_node_mreg_list_cb, "mreglist", object_node_list_mreg_parse, &zknode::mreg_list_time, true)
LIST_COMPLETION(object_node_mod_list_cb, "modlist", object_node_info_mod_list_parse, &zknode::mod_list_time, true)
LIST_COMPLETION(object_node_vif_list_cb, "viflist", object_node_info_vif_list_parse, &zknode::vif_list_time, true)
LIST_COMPLETION(object_node_vm_list_cb, "vmlist", object_node_info_vm_list_parse, &zknode::vm_list_time, true)
LIST_COMPLETION(object_node_vbd_list_cb, "vbdlist", object_node_info_vbd_list_parse, &zknode::vbd_list_time, true)
LIST_COMPLETION(object_node_livepatch_list_cb, "livepatch list", object_node_livepatch_list_parse,
		&zknode::livepatch_list_time, true)
LIST_COMPLETION(object_node_info_lspci_cb, "lspci", object_node_info_lspci_parse, &zknode::lspci_info_time, false)
LIST_COMPLETION(object_vm_info_vcpuinfo_cb, "vcpuinfo", object_node_vcpuinfo_parse, NULL, false)
LIST_COMPLETION(object_node_lun_list_cb, "lunlist", object_node_info_lun_list_parse, &zknode::lun_list_time, true)

void object_node_info_hwinfo_cb(struct transaction *t)
{
	char *text = NULL;
	size_t size = 0;
	int st = 0;
	if (handle_transaction(t, &text, &size, &st) == 0) {
		log_debug("hwinfo=%s", text);
		// With an error status the node is not even looked up, so its previous hwinfo text stays
		// in place.
		struct zknode *node = st == 0 ? zknode_lookup(Zelkovas, t->api_data.uint) : NULL;
		if (st != 0)
			log_error("STATUS=%#x", (unsigned)st);
		if (node != NULL) {
			free(node->hwinfo);
			// The reply text is kept as it is, without parsing, and the node becomes its owner.
			// Clearing text turns the free below into a no-op; otherwise the node would hold a
			// freed string.
			node->hwinfo = text;
			text = NULL;
		}
		free(text);
	}
	transaction_free(t);
}

// For commands whose answer is just a status: the text is logged and dropped. The follow-up gets
// the reply's own status, error or not, and -1 when no reply could be joined.
static void node_command_complete(struct transaction *t, const char *fn, const char *word)
{
	char *text = NULL;
	size_t size = 0;
	int st = 0, status = -1;
	if (handle_transaction(t, &text, &size, &st) == 0) {
		log_debug_fn(fn, "%s=%s", word, text);
		if (st != 0)
			log_error_fn(fn, "STATUS=%#x", (unsigned)st);
		free(text);
		status = st;
	}
	if (t->api_data.fun != NULL) {
		t->api_data.status = (uint32_t)status;
		t->api_data.fun(t);
	}
	transaction_free(t);
}

void object_node_control_cb(struct transaction *t) { node_command_complete(t, __func__, "control"); }
void object_node_reboot_cb(struct transaction *t) { node_command_complete(t, __func__, "reboot"); }

// First half of a time synchronisation: takes the nonce from the answer and sends it back in a
// second transaction, whose reply goes to object_node_time_sync_new_cb.
void object_node_time_sync_cb(struct transaction *t)
{
	char *text = NULL;
	size_t size = 0;
	int st = 0;
	if (handle_transaction(t, &text, &size, &st) == 0) {
		struct zknode *node = NULL;
		if (st != 0)
			log_error("STATUS=%#x", (unsigned)st);
		else
			node = zknode_lookup(Zelkovas, t->api_data.uint);
		// The answer is binary, so its length comes from size and not from strlen. With fewer than
		// 4 bytes the nonce could not be read in full, and dropping the node skips both steps
		// below.
		if (node != NULL && size < 4) {
			log_warn("short time sync answer of %zu bytes from node %x", size, node->id);
			node = NULL;
		}
		if (node != NULL) {
			// Read through unsigned char so that bytes from 0x80 up are not sign-extended. The
			// lowest byte comes first: 78 56 34 12 gives 0x12345678.
			const unsigned char *b = (const unsigned char *)text;
			node->nonce =
			    (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
		}
		free(text);
		if (node != NULL) {
			struct transaction *t2 = transaction_alloc();
			if (t2 != NULL) {
				// The callback and the node id are set before sending, since the second completion
				// finds the node through that id.
				t2->api_cb = object_node_time_sync_new_cb;
				t2->api_data.uint = node->id;
				// If sending fails, t2 has to be freed here; once it is sent, its completion frees
				// it. The time is stamped at sending and once more when the answer arrives.
				if (packet_time_sync(t2, node, node->nonce, 0) < 0)
					transaction_free(t2);
				else
					node->time_sync_time = vevent_now();
			}
		}
	}
	transaction_free(t);
}

// Second half of the time synchronisation. On an error status or a missing reply the time stamped
// at sending stays as it is.
void object_node_time_sync_new_cb(struct transaction *t)
{
	char *text = NULL;
	size_t size = 0;
	int st = 0;
	if (handle_transaction(t, &text, &size, &st) == 0) {
		if (st != 0) {
			log_error("STATUS=%#x", (unsigned)st);
		} else {
			struct zknode *node = zknode_lookup(Zelkovas, t->api_data.uint);
			if (node != NULL) {
				log_debug("NODE %x time synced", node->id);
				node->time_sync_time = vevent_now();
			}
		}
		free(text);
	}
	transaction_free(t);
}
