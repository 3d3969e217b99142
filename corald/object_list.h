// Completions of the node model's list and information requests, the joining of
// a reply's fragments, the model's set-up, and the parse steps that turn a
// node's list replies into its records.
#pragma once

#include <stddef.h>

struct transaction;
struct zknode;

/* Makes the empty roots Zelkovas, Networks and Chassis and arms the 1 s model
 * timer (objvev running object_timer). 0, or -1 with nothing left behind. */
int object_module_setup(void);

/* Joins the payloads of the first acknowledged packet's reply fragments, in
 * offset order, into one new NUL-terminated text (caller frees). The status is
 * the status byte of the last fragment whose status is not 0, else 0.
 * -1 (outputs untouched) when the transaction timed out or memory ran out. */
int handle_transaction(struct transaction *t, char **text, size_t *size, int *status);

/* Transaction completions. Each frees the transaction before it returns; the
 * list, reboot and control completions first store the outcome (0, the node's
 * status, or -1) in api_data.status and call api_data.fun when it is set. */
void object_node_info_numa_cb(struct transaction *t);
void object_node_cpupool_list_cb(struct transaction *t);
void object_node_mreg_list_cb(struct transaction *t);
void object_node_vm_list_cb(struct transaction *t);
void object_node_mod_list_cb(struct transaction *t);
void object_node_vif_list_cb(struct transaction *t);
void object_node_vbd_list_cb(struct transaction *t);
void object_node_lun_list_cb(struct transaction *t);
void object_node_livepatch_list_cb(struct transaction *t);
void object_node_info_lspci_cb(struct transaction *t);
void object_node_info_hwinfo_cb(struct transaction *t);
void object_vm_info_vcpuinfo_cb(struct transaction *t);
void object_node_reboot_cb(struct transaction *t);
void object_node_control_cb(struct transaction *t);
void object_node_time_sync_cb(struct transaction *t);
void object_node_time_sync_new_cb(struct transaction *t);

/* Parse steps: cut the text in place and update the node's records.
 * 0 when the reply was complete, -1 when it stopped at a bad line. */
int object_node_info_numa_parse(char *text, struct zknode *node);
int object_node_cpupool_list_parse(char *text, struct zknode *node);
int object_node_list_mreg_parse(char *text, struct zknode *node);
int object_node_info_mod_list_parse(char *text, struct zknode *node);
int object_node_info_vif_list_parse(char *text, struct zknode *node);
int object_node_info_vm_list_parse(char *text, struct zknode *node);
int object_node_info_vbd_list_parse(char *text, struct zknode *node);
int object_node_livepatch_list_parse(char *text, struct zknode *node);
int object_node_info_lspci_parse(char *text, struct zknode *node);
int object_node_vcpuinfo_parse(char *text, struct zknode *node);
int object_node_info_lun_list_parse(char *text, struct zknode *node);
