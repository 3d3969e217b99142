// Text that came from a node (names, hardware descriptions) is served as JSON, which holds only
// valid UTF-8. One bad field must not spoil the answer: its bad bytes are replaced instead.
#pragma once

#include <stddef.h>

/* 1 when the NUL-terminated text is valid UTF-8 (no overlong forms, no surrogates, nothing
 * above U+10FFFF), otherwise 0. */
int utf8_valid(const char *s);

/* The text with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart, as
 * Unicode recommends): s itself when it is valid, otherwise a new text that the caller frees
 * (*owned gets it; NULL when s is returned or there was no memory, then NULL is returned). */
const char *utf8_sanitize(const char *s, char **owned);
