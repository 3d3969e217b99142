"""The request logger's lines over a real request."""

import re

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
PREFIX = r"\d\d/\d\d/\d\d \d\d:\d\d:\d\d /log/uxlog\.cpp:\d+-> "
DURATION = r"[0-9.]+(ns|µs|ms|s)|\d+m[0-9.]+s"


def unquote(msg):
    return msg.replace('\\"', '"').replace("\\\\", "\\")


def test_start_and_end_lines_with_the_error_body(jorv):
    r = jorv.post("/api/login", data="{not json", headers={"request_id": "mine"})
    assert r.status_code >= 400
    start = jorv.wait_log("-start ")
    end = jorv.wait_log("-end ")
    assert len(start) == 1 and len(end) == 1
    s = re.search(r'msg="(.*)"$', start[0]).group(1)
    m = re.fullmatch(PREFIX + r"Request (req-%s)-start : POST /api/login" % UUID, s)
    assert m, s
    rid = m.group(1)
    e = unquote(re.search(r'msg="(.*)"$', end[0]).group(1))
    want = (PREFIX + re.escape("Completed request %s-end : POST /api/login %s (%d) in " % (rid, r.reason, r.status_code))
            + "(" + DURATION + r")\. Response body: " + re.escape(r.text) + r"\.")
    assert re.fullmatch(want, e), e
    assert "level=info" in start[0] and "level=info" in end[0]
