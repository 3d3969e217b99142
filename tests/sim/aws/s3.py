"""S3 REST (path style and virtual-host style): buckets, objects, ListObjectsV2 pages,
multipart uploads."""

import hashlib
import itertools
import time
import urllib.parse
import xml.etree.ElementTree as ET

from .common import SimError, esc, page

XMLNS = "http://s3.amazonaws.com/doc/2006-03-01/"


class S3State:
    def __init__(self):
        self.buckets = {}  # name -> {"region", "objects": {key: obj}, "uploads": {id: upload}}
        self.upload_ids = itertools.count(1)


def _now():
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())


def _http_date():
    return time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime())


def action_of(method, key, query):
    """The S3 operation a request names."""
    if not key:
        if method == "PUT":
            return "CreateBucket"
        if method == "DELETE":
            return "DeleteBucket"
        if method == "HEAD":
            return "HeadBucket"
        if method == "GET":
            return "ListObjectsV2" if query.get("list-type") == ["2"] else "ListObjects"
    else:
        if method == "POST" and "uploads" in query:
            return "CreateMultipartUpload"
        if method == "POST" and "uploadId" in query:
            return "CompleteMultipartUpload"
        if method == "PUT" and "uploadId" in query:
            return "UploadPart"
        if method == "DELETE" and "uploadId" in query:
            return "AbortMultipartUpload"
        if method == "PUT":
            return "PutObject"
        if method == "GET":
            return "GetObject"
        if method == "HEAD":
            return "HeadObject"
        if method == "DELETE":
            return "DeleteObject"
    return None


def split(raw_path, host, sim_host):
    """(bucket, key) of a request: virtual host when the Host names a bucket in front of the
    simulator's own name or of an s3 host name, else the first path segment."""
    path = urllib.parse.unquote(raw_path)
    hostname = host.split(":")[0]
    for suffix in ("." + sim_host, ".localhost"):
        if hostname.endswith(suffix) and hostname != suffix[1:]:
            return hostname[:-len(suffix)], path[1:]
    if ".s3." in hostname:
        return hostname.split(".s3.")[0], path[1:]
    rest = path[1:]
    bucket, _, key = rest.partition("/")
    return bucket, key


def _bucket(st, name, ctx):
    b = st.buckets.get(name)
    if b is None:
        raise SimError("NoSuchBucket", "The specified bucket does not exist", 404)
    if b["region"] != ctx.region:
        raise SimError("AuthorizationHeaderMalformed",
                       "The authorization header is malformed; the region '%s' is wrong; expecting '%s'"
                       % (ctx.region, b["region"]), 400)
    return b


def _xml(root, inner):
    return '<?xml version="1.0" encoding="UTF-8"?>\n<%s xmlns="%s">%s</%s>' % (root, XMLNS, inner, root)


def handle(sim, ctx, action, bucket, key, query, headers, body):
    """(status, headers, body bytes) of one S3 call."""
    st = sim.s3
    q = {k: v[0] for k, v in query.items()}
    if action == "CreateBucket":
        if bucket in st.buckets:
            raise SimError("BucketAlreadyOwnedByYou", "Your previous request to create the named bucket succeeded "
                           "and you already own it.", 409)
        region = "us-east-1"
        if body:
            try:
                loc = ET.fromstring(body).find("{%s}LocationConstraint" % XMLNS)
            except ET.ParseError:
                raise SimError("MalformedXML", "The XML you provided was not well-formed", 400)
            if loc is not None and loc.text:
                region = loc.text
        if region != ctx.region:
            raise SimError("IllegalLocationConstraintException",
                           "The %s location constraint is incompatible for the region specific endpoint this "
                           "request was sent to." % region, 400)
        st.buckets[bucket] = {"region": region, "objects": {}, "uploads": {}}
        return 200, {"Location": "/" + bucket}, b""
    b = _bucket(st, bucket, ctx)
    if action == "DeleteBucket":
        if b["objects"]:
            raise SimError("BucketNotEmpty", "The bucket you tried to delete is not empty", 409)
        del st.buckets[bucket]
        return 204, {}, b""
    if action == "HeadBucket":
        return 200, {"x-amz-bucket-region": b["region"]}, b""
    if action == "ListObjectsV2":
        prefix = q.get("prefix", "")
        keys = sorted(k for k in b["objects"] if k.startswith(prefix) and k > q.get("start-after", ""))
        params = {"MaxKeys": q.get("max-keys", "1000")}
        if q.get("continuation-token"):
            params["NextToken"] = q["continuation-token"]
        chunk, nxt = page(keys, params, sim.settings["page_size"], max_name="MaxKeys", lo=0, hi=1000000)
        inner = "<Name>%s</Name><Prefix>%s</Prefix><KeyCount>%d</KeyCount><MaxKeys>%s</MaxKeys>" \
                "<IsTruncated>%s</IsTruncated>" % (esc(bucket), esc(prefix), len(chunk), esc(params["MaxKeys"]),
                                                   "true" if nxt else "false")
        if q.get("continuation-token"):
            inner += "<ContinuationToken>%s</ContinuationToken>" % esc(q["continuation-token"])
        if nxt:
            inner += "<NextContinuationToken>%s</NextContinuationToken>" % nxt
        for k in chunk:
            o = b["objects"][k]
            inner += "<Contents><Key>%s</Key><LastModified>%s</LastModified><ETag>%s</ETag><Size>%d</Size>" \
                     "<StorageClass>STANDARD</StorageClass></Contents>" % (esc(k), o["modified"], esc(o["etag"]),
                                                                         len(o["data"]))
        return 200, {"Content-Type": "application/xml"}, _xml("ListBucketResult", inner).encode()
    if not key:
        raise SimError("NotImplemented", "A header you provided implies functionality that is not implemented", 501)
    if action == "PutObject":
        etag = '"%s"' % hashlib.md5(body).hexdigest()
        b["objects"][key] = {"data": body, "etag": etag, "modified": _now(),
                             "content_type": headers.get("content-type") or "binary/octet-stream"}
        return 200, {"ETag": etag}, b""
    if action in ("GetObject", "HeadObject"):
        o = b["objects"].get(key)
        if o is None:
            raise SimError("NoSuchKey", "The specified key does not exist.", 404)
        hdrs = {"ETag": o["etag"], "Content-Type": o["content_type"], "Last-Modified": _http_date(),
                "Content-Length": str(len(o["data"]))}
        return 200, hdrs, (o["data"] if action == "GetObject" else b"")
    if action == "DeleteObject":
        b["objects"].pop(key, None)
        return 204, {}, b""
    if action == "CreateMultipartUpload":
        uid = "upload-%d" % next(st.upload_ids)
        b["uploads"][uid] = {"key": key, "parts": {}, "initiated": _now()}
        return 200, {}, _xml("InitiateMultipartUploadResult", "<Bucket>%s</Bucket><Key>%s</Key><UploadId>%s</UploadId>"
                             % (esc(bucket), esc(key), uid)).encode()
    up = b["uploads"].get(q.get("uploadId", ""))
    if up is None or up["key"] != key:
        raise SimError("NoSuchUpload", "The specified upload does not exist.", 404)
    if action == "UploadPart":
        try:
            n = int(q.get("partNumber", ""))
        except ValueError:
            n = 0
        if not 1 <= n <= 10000:
            raise SimError("InvalidArgument", "Part number must be an integer between 1 and 10000, inclusive", 400)
        etag = '"%s"' % hashlib.md5(body).hexdigest()
        up["parts"][n] = (body, etag)
        return 200, {"ETag": etag}, b""
    if action == "AbortMultipartUpload":
        del b["uploads"][q["uploadId"]]
        return 204, {}, b""
    if action == "CompleteMultipartUpload":
        try:
            root = ET.fromstring(body)
        except ET.ParseError:
            raise SimError("MalformedXML", "The XML you provided was not well-formed", 400)
        wanted = []
        for part in root.iter("{%s}Part" % XMLNS):
            wanted.append((int(part.findtext("{%s}PartNumber" % XMLNS, "0")), part.findtext("{%s}ETag" % XMLNS, "")))
        if not wanted:
            raise SimError("MalformedXML", "The XML you provided was not well-formed", 400)
        if [n for n, _ in wanted] != sorted(set(n for n, _ in wanted)):
            raise SimError("InvalidPartOrder", "The list of parts was not in ascending order.", 400)
        data = []
        for i, (n, etag) in enumerate(wanted):
            stored = up["parts"].get(n)
            if stored is None or stored[1].strip('"') != etag.strip('"'):
                raise SimError("InvalidPart", "One or more of the specified parts could not be found.", 400)
            if i < len(wanted) - 1 and len(stored[0]) < sim.settings["min_part_size"]:
                raise SimError("EntityTooSmall", "Your proposed upload is smaller than the minimum allowed size", 400)
            data.append(stored[0])
        digest = hashlib.md5(b"".join(hashlib.md5(d).digest() for d in data)).hexdigest()
        etag = '"%s-%d"' % (digest, len(data))
        b["objects"][key] = {"data": b"".join(data), "etag": etag, "modified": _now(),
                             "content_type": "binary/octet-stream"}
        del b["uploads"][q["uploadId"]]
        return 200, {}, _xml("CompleteMultipartUploadResult", "<Bucket>%s</Bucket><Key>%s</Key><ETag>%s</ETag>"
                             % (esc(bucket), esc(key), esc(etag))).encode()
    raise SimError("NotImplemented", "not implemented by the simulator", 501)


def leftovers(st):
    out = {}
    uploads = [[name, u["key"]] for name, b in st.buckets.items() for u in b["uploads"].values()]
    if uploads:
        out["multipart_uploads"] = uploads
    return out


def dump(st):
    return {name: {"region": b["region"],
                   "objects": {k: {"size": len(o["data"]), "etag": o["etag"],
                                   "sha256": hashlib.sha256(o["data"]).hexdigest()}
                               for k, o in b["objects"].items()},
                   "uploads": {uid: {"key": u["key"], "parts": sorted(u["parts"])} for uid, u in b["uploads"].items()}}
            for name, b in st.buckets.items()}
