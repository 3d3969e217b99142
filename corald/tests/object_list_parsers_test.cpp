// The list reply parsers on tables of reply texts, malformed ones included: what each reply
// leaves in the node's records, and what it logs.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "object.h"
#include "object_list.h"
#include "syslog.h"

namespace {

// The hook receives only a level and a line, with nothing to say which test is running, so the
// lines gather in this one list. Each test clears it just before the reply whose log it looks at.
std::vector<std::string> g_log;
void hook(int, const char *line) { g_log.push_back(line); }

// The text is passed as a writable char pointer, which is why Node::parse hands over a copy.
typedef int (*parse_fn)(char *, struct zknode *);

// A node that stands in no tree, so its destructor has to free the records, hwinfo and the node
// itself. The id 0x1a is what the log lines show as "NODE 1a".
struct Node {
	struct zknode *n;
	Node()
	{
		n = zknode_alloc();
		n->id = 0x1a;
	}
	~Node()
	{
		// Maps go before LUNs, because their members point to LUN records; the other way round
		// they would be left pointing to freed memory for a while.
		vbmaptree_flush(&n->vbmaps);
		luntree_flush(&n->luns);
		viftree_flush(&n->vifs);
		modtree_flush(&n->modules);
		vmtree_flush(&n->domains);
		mreg_tree_flush(&n->memregions);
		cpupool_tree_flush(&n->cpupools);
		numanode_list_flush(&n->numanodes);
		pcidev_list_flush(&n->devs);
		livepatch_list_flush(&n->livepatches);
		free(n->hwinfo);
		free(n);
	}
	// The replies are string literals, and some serve several cases, so the parser must not write
	// to them. The copy is gone when this returns, while the records are read afterwards: a parser
	// that kept a pointer into the text would be caught out by the show functions.
	int parse(parse_fn fn, const char *text)
	{
		std::string copy(text);
		return fn(copy.data(), n);
	}
};

// Declared apart from its body to carry the format attribute, which lets the compiler check the
// arguments of each call against its format.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, f);
	// One call gives at most 1023 characters and longer text is cut. The show functions call it
	// per record or per part, so the whole rendering may be longer.
	vsnprintf(buf, sizeof(buf), f, ap);
	va_end(ap);
	return buf;
}

/* Compact renderings of one kind of record, in container order. */
std::string pools(struct zknode *n)
{
	// The first pool of POOLS2 comes out as "1:4:credit:2:0-3;": id, CPU count, scheduler, domain
	// count, CPU list.
	std::string s;
	struct cpupool *p;
	RB_FOREACH(p, cpupool_tree, &n->cpupools)
	s += fmt("%u:%u:%s:%u:%s;", p->id, p->ncpus, p->sched, p->domcnt, p->cpulist);
	return s;
}
// All four numbers are shown in hex, so a reply line "0x11 1b 0 2000 extra" becomes
// "11:1b:0:2000;".
std::string mregs(struct zknode *n)
{
	std::string s;
	struct memregion *m;
	RB_FOREACH(m, memregion_tree, &n->memregions)
	s += fmt("%x:%x:%llx:%llx;", m->id, m->zk, (unsigned long long)m->vaddr, (unsigned long long)m->size);
	return s;
}
// A missing name or command line shows as "-" and an empty one as nothing. That keeps
// "2:initrd:0:[];", where the reply had a bare cmdline word, apart from a command line never set.
std::string mods(struct zknode *n)
{
	std::string s;
	struct mbmod *m;
	RB_FOREACH(m, mbmod_tree, &n->modules)
	s += fmt("%d:%s:%x:[%s];", m->idx, m->name ? m->name : "-", m->region, m->cmdline ? m->cmdline : "-");
	return s;
}
// The interface id comes first here although the reply gives the domain first: "vif 3 id 7" is
// shown as "7:3:". The network id is printed as signed, so one that was never read shows as -1.
std::string vifs(struct zknode *n)
{
	std::string s;
	struct viface *v;
	RB_FOREACH(v, viface_tree, &n->vifs)
	s += fmt("%d:%d:%s:%lld:%d:%llu/%llu/%llu/%llu;", v->id, v->domid, v->type, (long long)v->netid, v->link_is_up,
		 (unsigned long long)v->txpkts, (unsigned long long)v->txbytes, (unsigned long long)v->rxpkts,
		 (unsigned long long)v->rxbytes);
	return s;
}
std::string vms(struct zknode *n)
{
	std::string s;
	struct vmachine *vm;
	RB_FOREACH(vm, vmachine_tree, &n->domains)
	{
		// A shutdown reason of NUL is shown as 0, since a NUL put into the text would end it
		// early. This also tells a line cut short, "vm1:3:512:2:0:0:-1;", from a full one whose
		// reason is "-". The pool is cast to int so that an unset one reads -1.
		s += fmt("%s:%u:%u:%u:%x:%c:%d", vm->name, vm->id, vm->memmb, vm->max_vcpus, vm->state,
			 vm->shutdown_reason ? vm->shutdown_reason : '0', (int)vm->cpupool);
		struct vblockdev *b;
		// Block devices follow their VM in brackets, so a device given to the wrong VM, or left
		// over from an earlier reply, changes the text.
		TAILQ_FOREACH(b, &vm->vbds, link)
		s += fmt("[%s %s %u %u]", b->name, b->vbmap_name, b->sectsize, b->nsectors);
		s += ";";
	}
	return s;
}
std::string patches(struct zknode *n)
{
	std::string s;
	struct livepatch *l;
	TAILQ_FOREACH(l, &n->livepatches, link)
	s += fmt("%s:%u:%d;", l->name, l->state, l->err);
	return s;
}
std::string pci(struct zknode *n)
{
	std::string s;
	struct pcidev *d;
	TAILQ_FOREACH(d, &n->devs, link)
	s += fmt("%s:%x:%x:%x:%d;", d->id, d->aclass, d->vendor, d->devid, d->domid);
	return s;
}
std::string numa(struct zknode *n)
{
	std::string s;
	struct numanode *nn;
	TAILQ_FOREACH(nn, &n->numanodes, link)
	{
		s += fmt("%d(%llu/%llu)", nn->id, (unsigned long long)nn->mem_total, (unsigned long long)nn->mem_avail);
		// The distance table may be missing, as in the case whose meminfo line has no dist part:
		// it gives "2(5/1);". When present it has node_count entries.
		if (nn->distance)
			for (int i = 0; i < nn->node_count; i++)
				s += fmt(",%d", nn->distance[i]);
		struct cpucore *c;
		TAILQ_FOREACH(c, &nn->cores, link)
		{
			s += fmt("[%d", c->id);
			// A core's table is sized by its own cpu_count, not by the node count used above.
			if (c->distance)
				for (int i = 0; i < c->cpu_count; i++)
					s += fmt(",%d", c->distance[i]);
			s += "]";
		}
		s += ";";
	}
	return s;
}
// Shows both LUNs and maps, since one reply carries both and removing a LUN also changes the maps.
std::string luns(struct zknode *n)
{
	std::string s;
	struct aoelun *l;
	RB_FOREACH(l, aoelun_tree, &n->luns)
	{
		s += fmt("%s:%llx:%llu:%u:%u:%u", l->name, (unsigned long long)l->id, (unsigned long long)l->seqno,
			 l->nsect, l->qlen, l->msgsect);
		struct aoereplica *r;
		TAILQ_FOREACH(r, &l->replicas, link)
		s += fmt("[%u %012llx %u %u %x]", r->index, (unsigned long long)r->mac, r->shelf, r->slot, r->flags);
		s += ";";
	}
	struct zk_vbmap *m;
	RB_FOREACH(m, vbmap_tree, &n->vbmaps)
	{
		s += fmt("map %s:%u:%d:%u:%s", m->uuid, m->num, m->domid, m->luncount, m->rdpolicy);
		struct zk_vblun *v;
		// Reads the name through the LUN pointer without a check, so it relies on the parser
		// dropping a map's members when their LUN is removed.
		TAILQ_FOREACH(v, &m->vbluns, link)
		s += fmt("[%s %x %u]", v->lun->name, v->flags, v->err_count);
		s += ";";
	}
	return s;
}

// One row of the table: the replies in before are read first to give the node a past, then reply
// is read, and its return code, the records left and the log are checked.
struct Case {
	const char *name;
	parse_fn parse;
	std::function<std::string(struct zknode *)> show;
	std::vector<const char *> before; /* replies read first */
	// A null pointer asks the test for a live patch line with a name of 201 characters, too long
	// to spell out in the table.
	const char *reply;
	int rc;
	const char *expect;
	// Any part of a line will do, as it is searched for as a substring.
	const char *log;                 /* a line that must be logged, or NULL */
	// Needed for block devices: their lines name VMs, which have to be read by the VM list parser
	// beforehand.
	parse_fn before_parse = nullptr; /* parser of the earlier replies when not the same */
};

const char *const POOLS2 =
    "pool 1 ncpus 4 sched credit domcnt 2 cpulist 0-3\npool 7 ncpus 2 sched credit2 domcnt 0 cpulist 4,5\n";
// The letter columns become state bits: "r" gives 1 and "b" gives 2. In the sweep case p, s and d
// together give 1c, while the x between them is shown as the shutdown reason. The last number is
// the CPU pool.
const char *const VM2 = "vm1 3 512 2 r - - - - - 100 0\nvm2 4 256 1 - b - - - - 5 1\n";
// The capital in "Bytes" matters: where a case writes the first one in small letters, the rx
// counters stay 0 although numbers follow.
const char *const VIFLINE =
    "vif 3 id 7 type 0 net 20 1 4 1500 02:aa:bb:cc:dd:ee link 1 stats tx 5 packets 700 Bytes rx 3 packets 300 Bytes";
// Several values change on the way in. Replica flags are read as decimal, so 838860807 shows as
// hex 32000007, while the member flags 1f are already hex. A luncount of 300 shows as 44, which is
// 300 - 256, so only its low eight bits are kept. The policy "roundrobin" is cut to the seven
// letters "roundro", and the word junk between two replicas is passed over.
const char *const LUNS = "lun 1a04050007 seq 9 nsect 2048 qlen 16 msgsect 8 rep 0 0a:1b:2c:3d:4e:5f 1 2 838860807 junk "
			 "rep 1 2:0:0:0:0:1 1 3 10\n"
			 "lun 2b seq 1 nsect 8 qlen 1 msgsect 1\n"
			 "vbmap 1 uuid map1 domain 3 mode mirror nsect 2048 luncount 300 flags 0 suspend 0 rdpolicy "
			 "roundrobin rrios 1 priodev 0 rdios 5 rdpend 0 wrios 6 wrpend 1\n"
			 "vblun 0 uuid map1 lun 1a04050007 nsect 0 flags 1f err 2\n"
			 "vblun 1 uuid map1 lun 2b nsect 0 flags 0 err 0\n";
// Memory is summed over the meminfo lines of a node: node 0 has 1000 + 24 = 1024 in total and 400
// + 0 = 400 free. Each CPU line carries four distances, one per CPU, and each memory line two, one
// per node.
const char *const NUMA2 =
    "hostinfo NODES 2 CPUS 4 MEMSIZE 8192\n"
    "cpuinfo CPU 0 NODE 0 DIST 10 10 20 20\ncpuinfo CPU 1 NODE 0 DIST 10 10 20 20\n"
    "cpuinfo CPU 2 NODE 1 DIST 20 20 10 10\ncpuinfo CPU 3 NODE 1 DIST 20 20 10 10\n"
    "meminfo a NODE 0 start 0 size 1000 free 400 dist 10 20\nmeminfo a NODE 0 start 1 size 24 free 0 dist 10 20\n"
    "meminfo a NODE 1 start 2 size 500 free 500 dist 20 10\nmeminfo a NODE 1 start 3 size 0 free 0 dist 20 10\n";

// Bad replies act in two ways. Pools, VMs and LUNs are changed line by line, so lines before the
// bad one count and nothing is removed: after POOLS2, a reply that fails on pool 3 leaves pool 1
// updated, pool 2 added and pool 7 still there. PCI devices and NUMA nodes are replaced as a
// whole, so a bad reply leaves the old list untouched. An empty reply is a complete one and
// removes the records, where "no longer exists" may be logged.
const std::vector<Case> cases = {
    // CPU pools: merged by id, swept after a complete reply
    {"pools", object_node_cpupool_list_parse, pools, {}, POOLS2, 0, "1:4:credit:2:0-3;7:2:credit2:0:4,5;", NULL},
    {"pools cut fields",
     object_node_cpupool_list_parse,
     pools,
     {},
     "pool 1 ncpus 4 sched longschedname domcnt 2 cpulist "
     "0123456789012345678901234567890123456789012345678901234567890123456789\n",
     0,
     "1:4:longsch:2:012345678901234567890123456789012345678901234567890123456789012;",
     NULL},
    {"pools bad ncpus keeps earlier lines, removes nothing",
     object_node_cpupool_list_parse,
     pools,
     {POOLS2},
     "pool 1 ncpus 8 sched credit domcnt 2 cpulist 0-7\npool 2 ncpus 1 sched credit domcnt 0 cpulist 1\npool 3 ncpus x "
     "sched c domcnt 0 cpulist 1\n",
     -1,
     "1:8:credit:2:0-7;2:1:credit:0:1;7:2:credit2:0:4,5;",
     "warn: object_node_cpupool_list_parse(): Wrong ncpus x"},
    {"pools empty reply removes all",
     object_node_cpupool_list_parse,
     pools,
     {POOLS2},
     "",
     0,
     "",
     "debug: object_node_cpupool_list_parse(): CPUPOOL 7 NO LONGER EXISTS ON NODE 1a"},
    {"pools empty line ends the reply",
     object_node_cpupool_list_parse,
     pools,
     {POOLS2},
     "pool 7 ncpus 2 sched credit2 domcnt 0 cpulist 4,5\n\npool 1 ncpus 4 sched credit domcnt 2 cpulist 0-3\n",
     0,
     "7:2:credit2:0:4,5;",
     NULL},
    {"pools negative id",
     object_node_cpupool_list_parse,
     pools,
     {},
     "pool -1 ncpus 1 sched c domcnt 0 cpulist 1\n",
     -1,
     "",
     "Wrong poolid -1"},
    {"pools truncated line", object_node_cpupool_list_parse, pools, {}, "pool 1 ncpus 4 sched", -1, "", NULL},
    {"pools wrong keyword",
     object_node_cpupool_list_parse,
     pools,
     {},
     "pol 1 ncpus 4 sched c domcnt 0 cpulist 1",
     -1,
     "",
     NULL},
    {"pools id out of range",
     object_node_cpupool_list_parse,
     pools,
     {},
     "pool 4294967296 ncpus 1 sched c domcnt 0 cpulist 1",
     -1,
     "",
     "Wrong poolid"},
    // memory regions
    {"mregs",
     object_node_list_mreg_parse,
     mregs,
     {},
     "10 1a 0x7f000000 1000\n0x11 1b 0 2000 extra\n",
     0,
     "10:1a:7f000000:1000;11:1b:0:2000;",
     NULL},
    {"mregs three numbers",
     object_node_list_mreg_parse,
     mregs,
     {"10 1a 0 1000\n"},
     "11 1a 0\n",
     -1,
     "10:1a:0:1000;",
     NULL},
    {"mregs sweep",
     object_node_list_mreg_parse,
     mregs,
     {"10 1a 0 1000\n11 1a 0 1\n"},
     "11 1a 0 2\n",
     0,
     "11:1a:0:2;",
     "MREG 0x10 NO LONGER EXISTS ON NODE 1a"},
    // modules: 13 fields, then the command line with its blanks
    {"mods",
     object_node_info_mod_list_parse,
     mods,
     {},
     "mod 1 name kernel start 0x100000 size 0x200000 region 0x3 flags 0 cmdline console=hvc0  quiet\n"
     "mod 2 name initrd start 0 size 0 region 0 flags 0 cmdline\n",
     0,
     "1:kernel:3:[console=hvc0  quiet];2:initrd:0:[];",
     NULL},
    {"mods index out of range",
     object_node_info_mod_list_parse,
     mods,
     {},
     "mod 65536 name k a b c d e f g h i\n",
     -1,
     "",
     NULL},
    {"mods twelve fields", object_node_info_mod_list_parse, mods, {}, "mod 1 name k a b c d e f g h\n", -1, "", NULL},
    // interfaces
    {"vif full line", object_node_info_vif_list_parse, vifs, {}, VIFLINE, 0, "7:3:virtual:20:1:5/700/3/300;", NULL},
    {"vif without Bytes",
     object_node_info_vif_list_parse,
     vifs,
     {},
     "vif 3 id 7 type 3 net 20 1 4 1500 02:aa:bb:cc:dd:ee queue stats tx 5 packets 700 bytes rx 3 packets 300 Bytes",
     0,
     "7:3:external-zk:20:1:5/700/0/0;",
     NULL},
    {"vif four fields",
     object_node_info_vif_list_parse,
     vifs,
     {},
     "vif -1 id 8\n",
     0,
     "8:-1:unavailable:-1:1:0/0/0/0;",
     NULL},
    {"vif field 5 without 6",
     object_node_info_vif_list_parse,
     vifs,
     {},
     "vif 3 id 7 type\n",
     -1,
     "7:3:unavailable:-1:1:0/0/0/0;",
     "warn: object_node_info_vif_list_parse(): didn't get is_external attr"},
    {"vif bad netid",
     object_node_info_vif_list_parse,
     vifs,
     {},
     "vif 3 id 7 type 0 net 20x 1 4 1500 02:aa:bb:cc:dd:ee link 1",
     -1,
     "7:3:unavailable:20:1:0/0/0/0;",
     NULL},
    {"vif bad domain id", object_node_info_vif_list_parse, vifs, {}, "vif 2147483648 id 7\n", -1, "", NULL},
    // VMs
    {"vms", object_node_info_vm_list_parse, vms, {}, VM2, 0, "vm1:3:512:2:1:-:0;vm2:4:256:1:2:-:1;", NULL},
    {"vms sweep",
     object_node_info_vm_list_parse,
     vms,
     {VM2},
     "vm2 4 256 1 - - p s x d 5 -1\n",
     0,
     "vm2:4:256:1:1c:x:-1;",
     "VM 3 NO LONGER EXISTS ON NODE 1a"},
    {"vms long name stops the reply",
     object_node_info_vm_list_parse,
     vms,
     {VM2},
     "vm1 3 1024 2 r - - - - - 100 0\naaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 5 1 1 r - - - - - 1 0\n",
     -1,
     "vm1:3:1024:2:1:-:0;vm2:4:256:1:2:-:1;",
     "warn: object_node_info_vm_list_parse(): Incorrect VM name aaaa"},
    {"vms domid out of range",
     object_node_info_vm_list_parse,
     vms,
     {},
     "vm1 4294967296 1 1 r - - - - - 1 0\n",
     -1,
     "",
     NULL},
    {"vms truncated", object_node_info_vm_list_parse, vms, {}, "vm1 3 512 2 r - -", -1, "vm1:3:512:2:0:0:-1;", NULL},
    {"vms huge vcpu count",
     object_node_info_vm_list_parse,
     vms,
     {},
     "vm1 3 512 4294967295 r - - - - - 1 0\n",
     0,
     "vm1:3:512:4294967295:1:-:0;",
     NULL},
    // VBDs: every VM's list emptied first
    {"vbds",
     object_node_info_vbd_list_parse,
     vms,
     {VM2},
     "vm1 3 xvda1 vbmap:map1 512 4096 51713 4\nvm1 9 xvda2 map1 512 4096 1 1\nvm2 4 xvda1 map2 4096 1024 2 2\nnone 1 x "
     "y 512 2048 0 0\n",
     0,
     "vm1:3:512:2:1:-:0[xvda1 map1 512 4096];vm2:4:256:1:2:-:1[xvda1 map2 4096 1024];",
     NULL,
     object_node_info_vm_list_parse},
    {"vbds bad sector size stops",
     object_node_info_vbd_list_parse,
     vms,
     {VM2},
     "vm1 3 xvda1 map1 512 4096 1 1\nvm2 4 xvda1 map2 511 4096 1 1\nvm1 3 xvda2 map1 512 4096 1 1\n",
     -1,
     "vm1:3:512:2:1:-:0[xvda1 map1 512 4096];vm2:4:256:1:2:-:1;",
     NULL,
     object_node_info_vm_list_parse},
    {"vbds long device name",
     object_node_info_vbd_list_parse,
     vms,
     {VM2},
     "vm1 3 xvda12345 map1 512 4096 1 1\n",
     -1,
     "vm1:3:512:2:1:-:0;vm2:4:256:1:2:-:1;",
     NULL,
     object_node_info_vm_list_parse},
    // live patches
    {"patches",
     object_node_livepatch_list_parse,
     patches,
     {"old 1 0\n"},
     "p1 2 -1 trailing\np2 0 0\n",
     0,
     "p1:2:-1;p2:0:0;",
     NULL},
    {"patches two values", object_node_livepatch_list_parse, patches, {"p1 1 0\n"}, "p1 2\n", -1, "p1:1:0;", NULL},
    {"patches long name", object_node_livepatch_list_parse, patches, {}, nullptr, -1, "", NULL},
    // PCI devices: rebuilt whole, the old list kept on a bad reply
    {"pci",
     object_node_info_lspci_parse,
     pci,
     {},
     "0000:00:1f.2 class 0x0106 vendor 0x8086 device 0x2922 domid -1\n",
     0,
     "0000:00:1f.2:106:8086:2922:-1;",
     NULL},
    {"pci bad keeps old",
     object_node_info_lspci_parse,
     pci,
     {"01:00.0 c 0x200 v 1 d 2 x 3\n"},
     "02:00.0 c 1 v 2\n",
     -1,
     "01:00.0:200:1:2:3;",
     NULL},
    {"pci long address", object_node_info_lspci_parse, pci, {}, "0000:00:1f.2:99999 c 1 v 2 d 3 x 4\n", -1, "", NULL},
    // NUMA
    {"numa two nodes",
     object_node_info_numa_parse,
     numa,
     {},
     NUMA2,
     0,
     "0(1024/400),10,20[0,10,10,20,20][1,10,10,20,20];1(500/500),20,10[2,20,20,10,10][3,20,20,10,10];",
     NULL},
    {"numa cpus below nodes keeps old",
     object_node_info_numa_parse,
     numa,
     {NUMA2},
     "hostinfo NODES 4 CPUS 2 MEMSIZE 1\n",
     -1,
     "0(1024/400),10,20[0,10,10,20,20][1,10,10,20,20];1(500/500),20,10[2,20,20,10,10][3,20,20,10,10];",
     NULL},
    {"numa core listed twice keeps the first",
     object_node_info_numa_parse,
     numa,
     {},
     "hostinfo NODES 1 CPUS 1 MEMSIZE 1\ncpuinfo CPU 0 NODE 0 DIST 10\ncpuinfo CPU 0 NODE 0 DIST 99\n",
     0,
     "0(0/0)[0,10];",
     NULL},
    {"numa huge count with few distances",
     object_node_info_numa_parse,
     numa,
     {},
     "hostinfo NODES 1 CPUS 2147483647 MEMSIZE 1\ncpuinfo CPU 0 NODE 0 DIST 10 10\n",
     -1,
     "",
     NULL},
    {"numa blank line is bad",
     object_node_info_numa_parse,
     numa,
     {NUMA2},
     "hostinfo NODES 1 CPUS 1 MEMSIZE 1\n  \n",
     -1,
     "0(1024/400),10,20[0,10,10,20,20][1,10,10,20,20];1(500/500),20,10[2,20,20,10,10][3,20,20,10,10];",
     NULL},
    {"numa empty reply empties", object_node_info_numa_parse, numa, {NUMA2}, "", 0, "", NULL},
    {"numa unknown lines ignored",
     object_node_info_numa_parse,
     numa,
     {},
     "other stuff\nmeminfo a NODE 2 start 0 size 5 free 1\n",
     0,
     "2(5/1);",
     NULL},
    // LUNs and vbMaps
    {"luns",
     object_node_info_lun_list_parse,
     luns,
     {},
     LUNS,
     0,
     "1a04050007:1a04050007:9:2048:16:8[0 0a1b2c3d4e5f 1 2 32000007][1 020000000001 1 3 a];2b:2b:1:8:1:1;"
     "map map1:1:3:44:roundro[1a04050007 1f 2][2b 0 0];",
     NULL},
    {"luns sweep drops members of removed LUNs",
     object_node_info_lun_list_parse,
     luns,
     {LUNS},
     "vbmap 1 uuid map1 domain 3 mode mirror nsect 2048 luncount 2 flags 0 suspend 0 rdpolicy rr rrios 1 priodev 0 "
     "rdios 5 rdpend 0 wrios 6 wrpend 1\n"
     "vblun 0 uuid map1 lun 2b nsect 0 flags 0 err 0\n\n\nlun 1a04050007 seq 9 nsect 2048 qlen 16 msgsect 8\n",
     0,
     "1a04050007:1a04050007:9:2048:16:8;map map1:1:3:2:rr;",
     "LUN 2b NO LONGER EXISTS ON NODE 1a"},
    {"luns empty reply removes all",
     object_node_info_lun_list_parse,
     luns,
     {LUNS},
     "\n\n",
     0,
     "",
     "VBMAP map1 NO LONGER EXISTS"},
    {"luns bad name",
     object_node_info_lun_list_parse,
     luns,
     {LUNS},
     "lun 000 seq 1 nsect 1 qlen 1 msgsect 1\n",
     -1,
     "1a04050007:1a04050007:9:2048:16:8[0 0a1b2c3d4e5f 1 2 32000007][1 020000000001 1 3 a];2b:2b:1:8:1:1;"
     "map map1:1:3:44:roundro[1a04050007 1f 2][2b 0 0];",
     "warn: object_node_info_lun_list_parse(): Incorrect LUN name 000"},
    {"luns name of 20",
     object_node_info_lun_list_parse,
     luns,
     {},
     "lun 11111111111111111111 seq 1 nsect 1 qlen 1 msgsect 1\n",
     -1,
     "",
     "Incorrect LUN name"},
    {"luns mode not mirror",
     object_node_info_lun_list_parse,
     luns,
     {},
     "vbmap 1 uuid m domain 3 mode stripe nsect 1 luncount 1 flags 0 suspend 0 rdpolicy rr rrios 1 priodev 0 rdios 5 "
     "rdpend 0 wrios 6 wrpend 1\n",
     -1,
     "",
     NULL},
    {"luns member of unknown map",
     object_node_info_lun_list_parse,
     luns,
     {},
     "vblun 0 uuid nomap lun 1 nsect 0 flags 0 err 0\n",
     -1,
     "",
     "Nonexistent VBMAP nomap"},
    {"luns line of no kind",
     object_node_info_lun_list_parse,
     luns,
     {},
     " lun 1 seq 1 nsect 1 qlen 1 msgsect 1\n",
     -1,
     "",
     NULL},
    {"luns tab after lun",
     object_node_info_lun_list_parse,
     luns,
     {},
     "lun\t1 seq 1 nsect 1 qlen 1 msgsect 1\n",
     -1,
     "",
     NULL},
    {"luns replica cut short",
     object_node_info_lun_list_parse,
     luns,
     {},
     "lun 1 seq 1 nsect 1 qlen 1 msgsect 1 rep 0 02:00:00:00:00:01 1\n",
     -1,
     "1:1:1:1:1:1;",
     NULL},
    {"luns replica octet too large",
     object_node_info_lun_list_parse,
     luns,
     {},
     "lun 1 seq 1 nsect 1 qlen 1 msgsect 1 rep 0 2:0:0:0:0:100 1 2 3\n",
     -1,
     "1:1:1:1:1:1;",
     NULL},
};

// Empty, as each run builds its own Node and takes the rest from its table row.
class ListParsers : public testing::TestWithParam<Case> {};

TEST_P(ListParsers, Reply)
{
	const Case &c = GetParam();
	zklog_set_hook(hook);
	Node node;
	for (const char *b : c.before)
		node.parse(c.before_parse ? c.before_parse : c.parse, b);
	// The earlier replies log through the hook too; without this a line of theirs could pass for
	// one of the reply under test.
	g_log.clear();
	// The copy into a string also gives the long-name case a place to live until the parser has
	// read it.
	std::string reply = c.reply != nullptr ? c.reply : "p" + std::string(200, 'x') + " 1 0\n";
	EXPECT_EQ(node.parse(c.parse, reply.c_str()), c.rc);
	// Checked after failures too, since what a bad reply leaves behind is part of what the table
	// fixes.
	EXPECT_EQ(c.show(node.n), c.expect);
	if (c.log != NULL) {
		bool found = false;
		for (const std::string &l : g_log)
			found = found || l.find(c.log) != std::string::npos;
		EXPECT_TRUE(found) << "no log line with: " << c.log;
	}
	// The hook is taken off before node goes out of scope, so anything logged while its records
	// are freed is not collected.
	zklog_set_hook(NULL);
}

// Makes a test name from the case name. gtest accepts only letters, digits and underscores and
// wants each name once, so two cases must differ in more than blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(Table, ListParsers, testing::ValuesIn(cases), [](const testing::TestParamInfo<Case> &i) {
	std::string n;
	// The cast is needed because isalnum is undefined for negative values, which a plain char may
	// hold.
	for (const char *p = i.param.name; *p; p++)
		n += isalnum((unsigned char)*p) ? *p : '_';
	return n;
});

TEST(ListParsers, VcpuInfoWritesWithinTheTable)
{
	Node node;
	// Two vCPUs in the VM line give a table with the entries 0 and 1, which the vCPU reply below
	// then fills.
	node.parse(object_node_info_vm_list_parse, "vm1 3 512 2 r - - - - - 1 0\n");
	struct vmachine *vm = vm_lookup(node.n, "vm1");
	// Stops the test here if the VM is missing, as the lines below read through the pointer.
	ASSERT_NE(vm, nullptr);
	ASSERT_EQ(vm->nvcpus, 2u);
	// An entry that no vCPU reply has filled yet holds this word.
	EXPECT_STREQ(vm->vcpus[1].affinity, "uninitialised");
	zklog_set_hook(hook);
	g_log.clear();
	// After the VM name come groups of five words, beginning with the vCPU id and the CPU it runs
	// on and ending with uptime and affinity. The third group has id 2, one past the end of the
	// table, so the reply fails, but the two groups before it have already been stored.
	EXPECT_EQ(node.parse(object_node_vcpuinfo_parse, "vm1 0 2 1 100 0-3 1 3 0 50 any 2 1 1 1 x"), -1);
	zklog_set_hook(NULL);
	EXPECT_EQ(vm->vcpus[0].cpu, 2u);
	EXPECT_EQ(vm->vcpus[0].uptime, 100u);
	EXPECT_STREQ(vm->vcpus[0].affinity, "0-3");
	EXPECT_EQ(vm->vcpus[1].cpu, 3u);
	EXPECT_STREQ(vm->vcpus[1].affinity, "any");
	// back() on an empty list is undefined, so this has to stop the test first.
	ASSERT_FALSE(g_log.empty());
	EXPECT_NE(g_log.back().find("vm1: vcpu_id=2 >= vm->max_vcpus=2"), std::string::npos);
	// a VM list that raises max_vcpus keeps the table: vCPU 2 is still refused
	node.parse(object_node_info_vm_list_parse, "vm1 3 512 8 r - - - - - 1 0\n");
	EXPECT_EQ(node.parse(object_node_vcpuinfo_parse, "vm1 2 1 1 1 x"), -1);
	// A VM that the node does not have is an error, while the empty reply on the next line is a
	// good one with nothing to store.
	EXPECT_EQ(node.parse(object_node_vcpuinfo_parse, "nosuch 0 1 1 1 x"), -1);
	EXPECT_EQ(node.parse(object_node_vcpuinfo_parse, ""), 0);
}

// The count comes from the reply and may be anything up to 32 bits. The VM keeps the number as
// reported in max_vcpus, while the table really allocated, nvcpus, stays at 4096 entries or fewer.
TEST(ListParsers, HugeVcpuCountIsBounded)
{
	Node node;
	EXPECT_EQ(node.parse(object_node_info_vm_list_parse, "vm1 3 512 4294967295 r - - - - - 1 0\n"), 0);
	struct vmachine *vm = vm_lookup(node.n, "vm1");
	ASSERT_NE(vm, nullptr);
	EXPECT_EQ(vm->max_vcpus, 4294967295u);
	EXPECT_LE(vm->nvcpus, 4096u);
	// vCPU 100000 is below max_vcpus but beyond the table, so the index has to be checked against
	// nvcpus; max_vcpus would let it through.
	EXPECT_EQ(node.parse(object_node_vcpuinfo_parse, "vm1 100000 1 1 1 x"), -1);
}

} // namespace
