// The LUN list parser: the input is split at NUL bytes into replies read one after the other by
// a node that already holds LUNs with replicas and a vbMap with members (so sweeps meet members
// of removed LUNs); then the LUN and vbMap views are built.
#include "fuzz_common.h"
#include "api_int.h"
#include "object.h"
#include "object_list.h"

#include <string>

static const char seed[] =
    "lun 1a04050007 seq 9 nsect 2048 qlen 16 msgsect 8 rep 0 0a:1b:2c:3d:4e:5f 1 2 838860807 rep 1 2:0:0:0:0:1 1 3 10\n"
    "lun 2b seq 1 nsect 8 qlen 1 msgsect 1\n"
    "vbmap 1 uuid map1 domain 3 mode mirror nsect 2048 luncount 2 flags 0 suspend 0 rdpolicy rr rrios 1 priodev 0 "
    "rdios 5 rdpend 0 wrios 6 wrpend 1\n"
    "vblun 0 uuid map1 lun 1a04050007 nsect 0 flags 1f err 2\n"
    "vblun 1 uuid map1 lun 2b nsect 0 flags 0 err 0\n";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_setup();
	fuzz_model_reset();
	struct zknode *n = zknode_alloc();
	n->id = 7;
	zknode_insert(Zelkovas, n);
	std::string s = seed;
	object_node_info_lun_list_parse(s.data(), n);
	std::string in((const char *)data, size);
	size_t start = 0;
	for (;;) {
		size_t nul = in.find('\0', start);
		std::string part = in.substr(start, nul == std::string::npos ? std::string::npos : nul - start);
		object_node_info_lun_list_parse(part.data(), n);
		if (nul == std::string::npos)
			break;
		start = nul + 1;
	}
	json_t *root = json_object();
	struct aoelun *l;
	RB_FOREACH(l, aoelun_tree, &n->luns)
	zkNode_LUN_JSON_build(root, l);
	struct zk_vbmap *m;
	RB_FOREACH(m, vbmap_tree, &n->vbmaps)
	zkNode_vbMap_JSON_build(root, m);
	json_decref(root);
	return 0;
}
