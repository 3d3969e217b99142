"""Checking AWS Signature Version 4 on a received request, written from the published algorithm:
canonical request, string to sign, derived key, HMAC-SHA256."""

import hashlib
import hmac
import re
import urllib.parse

EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
_AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256\s+Credential=([^,\s]+)\s*,\s*SignedHeaders=([^,\s]+)\s*,\s*Signature=([0-9a-f]{64})\s*$")


class Auth:
    """The parts of an Authorization header."""

    def __init__(self, access_key, date, region, service, signed_headers, signature):
        self.access_key = access_key
        self.date = date
        self.region = region
        self.service = service
        self.signed_headers = signed_headers
        self.signature = signature


def parse_authorization(value):
    """Auth, or None when the header is not a SigV4 header."""
    m = _AUTH_RE.match(value or "")
    if not m:
        return None
    cred = m.group(1).split("/")
    if len(cred) != 5 or cred[4] != "aws4_request":
        return None
    return Auth(cred[0], cred[1], cred[2], cred[3], m.group(2).split(";"), m.group(3))


def uri_encode(text, keep_slash):
    safe = "-_.~" + ("/" if keep_slash else "")
    return urllib.parse.quote(text, safe=safe)


def canonical_uri(raw_path, s3):
    # What the client meant (percent-decoded), encoded the way the algorithm says: once for S3,
    # twice for every other service.
    path = urllib.parse.unquote(raw_path) or "/"
    once = uri_encode(path, True)
    return once if s3 else uri_encode(once, True)


def canonical_query(raw_query):
    pairs = []
    for part in raw_query.split("&") if raw_query else []:
        name, _, value = part.partition("=")
        pairs.append((uri_encode(urllib.parse.unquote(name), False),
                      uri_encode(urllib.parse.unquote(value), False)))
    pairs.sort()
    return "&".join("%s=%s" % p for p in pairs)


def _fold(value):
    return " ".join(value.strip().split())


def canonical_request(method, raw_path, raw_query, header_lookup, signed_headers, payload_hash, s3):
    """header_lookup(name) gives every value of a header (a list, empty when absent)."""
    lines = []
    for name in signed_headers:
        values = header_lookup(name)
        if not values:
            return None
        lines.append("%s:%s\n" % (name, ",".join(_fold(v) for v in values)))
    return "\n".join([method, canonical_uri(raw_path, s3), canonical_query(raw_query),
                      "".join(lines), ";".join(signed_headers), payload_hash])


def _hmac(key, msg):
    return hmac.new(key, msg.encode("utf-8"), hashlib.sha256).digest()


def signature(secret, amz_date, region, service, creq):
    date = amz_date[:8]
    scope = "%s/%s/%s/aws4_request" % (date, region, service)
    sts = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                     hashlib.sha256(creq.encode("utf-8")).hexdigest()])
    key = _hmac(("AWS4" + secret).encode("utf-8"), date)
    key = _hmac(key, region)
    key = _hmac(key, service)
    key = _hmac(key, "aws4_request")
    return hmac.new(key, sts.encode("utf-8"), hashlib.sha256).hexdigest(), sts
