// rawctl's reading of the node agent's configuration file, as one function over a settings
// record: the tool's config_load runs it on its file, and jorv_api on the copy a manager VM's
// rawctl reads, so that a copy the tool would refuse is refused before a cluster is built. The
// tool knows three keys; every other one, the daemon's own among them, ends the reading.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "../corald/config_line.h"

#define RAWCTL_IFNAME_MAX 15
#define RAWCTL_HMAC_KEY_MAX 25

struct rawctl_settings {
    char bind_interface[RAWCTL_IFNAME_MAX + 1]; // "eth0" by default
    uint16_t chan_id;                           // 0 by default
    char hmac_key[RAWCTL_HMAC_KEY_MAX + 1];
    bool hmac_key_set; // false by default: the tool has no key of its own
};

void rawctl_settings_defaults(rawctl_settings *s);

// Reads fp line by line into s. Returns 0 when the whole file was read; 1 at the first fault,
// with f set (its message in the tool's words). A last line without a line end is a fault.
int rawctl_config_read(FILE *fp, const config_patterns *p, rawctl_settings *s, config_fault *f);
