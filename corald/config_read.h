// The daemon's reading of its configuration file, as one function over a settings record: the
// daemon's config_load runs it at start, and jorv_api runs it on the file it gives the manager VM
// of every cluster it builds on AWS, so that a file the daemon would refuse is refused before
// the build. It touches no process-wide state.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "config_line.h"

#define CFG_IFNAME_MAX 15   /* bind_interface, api_ip */
#define CFG_HMAC_KEY_MAX 25 /* hmac_key */

struct corald_settings {
	char syslog_ident[CONFIG_LINE_BUF];
	int syslog_facility;
	int syslog_priority;
	char pid_file[CONFIG_LINE_BUF];
	char work_directory[CONFIG_LINE_BUF];
	char bind_interface[CFG_IFNAME_MAX + 1];
	char api_ip[CFG_IFNAME_MAX + 1];
	int api_port;
	int stats_interval;
	char hmac_key[CFG_HMAC_KEY_MAX + 1];
	bool hmac_key_set;
	uint16_t chan_id;
	int use_eoip;
};

/* The defaults: syslog "corald", daemon, info; "/var/run/corald.pid", "/tmp", "eth0",
 * "127.0.0.1", port 8000, interval 60, channel 0, no wrap, no key. */
void corald_settings_defaults(corald_settings *s);

/* Called after each syslog_ident, syslog_facility or syslog_priority line, with the settings
 * as they now stand. */
typedef void (*corald_syslog_changed_fn)(const corald_settings *s);

/* Reads fp line by line into s. Returns 0 when the whole file was read and set a non-empty
 * hmac_key; -1 at the first fault, with f set (its message in the daemon's words). */
int corald_config_read(FILE *fp, const config_patterns *p, corald_settings *s, corald_syslog_changed_fn changed,
		       config_fault *f);

/* Name lookups of the system log's facility and priority tables (any case); -1 when the name
 * is unknown. The *_name functions give the first name that has the value, or "?" */
int config_facility_value(const char *name);
int config_priority_value(const char *name);
const char *config_facility_name(int value);
const char *config_priority_name(int value);
