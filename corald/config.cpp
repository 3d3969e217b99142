// The key = value configuration file of the daemon.
#include "config.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "syslog.h"

// Path that config_load opens. It must be set before that call to take effect.
const char *opt_config = CORALD_DEFAULT_CONFIG;
int opt_debug = 0;

// The text settings are heap copies owned here. A load may free and replace them, so readers
// should fetch the pointer anew and not keep it across config_load.
char *cfg_syslog_ident;
int cfg_syslog_facility;
int cfg_syslog_priority;
char *cfg_pid_file;
char *cfg_work_directory;
char *cfg_bind_interface;
char *cfg_api_ip;
int cfg_api_port;
int cfg_stats_interval;
char *cfg_hmac_key;
uint16_t cfg_chan_id;
int cfg_use_eoip;

namespace {

config_patterns patterns;
bool compiled;

void set_text(char **dst, const char *value)
{
	// The copy is made before the old text is freed, so value may point to the old text itself.
	// *dst must be NULL or come from malloc.
	char *copy = strdup(value);
	if (copy == NULL) {
		fprintf(stderr, "error: config_load(): strdup(%zu): %s\n", strlen(value), strerror(errno));
		exit(1);
	}
	free(*dst);
	*dst = copy;
}

/* The settings the rest of the daemon reads, from a record. */
void publish(const corald_settings *s)
{
	/* the system log holds on to the identity text it was opened with (syslog_changed) */
	if (cfg_syslog_ident == NULL || strcmp(cfg_syslog_ident, s->syslog_ident) != 0)
		set_text(&cfg_syslog_ident, s->syslog_ident);
	cfg_syslog_facility = s->syslog_facility;
	cfg_syslog_priority = s->syslog_priority;
	set_text(&cfg_pid_file, s->pid_file);
	set_text(&cfg_work_directory, s->work_directory);
	set_text(&cfg_bind_interface, s->bind_interface);
	set_text(&cfg_api_ip, s->api_ip);
	cfg_api_port = s->api_port;
	cfg_stats_interval = s->stats_interval;
	// A record without a key, such as the defaults, leaves the present key alone.
	if (s->hmac_key_set)
		set_text(&cfg_hmac_key, s->hmac_key);
	cfg_chan_id = s->chan_id;
	cfg_use_eoip = s->use_eoip;
}

/* The lines after a system-log setting are logged with it. */
void syslog_changed(const corald_settings *s)
{
	// The log may still point to the text just freed, so the setup call has to follow before
	// anything is logged.
	set_text(&cfg_syslog_ident, s->syslog_ident);
	cfg_syslog_facility = s->syslog_facility;
	cfg_syslog_priority = s->syslog_priority;
	syslog_module_setup();
}

} // namespace

void config_module_setup(void)
{
	if (compiled) {
		fprintf(stderr, "error: config_module_setup(): called twice\n");
		abort();
	}
	char err[512];
	if (config_patterns_compile(&patterns, err, sizeof(err)) < 0) {
		fprintf(stderr, "%s\n", err);
		exit(1);
	}
	compiled = true;
	// set_text frees the old value, so the pointers must be NULL before the first publish.
	// Publishing the defaults then gives readers usable values even before config_load.
	cfg_syslog_ident = cfg_pid_file = cfg_work_directory = cfg_bind_interface = cfg_api_ip = cfg_hmac_key = NULL;
	corald_settings s;
	corald_settings_defaults(&s);
	publish(&s);
}

int config_load(void)
{
	FILE *fp = fopen(opt_config, "r");
	if (fp == NULL) {
		fprintf(stderr, "error: config_load(): fopen(%s): %s\n", opt_config, strerror(errno));
		return -1;
	}
	corald_settings s;
	// Starting from the defaults means a key removed from the file falls back to its default and
	// does not keep the value of an earlier load.
	corald_settings_defaults(&s);
	config_fault f;
	int rc = corald_config_read(fp, &patterns, &s, syslog_changed, &f);
	fclose(fp);
	// Settings are published only after the whole file was read without fault. System-log settings
	// are the exception: syslog_changed applies them during the read, so they stay even if a later
	// line fails.
	if (rc == 0)
		publish(&s);
	else if (f.kind == CONFIG_FAULT_NO_KEY)
		fprintf(stderr,
			"error: config_load(): hmac_key is not set in %s: the frame digest needs the key shared with the "
			"nodes\n",
			opt_config);
	else
		fputs(f.message, stderr);
	// The record may hold the key. A plain memset could be dropped here, as s is not read again.
	explicit_bzero(&s, sizeof(s));
	return rc;
}

void config_dump(void)
{
	// Needs config_module_setup first, since the texts are printed with %s. The key, cfg_chan_id
	// and cfg_use_eoip are not in the line.
	syslog(LOG_INFO,
	       "syslog_ident=%s syslog_facility=%s syslog_priority=%s pid_file=%s work_directory=%s "
	       "bind_interface=%s api_ip=%s api_port=%d stats_interval=%d",
	       cfg_syslog_ident, config_facility_name(cfg_syslog_facility), config_priority_name(cfg_syslog_priority),
	       cfg_pid_file, cfg_work_directory, cfg_bind_interface, cfg_api_ip, cfg_api_port, cfg_stats_interval);
}

void config_module_teardown(void)
{
	char **texts[] = {&cfg_syslog_ident,   &cfg_pid_file, &cfg_work_directory,
			  &cfg_bind_interface, &cfg_api_ip,   &cfg_hmac_key};
	for (char **t : texts) {
		free(*t);
		*t = NULL;
	}
	// Clearing the flag lets config_module_setup run again; a repeated teardown skips the patterns
	// and frees only NULL pointers.
	if (compiled) {
		config_patterns_free(&patterns);
		compiled = false;
	}
}
