// The management frame: an Ethernet frame of EtherType 0x4770 with an 80-byte header
// (14-byte Ethernet header + 66-byte management header) and a text payload, signed with
// HMAC-SHA1 under the segment's shared key (zkhmac.h). Optionally wrapped in IPv4 protocol 97.
// Its constants and the request opcodes, shared by corald and rawctl: include it as
// "frame_defs.h".
#pragma once

#include <stdint.h>
#include <linux/if_ether.h>

#define ZK_ETH_P_MGT 0x4770 // EtherType of management frames
#define ZK_ETH_P_IP 0x0800
#define ZK_ETH_P_STATS 0x1880 // EtherType of the statistics request
#define ZK_ETH_P_PUSH 0x47DA  // EtherType of the file push
#define ZK_PUSH_HDR_LEN 63    // header of a file-push frame
#define ZKMGT_HDR_LEN 66
#define ZKPKT_HDR_LEN 80 // Ethernet header + management header
#define ZK_DIGEST_LEN 20 // HMAC-SHA1
#define ZK_HMAC_KEY_MAX 25
#define ZK_EOIP_HDR_LEN 34 // outer Ethernet header + IPv4 header
#define ZK_EOIP_PROTO 97
#define ZK_EOIP_IP_ID 0x084E
#define ZK_EOIP_SRC_ADDR 0x01010101u // 1.1.1.1
#define ZK_EOIP_DST_ADDR 0x01000001u // 1.0.0.1

// Values of zkmgt_hdr.flags
#define ZKMGT_ADV 0x01 // the whole byte: an advertisement
#define ZKMGT_REQ 0x02
#define ZKMGT_RSP 0x04
#define ZKMGT_VM 0x08    // VM, device, storage map, LUN, pool, region, module, node control
#define ZKMGT_STORE 0x10 // store requests (rawctl only)
#define ZKMGT_INFO 0x20  // lists, hardware, live patches
#define ZKMGT_NET 0x40   // network requests and time sync
#define ZKMGT_NONCE 0x80 // first step of a time sync (with ZKMGT_NET)

// Advertisement auxflags
#define ZKMGT_AUX_HOSTCTL 0x01

struct zkmgt_hdr {
	uint8_t flags;
	uint8_t op;
	uint8_t status;
	uint8_t auxflags;
	uint16_t num;        // big-endian
	uint32_t offset;     // big-endian
	uint32_t zkgroup;    // big-endian
	uint16_t blade;      // big-endian
	uint16_t chassis;    // big-endian
	uint64_t tag;        // little-endian
	uint16_t channel_id; // little-endian
	uint16_t pad2;
	uint8_t hmac_digest[ZK_DIGEST_LEN];
	uint32_t timestamp;  // little-endian, seconds since the epoch, low 32 bits
	uint32_t zkid;       // big-endian
	uint32_t masterdkid; // big-endian
	uint32_t reserved;
} __attribute__((packed));

struct zkpkt {
	struct ethhdr eth;
	struct zkmgt_hdr hdr;
	uint8_t data[];
} __attribute__((packed));

static_assert(sizeof(struct zkmgt_hdr) == ZKMGT_HDR_LEN, "management header is 66 bytes");
static_assert(sizeof(struct zkpkt) == ZKPKT_HDR_LEN, "frame header is 80 bytes");

// Request opcodes (zkmgt_hdr.op); a reply carries the op of its request. The flags byte that
// goes with each is the sender's business (ZKMGT_REQ with the class bit).
enum zk_op : uint8_t {
	ZKOP_VM_LIST = 2,
	ZKOP_HEAP_INFO = 3,
	ZKOP_PCI_INFO = 6,
	ZKOP_GNTTAB_INFO = 9,
	ZKOP_MEM_INFO = 17,
	ZKOP_NUMA_INFO = 22,
	ZKOP_LSPCI = 25,
	ZKOP_LSVIFS = 26,
	ZKOP_LSVBDS = 27,
	ZKOP_LSLUNS = 28,
	ZKOP_HWINFO = 29,
	ZKOP_VCPUINFO = 32,
	ZKOP_PHYSINFO = 33,
	ZKOP_ZK_CONTROL = 34,
	ZKOP_EVTCHN_INFO = 35,
	ZKOP_DMESG = 36,
	ZKOP_INFO_D = 37, // the tool's -d
	ZKOP_INFO_Q = 38, // the tool's -q
	ZKOP_INFO_I = 39, // the tool's -I
	ZKOP_GET_MTU = 40,
	ZKOP_ZKSTORE_LS = 48,
	ZKOP_ZKSTORE_LIST = 49,
	ZKOP_ZKSTORE_WRITE = 50,
	ZKOP_ZKSTORE_READ = 51,
	ZKOP_ZKCONS_WRITE = 58,
	ZKOP_ZKCONS_READ = 59,
	ZKOP_MOD_LIST = 73,
	ZKOP_MOD_CREATE = 80,
	ZKOP_VM_CREATE = 81,
	ZKOP_VM_DESTROY = 82,
	ZKOP_VM_PAUSE = 83,
	ZKOP_VM_UNPAUSE = 84,
	ZKOP_VM_REBOOT = 85,
	ZKOP_VM_SHUTDOWN = 86,
	ZKOP_ADD_VIF = 87,
	ZKOP_PASSTHROUGH = 88,
	ZKOP_ADD_VBD = 89,
	ZKOP_REBOOT = 90, // the node itself
	ZKOP_VCPU_PIN = 91,
	ZKOP_VCPU_UNPIN = 92,
	ZKOP_HVM_CREATE = 93,
	ZKOP_AOELUN_INJECT = 94,
	ZKOP_CPUPOOL = 95, // the operation is the payload's first number
	ZKOP_SET_TARGET = 96,
	ZKOP_VBMAP_ADD = 97,
	ZKOP_VBMAP_DESTROY = 98,
	ZKOP_VBMAP_CONTROL = 99,
	ZKOP_TIMESYNC = 100,
	ZKOP_LUN_CONTROL = 101,
	ZKOP_MOD_DESTROY = 102,
	ZKOP_VDEV_REMOVE = 103,
	ZKOP_VDEV_DISCONNECT = 104,
	ZKOP_AOE_CONTROL = 106,
	ZKOP_DK_CONTROL = 107,
	// 112 has two uses: the daemon removes a network's physical interface with it, the tool's
	// --nw-list sends it without a payload.
	ZKOP_NW_RM_PHYSNETIF = 112,
	ZKOP_TOOL_NW_LIST = 112,
	ZKOP_NW_CREATE = 113,
	ZKOP_NW_DESTROY = 114,
	ZKOP_NW_INFO = 115,
	ZKOP_NW_ADD_VIF = 116,
	ZKOP_NW_RM_VIF = 117,
	ZKOP_NW_LIST_VIFS = 118,
	ZKOP_ZK_LIST = 119,
	ZKOP_ZK_ADVERTISE = 120,
	ZKOP_NW_CREATE_STORAGE = 121,
	ZKOP_NW_CREATE_MGT = 122,
	ZKOP_NW_SET_FILTER = 123,
	ZKOP_NW_SET_PHYSNETIF = 124,
	ZKOP_NW_SET_SFCNETIF = 125,
	ZKOP_NW_DUMP_FWTABLE = 126,
	ZKOP_NW_ENABLE_SFC = 127,
	ZKOP_MEM_REGION_ALLOC = 129,
	ZKOP_MEMSET = 130,
	ZKOP_RDMA_WRITE = 131,
	ZKOP_RDMA_READ = 132,
	ZKOP_MEMDUMP = 133,
	ZKOP_LIST_QUEUES = 134,
	ZKOP_RDMA_READ_LAT = 135,
	ZKOP_MEM_REGION_FREE = 136,
	ZKOP_MEM_REGION_LIST = 137,
	ZKOP_MEM_REGION_REGISTER = 144,
	ZKOP_MEMGET = 145,
	ZKOP_MEMDEREGISTER = 146,
	ZKOP_ZK_SETIDS = 149,
	ZKOP_SET_DAISY_CHAIN = 150,
	ZKOP_ZK_RMPATH = 151,
	ZKOP_ZK_ADDPATH = 152,
	ZKOP_ZK_LSPATHS = 153,
	ZKOP_VIFINFO = 154,
	ZKOP_VIFSTATS = 155,
	ZKOP_ZK_STATS = 160,
	ZKOP_ZK_SETSTATS = 162,
	ZKOP_PING_FWD = 176,
	ZKOP_PING = 177,
	ZKOP_START_CTRL_POLL = 178,
	ZKOP_STOP_CTRL_POLL = 179,
	ZKOP_SET_CTRL_OPTS = 180,
	ZKOP_CONS_ADJ_LOGLVL = 181,
	ZKOP_LIVEPATCH_UPLOAD = 182,
	ZKOP_LIVEPATCH_GET = 183,
	ZKOP_LIVEPATCH_ACTION = 184,
	ZKOP_LIVEPATCH_LIST = 185,
	ZKOP_ADD_DK = 186,
	ZKOP_NW_DISABLE_SFC = 192,
	ZKOP_NW_ENABLE_MAC_MASKING = 193,
	ZKOP_NW_DISABLE_MAC_MASKING = 194,
	ZKOP_NW_LIST = 195,
	ZKOP_NW_ENABLE_DEDICATED = 196,
	ZKOP_NW_DISABLE_DEDICATED = 197,
};
