/*
 * Turns the lines of a configuration stream into a settings record. rawctl_config_read passes one
 * line buffer through read_lines, which hands key lines to apply and stops at the first fault, so
 * s keeps what earlier lines set. The caller fills s with defaults beforehand, as nothing here
 * does that for it.
 */
#include "config_read.h"
#include "numparse.h"

#include <string.h>

void rawctl_settings_defaults(rawctl_settings *s)
{
    memset(s, 0, sizeof(*s));
    snprintf(s->bind_interface, sizeof(s->bind_interface), "%s", "eth0");
}

namespace {

int too_long(config_fault *f, unsigned line, const char *key, const char *shown, const char *takes)
{
    config_fault_value(f, "config_load", line, key, shown, takes);
    return 1;
}

int apply(rawctl_settings *s, const config_line &l, config_fault *f)
{
    const char *key = l.key, *val = l.value;
    if (strcmp(key, "channel_id") == 0) {
        // For example 65543 is 65536 + 7 and gives channel 7.
        s->chan_id = (uint16_t)num_atoll(val, 10); // its low 16 bits
    } else if (strcmp(key, "bind_interface") == 0) {
        // Fifteen characters and the terminator fill the field; a longer name is refused because
        // snprintf would silently cut it to a different interface.
        if (strlen(val) > RAWCTL_IFNAME_MAX)
            return too_long(f, l.number, key, val, "at most 15 characters");
        snprintf(s->bind_interface, sizeof(s->bind_interface), "%s", val);
    } else if (strcmp(key, "hmac_key") == 0) {
        // The value is withheld from the message by passing nullptr, so a key never reaches
        // standard error.
        if (strlen(val) > RAWCTL_HMAC_KEY_MAX)
            return too_long(f, l.number, key, nullptr, "at most 25 characters");
        snprintf(s->hmac_key, sizeof(s->hmac_key), "%s", val);
        // A separate flag lets an empty key count as set.
        s->hmac_key_set = true;
    } else {
        config_fault_unknown(f, "config_load", l.number, key);
        return 1;
    }
    return 0;
}

int read_lines(FILE *fp, const config_patterns *p, rawctl_settings *s, config_fault *f, config_line &l)
{
    for (;;) {
        // The tool reads only whole lines: a last line without its line end is refused.
        config_line_kind kind = config_line_next(fp, p, "config_load", true, &l, f);
        if (kind == CONFIG_LINE_END)
            return 0;
        if (kind == CONFIG_LINE_FAULT)
            return 1;
        if (kind == CONFIG_LINE_BROKEN) {
            // the line as read, its line end included
            config_fault_broken(f, "config_load", l.number, l.raw);
            return 1;
        }
        if (kind == CONFIG_LINE_KEYVAL && apply(s, l, f) != 0)
            return 1;
    }
}

} // namespace

int rawctl_config_read(FILE *fp, const config_patterns *p, rawctl_settings *s, config_fault *f)
{
    config_line l;
    l.number = 0;
    int rc = read_lines(fp, p, s, f, l);
    // The lines held the frame key: wipe them before the stack is reused.
    explicit_bzero(&l, sizeof(l));
    return rc;
}
