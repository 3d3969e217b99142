// rawctl's reader of the node agent's configuration file: it takes the three settings the tool
// needs (management interface, channel, digest key) from it. Every other key, the daemon's own
// among them, is refused: the file rawctl reads holds only these three, comments and blanks.
#pragma once

#include <stdint.h>

#include "config_read.h"

#define RAWCTL_DEFAULT_CONFIG "/coral/etc/corald.conf"

extern const char *opt_config;   // file to read; RAWCTL_DEFAULT_CONFIG unless -C/--config
extern char *cfg_bind_interface; // "eth0" by default
extern uint16_t cfg_chan_id;     // 0 by default
extern char *cfg_hmac_key;       // no default: nullptr until the file sets it
extern bool config_module_initialized;

// Compiles the line patterns and sets the defaults. Once per process (asserted).
void config_module_setup(void);
// Reads opt_config. A missing file keeps the defaults. Returns 0, or 1 after a message on
// standard error when the file is faulty (the caller ends the run with that status).
int config_load(void);
// bind_interface=<name> channel_id=<n> on standard output; never the key.
void config_dump(void);
void config_module_teardown(void);
