// The management-frame transport (one raw packet socket on the management interface) and the
// request builders. Every builder takes the transaction and the node first, queues one request
// frame addressed to the head of the node's MAC list, rotates that list and returns 0; on -1
// nothing was queued and the transaction is as it was.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <net/if.h>
#include "txn.h"

struct vevent;
struct zknode;
struct aoelun;

struct packet_iface {
	char ifname[IFNAMSIZ];
	uint8_t mac[6];
	int ifindex;
	int mtu;
	int rcvbuf;
	int sndbuf;
	struct packet_list pkts_ready; // second link of each packet
	struct packet_list pkts_toack; // second link
};

extern struct vevent *zkvev;  // the management socket; arg is the packet_iface, type 1
extern struct vevent *timvev; // the 1-second transport timer

#define PACKET_TIMEOUT_SECS 4

int packet_module_setup(void);
void packet_module_teardown(void);
void packet_enque(struct vevent *sockev, struct packet *pkt, int len);
void packet_dispatch(int fd, short events, void *vev);
void packet_timer(int fd, short events, void *vev);

// One received frame (buffer of size + 1 bytes) through the checks of the read turn: unwrap,
// channel, digest, kind; advertisements go to the model, reply fragments are filed under their
// packet. Takes ownership of rb. Used by the read turn, the tests and the fuzzers.
void packet_input(struct rawbuf *rb);
// Prepares a packet for the wire as the write turn does (source MAC, EoIP wrap once) and seals
// it (time, channel, digest). Returns the number of bytes to send, or -1.
int packet_prepare_xmit(struct packet_iface *pif, struct packet *pkt);
void packet_seal(struct packet *pkt, time_t now);

// Test hooks: an interface record without a socket (frames queue but go nowhere until
// packet_write_turn is called with a send function).
struct vevent *packet_test_iface(const char *ifname, const uint8_t mac[6], int mtu);
typedef long (*packet_send_fn)(const uint8_t *frame, size_t len);
void packet_write_turn_with(packet_send_fn send);

// --- Common builders -----------------------------------------------------------------------
int packet_req(struct transaction *txn, struct zknode *node, uint8_t class_flags, uint8_t op, const char *text);
int packet_vm_op(struct transaction *txn, struct zknode *node, uint32_t domid, uint8_t op, const char *text);

// --- Information requests -------------------------------------------------------------------
int packet_info_vm_list(struct transaction *txn, struct zknode *node);
int packet_info_numa(struct transaction *txn, struct zknode *node);
int packet_info_lspci(struct transaction *txn, struct zknode *node);
int packet_info_lsvifs(struct transaction *txn, struct zknode *node);
int packet_info_lsvbds(struct transaction *txn, struct zknode *node);
int packet_info_lsluns(struct transaction *txn, struct zknode *node);
int packet_info_hwinfo(struct transaction *txn, struct zknode *node);
int packet_info_vm_vcpuinfo(struct transaction *txn, struct zknode *node, uint32_t domid);
int packet_livepatch_list(struct transaction *txn, struct zknode *node);
int packet_livepatch_add(struct transaction *txn, struct zknode *node, const char *name, uint32_t memreg_id);
int packet_livepatch_action(struct transaction *txn, struct zknode *node, const char *name, const char *action,
			    uint32_t timeout);

// --- VMs, devices, modules, node control ---------------------------------------------------
int packet_vm_mod_list(struct transaction *txn, struct zknode *node);
int packet_mod_add(struct transaction *txn, struct zknode *node, const char *name, unsigned long long vaddr,
		   unsigned long long size, const char *cmdline);
int packet_mod_rm(struct transaction *txn, struct zknode *node, uint32_t modidx);
int packet_vm_create(struct transaction *txn, struct zknode *node, uint32_t kidx, int ridx, uint32_t mem,
		     uint32_t max_mem, uint32_t vcpus, int poolid, const char *name, const char *type,
		     const char *cmdline);
int packet_vm_destroy(struct transaction *txn, struct zknode *node, uint32_t domid);
int packet_vm_pause(struct transaction *txn, struct zknode *node, uint32_t domid);
int packet_vm_unpause(struct transaction *txn, struct zknode *node, uint32_t domid);
int packet_vm_reboot(struct transaction *txn, struct zknode *node, uint32_t domid);
int packet_vm_shutdown(struct transaction *txn, struct zknode *node, uint32_t domid);
// mac: six byte values (0..255), written as two hex digits each
int packet_vm_add_vnic(struct transaction *txn, struct zknode *node, uint32_t domid, unsigned long long netid,
		       const uint32_t mac[6]);
int packet_vm_add_vbd(struct transaction *txn, struct zknode *node, uint32_t domid, const char *vbmap, const char *vbd,
		      const char *devtype, const char *removable, const char *readonly);
int packet_vm_add_vbd_local(struct transaction *txn, struct zknode *node, uint32_t domid, const char *vbd,
			    uint32_t bdomid, uint32_t bmajor, uint32_t bminor);
// "xvda<n>" -> the disk name into out (size outlen) and n; -1 when vbd is not of that form
int encode_disk_name(const char *vbd, char *out, size_t outlen, unsigned *n);
int packet_vdev_remove(struct transaction *txn, struct zknode *node, uint32_t domid, uint32_t devid, uint32_t type);
int packet_vdev_disconnect(struct transaction *txn, struct zknode *node, uint32_t domid, uint32_t devid, uint32_t type);
int packet_vm_rm_vbd(struct transaction *txn, struct zknode *node, uint32_t domid, uint32_t devid);
int packet_vm_rm_vnic(struct transaction *txn, struct zknode *node, uint32_t domid, uint32_t devid);
int packet_vm_disconn_vbd(struct transaction *txn, struct zknode *node, uint32_t domid, uint32_t devid);
int packet_vm_disconn_vnic(struct transaction *txn, struct zknode *node, uint32_t domid, uint32_t devid);
int packet_dk_reboot(struct transaction *txn, struct zknode *node);
int packet_dk_control(struct transaction *txn, struct zknode *node, const char *command);
int packet_vm_vcpu_pin(struct transaction *txn, struct zknode *node, uint32_t domid, uint32_t vcpu, uint32_t cpu);
int packet_vm_vcpu_unpin(struct transaction *txn, struct zknode *node, uint32_t domid, uint32_t vcpu);
int packet_vm_set_target(struct transaction *txn, struct zknode *node, uint32_t domid, const char *args);

// --- Storage --------------------------------------------------------------------------------
// lun: the LUN record whose id goes into the payload, or NULL (0)
int packet_lun_inject(struct transaction *txn, struct zknode *node, uint32_t zk_id, uint32_t node_id, uint32_t major,
		      uint32_t minor, uint32_t size, uint32_t qlen, const char *mac, unsigned long long chkpnt,
		      uint32_t vbd_minor, unsigned long long v2p_alloc_unit, uint32_t v2p_memregid,
		      const struct aoelun *lun);
int packet_lun_control(struct transaction *txn, struct zknode *node, const char *command);
int packet_zk_vbmap_create(struct transaction *txn, struct zknode *node, const char *uuid, const char *args);
int packet_zk_vbmap_destroy(struct transaction *txn, struct zknode *node, const char *uuid);

// --- CPU pools and memory regions -----------------------------------------------------------
int packet_cpupool_list(struct transaction *txn, struct zknode *node);
int packet_cpupool_create(struct transaction *txn, struct zknode *node);
int packet_cpupool_destroy(struct transaction *txn, struct zknode *node, uint32_t pool_id);
int packet_cpupool_addcpu(struct transaction *txn, struct zknode *node, uint32_t pool_id, const char *cpus);
int packet_cpupool_rmcpu(struct transaction *txn, struct zknode *node, uint32_t pool_id, const char *cpus);
int packet_cpupool_movedomain(struct transaction *txn, struct zknode *node, uint32_t pool_id, uint32_t domid);
int packet_vm_mem_region_alloc(struct transaction *txn, struct zknode *node, unsigned long long mreg_size);
int packet_vm_mem_region_free(struct transaction *txn, struct zknode *node, uint32_t mreg_id);
int packet_vm_mem_region_list(struct transaction *txn, struct zknode *node);
int packet_vm_mem_region_register(struct transaction *txn, struct zknode *node, uint32_t zk_id,
				  unsigned long long mreg_vaddr, unsigned long long mreg_size);

// --- Networks and time ------------------------------------------------------------------------
int packet_nw_list(struct transaction *txn, struct zknode *node);
int packet_nw_create(struct transaction *txn, struct zknode *node, unsigned long long zknet_id);
int packet_nw_destroy(struct transaction *txn, struct zknode *node, unsigned long long zknet_id);
int packet_set_filter(struct transaction *txn, struct zknode *node, unsigned long long zknet_id,
		      unsigned long long filter);
int packet_add_nw_physnetif(struct transaction *txn, struct zknode *node, unsigned long long zknet_id,
			    long long physnetif);
int packet_rm_nw_physnetif(struct transaction *txn, struct zknode *node, unsigned long long zknet_id,
			   long long physnetif);
int packet_set_nw_sfcnetif(struct transaction *txn, struct zknode *node, unsigned long long zknet_id,
			   long long sfcnetif);
int packet_nw_enable_sfc(struct transaction *txn, struct zknode *node, unsigned long long zknet_id);
int packet_nw_disable_sfc(struct transaction *txn, struct zknode *node, unsigned long long zknet_id);
int packet_nw_enable_mac_masking(struct transaction *txn, struct zknode *node, unsigned long long zknet_id);
int packet_nw_disable_mac_masking(struct transaction *txn, struct zknode *node, unsigned long long zknet_id);
int packet_nw_enable_dedicated(struct transaction *txn, struct zknode *node, unsigned long long zknet_id);
int packet_nw_disable_dedicated(struct transaction *txn, struct zknode *node, unsigned long long zknet_id);
int packet_set_daisy_chain(struct transaction *txn, struct zknode *node, unsigned long long vif_id);
// nonce: the first step when its low byte is not 0 (flags 0xc2, value in decimal); otherwise the
// second step (flags 0x42, value as "%#llx")
int packet_time_sync(struct transaction *txn, struct zknode *node, unsigned long long value, int nonce);
// Asks the node to advertise at once; a transaction of its own that awaits no reply.
void packet_zk_advertise(struct zknode *node);
void packet_zk_advertise_cb(struct transaction *txn);
