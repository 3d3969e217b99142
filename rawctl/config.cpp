/*
 * Keeps the tool's settings as process-wide values and fills them from the file opt_config names.
 * config_module_setup comes first, because config_load needs the compiled patterns; teardown
 * undoes it and allows another setup. The two strings are heap copies owned here.
 */
#include "config.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const char *opt_config = RAWCTL_DEFAULT_CONFIG;
char *cfg_bind_interface;
uint16_t cfg_chan_id;
char *cfg_hmac_key;
bool config_module_initialized;

static config_patterns patterns;

// Duplicates src before freeing the old string, so src may even point into it.
static void set_text(char **dst, const char *src)
{
    char *copy = strdup(src);
    if (!copy) {
        fprintf(stderr, "error: %s(): out of memory\n", "config_load");
        exit(-12);
    }
    free(*dst);
    *dst = copy;
}

static void wipe_key(void)
{
    // The key is a secret: wipe it before the memory goes back.
    if (cfg_hmac_key) {
        explicit_bzero(cfg_hmac_key, strlen(cfg_hmac_key));
        free(cfg_hmac_key);
        cfg_hmac_key = nullptr;
    }
}

void config_module_setup(void)
{
    assert(!config_module_initialized);
    char err[512];
    if (config_patterns_compile(&patterns, err, sizeof(err)) < 0) {
        fprintf(stderr, "%s\n", err);
        exit(1);
    }
    set_text(&cfg_bind_interface, "eth0");
    cfg_chan_id = 0;
    wipe_key();
    config_module_initialized = true;
}

void config_module_teardown(void)
{
    // Makes a teardown without a setup, or a second one, do nothing.
    if (!config_module_initialized)
        return;
    config_patterns_free(&patterns);
    free(cfg_bind_interface);
    cfg_bind_interface = nullptr;
    wipe_key();
    config_module_initialized = false;
}

void config_dump(void)
{
    printf("bind_interface=%s channel_id=%u\n", cfg_bind_interface ? cfg_bind_interface : "", (unsigned)cfg_chan_id);
}

int config_load(void)
{
    assert(config_module_initialized);
    FILE *f = fopen(opt_config, "r");
    if (!f)
        return 0;
    rawctl_settings s;
    rawctl_settings_defaults(&s);
    config_fault fault;
    int rc = rawctl_config_read(f, &patterns, &s, &fault);
    fclose(f);
    // The lines before a fault are applied, none after it (the caller ends the run).
    if (rc != 0)
        fputs(fault.message, stderr);
    // The record started from the defaults, so a file without these two keys puts "eth0" and 0
    // back over an earlier load, while an earlier digest key stays until a file sets a new one.
    set_text(&cfg_bind_interface, s.bind_interface);
    cfg_chan_id = s.chan_id;
    if (s.hmac_key_set) {
        wipe_key();
        set_text(&cfg_hmac_key, s.hmac_key);
    }
    explicit_bzero(&s, sizeof(s));
    return rc;
}
