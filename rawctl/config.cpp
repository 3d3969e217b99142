#include "config.h"
#include "numparse.h"

#include <assert.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const char *opt_config = RAWCTL_DEFAULT_CONFIG;
char *cfg_bind_interface;
uint16_t cfg_chan_id;
char *cfg_hmac_key;
bool config_module_initialized;

static regex_t preg_comment;
static regex_t preg_keyval;
static regex_t preg_quoted;

static const char *const pat_comment = "^(#|;)|^[[:blank:]]*$";
static const char *const pat_keyval =
    "^[[:blank:]]*([[:alnum:]_.]+)[[:blank:]]*=[[:blank:]]*([[:graph:]]+)[[:blank:]]*$";
static const char *const pat_quoted =
    "^[[:blank:]]*([[:alnum:]_.]+)[[:blank:]]*=[[:blank:]]*\"([[:print:]]*)\"[[:blank:]]*$";

static void compile(regex_t *preg, const char *pattern, int cflags)
{
    int rc = regcomp(preg, pattern, cflags);
    if (rc != 0) {
        char err[256];
        regerror(rc, preg, err, sizeof(err));
        fprintf(stderr, "regcomp(%s): %s\n", pattern, err);
        exit(1);
    }
}

static void set_text(char **dst, const char *src, size_t len)
{
    char *copy = strndup(src, len);
    if (!copy) {
        fprintf(stderr, "error: %s(): out of memory\n", "config_load");
        exit(-12);
    }
    free(*dst);
    *dst = copy;
}

void config_module_setup(void)
{
    assert(!config_module_initialized);
    compile(&preg_comment, pat_comment, REG_EXTENDED | REG_NOSUB);
    compile(&preg_keyval, pat_keyval, REG_EXTENDED);
    compile(&preg_quoted, pat_quoted, REG_EXTENDED);
    set_text(&cfg_bind_interface, "eth0", 4);
    cfg_chan_id = 0;
    free(cfg_hmac_key);
    cfg_hmac_key = nullptr;
    config_module_initialized = true;
}

void config_module_teardown(void)
{
    if (!config_module_initialized)
        return;
    regfree(&preg_comment);
    regfree(&preg_keyval);
    regfree(&preg_quoted);
    free(cfg_bind_interface);
    cfg_bind_interface = nullptr;
    // The key is a secret: wipe it before the memory goes back.
    if (cfg_hmac_key) {
        explicit_bzero(cfg_hmac_key, strlen(cfg_hmac_key));
        free(cfg_hmac_key);
        cfg_hmac_key = nullptr;
    }
    config_module_initialized = false;
}

void config_dump(void)
{
    printf("bind_interface=%s channel_id=%u\n", cfg_bind_interface ? cfg_bind_interface : "", (unsigned)cfg_chan_id);
}

// Applies one key; keys the tool has no use for (the daemon's own settings) are passed over.
// Returns 0, or 1 after the error message.
static int apply(const char *key, size_t klen, const char *val, size_t vlen)
{
    auto is = [&](const char *name) { return strlen(name) == klen && memcmp(key, name, klen) == 0; };
    if (is("channel_id")) {
        char num[32];
        size_t n = vlen < sizeof(num) - 1 ? vlen : sizeof(num) - 1;
        memcpy(num, val, n);
        num[n] = '\0';
        cfg_chan_id = (uint16_t)num_atoll(num, 10);
    } else if (is("bind_interface")) {
        if (vlen > CFG_IFNAME_MAX) {
            fprintf(stderr, "error: %s(): Incorrect %s value: `%.*s'\n", "config_load", "bind_interface", (int)vlen,
                    val);
            return 1;
        }
        set_text(&cfg_bind_interface, val, vlen);
    } else if (is("hmac_key")) {
        // The value is a secret and is never echoed, not even when it is refused.
        if (vlen > CFG_HMAC_KEY_MAX) {
            fprintf(stderr, "error: %s(): Incorrect %s value\n", "config_load", "hmac_key");
            return 1;
        }
        set_text(&cfg_hmac_key, val, vlen);
    }
    return 0;
}

int config_load(void)
{
    assert(config_module_initialized);
    FILE *f = fopen(opt_config, "r");
    if (!f)
        return 0;

    char line[1024];
    int rc = 0;
    while (fgets(line, sizeof(line), f)) {
        size_t len = strlen(line);
        char raw[sizeof(line)];
        memcpy(raw, line, len + 1);
        if (len > 0 && line[len - 1] == '\n') {
            line[--len] = '\0';
        } else {
            // No line end within the buffer: either the last line of the file lacks its line
            // end, which is fine, or the line is longer than the buffer.
            int c = fgetc(f);
            if (c != EOF || ferror(f)) {
                fprintf(stderr, "error: %s(): Config line too long\n", "config_load");
                rc = 1;
                break;
            }
        }
        if (regexec(&preg_comment, line, 0, nullptr, 0) == 0)
            continue;
        regmatch_t m[3];
        if (regexec(&preg_quoted, line, 3, m, 0) != 0 && regexec(&preg_keyval, line, 3, m, 0) != 0) {
            fprintf(stderr, "error: %s(): Broken config line `%s'\n", "config_load", raw);
            rc = 1;
            break;
        }
        rc = apply(line + m[1].rm_so, (size_t)(m[1].rm_eo - m[1].rm_so), line + m[2].rm_so,
                   (size_t)(m[2].rm_eo - m[2].rm_so));
        explicit_bzero(line, sizeof(line));
        explicit_bzero(raw, sizeof(raw));
        if (rc != 0)
            break;
    }
    if (rc == 0 && ferror(f)) {
        fprintf(stderr, "error: %s(): Error reading config\n", "config_load");
        rc = 1;
    }
    fclose(f);
    return rc;
}
