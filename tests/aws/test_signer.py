"""Our SigV4 signer (aws_tool sign) against botocore's SigV4Auth / S3SigV4Auth on a table of
requests: the canonical request and the signature must be the same."""

import json
import subprocess
import urllib.parse

import pytest
from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

from conftest import aws_tool_path

AK, SK = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
DATE = "20261227T081500Z"
FORM = "application/x-www-form-urlencoded; charset=utf-8"
BODY_HASH = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"  # "Welcome to Amazon S3."

# name, service, region, method, path (unencoded), query pairs, extra headers, body, payload hash
# header for S3 (None: botocore hashes the body, we are given the same hash)
CASES = [
    ("ec2 query POST", "ec2", "eu-central-1", "POST", "/", [],
     [("Content-Type", FORM)], "Action=DescribeInstances&Version=2016-11-15&Filter.1.Name=tag%3AClusterID"
     "&Filter.1.Value.1=7", None),
    ("iam query POST, global", "iam", "us-east-1", "POST", "/", [], [("Content-Type", FORM)],
     "Action=GetUser&Version=2010-05-08", None),
    ("quotas JSON 1.1", "servicequotas", "ap-east-1", "POST", "/", [],
     [("Content-Type", "application/x-amz-json-1.1"), ("X-Amz-Target", "ServiceQuotasV20190624.GetServiceQuota")],
     '{"QuotaCode":"L-F678F1CE","ServiceCode":"vpc"}', None),
    ("s3 PUT with payload hash", "s3", "eu-west-1", "PUT", "/bucket/backups/db.sql.gz", [], [],
     "Welcome to Amazon S3.", BODY_HASH),
    ("s3 PUT unsigned payload", "s3", "eu-west-1", "PUT", "/bucket/k", [], [], "x", "UNSIGNED-PAYLOAD"),
    ("s3 key that needs encoding", "s3", "us-east-1", "GET", "/bucket/dir/a b+c$d=é~(1)*!'@:,;", [], [],
     "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
    ("s3 repeated and unsorted query", "s3", "us-east-1", "GET", "/bucket",
     [("prefix", "a b/ü"), ("list-type", "2"), ("continuation-token", "x+y/z="), ("a", "2"), ("a", "1")], [],
     "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
    ("s3 multipart part", "s3", "eu-central-1", "PUT", "/b/k", [("uploadId", "u~1"), ("partNumber", "2")], [],
     "part", None),
    ("query service path with a blank (encoded twice)", "ec2", "eu-central-1", "GET", "/a b/c", [("b", "1")],
     [("X-Amz-Security-Token", "tok/en+==")], "", None),
    ("headers with runs of blanks", "sts", "us-west-2", "POST", "/", [],
     [("Content-Type", FORM), ("X-Amz-Meta-Note", "  two   blanks  ")], "Action=GetCallerIdentity&Version=2011-06-15",
     None),
]


def botocore_sign(service, region, method, path, query, headers, body, payload_hash, host):
    url = "https://" + host + urllib.parse.quote(path, safe="/~")
    if query:
        url += "?" + "&".join("%s=%s" % (urllib.parse.quote(k, safe="-_.~"), urllib.parse.quote(v, safe="-_.~"))
                              for k, v in query)
    req = AWSRequest(method=method, url=url, data=body.encode())
    req.headers["Host"] = host
    req.headers["X-Amz-Date"] = DATE
    for k, v in headers:
        req.headers[k] = v
    if service == "s3":
        req.headers["X-Amz-Content-SHA256"] = payload_hash or SigV4Auth.payload(
            SigV4Auth(Credentials(AK, SK), service, region), req)
    auth = (S3SigV4Auth if service == "s3" else SigV4Auth)(Credentials(AK, SK), service, region)
    req.context["timestamp"] = DATE
    creq = auth.canonical_request(req)
    sts = auth.string_to_sign(req, creq)
    return creq, auth.signature(sts, req), dict(req.headers)


def our_sign(service, region, method, path, query, headers, body, payload_hash):
    req = {"method": method, "path": path, "query": query, "headers": headers, "body": body,
           "region": region, "service": service, "amz_date": DATE, "access_key": AK, "secret_key": SK,
           "s3": service == "s3"}
    if payload_hash:
        req["payload_hash"] = payload_hash  # else our tool hashes the body itself
    out = subprocess.run([aws_tool_path(), "sign"], input=json.dumps(req), capture_output=True, text=True,
                         timeout=30)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_signature_equals_botocores(case):
    name, service, region, method, path, query, headers, body, payload_hash = case
    host = "%s.%s.amazonaws.com" % (service, region)
    creq, sig, sent = botocore_sign(service, region, method, path, query, headers, body, payload_hash, host)
    # We sign what botocore signed: its headers (less those it leaves unsigned) and its payload hash.
    signed = [(k, v) for k, v in sent.items() if k.lower() not in ("user-agent", "expect", "x-amzn-trace-id")]
    ours = our_sign(service, region, method, path, query, signed, body, payload_hash)
    assert ours["canonical_request"] == creq
    assert ours["signature"] == sig
    assert ours["authorization"].endswith("Signature=" + sig)
