// The daemon's system-log connection and its line format:
//   "<level>: <function>(): <text>" with the levels error 3, warn 4, info 6, debug 7.
// Include as "syslog.h"; this header pulls the system's <sys/syslog.h> itself.
#pragma once

#include <sys/syslog.h>

int syslog_module_setup(void);
void syslog_module_teardown(void);

// printf-style; every message goes to the system log (and to standard error when the log was
// opened with the debug option).
void zklog(int prio, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Observer for tests: when set, every formatted line is also handed to it.
typedef void (*zklog_hook_fn)(int prio, const char *line);
void zklog_set_hook(zklog_hook_fn fn);

#define zklog_fn(prio, word, fn, fmt, ...) zklog(prio, word ": %s(): " fmt "%s", fn, ##__VA_ARGS__, "")

#define log_error_fn(fn, fmt, ...) zklog_fn(LOG_ERR, "error", fn, fmt, ##__VA_ARGS__)
#define log_warn_fn(fn, fmt, ...) zklog_fn(LOG_WARNING, "warn", fn, fmt, ##__VA_ARGS__)
#define log_info_fn(fn, fmt, ...) zklog_fn(LOG_INFO, "info", fn, fmt, ##__VA_ARGS__)
#define log_debug_fn(fn, fmt, ...) zklog_fn(LOG_DEBUG, "debug", fn, fmt, ##__VA_ARGS__)

#define log_error(fmt, ...) log_error_fn(__func__, fmt, ##__VA_ARGS__)
#define log_warn(fmt, ...) log_warn_fn(__func__, fmt, ##__VA_ARGS__)
#define log_info(fmt, ...) log_info_fn(__func__, fmt, ##__VA_ARGS__)
#define log_debug(fmt, ...) log_debug_fn(__func__, fmt, ##__VA_ARGS__)

// "malloc(%zu): %s" at level error, with the caller's name
#define log_malloc_error(size) log_error("malloc(%zu): %s", (size_t)(size), strerror(errno))

// A broken internal invariant: logs the failed condition and stops the process.
[[noreturn]] void zk_fatal(const char *fn, const char *cond);
#define ZK_ASSERT(cond)                            \
	do {                                       \
		if (!(cond))                       \
			zk_fatal(__func__, #cond); \
	} while (0)
