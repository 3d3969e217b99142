// The daemon's key = value configuration file, read into a settings record.
#include "config_read.h"

#include <string.h>
#include <strings.h>
#include <syslog.h>

#include "numparse.h"

namespace {

// Fills a settings record from the configuration file, one line at a time. corald_config_read has
// read_lines fetch each line through config_line_next, and apply checks the value and stores it
// under its key; the first fault ends the reading with its reason in the config_fault. Log names
// are looked up in two tables, and numbers go through a table of ranges and setters. The record
// must be filled by corald_settings_defaults beforehand, since reading changes only the settings
// that the file names.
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
// Where two names share a value, the earlier one is what table_name gives back: LOG_ERR reads as
// "err", LOG_EMERG as "emerg" and LOG_WARNING as "warn". Reordering the rows changes those names.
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
	// No table value is negative, so -1 cannot be mistaken for a code; LOG_KERN and LOG_EMERG are
	// 0, which is why callers test for below zero.
	return -1;
}

template <size_t N> const char *table_name(const code (&t)[N], int value)
{
	for (const code &c : t)
		if (c.value == value)
			return c.name;
	return "?";
}

// N is taken from the array itself, so a longer value is cut to N - 1 characters and still ends in
// a NUL. Settings with a tighter limit check the length first, as a cut value would otherwise pass
// unnoticed.
template <size_t N> void set_text(char (&dst)[N], const char *value) { snprintf(dst, N, "%s", value); }

// Returns -1 in every case, so that apply can report and leave in one statement. With shown NULL
// the message names the key but not its value.
int bad_value(config_fault *f, unsigned line, const char *key, const char *shown, const char *takes)
{
	config_fault_value(f, "config_load", line, key, shown, takes);
	return -1;
}

/* A number setting: a decimal integer that is the whole value, within lo..hi. Anything else
 * (trailing characters as in "1e9", a sign where none fits, a value that would have to wrap) is
 * refused with the line and the range, rather than read as some other number. */
int int_in_range(const char *key, const char *value, unsigned line, long long lo, long long hi, long long *out,
		 config_fault *f)
{
	if (num_whole_s(value, lo, hi, out) == 0)
		return 0;
	char msg[CONFIG_LINE_BUF + 128], brief[CONFIG_FAULT_BRIEF];
	snprintf(msg, sizeof(msg), "error: config_load(): Incorrect %s value: `%s' at line %u (allowed: %lld to %lld)\n",
		 key, value, line, lo, hi);
	// Unlike the message, the brief leaves out the value, as config_fault requires for callers
	// that must not pass file contents on.
	snprintf(brief, sizeof(brief), "Incorrect %s value (allowed: %lld to %lld)", key, lo, hi);
	config_fault_set(f, CONFIG_FAULT_VALUE, line, msg, brief);
	return -1;
}

/* The number settings, each a whole decimal number within its range. The channel travels as 16
 * bits in every frame. */
struct number_setting {
	const char *key;
	long long lo, hi;
	// Runs only after int_in_range has accepted v, so the narrowing casts lose nothing as long as
	// lo and hi fit the field: channel_id stops at 65535 because chan_id is a uint16_t.
	void (*set)(corald_settings *s, long long v);
};
const number_setting numbers[] = {
    {"api_port", 1, 65535, [](corald_settings *s, long long v) { s->api_port = (int)v; }},
    {"stats_interval", 0, 86400, [](corald_settings *s, long long v) { s->stats_interval = (int)v; }},
    {"channel_id", 0, UINT16_MAX, [](corald_settings *s, long long v) { s->chan_id = (uint16_t)v; }},
    {"use_eoip", 0, 1, [](corald_settings *s, long long v) { s->use_eoip = (int)v; }},
};

const number_setting *number_named(const char *key)
{
	for (const number_setting &n : numbers)
		if (strcmp(n.key, key) == 0)
			return &n;
	return NULL;
}

// Stores one setting, or returns -1 with f set and that setting unchanged. A key given twice is no
// fault: the later line wins.
int apply(corald_settings *s, const char *key, const char *value, unsigned line, corald_syslog_changed_fn changed,
	  config_fault *f)
{
	long long v;
	if (strcmp(key, "syslog_ident") == 0) {
		set_text(s->syslog_ident, value);
		if (changed)
			changed(s);
	} else if (strcmp(key, "syslog_facility") == 0 || strcmp(key, "syslog_priority") == 0) {
		// Index 7 is the first character after "syslog_", 'f' for facility and 'p' for priority.
		bool fac = key[7] == 'f';
		int n = fac ? table_value(facilities, value) : table_value(priorities, value);
		if (n < 0)
			return bad_value(f, line, key, value, fac ? "a facility name" : "a priority name");
		(fac ? s->syslog_facility : s->syslog_priority) = n;
		// Called after the store, so the callback sees the new value; changed may be NULL.
		if (changed)
			changed(s);
	} else if (strcmp(key, "pid_file") == 0) {
		set_text(s->pid_file, value);
	} else if (strcmp(key, "work_directory") == 0) {
		set_text(s->work_directory, value);
	} else if (strcmp(key, "bind_interface") == 0 || strcmp(key, "api_ip") == 0) {
		// Both fields hold 15 characters and a NUL; the text is not checked to be an address or an
		// existing interface.
		if (strlen(value) > CFG_IFNAME_MAX)
			return bad_value(f, line, key, value, "at most 15 characters");
		if (key[0] == 'b')
			set_text(s->bind_interface, value);
		else
			set_text(s->api_ip, value);
	} else if (strcmp(key, "hmac_key") == 0) {
		/* the key is a secret: never echo it */
		if (strlen(value) > CFG_HMAC_KEY_MAX)
			return bad_value(f, line, key, NULL, "at most 25 characters");
		set_text(s->hmac_key, value);
		// A later hmac_key = "" clears the flag again, so the file then fails at its end even if
		// an earlier line gave a key.
		s->hmac_key_set = value[0] != '\0';
	} else if (const number_setting *n = number_named(key)) {
		if (int_in_range(key, value, line, n->lo, n->hi, &v, f) < 0)
			return -1;
		n->set(s, v);
	} else {
		config_fault_unknown(f, "config_load", line, key);
		return -1;
	}
	return 0;
}

} // namespace

int config_facility_value(const char *name) { return table_value(facilities, name); }
int config_priority_value(const char *name) { return table_value(priorities, name); }
const char *config_facility_name(int value) { return table_name(facilities, value); }
const char *config_priority_name(int value) { return table_name(priorities, value); }

void corald_settings_defaults(corald_settings *s)
{
	// Must come first: it also gives the settings not named below their defaults, channel 0, no
	// wrap and no key.
	memset(s, 0, sizeof(*s));
	set_text(s->syslog_ident, "corald");
	s->syslog_facility = LOG_DAEMON;
	s->syslog_priority = LOG_INFO;
	set_text(s->pid_file, "/var/run/corald.pid");
	set_text(s->work_directory, "/tmp");
	set_text(s->bind_interface, "eth0");
	set_text(s->api_ip, "127.0.0.1");
	s->api_port = 8000;
	s->stats_interval = 60;
}

namespace {

// The line buffer belongs to the caller, which can then wipe it whichever return is taken here.
int read_lines(FILE *fp, const config_patterns *p, corald_settings *s, corald_syslog_changed_fn changed,
	       config_fault *f, config_line &l)
{
	for (;;) {
		switch (config_line_next(fp, p, "config_load", false, &l, f)) {
		case CONFIG_LINE_END:
			if (!s->hmac_key_set) {
				config_fault_set(f, CONFIG_FAULT_NO_KEY, 0,
						 "error: config_load(): hmac_key is not set: the frame digest needs the key "
						 "shared with the nodes\n",
						 "hmac_key is not set");
				return -1;
			}
			return 0;
		case CONFIG_LINE_FAULT:
			return -1;
		case CONFIG_LINE_SKIP:
			continue;
		case CONFIG_LINE_BROKEN:
			config_fault_broken(f, "config_load", l.number, l.line);
			return -1;
		case CONFIG_LINE_KEYVAL:
			if (apply(s, l.key, l.value, l.number, changed, f) < 0)
				return -1;
			continue;
		}
	}
}

} // namespace

// On -1 the settings from lines before the fault stay in s, so a caller should not treat the
// record as untouched.
int corald_config_read(FILE *fp, const config_patterns *p, corald_settings *s, corald_syslog_changed_fn changed,
		       config_fault *f)
{
	config_line l;
	// config_line_next only increments the number, so it has to start at 0 for the first line to
	// count as 1.
	l.number = 0;
	int rc = read_lines(fp, p, s, changed, f, l);
	/* the lines held the frame key */
	explicit_bzero(&l, sizeof(l));
	return rc;
}
