"""The upload server's answers to the protocol's requests, good and malformed, over real HTTP."""

import base64
import os

import pytest
import requests

from conftest import MAX_SIZE

TUS = {"Tus-Resumable": "1.0.0"}
OCTETS = {"Content-Type": "application/offset+octet-stream"}


def b64(s):
    return base64.b64encode(s.encode()).decode()


def create(server, length=10, **headers):
    h = dict(TUS, **headers)
    if length is not None:
        h["Upload-Length"] = str(length)
    r = requests.post(server.endpoint, headers=h, timeout=10)
    assert r.status_code == 201, (r.status_code, r.text)
    return r.headers["Location"]


def patch(url, offset, data, **headers):
    h = dict(TUS, **OCTETS)
    h["Upload-Offset"] = str(offset)
    h.update(headers)
    return requests.patch(url, data=data, headers=h, timeout=10)


# Ready-made uploads the cases act on.
def new_upload(server):
    return create(server, 10)


def unfinished_partial(server):
    url = create(server, 10, **{"Upload-Concat": "partial"})
    patch(url, 0, b"abc")
    return url


def finished_partial(server):
    url = create(server, 3, **{"Upload-Concat": "partial"})
    assert patch(url, 0, b"abc").status_code == 204
    return url


def plain_finished(server):
    url = create(server, 3)
    assert patch(url, 0, b"abc").status_code == 204
    return url


def final_upload(server):
    a, b = finished_partial(server), finished_partial(server)
    r = requests.post(server.endpoint, headers=dict(TUS, **{"Upload-Concat": "final;%s %s" % (a, b)}),
                      timeout=10)
    assert r.status_code == 201
    return r.headers["Location"]


def deferred(server):
    r = requests.post(server.endpoint, headers=dict(TUS, **{"Upload-Defer-Length": "1"}), timeout=10)
    assert r.status_code == 201
    url = r.headers["Location"]
    assert patch(url, 0, b"abcd").status_code == 204
    return url


# (name, method, target: None for the endpoint or a maker of an upload URL, headers, body, status)
CASES = [
    ("no Tus-Resumable", "POST", None, {"Tus-Resumable": None, "Upload-Length": "5"}, None, 412),
    ("other protocol version", "POST", None, {"Tus-Resumable": "0.2.2", "Upload-Length": "5"}, None, 412),
    ("no Tus-Resumable on HEAD", "HEAD", new_upload, {"Tus-Resumable": None}, None, 412),
    ("no length at all", "POST", None, {}, None, 400),
    ("length not a number", "POST", None, {"Upload-Length": "ten"}, None, 400),
    ("negative length", "POST", None, {"Upload-Length": "-1"}, None, 400),
    ("fractional length", "POST", None, {"Upload-Length": "1.5"}, None, 400),
    ("length and deferred length", "POST", None, {"Upload-Length": "5", "Upload-Defer-Length": "1"}, None, 400),
    ("deferred length other than 1", "POST", None, {"Upload-Defer-Length": "2"}, None, 400),
    ("length over the limit", "POST", None, {"Upload-Length": str(MAX_SIZE + 1)}, None, 413),
    ("length at the limit", "POST", None, {"Upload-Length": str(MAX_SIZE)}, None, 201),
    ("metadata value not base64", "POST", None, {"Upload-Length": "5", "Upload-Metadata": "name ###"}, None, 400),
    ("metadata value without padding", "POST", None, {"Upload-Length": "5", "Upload-Metadata": "name eA"}, None, 400),
    ("metadata with a doubled key", "POST", None,
     {"Upload-Length": "5", "Upload-Metadata": "name eA==,name eQ=="}, None, 400),
    ("metadata key without value", "POST", None, {"Upload-Length": "5", "Upload-Metadata": "hide"}, None, 201),
    ("unknown concatenation", "POST", None, {"Upload-Length": "5", "Upload-Concat": "whole"}, None, 400),
    ("final of an unfinished partial", "POST", None, {"Upload-Concat": lambda s: "final;" + unfinished_partial(s)},
     None, 400),
    ("final of an upload that is no partial", "POST", None,
     {"Upload-Concat": lambda s: "final;" + plain_finished(s)}, None, 400),
    ("final of an unknown upload", "POST", None,
     {"Upload-Concat": lambda s: "final;" + s.base + "0" * 32}, None, 404),
    ("final with a length", "POST", None,
     {"Upload-Length": "6", "Upload-Concat": lambda s: "final;" + finished_partial(s)}, None, 400),
    ("creation on an upload URL", "POST", new_upload, {"Upload-Length": "5"}, None, 405),
    ("wrong offset", "PATCH", new_upload, dict(OCTETS, **{"Upload-Offset": "3"}), b"abc", 409),
    ("offset missing", "PATCH", new_upload, OCTETS, b"abc", 400),
    ("offset not a number", "PATCH", new_upload, dict(OCTETS, **{"Upload-Offset": "x"}), b"abc", 400),
    ("patch without octet-stream", "PATCH", new_upload,
     {"Content-Type": "application/json", "Upload-Offset": "0"}, b"abc", 415),
    ("patch beyond the length", "PATCH", new_upload, dict(OCTETS, **{"Upload-Offset": "0"}), b"x" * 11, 413),
    ("patch of a final upload", "PATCH", final_upload, dict(OCTETS, **{"Upload-Offset": "6"}), b"x", 403),
    ("patch of an unknown upload", "PATCH", lambda s: s.endpoint + "f" * 32,
     dict(OCTETS, **{"Upload-Offset": "0"}), b"x", 404),
    ("patch of a malformed ID", "PATCH", lambda s: s.endpoint + "not-an-id",
     dict(OCTETS, **{"Upload-Offset": "0"}), b"x", 404),
    ("declared length below the offset", "PATCH", deferred,
     dict(OCTETS, **{"Upload-Offset": "4", "Upload-Length": "3"}), b"", 400),
    ("declared length over the limit", "PATCH", deferred,
     dict(OCTETS, **{"Upload-Offset": "4", "Upload-Length": str(MAX_SIZE + 1)}), b"", 413),
    ("length changed after creation", "PATCH", new_upload,
     dict(OCTETS, **{"Upload-Offset": "0", "Upload-Length": "11"}), b"", 400),
    ("head of an unknown upload", "HEAD", lambda s: s.endpoint + "a" * 32, {}, None, 404),
    ("download is not served", "GET", plain_finished, {}, None, 405),
    ("delete of an unknown upload", "DELETE", lambda s: s.endpoint + "a" * 32, {}, None, 404),
    ("pre-create hook refuses with its status", "POST", None,
     {"Upload-Length": "5", "Upload-Metadata": "refuse " + b64("409")}, None, 409),
    ("pre-create hook refuses without status", "POST", None,
     {"Upload-Length": "5", "Upload-Metadata": "refuse " + b64("no")}, None, 500),
]


@pytest.mark.parametrize("name,method,target,headers,body,status", CASES, ids=[c[0] for c in CASES])
def test_status_codes(server, name, method, target, headers, body, status):
    url = server.endpoint if target is None else target(server)
    h = dict(TUS)
    for k, v in headers.items():
        if v is None:
            h.pop(k, None)
        else:
            h[k] = v(server) if callable(v) else v
    r = requests.request(method, url, headers=h, data=body, timeout=10)
    assert r.status_code == status, (r.status_code, r.text)
    assert r.headers.get("Tus-Resumable") == "1.0.0"
    if status == 412:
        assert r.headers.get("Tus-Version") == "1.0.0"
    if status >= 400:
        assert "Upload-Offset" not in r.headers


def test_options_lists_the_capabilities(server):
    r = requests.options(server.endpoint, timeout=10)
    assert r.status_code == 204
    assert r.headers["Tus-Version"] == "1.0.0"
    assert set(r.headers["Tus-Extension"].split(",")) == {
        "creation", "creation-with-upload", "termination", "concatenation", "creation-defer-length"}
    assert r.headers["Tus-Max-Size"] == str(MAX_SIZE)


def test_upload_during_creation_deferred_length_and_head(server):
    meta = "name %s,hide" % b64("app.tar.gz")
    r = requests.post(server.endpoint, data=b"hello",
                      headers=dict(TUS, **OCTETS, **{"Upload-Defer-Length": "1", "Upload-Metadata": meta}),
                      timeout=10)
    assert r.status_code == 201
    assert r.headers["Upload-Offset"] == "5"
    url = r.headers["Location"]
    head = requests.head(url, headers=TUS, timeout=10)
    assert head.status_code == 200
    assert head.headers["Upload-Offset"] == "5"
    assert head.headers["Upload-Defer-Length"] == "1"
    assert head.headers["Cache-Control"] == "no-store"
    assert "name " + b64("app.tar.gz") in head.headers["Upload-Metadata"].split(",")

    server.clear_events()
    done = patch(url, 5, b" world", **{"Upload-Length": "11"})
    assert done.status_code == 204
    assert done.headers["Upload-Offset"] == "11"
    head = requests.head(url, headers=TUS, timeout=10)
    assert head.headers["Upload-Length"] == "11"
    finish = [e for e in server.events() if e["hook"] == "pre-finish"]
    assert len(finish) == 1
    assert finish[0]["upload"]["MetaData"] == {"name": "app.tar.gz", "hide": ""}
    with open(finish[0]["upload"]["Storage"]["Path"], "rb") as f:
        assert f.read() == b"hello world"
    assert os.path.exists(finish[0]["upload"]["Storage"]["InfoPath"])


def test_concatenation_joins_the_parts_in_order(server):
    parts = []
    for data in (b"first-", b"second"):
        url = create(server, len(data), **{"Upload-Concat": "partial"})
        assert patch(url, 0, data).status_code == 204
        parts.append(url)
    server.clear_events()
    r = requests.post(server.endpoint, headers=dict(TUS, **{"Upload-Concat": "final;" + " ".join(parts)}),
                      timeout=10)
    assert r.status_code == 201
    head = requests.head(r.headers["Location"], headers=TUS, timeout=10)
    assert head.headers["Upload-Length"] == head.headers["Upload-Offset"] == "12"
    assert head.headers["Upload-Concat"].startswith("final;")
    hooks = [e["hook"] for e in server.events()]
    assert hooks == ["pre-create", "pre-finish"]
    with open(server.events()[1]["upload"]["Storage"]["Path"], "rb") as f:
        assert f.read() == b"first-second"


def test_termination_removes_both_files(server):
    url = create(server, 10)
    upload_id = url.rsplit("/", 1)[1]
    assert sorted(os.listdir(server.store)).count(upload_id) == 1
    r = requests.delete(url, headers=TUS, timeout=10)
    assert r.status_code == 204
    assert not os.path.exists(os.path.join(server.store, upload_id))
    assert not os.path.exists(os.path.join(server.store, upload_id + ".info"))
    assert requests.head(url, headers=TUS, timeout=10).status_code == 404


def test_pre_finish_refusal_is_the_answer(server):
    url = create(server, 3, **{"Upload-Metadata": "refuse_finish " + b64("422")})
    r = patch(url, 0, b"abc")
    assert r.status_code == 422
    assert r.text == "finish refused by the test hook\n"


DIRECT = "http://127.0.0.1:{port}/files/"


# The forwarded headers name the upload's URL only for a peer that is a trusted proxy: from
# anyone else they would send the client's next request, with its credentials, elsewhere.
@pytest.mark.parametrize("headers,behind_proxy,alone", [
    ({}, DIRECT, DIRECT),
    ({"X-Forwarded-Host": "uploads.example", "X-Forwarded-Proto": "https"}, "https://uploads.example/files/", DIRECT),
    ({"X-Forwarded-Host": "proxy.example", "Forwarded": "for=10.0.0.1;host=front.example:8443;proto=https"},
     "https://front.example:8443/files/", DIRECT),
    ({"Forwarded": "host=evil.example;proto=https"}, "https://evil.example/files/", DIRECT),
    ({"X-Forwarded-Proto": "gopher"}, DIRECT, DIRECT),
])
def test_upload_url_honours_proxy_headers_from_trusted_proxies_only(server, proxied_server, headers,
                                                                    behind_proxy, alone):
    for srv, location in ((proxied_server, behind_proxy), (server, alone)):
        r = requests.post(srv.endpoint, headers=dict(TUS, **{"Upload-Length": "1"}, **headers), timeout=10)
        assert r.status_code == 201
        loc = r.headers["Location"]
        assert loc.rsplit("/", 1)[0] + "/" == location.format(port=srv.port)


def test_cross_origin_answers(server):
    pre = requests.options(server.endpoint, timeout=10, headers={
        "Origin": "https://ui.example", "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "tus-resumable,upload-length"})
    assert pre.status_code == 204
    assert pre.headers["Access-Control-Allow-Origin"] == "https://ui.example"
    assert "PATCH" in pre.headers["Access-Control-Allow-Methods"]
    assert "Upload-Offset" in pre.headers["Access-Control-Allow-Headers"]
    r = requests.post(server.endpoint, timeout=10,
                      headers=dict(TUS, **{"Upload-Length": "1", "Origin": "https://ui.example"}))
    assert r.headers["Access-Control-Allow-Origin"] == "https://ui.example"
    assert "Location" in r.headers["Access-Control-Expose-Headers"]
    assert "Upload-Offset" in r.headers["Access-Control-Expose-Headers"]
    plain = requests.post(server.endpoint, timeout=10, headers=dict(TUS, **{"Upload-Length": "1"}))
    assert "Access-Control-Allow-Origin" not in plain.headers


def test_pre_create_hook_gets_the_request_headers(server):
    server.clear_events()
    create(server, 4, **{"Upload-Metadata": "name " + b64("a.bin"), "request_id": "req-42"})
    ev = server.events()
    assert len(ev) == 1 and ev[0]["hook"] == "pre-create"
    assert ev[0]["upload"]["ID"] == ""
    assert ev[0]["upload"]["Size"] == 4
    assert ev[0]["upload"]["MetaData"] == {"name": "a.bin"}
    assert ["request_id", "req-42"] in [[k.lower(), v] for k, v in ev[0]["headers"]]
    assert ev[0]["method"] == "POST"


def test_unfinished_uploads_expire(tmp_path):
    import email.utils
    import time
    from conftest import TusServer
    srv = TusServer(str(tmp_path), extra=["--expiry-seconds", "1"])
    try:
        opts = requests.options(srv.endpoint, timeout=10)
        assert "expiration" in opts.headers["Tus-Extension"].split(",")
        r = requests.post(srv.endpoint, headers=dict(TUS, **{"Upload-Length": "10"}), timeout=10)
        unfinished = r.headers["Location"]
        expires = email.utils.parsedate_to_datetime(r.headers["Upload-Expires"]).timestamp()
        assert time.time() - 2 < expires <= time.time() + 2
        r = patch(unfinished, 0, b"12345")
        assert r.status_code == 204 and "Upload-Expires" in r.headers
        done = create(srv, 3)
        r = patch(done, 0, b"abc")
        assert r.status_code == 204 and "Upload-Expires" not in r.headers
        # Past its expiry (whole seconds: the data file's time) the unfinished one is gone.
        time.sleep(2.2)
        assert requests.head(unfinished, headers=TUS, timeout=10).status_code == 410
        assert patch(unfinished, 5, b"67890").status_code == 410
        assert requests.head(done, headers=TUS, timeout=10).status_code == 200
    finally:
        srv.stop()
