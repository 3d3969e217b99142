"""The router's own answers and the headers of the REST and upload chains, over HTTP."""

import time
import pytest


@pytest.mark.parametrize("method,path,status,body", [
    ("GET", "/api/no_such_thing", 404, "404 page not found\n"),
    ("GET", "/api/clusters/", 404, "404 page not found\n"),
    ("GET", "/nothing/at/all", 404, "404 page not found\n"),
    ("PATCH", "/api/users", 405, ""),
    ("POST", "/api/get_alerts", 405, ""),
])
def test_router_answers_without_login_or_log(jorv, method, path, status, body):
    r = jorv.request(method, path)
    assert r.status_code == status
    assert r.text == body
    if status == 404:
        assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert "Connection" not in r.headers or r.headers["Connection"].lower() != "close"
    # Not logged: the request logger would name method and path. (The server's own start-up
    # work may still be logging meanwhile, so lines are not counted.)
    jorv.get("/api/no_such_thing_either")
    time.sleep(0.3)  # records wait a few milliseconds in their thread's buffer
    assert not jorv.log_lines("%s %s" % (method, path))


@pytest.mark.parametrize("target,location", [
    ("/api//clusters", "/api/clusters"),
    ("/api/./clusters/7/?a=1&b=2", "/api/clusters/7/?a=1&b=2"),
    ("/api/x/../get_stats?q=%20", "/api/get_stats?q=%20"),
])
def test_unclean_paths_are_redirected_with_the_query(jorv, target, location):
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", jorv.port, timeout=10)
    c.request("GET", target)
    r = c.getresponse()
    assert r.status == 301
    assert r.getheader("Location") == location
    c.close()


def test_rest_answers_close_the_connection_and_are_json(jorv):
    # The login is public: it passes authentication with no credentials.
    r = jorv.post("/api/login", data="{not json")
    assert r.status_code >= 400
    assert r.headers["Connection"].lower() == "close"
    assert r.headers["Content-Type"] == "application/json"


def test_upload_answers_keep_the_connection(jorv):
    r = jorv.post("/api/recipes/templates/upload/", headers={"Tus-Resumable": "1.0.0"})
    assert r.headers.get("Connection", "").lower() != "close"
    assert r.headers.get("Content-Type", "") != "application/json" or r.status_code in (401, 501)
