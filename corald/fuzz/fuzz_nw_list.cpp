// The network-list reply parser on a node that has physical, virtual and VLAN memberships.
#include "fuzz_common.h"
#include "object.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_setup();
	fuzz_model_reset();
	struct zknode *n = zknode_alloc();
	n->id = 7;
	zknode_insert(Zelkovas, n);
	std::string seed =
	    "phys 1 flags=1 filter=0 nr_vifs=0 nr_dks=0 physnetif=-1 sfcnetif=-1 mtu=1500 mac=00:00:00:00:00:01\n"
	    "vlan 9223372036854775817 flags=1 filter=0 nr_vifs=0 nr_dks=0 physnetif=-1 sfcnetif=-1 mtu=1500 "
	    "mac=00:00:00:00:00:01\n";
	object_node_nw_list_parse(n, seed.data());
	std::string text((const char *)data, size);
	object_node_nw_list_parse(n, text.data());
	return 0;
}
