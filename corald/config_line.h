// The lines of the node agent's configuration file, as both of its readers take them: the
// daemon's (config_read.h) and rawctl's (rawctl/config_read.h). One key = value line each, a
// value plain (one word) or in double quotes; a comment begins with # or ; in the first column.
// Shared by corald and rawctl: include it as "config_line.h".
#pragma once

#include <regex.h>
#include <stdio.h>
#include <string.h>

#define CONFIG_LINE_BUF 1024 /* one line, its line end and the NUL */
#define CONFIG_FAULT_BRIEF 192

struct config_patterns {
	regex_t comment, quoted, plain;
};

/* What went wrong, for the reader's caller. message is the reader's own line for standard error
 * (its line end included; it may show a value from the file, never the frame key); brief says the
 * same with nothing from the file but a key name, for callers that must not pass values on. */
enum config_fault_kind {
	CONFIG_FAULT_NONE,
	CONFIG_FAULT_READ,      /* the file could not be read */
	CONFIG_FAULT_TOO_LONG,  /* a line without its line end within the buffer */
	CONFIG_FAULT_BROKEN,    /* neither comment, blank nor key = value */
	CONFIG_FAULT_UNKNOWN,   /* a key the reader does not know */
	CONFIG_FAULT_VALUE,     /* a value the key does not take */
	CONFIG_FAULT_NO_KEY,    /* no frame key at all */
};

struct config_fault {
	config_fault_kind kind;
	unsigned line; /* 1 for the first line; 0 when the fault is the file's as a whole */
	char message[CONFIG_LINE_BUF + 128];
	char brief[CONFIG_FAULT_BRIEF];
};

/* One line as read: raw as it stands in the file, its line end included; key and value point
 * into line, cut to their sub-matches. */
struct config_line {
	unsigned number;
	char raw[CONFIG_LINE_BUF];
	char line[CONFIG_LINE_BUF];
	const char *key, *value;
};

enum config_line_kind { CONFIG_LINE_END, CONFIG_LINE_SKIP, CONFIG_LINE_KEYVAL, CONFIG_LINE_BROKEN, CONFIG_LINE_FAULT };

#define CONFIG_RE_COMMENT "^(#|;)|^[[:blank:]]*$"
#define CONFIG_RE_QUOTED "^[[:blank:]]*([[:alnum:]_.]+)[[:blank:]]*=[[:blank:]]*\"([[:print:]]*)\"[[:blank:]]*$"
#define CONFIG_RE_PLAIN "^[[:blank:]]*([[:alnum:]_.]+)[[:blank:]]*=[[:blank:]]*([[:graph:]]+)[[:blank:]]*$"

/* Compiles the three patterns; on failure writes "regcomp(<pattern>): <error>" into err and
 * returns -1 (whatever did compile is freed). */
static inline int config_patterns_compile(config_patterns *p, char *err, size_t errlen)
{
	struct {
		regex_t *re;
		const char *src;
		int flags;
	} all[] = {{&p->comment, CONFIG_RE_COMMENT, REG_EXTENDED | REG_NOSUB},
		   {&p->quoted, CONFIG_RE_QUOTED, REG_EXTENDED},
		   {&p->plain, CONFIG_RE_PLAIN, REG_EXTENDED}};
	for (size_t i = 0; i < sizeof(all) / sizeof(all[0]); i++) {
		int rc = regcomp(all[i].re, all[i].src, all[i].flags);
		if (rc != 0) {
			char msg[256];
			regerror(rc, all[i].re, msg, sizeof(msg));
			snprintf(err, errlen, "regcomp(%s): %s", all[i].src, msg);
			while (i-- > 0)
				regfree(all[i].re);
			return -1;
		}
	}
	return 0;
}

static inline void config_patterns_free(config_patterns *p)
{
	regfree(&p->comment);
	regfree(&p->quoted);
	regfree(&p->plain);
}

static inline void config_fault_set(config_fault *f, config_fault_kind kind, unsigned line, const char *message,
				    const char *brief)
{
	f->kind = kind;
	f->line = line;
	snprintf(f->message, sizeof(f->message), "%s", message);
	snprintf(f->brief, sizeof(f->brief), "%s", brief);
}

/* The faults both readers word alike: a line that is no key = value line (shown as the reader
 * shows it), a key they do not know, and a value over its limit (shown unless it is NULL: the
 * frame key's value never is). */
static inline void config_fault_broken(config_fault *f, const char *fn, unsigned line, const char *shown)
{
	char msg[CONFIG_LINE_BUF + 128];
	snprintf(msg, sizeof(msg), "error: %s(): Broken config line `%s'\n", fn, shown);
	config_fault_set(f, CONFIG_FAULT_BROKEN, line, msg, "Broken config line");
}

static inline void config_fault_unknown(config_fault *f, const char *fn, unsigned line, const char *key)
{
	char msg[CONFIG_LINE_BUF + 128], brief[CONFIG_FAULT_BRIEF];
	snprintf(msg, sizeof(msg), "error: %s(): Unknown config option `%s'\n", fn, key);
	snprintf(brief, sizeof(brief), "Unknown config option `%.64s'", key);
	config_fault_set(f, CONFIG_FAULT_UNKNOWN, line, msg, brief);
}

static inline void config_fault_value(config_fault *f, const char *fn, unsigned line, const char *key,
				      const char *shown, const char *takes)
{
	char msg[CONFIG_LINE_BUF + 128], brief[CONFIG_FAULT_BRIEF];
	if (shown)
		snprintf(msg, sizeof(msg), "error: %s(): Incorrect %s value: `%s'\n", fn, key, shown);
	else
		snprintf(msg, sizeof(msg), "error: %s(): Incorrect %s value\n", fn, key);
	snprintf(brief, sizeof(brief), "Incorrect %s value (%s)", key, takes);
	config_fault_set(f, CONFIG_FAULT_VALUE, line, msg, brief);
}

/* Reads the next line of fp. CONFIG_LINE_FAULT: a read error or a line longer than the buffer,
 * with the fault set (messages "error: <fn>(): Error reading config" and "... Config line too
 * long"); a last line without a line end is read as a line, or with whole_lines refused as too
 * long. */
static inline config_line_kind config_line_next(FILE *fp, const config_patterns *p, const char *fn, bool whole_lines,
						config_line *l, config_fault *f)
{
	char msg[128];
	if (fgets(l->raw, sizeof(l->raw), fp) == NULL) {
		if (!ferror(fp))
			return CONFIG_LINE_END;
		snprintf(msg, sizeof(msg), "error: %s(): Error reading config\n", fn);
		config_fault_set(f, CONFIG_FAULT_READ, 0, msg, "Error reading config");
		return CONFIG_LINE_FAULT;
	}
	l->number++;
	size_t len = strlen(l->raw);
	memcpy(l->line, l->raw, len + 1);
	if (len > 0 && l->line[len - 1] == '\n') {
		l->line[--len] = '\0';
	} else if (whole_lines || len == sizeof(l->raw) - 1 || !feof(fp)) {
		/* the line end did not fit, a NUL byte cut the line short, or the last line has none */
		snprintf(msg, sizeof(msg), "error: %s(): Config line too long\n", fn);
		config_fault_set(f, CONFIG_FAULT_TOO_LONG, l->number, msg, "Config line too long");
		return CONFIG_LINE_FAULT;
	}
	if (regexec(&p->comment, l->line, 0, NULL, 0) == 0)
		return CONFIG_LINE_SKIP;
	regmatch_t m[3];
	if (regexec(&p->quoted, l->line, 3, m, 0) != 0 && regexec(&p->plain, l->line, 3, m, 0) != 0)
		return CONFIG_LINE_BROKEN;
	l->line[m[1].rm_eo] = '\0';
	l->line[m[2].rm_eo] = '\0';
	l->key = l->line + m[1].rm_so;
	l->value = l->line + m[2].rm_so;
	return CONFIG_LINE_KEYVAL;
}
