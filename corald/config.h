// Daemon settings: defaults, the key = value configuration file and its dump.
#pragma once

#include <stdint.h>

#include "config_read.h"

#define CORALD_DEFAULT_CONFIG "/coral/etc/corald.conf"

/* Command line (set by main). */
extern const char *opt_config; /* configuration file, default CORALD_DEFAULT_CONFIG */
extern int opt_debug;          /* number of -d options */

/* Settings; text values are owned copies made by config_module_setup/config_load. */
extern char *cfg_syslog_ident;   /* "corald" */
extern int cfg_syslog_facility;  /* LOG_DAEMON */
extern int cfg_syslog_priority;  /* LOG_INFO */
extern char *cfg_pid_file;       /* "/var/run/corald.pid" */
extern char *cfg_work_directory; /* "/tmp" */
extern char *cfg_bind_interface; /* "eth0", at most 15 characters */
extern char *cfg_api_ip;         /* "127.0.0.1", at most 15 characters */
extern int cfg_api_port;         /* 8000, 1..65535 */
extern int cfg_stats_interval;   /* 60, 0..86400 */
extern char *cfg_hmac_key;       /* no default: NULL until the file sets a non-empty key */
extern uint16_t cfg_chan_id;     /* channel_id, 0..65535, default 0 */
extern int cfg_use_eoip;         /* 0; 1 wraps frames in IPv4 protocol 97 */

/* Sets every default and compiles the line patterns; exits with status 1 when a
 * pattern does not compile. */
void config_module_setup(void);

/* Reads opt_config. On any error one line goes to standard error and -1 is
 * returned (the caller exits with status 1); 0 when the file was read whole and
 * set a non-empty hmac_key. */
int config_load(void);

/* Writes the effective settings (never the key) to the system log. */
void config_dump(void);

/* Frees the text values and the compiled patterns. */
void config_module_teardown(void);
