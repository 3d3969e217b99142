// Validation and repair of UTF-8 text.
#include "utf8.h"

#include <stdlib.h>
#include <string.h>

/* Length of the valid sequence at p (1..4), or 0 when p starts an invalid one; *bad then gets
 * the number of bytes of the maximal invalid subpart (at least 1). */
static size_t seq_len(const unsigned char *p, size_t *bad)
{
	unsigned char c = p[0];
	if (c < 0x80)
		return 1;
	size_t n;
	unsigned char lo = 0x80, hi = 0xbf; /* range of the second byte */
	if (c >= 0xc2 && c <= 0xdf)
		n = 2;
	else if (c >= 0xe0 && c <= 0xef) {
		n = 3;
		if (c == 0xe0)
			lo = 0xa0; /* overlong below */
		else if (c == 0xed)
			hi = 0x9f; /* surrogates above */
	} else if (c >= 0xf0 && c <= 0xf4) {
		n = 4;
		if (c == 0xf0)
			lo = 0x90;
		else if (c == 0xf4)
			hi = 0x8f; /* above U+10FFFF */
	} else {
		*bad = 1;
		return 0;
	}
	for (size_t i = 1; i < n; i++) {
		unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xbf;
		if (p[i] < l || p[i] > h) { /* the NUL ends the text here as well */
			*bad = i;
			return 0;
		}
	}
	return n;
}

int utf8_valid(const char *s)
{
	const unsigned char *p = (const unsigned char *)s;
	size_t bad;
	while (*p) {
		size_t n = seq_len(p, &bad);
		if (n == 0)
			return 0;
		p += n;
	}
	return 1;
}

const char *utf8_sanitize(const char *s, char **owned)
{
	*owned = NULL;
	if (utf8_valid(s))
		return s;
	/* each bad byte becomes at most three */
	size_t len = strlen(s);
	char *out = (char *)malloc(len * 3 + 1);
	if (out == NULL)
		return NULL;
	const unsigned char *p = (const unsigned char *)s;
	char *w = out;
	size_t bad;
	while (*p) {
		size_t n = seq_len(p, &bad);
		if (n > 0) {
			memcpy(w, p, n);
			w += n;
			p += n;
		} else {
			memcpy(w, "\xef\xbf\xbd", 3);
			w += 3;
			p += bad;
		}
	}
	*w = '\0';
	*owned = out;
	return out;
}
