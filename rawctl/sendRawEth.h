// rawctl: sends one management frame to one zelkova node and prints its reply.
//
// The run is driven by process-wide settings that the command line fills (rawctl_parse), then
// the exchange runs (rawctl_run). Frame layout, opcodes and digest come from corald's
// frame_defs.h and zkhmac.h.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <linux/if_packet.h>

#include "frame_defs.h"
#include "zkhmac.h"

// Exit statuses (a shell sees them modulo 256).
#define RAWCTL_OK        0
#define RAWCTL_EBADCMD   1     // unknown option or command, no command, bad configuration
#define RAWCTL_EINVAL    (-22) // usage error of a command
#define RAWCTL_ENOMEM    (-12)
#define RAWCTL_EBUSY     (-16)   // no matching reply in time
#define RAWCTL_ETIMEDOUT (-110)  // a window of the file push ran out
#define RAWCTL_EIO       (-1)    // socket, interface, send or receive failure; unreadable file
#define RAWCTL_CONTINUE  (-1000) // rawctl_parse: go on with the exchange

// Largest reply the tool will gather (fragment count x MTU), so that a hostile fragment
// count cannot make it reserve unbounded memory.
#define RAWCTL_REPLY_MAX (64u << 20)

struct ping_entry {
    int64_t tx_sec, tx_usec;
    int64_t rx_sec, rx_usec;
};

// ---- run settings ----
extern uint8_t zk_mac[6]; // target; all zero when unset
extern bool zk_mac_set;
extern char rawctl_ifname[16];
extern bool opt_ifname;
extern int32_t channel_id;
extern bool opt_cid;
extern const char *opt_key;
extern const uint8_t *key;
extern uint8_t key_len;
extern int rawctl_timeout; // -t, seconds
extern bool use_ip_encaps; // --eoip
extern bool print_stats;   // --print-stats
extern uint8_t my_mac[6];
extern const uint8_t broadcast_mac[6];
extern int mtu;

// ---- the request under construction ----
extern uint8_t req_flags;
extern uint8_t req_op;
extern bool have_cmd;
extern uint8_t *txbuf;
extern size_t txlen;

// ---- ping and time sync ----
extern bool ping_cmd;
extern uint8_t zkmgt_ping_mac[6];
extern bool ping_mac_set;
extern const char *ping_dest_text;
extern const char *ping_count_text;
extern uint32_t nr_pings;
extern ping_entry *zkmgt_pings;
extern bool timesync_cmd;

// ---- file push ----
extern bool rdma_push;
extern uint8_t *push_buf; // ZK_PUSH_HDR_LEN bytes of room, then the file
extern uint32_t push_size;
extern uint64_t push_addr;
extern uint32_t push_region;

// Back to the settings of a fresh run (frees what an earlier parse allocated).
void rawctl_reset(void);
// Reads the command line. Returns RAWCTL_CONTINUE, or the status the run ends with.
int rawctl_parse(int argc, char **argv);
// Reads the configuration file and fixes key, channel and interface. RAWCTL_CONTINUE or a status.
int rawctl_settle(void);
// The whole tool.
int rawctl_main(int argc, char **argv);

// Parses a MAC: twelve hex digits (after leading blanks and an optional 0x prefix) or six
// colon-separated pairs of hex digits, and nothing after them. Returns 0, or -1 for a malformed
// address.
int rawctl_parse_mac(const char *text, uint8_t out[6]);
// A destination of the command line: a well-formed MAC other than all zeros (which reads as no
// target). RAWCTL_CONTINUE, or RAWCTL_EINVAL after "Invalid MAC address: ...".
int rawctl_parse_destination(const char *text, uint8_t out[6]);
uint64_t mac_to_u64(const uint8_t mac[6]);

// Frame buffer of 'size' bytes, zero-filled; nullptr after a message on failure.
uint8_t *alloc_txbuf(size_t size);

// ---- sockets and exchange ----
int open_raw_socket(const char *ifname, uint16_t ethertype);
ssize_t send_packet(int sock, const uint8_t *frame, size_t len, const struct sockaddr_ll *addr);
ssize_t receive_packet(bool eoip, int sock, uint8_t *buf, size_t max);
// 0 when a whole reply was taken and printed, -1 when a read failed. Ends the run itself on its
// time-out.
int wait_to_recv(int sock, uint8_t op, int timeout);

// Writes the request's header: target (or broadcast), our MAC, EtherType, flags, op, channel.
void rawctl_fill_header(void);
// Fills channel, timestamp (when stamp) and digest of a management frame.
void rawctl_sign(uint8_t *frame, size_t len, bool stamp);
// Digest alone, over the frame as it stands.
void rawctl_digest(uint8_t *frame, size_t len);
// Checks a received management frame's digest; 0 when right.
int rawctl_verify(uint8_t *frame, size_t len);
// A non-zero result as an exit status a shell still sees as non-zero.
int rawctl_failure_status(int result);
// Closes what the run holds and ends the process.
[[noreturn]] void rawctl_end(int status);

// Seconds since the epoch (wall clock) and a monotonic seconds counter for windows.
int64_t rawctl_now(void);
int64_t rawctl_mono(void);
int64_t rawctl_secs_since(int64_t start);

// Set by rawctl_run: the management socket and its send address.
extern int mgt_sock;
extern struct sockaddr_ll mgt_addr;

// A reply that failed its digest check is skipped, but remembered: when no good reply comes,
// the run ends with the verifier's result rather than a plain time-out.
extern int rawctl_auth_failure;

int rawctl_ping(void);     // ping modes, after the MTU is known (may return RAWCTL_CONTINUE)
int rawctl_ping_run(void); // direct and forward ping, after the hardware address
int rawctl_timesync(void);
int rawctl_push(void);
uint32_t crc32(const uint8_t *buf, size_t len);
// Reads the file to push into push_buf; RAWCTL_CONTINUE or a status.
int rawctl_push_read_file(const char *path);

// Writes the hex dump of a memdump reply on standard error.
void rawctl_hexdump(const uint8_t *buf, size_t len);

// Number of long options the command line knows.
size_t rawctl_long_option_count(void);
// Set by wait_to_recv: the status byte of the last fragment of the printed reply.
extern uint8_t rawctl_reply_status;
// A frame from the push socket (unwrapped in EoIP mode); -1 after the recv-failed line.
ssize_t rawctl_recv_push(int sock, uint8_t *buf, size_t max);
// Ends the run when no good reply came: after a reply that failed its digest check with the
// verifier's result (it tells more than a plain time-out), else with RAWCTL_EBUSY.
[[noreturn]] void end_without_reply(void);
// The node's acknowledgement of push connection conn: 0, the node's non-zero result,
// RAWCTL_ETIMEDOUT after t seconds, -1 on a failed read.
int wait_to_recv_rdma(int sock, uint32_t conn, int t);
