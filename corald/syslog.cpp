// The daemon's connection to the system log.
#include "syslog.h"
#include "config.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

static int log_open;
static zklog_hook_fn log_hook;

int syslog_module_setup(void)
{
	// A repeated setup closes the old connection first, so new settings take effect.
	if (log_open)
		closelog();
	int opts = LOG_PID | LOG_NDELAY;
	if (opt_debug >= 1)
		opts |= LOG_PERROR;
	openlog(cfg_syslog_ident ? cfg_syslog_ident : "corald", opts, cfg_syslog_facility);
	// Debug level 2 or more overrides the configured priority and lets every level through.
	if (opt_debug >= 2)
		setlogmask(LOG_UPTO(LOG_DEBUG));
	else
		setlogmask(LOG_UPTO(cfg_syslog_priority & LOG_PRIMASK));
	log_open = 1;
	return 0;
}

void syslog_module_teardown(void)
{
	ZK_ASSERT(log_open);
	closelog();
	log_open = 0;
}

void zklog_set_hook(zklog_hook_fn fn) { log_hook = fn; }

void zklog(int prio, const char *fmt, ...)
{
	va_list ap;
	// The hook gets its own va_start pass, since vsnprintf uses up the argument list. Its copy is
	// cut at 2047 characters; the system log gets the full arguments.
	if (log_hook) {
		char line[2048];
		va_start(ap, fmt);
		vsnprintf(line, sizeof line, fmt, ap);
		va_end(ap);
		log_hook(prio, line);
	}
	va_start(ap, fmt);
	vsyslog(prio, fmt, ap);
	va_end(ap);
}

void zk_fatal(const char *fn, const char *cond)
{
	zklog(LOG_CRIT, "error: %s(): assertion failed: %s%s", fn, cond, "");
	fprintf(stderr, "corald: %s(): assertion failed: %s\n", fn, cond);
	abort();
}
