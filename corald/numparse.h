// Numbers read from outside input: the configuration file, command lines, request paths and
// bodies, node replies. Shared by corald and rawctl: include it as "numparse.h".
//
// Three kinds of reading:
//  - whole: the text is the number and nothing else (num_whole_u, num_whole_s);
//  - leading digits, checked: the digits at the start, whatever follows them, but at least one
//    digit and no overflow (num_lead_u);
//  - lenient, as the C library's strtoll/strtoull read: leading blanks, a sign, the leading
//    digits; no digits read as 0 and a value out of range saturates (num_atoll, num_atoull).
//    For the settings whose reading is forgiving on purpose. num_scan_u reads the same way but
//    tells whether there was a number at all.
// Bases are 10 and 16 (num_atoll/num_atoull also take 0: "0x" hexadecimal, "0" octal). A
// hexadecimal reading takes an optional "0x"/"0X" before its digits. The checked readers return
// 0 with the value, or -1 with *out unchanged.
#pragma once

#include <stdint.h>
#include <stdlib.h>

static inline int num_digit(int c, int base)
{
	int d;
	if (c >= '0' && c <= '9')
		d = c - '0';
	else if (c >= 'a' && c <= 'f')
		d = c - 'a' + 10;
	else if (c >= 'A' && c <= 'F')
		d = c - 'A' + 10;
	else
		return -1;
	return d < base ? d : -1;
}

/* The digits of base at s (after "0x" in base 16 when a digit follows it); *end gets the first
 * other character. -1 without a digit or when the value does not fit 64 bits. */
static inline int num_digits(const char *s, int base, unsigned long long *out, const char **end)
{
	if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && num_digit((unsigned char)s[2], 16) >= 0)
		s += 2;
	unsigned long long v = 0;
	const char *p = s;
	int d;
	while ((d = num_digit((unsigned char)*p, base)) >= 0) {
		if (v > (UINT64_MAX - (unsigned)d) / (unsigned)base)
			return -1;
		v = v * (unsigned)base + (unsigned)d;
		p++;
	}
	if (p == s)
		return -1;
	*out = v;
	*end = p;
	return 0;
}

/* An unsigned number of base that is the whole text (no sign, no blanks), at most max. */
static inline int num_whole_u(const char *s, int base, unsigned long long max, unsigned long long *out)
{
	const char *end;
	unsigned long long v;
	if (num_digits(s, base, &v, &end) < 0 || *end != '\0' || v > max)
		return -1;
	*out = v;
	return 0;
}

/* A decimal number with an optional sign that is the whole text, within min..max. */
static inline int num_whole_s(const char *s, long long min, long long max, long long *out)
{
	bool neg = false;
	if (*s == '-' || *s == '+')
		neg = *s++ == '-';
	const char *end;
	unsigned long long v;
	if (num_digits(s, 10, &v, &end) < 0 || *end != '\0' || v > (unsigned long long)INT64_MAX + (neg ? 1 : 0))
		return -1;
	long long r = neg ? (long long)(0 - v) : (long long)v;
	if (r < min || r > max)
		return -1;
	*out = r;
	return 0;
}

/* The leading digits of base (no sign), at most max; what follows them is not looked at. */
static inline int num_lead_u(const char *s, int base, unsigned long long max, unsigned long long *out)
{
	const char *end;
	unsigned long long v;
	if (num_digits(s, base, &v, &end) < 0 || v > max)
		return -1;
	*out = v;
	return 0;
}

static inline long long num_atoll(const char *s, int base) { return strtoll(s, NULL, base); }

static inline unsigned long long num_atoull(const char *s, int base) { return strtoull(s, NULL, base); }

/* As num_atoull and num_atoll, but -1 when no digit was read; *end, when given, gets the
 * first character after the number. */
static inline int num_scan_u(const char *s, int base, unsigned long long *out, const char **end = NULL)
{
	char *e;
	unsigned long long v = strtoull(s, &e, base);
	if (e == s)
		return -1;
	*out = v;
	if (end != NULL)
		*end = e;
	return 0;
}

static inline int num_scan_s(const char *s, int base, long long *out)
{
	char *end;
	long long v = strtoll(s, &end, base);
	if (end == s)
		return -1;
	*out = v;
	return 0;
}
