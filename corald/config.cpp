// The key = value configuration file of the daemon.
#include "config.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>

#include "numparse.h"
#include "syslog.h"

const char *opt_config = CORALD_DEFAULT_CONFIG;
int opt_debug = 0;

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

const char *const re_comment_src = "^(#|;)|^[[:blank:]]*$";
const char *const re_quoted_src =
    "^[[:blank:]]*([[:alnum:]_.]+)[[:blank:]]*=[[:blank:]]*\"([[:print:]]*)\"[[:blank:]]*$";
const char *const re_plain_src = "^[[:blank:]]*([[:alnum:]_.]+)[[:blank:]]*=[[:blank:]]*([[:graph:]]+)[[:blank:]]*$";

regex_t re_comment, re_quoted, re_plain;
bool compiled;

struct code {
	const char *name;
	int value;
};

/* The system log's own tables, in their order. */
const code facilities[] = {
    {"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV}, {"cron", LOG_CRON},     {"daemon", LOG_DAEMON},
    {"ftp", LOG_FTP},       {"kern", LOG_KERN},         {"lpr", LOG_LPR},       {"mail", LOG_MAIL},
    {"mark", 24 << 3},      {"news", LOG_NEWS},         {"security", LOG_AUTH}, {"syslog", LOG_SYSLOG},
    {"user", LOG_USER},     {"uucp", LOG_UUCP},         {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
    {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},     {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
    {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};
const code priorities[] = {
    {"alert", LOG_ALERT},   {"crit", LOG_CRIT},   {"debug", LOG_DEBUG},  {"emerg", LOG_EMERG},
    {"err", LOG_ERR},       {"error", LOG_ERR},   {"info", LOG_INFO},    {"none", 0x10},
    {"notice", LOG_NOTICE}, {"panic", LOG_EMERG}, {"warn", LOG_WARNING}, {"warning", LOG_WARNING},
};

template <size_t N> int table_value(const code (&t)[N], const char *name)
{
	for (const code &c : t)
		if (strcasecmp(c.name, name) == 0)
			return c.value;
	return -1;
}

template <size_t N> const char *table_name(const code (&t)[N], int value)
{
	for (const code &c : t)
		if (c.value == value)
			return c.name;
	return "?";
}

void set_text(char **dst, const char *value)
{
	char *copy = strdup(value);
	if (copy == NULL) {
		fprintf(stderr, "error: config_load(): strdup(%zu): %s\n", strlen(value), strerror(errno));
		exit(1);
	}
	free(*dst);
	*dst = copy;
}

void compile(regex_t *re, const char *src, int flags)
{
	int rc = regcomp(re, src, flags);
	if (rc != 0) {
		char msg[256];
		regerror(rc, re, msg, sizeof(msg));
		fprintf(stderr, "regcomp(%s): %s\n", src, msg);
		exit(1);
	}
}

/* A number setting: a decimal integer that is the whole value, within lo..hi. Anything else
 * (trailing characters as in "1e9", a sign where none fits, a value that would have to wrap) is
 * refused with the line and the range, rather than read as some other number. */
int int_in_range(const char *key, const char *value, unsigned lineno, long long lo, long long hi, long long *out)
{
	if (num_whole_s(value, lo, hi, out) < 0) {
		fprintf(stderr, "error: config_load(): Incorrect %s value: `%s' at line %u (allowed: %lld to %lld)\n",
			key, value, lineno, lo, hi);
		return -1;
	}
	return 0;
}

int apply(const char *key, const char *value, unsigned lineno)
{
	if (strcmp(key, "syslog_ident") == 0) {
		set_text(&cfg_syslog_ident, value);
		syslog_module_setup();
	} else if (strcmp(key, "syslog_facility") == 0 || strcmp(key, "syslog_priority") == 0) {
		bool fac = key[7] == 'f';
		int v = fac ? table_value(facilities, value) : table_value(priorities, value);
		if (v < 0) {
			fprintf(stderr, "error: config_load(): Incorrect %s value: `%s'\n", key, value);
			return -1;
		}
		if (fac)
			cfg_syslog_facility = v;
		else
			cfg_syslog_priority = v;
		syslog_module_setup();
	} else if (strcmp(key, "pid_file") == 0) {
		set_text(&cfg_pid_file, value);
	} else if (strcmp(key, "work_directory") == 0) {
		set_text(&cfg_work_directory, value);
	} else if (strcmp(key, "bind_interface") == 0 || strcmp(key, "api_ip") == 0) {
		if (strlen(value) > CFG_IFNAME_MAX) {
			fprintf(stderr, "error: config_load(): Incorrect %s value: `%s'\n", key, value);
			return -1;
		}
		set_text(key[0] == 'b' ? &cfg_bind_interface : &cfg_api_ip, value);
	} else if (strcmp(key, "hmac_key") == 0) {
		/* the key is a secret: never echo it */
		if (strlen(value) > CFG_HMAC_KEY_MAX) {
			fprintf(stderr, "error: config_load(): Incorrect hmac_key value\n");
			return -1;
		}
		set_text(&cfg_hmac_key, value);
	} else if (strcmp(key, "api_port") == 0) {
		long long v;
		if (int_in_range(key, value, lineno, 1, 65535, &v) < 0)
			return -1;
		cfg_api_port = (int)v;
	} else if (strcmp(key, "stats_interval") == 0) {
		long long v;
		if (int_in_range(key, value, lineno, 0, 86400, &v) < 0)
			return -1;
		cfg_stats_interval = (int)v;
	} else if (strcmp(key, "channel_id") == 0) {
		/* the channel travels as 16 bits in every frame */
		long long v;
		if (int_in_range(key, value, lineno, 0, UINT16_MAX, &v) < 0)
			return -1;
		cfg_chan_id = (uint16_t)v;
	} else if (strcmp(key, "use_eoip") == 0) {
		long long v;
		if (int_in_range(key, value, lineno, 0, 1, &v) < 0)
			return -1;
		cfg_use_eoip = (int)v;
	} else {
		fprintf(stderr, "error: config_load(): Unknown config option `%s'\n", key);
		return -1;
	}
	return 0;
}

} // namespace

int config_facility_value(const char *name) { return table_value(facilities, name); }
int config_priority_value(const char *name) { return table_value(priorities, name); }
const char *config_facility_name(int value) { return table_name(facilities, value); }
const char *config_priority_name(int value) { return table_name(priorities, value); }

void config_module_setup(void)
{
	if (compiled) {
		fprintf(stderr, "error: config_module_setup(): called twice\n");
		abort();
	}
	cfg_syslog_ident = NULL;
	cfg_pid_file = NULL;
	cfg_work_directory = NULL;
	cfg_bind_interface = NULL;
	cfg_api_ip = NULL;
	cfg_hmac_key = NULL;
	set_text(&cfg_syslog_ident, "corald");
	cfg_syslog_facility = LOG_DAEMON;
	cfg_syslog_priority = LOG_INFO;
	set_text(&cfg_pid_file, "/var/run/corald.pid");
	set_text(&cfg_work_directory, "/tmp");
	set_text(&cfg_bind_interface, "eth0");
	set_text(&cfg_api_ip, "127.0.0.1");
	cfg_api_port = 8000;
	cfg_stats_interval = 60;
	cfg_chan_id = 0;
	cfg_use_eoip = 0;

	compile(&re_comment, re_comment_src, REG_EXTENDED | REG_NOSUB);
	compile(&re_quoted, re_quoted_src, REG_EXTENDED);
	compile(&re_plain, re_plain_src, REG_EXTENDED);
	compiled = true;
}

int config_load(void)
{
	FILE *fp = fopen(opt_config, "r");
	if (fp == NULL) {
		fprintf(stderr, "error: config_load(): fopen(%s): %s\n", opt_config, strerror(errno));
		return -1;
	}
	char line[1024];
	int rc = 0;
	unsigned lineno = 0;
	for (;;) {
		if (fgets(line, sizeof(line), fp) == NULL) {
			if (ferror(fp)) {
				fprintf(stderr, "error: config_load(): Error reading config\n");
				rc = -1;
			}
			break;
		}
		lineno++;
		size_t len = strlen(line);
		if (len > 0 && line[len - 1] == '\n') {
			line[--len] = '\0';
		} else if (len == sizeof(line) - 1 || !feof(fp)) {
			/* the newline did not fit (a last line without one is still read) */
			fprintf(stderr, "error: config_load(): Config line too long\n");
			rc = -1;
			break;
		}
		if (regexec(&re_comment, line, 0, NULL, 0) == 0)
			continue;
		regmatch_t m[3];
		if (regexec(&re_quoted, line, 3, m, 0) != 0 && regexec(&re_plain, line, 3, m, 0) != 0) {
			fprintf(stderr, "error: config_load(): Broken config line `%s'\n", line);
			rc = -1;
			break;
		}
		line[m[1].rm_eo] = '\0';
		line[m[2].rm_eo] = '\0';
		if (apply(line + m[1].rm_so, line + m[2].rm_so, lineno) < 0) {
			rc = -1;
			break;
		}
	}
	fclose(fp);
	if (rc == 0 && (cfg_hmac_key == NULL || cfg_hmac_key[0] == '\0')) {
		fprintf(stderr,
			"error: config_load(): hmac_key is not set in %s: the frame digest needs the "
			"key shared with the nodes\n",
			opt_config);
		rc = -1;
	}
	return rc;
}

void config_dump(void)
{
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
	if (compiled) {
		regfree(&re_comment);
		regfree(&re_quoted);
		regfree(&re_plain);
		compiled = false;
	}
}
