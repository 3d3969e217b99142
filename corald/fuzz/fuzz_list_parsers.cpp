// The list reply parsers of the node model (all but the LUN list): the first byte picks the
// parser, the rest is split at NUL bytes into replies read one after the other by a node that
// already holds records of every kind; then the node list is written in place and compared with
// the dump of the node's JSON view.
#include "fuzz_common.h"
#include "api_int.h"
#include "object.h"
#include "object_list.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include <event2/buffer.h>

static const char seed_vms[] = "vm1 3 512 2 r - - - - - 100 0\nvm2 4 256 1 - b - - - - 5 1\n";
static const char seed_all[] = "pool 1 ncpus 4 sched credit domcnt 2 cpulist 0-3\n";

typedef int (*parse_fn)(char *, struct zknode *);

static const struct {
	parse_fn parse;
	const char *seed;
} kinds[] = {
    {object_node_cpupool_list_parse, seed_all},
    {object_node_list_mreg_parse, "10 7 0 1000\n11 8 7f00 2000\n"},
    {object_node_info_mod_list_parse, "mod 1 name kernel start 0 size 0 region 0x3 flags 0 cmdline console=hvc0\n"},
    {object_node_info_vif_list_parse, "vif 3 id 7 type 0 net 20 1 4 1500 02:aa:bb:cc:dd:ee link 1 stats tx 5 packets "
				      "700 Bytes rx 3 packets 300 Bytes\n"},
    {object_node_info_vm_list_parse, seed_vms},
    {object_node_info_vbd_list_parse, "vm1 3 xvda1 vbmap:map1 512 4096 51713 4\n"},
    {object_node_livepatch_list_parse, "p1 2 -1\n"},
    {object_node_info_lspci_parse, "0000:00:1f.2 class 0x0106 vendor 0x8086 device 0x2922 domid 3\n"},
    {object_node_info_numa_parse, "hostinfo NODES 1 CPUS 2 MEMSIZE 1\ncpuinfo CPU 0 NODE 0 DIST 10 20\n"
				  "meminfo a NODE 0 start 0 size 10 free 5 dist 10\n"},
    {object_node_vcpuinfo_parse, "vm1 0 1 1 100 0-3 1 2 1 50 any"},
};

static void parse_copy(parse_fn fn, struct zknode *n, const std::string &text)
{
	std::string copy = text;
	fn(copy.data(), n);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	fuzz_setup();
	fuzz_model_reset();
	struct zknode *n = zknode_alloc();
	n->id = 7;
	zknode_insert(Zelkovas, n);
	parse_copy(object_node_info_vm_list_parse, n, seed_vms);
	for (const auto &k : kinds)
		parse_copy(k.parse, n, k.seed);
	parse_fn fn = kinds[data[0] % (sizeof(kinds) / sizeof(kinds[0]))].parse;
	std::string rest((const char *)data + 1, size - 1);
	size_t start = 0;
	for (;;) {
		size_t nul = rest.find('\0', start);
		parse_copy(fn, n, rest.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
		if (nul == std::string::npos)
			break;
		start = nul + 1;
	}
	// The list written in place must be the tree's dump, byte for byte, whenever it is written.
	json_t *root = json_object();
	int built = zkNode_JSON_build(root, n);
	char *text = built < 0 ? NULL : json_dumps(root, JSON_INDENT(4));
	json_decref(root);
	struct evbuffer *out = evbuffer_new();
	int rc = zkNode_list_write(out);
	if (rc == 0) {
		if (text == NULL)
			abort(); // the tree could not answer this list
		size_t len = strlen(text);
		if (evbuffer_get_length(out) != len + 1 || memcmp(evbuffer_pullup(out, -1), text, len) != 0 ||
		    evbuffer_pullup(out, -1)[len] != '\n')
			abort();
	}
	free(text);
	evbuffer_free(out);
	return 0;
}
