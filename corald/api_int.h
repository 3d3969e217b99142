// Shared helpers of the REST API's modules.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <jansson.h>

#include "api.h"
#include "numparse.h"

struct evbuffer;
struct transaction;
struct zknode;
struct zknetref;
struct vmachine;
struct aoelun;
struct zk_vbmap;
struct mbmod;
struct numanode;
struct cpucore;
struct cpupool;
struct memregion;
struct livepatch;
struct pcidev;
struct viface;
struct vblockdev;
struct macaddr;
struct zkgroup;
struct zkblade;
struct zkchassis;

/* Answers: status with its reason, no body. api_fail also adds "Connection:
 * close" and frees the record. */
void api_fail(struct api_args *a, int code, const char *reason);
#define api_404(a) api_fail(a, 404, "NOT FOUND")
#define api_409(a) api_fail(a, 409, "ALREADY EXISTS")
#define api_500(a) api_fail(a, 500, "ERROR")
#define api_400(a) api_fail(a, 400, "BAD REQUEST")
/* 200 "OK" with the JSON document (indent 4) and a newline as body; the
 * document is released. The answer carries "Connection: close" when close is set.
 * -1 when the dump or the buffer fails (nothing was sent). */
int api_send_json(struct api_args *a, json_t *root, int close);
/* 200 "OK" with the bytes of evb as body (they are moved out; the caller frees evb). */
void api_send_body(struct api_args *a, struct evbuffer *evb, int close);

/* The request body as a new NUL-terminated text (a NUL inside ends it); NULL
 * after the answer 500 has been sent (no input buffer or no memory) — the record
 * is freed then. */
char *api_body(struct api_args *a, const char *fn);

/* The node of a hexadecimal segment (whole, or leading digits only), or NULL. */
struct zknode *api_node(const char *seg, int lead);
/* The node of segment 1, or NULL after the answer 404 (record freed). */
struct zknode *api_node_or_404(struct api_args *a, int lead);

/* Text that goes into a frame payload next to other fields must not carry the
 * payload's separators: a blank or a control character (seen as white space by
 * the node), and with comma set also a comma. */
int api_payload_word_ok(const char *s, int comma);

/* Body tokens: the next token separated by blanks and newlines, cut in place;
 * NULL at the end. After the call *cur points past the one separator. */
char *api_token(char **cur);

/* Starts a transaction for the record: sets zknode_id, allocates the transaction
 * with the completion and the record as data. NULL (answered 500, record freed)
 * when it cannot be made. */
struct transaction *api_txn(struct api_args *a, struct zknode *node, void (*cb)(struct transaction *));
/* After the builder's result: on failure frees the transaction and answers 500. */
void api_txn_sent(struct api_args *a, struct transaction *t, int rc);

/* The record whose node request is being started right now: a starter that
 * cannot send runs its completion at once, and zkNode_PUT_cb answers that 500. */
extern struct api_args *api_starting;

/* The GET routes; -1 when none matches (nothing answered). */
int api_args_dispatch_get(struct api_args *a);

/* Handlers of the changing routes (the route table is in api.cpp). Each answers
 * the call itself or hands the record to the transaction it started. */
void zkNode_vNet_POST(struct api_args *a);
void zkNode_vLan_POST(struct api_args *a);
void zkNode_VM_POST(struct api_args *a);
void zkNode_LUN_POST(struct api_args *a);
void zkNode_vbMap_POST(struct api_args *a);
void zkNode_cpuPool_POST(struct api_args *a);
void zkNode_RDMAlocalExported_POST(struct api_args *a);
void zkNode_RDMAremoteAccessed_POST(struct api_args *a);
void zkNode_Mod_POST(struct api_args *a);
void zkNode_livepatch_POST(struct api_args *a);
void zkNode_PUT(struct api_args *a);
void zkNode_vNet_PUT(struct api_args *a);
void zkNode_cpuPool_PUT(struct api_args *a);
void zkNode_VM_PUT(struct api_args *a);
void zkNode_LUN_PUT(struct api_args *a);
void zkNode_vLan_PUT(struct api_args *a);
void zkNode_livepatch_PUT(struct api_args *a);
void zkNode_vNet_DELETE(struct api_args *a);
void zkNode_vLan_DELETE(struct api_args *a);
void zkNode_VM_DELETE(struct api_args *a);
void zkNode_LUN_DELETE(struct api_args *a);
void zkNode_vbMap_DELETE(struct api_args *a);
void zkNode_cpuPool_DELETE(struct api_args *a);
void zkNode_RDMA_DELETE(struct api_args *a);
void zkNode_Mod_DELETE(struct api_args *a);
void zkNode_livepatch_DELETE(struct api_args *a);

/* The node list as GET /zkNode answers it, the document and a newline, appended to out: the
 * same bytes as the views below dumped by api_send_json. 0; 1 when a node has a key that the
 * views would repair or set twice, which only they answer alike; -1 when there was no memory.
 * Out is left as it was unless the answer is 0. */
int zkNode_list_write(struct evbuffer *out);

/* JSON views: each adds one entry to parent; 0 or -1. */
int zkNode_JSON_build(json_t *parent, struct zknode *node);
int zkNode_MAC_JSON_build(json_t *array, struct macaddr *mac);
int zkNode_Livepatch_JSON_build(json_t *parent, struct livepatch *lp);
int zkNode_pcidev_JSON_build(json_t *parent, struct pcidev *dev);
int zkNode_vNet_JSON_build(json_t *parent, struct zknetref *ref);
int zkNode_vLan_JSON_build(json_t *parent, uint16_t vlan_id);
int zkNode_Mod_JSON_build(json_t *parent, struct mbmod *mod);
int zkNode_VIF_JSON_build(json_t *parent, struct viface *vif);
int zkNode_VM_JSON_build(json_t *parent, struct zknode *node, struct vmachine *vm);
int zkNode_VBD_JSON_build(json_t *parent, struct vblockdev *vbd);
int zkNode_LUN_JSON_build(json_t *parent, struct aoelun *lun);
int zkNode_vbMap_JSON_build(json_t *parent, struct zk_vbmap *map);
int zkNode_Node_JSON_build(json_t *parent, struct numanode *numa);
int zkNode_Core_JSON_build(json_t *parent, struct cpucore *core);
int zkNode_cpuPool_JSON_build(json_t *parent, struct zknode *node, struct cpupool *pool);
int zkNode_RDMA_JSON_build(json_t *parent, struct memregion *mreg);
int zkGroup_JSON_build(json_t *parent, struct zkgroup *group);
int Blade_JSON_build(json_t *parent, struct zkblade *blade);
int Chassis_JSON_build(json_t *parent, struct zkchassis *chassis);
/* The VM state text ("rbpscd", a dash for each flag not set; the fifth is the shutdown reason). */
void api_vm_state(const struct vmachine *vm, char state[7]);
/* The replica flag text ("master,inactive,resync,pct-50,local"); buf of 64. */
void api_replica_flags(uint32_t flags, char *buf, size_t len);

/* Completions of the changing routes. */
void zkNode_PUT_cb(struct transaction *t);
void zkNode_vNet_POST_cb(struct transaction *t);
void zkNode_vLan_POST_cb(struct transaction *t);
void zkNode_vNet_PUT_cb(struct transaction *t);
void zkNode_vLan_PUT_cb(struct transaction *t);
void zkNode_vNet_DELETE_cb(struct transaction *t);
void zkNode_vLan_DELETE_cb(struct transaction *t);
void zkNode_VM_POST_cb(struct transaction *t);
void zkNode_VM_DELETE_cb(struct transaction *t);
void zkNode_VM_PUT_cb(struct transaction *t);
void zkNode_LUN_POST_cb(struct transaction *t);
void zkNode_LUN_PUT_cb(struct transaction *t);
void zkNode_LUN_DELETE_cb(struct transaction *t);
void zkNode_vbMap_POST_cb(struct transaction *t);
void zkNode_vbMap_DELETE_cb(struct transaction *t);
void zkNode_cpuPool_POST_cb(struct transaction *t);
void zkNode_cpuPool_PUT_cb(struct transaction *t);
void zkNode_cpuPool_DELETE_cb(struct transaction *t);
void zkNode_RDMAlocalExported_POST_cb(struct transaction *t);
void zkNode_RDMAremoteAccessed_POST_cb(struct transaction *t);
void zkNode_RDMA_DELETE_cb(struct transaction *t);
void zkNode_Mod_POST_cb(struct transaction *t);
void zkNode_Mod_DELETE_cb(struct transaction *t);
void zkNode_livepatch_POST_cb(struct transaction *t);
void zkNode_livepatch_PUT_cb(struct transaction *t);
void zkNode_livepatch_DELETE_cb(struct transaction *t);

/* VM PUT follow-up bits. */
#define VMPUT_F_VMLIST 0x01
#define VMPUT_F_VIFLIST 0x02
#define VMPUT_F_VBDLIST 0x04
#define VMPUT_F_CPUPOOLLIST 0x08
#define VMPUT_F_LOCATION 0x10
#define VMPUT_F_VCPUINFO 0x20
