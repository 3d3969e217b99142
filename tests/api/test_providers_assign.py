"""A cluster's general storage provider through the HTTP server and the simulated controller:
attach, detach, their refusals, the alert each leaves, and the attach at approval."""

from aws_env import aws_env  # noqa: F401  (a fixture)
from accounts import login, make_user
from storage_env import error


def provider_alerts(e, cid):
    return e.rows("SELECT level, sub_type, description FROM alerts WHERE object_type = 'Provider' "
                  "AND cluster_id = %d ORDER BY id" % cid)


def ids(e, cid):
    return e.rows("SELECT general_storage_provider_id, quenlor_general_storage_provider_id FROM clusters "
                  "WHERE id = %d" % cid)[0]


def test_attach_and_detach_through_the_controller(aws_env):
    e = aws_env
    sp = e.general_provider()
    cid = e.cluster()
    r = e.admin.put("/api/clusters/%d/providers/%d/assign" % (cid, sp))
    assert r.status_code == 204, r.text
    assert ids(e, cid) == [str(sp), "41"]
    sent = e.sim.state["attached_provider"]
    assert sent["type"] == "NFS"
    assert sent["details"]["nfs_server_ip"] == "10.0.0.9" and "password" not in sent["details"]
    assert error(e.admin.put("/api/clusters/%d/providers/%d/assign" % (cid, sp)))[0] == 10115123

    # Detach is for administrators only, like attach.
    uid, pw = make_user(e.srv, e.admin, "carol")
    carol = login(e.srv, "carol", pw)
    assert carol.put("/api/clusters/%d/providers/%d/deassign" % (cid, sp)).status_code == 403
    assert carol.put("/api/clusters/%d/providers/%d/assign" % (cid, sp)).status_code == 403

    r = e.admin.put("/api/clusters/%d/providers/%d/deassign" % (cid, sp))
    assert r.status_code == 204, r.text
    assert ids(e, cid) == [None, None] or ids(e, cid) == ["NULL", "NULL"]
    assert e.sim.state["attached_provider"] is None
    assert [a[0] for a in provider_alerts(e, cid)] == ["Success", "Failure", "Success"]
    assert provider_alerts(e, cid)[-1][2] == "Successfully detached general storage provider %d from cluster %d." % (sp, cid)


def test_refusals_each_leave_one_failure_alert(aws_env):
    e = aws_env
    sp = e.general_provider()
    exe = e.execution_provider()
    cid = e.cluster()
    off = e.cluster("off", status="disabled", general_storage_provider_id=sp)
    cases = [
        ("assign", cid, 999, 404, 10115120),
        ("assign", cid, exe, 422, 10115122),
        ("assign", 999, sp, 404, 10115121),
        ("deassign", cid, 999, 404, 10115130),
        ("deassign", 999, sp, 404, 10115131),
        ("deassign", off, sp, 500, 10115132),
        ("deassign", cid, sp, 409, 10115132),
    ]
    for verb, c, p, status, code in cases:
        r = e.admin.put("/api/clusters/%d/providers/%d/%s" % (c, p, verb))
        assert (r.status_code, error(r)[0]) == (status, code), (verb, c, p, r.text)
    n = int(e.rows("SELECT COUNT(*) FROM alerts WHERE object_type = 'Provider' AND level = 'Failure'")[0][0])
    assert n == len(cases)
    assert error(e.admin.put("/api/clusters/x/providers/1/assign"))[0] == 10115119
    assert error(e.admin.put("/api/clusters/1/providers/x/deassign"))[0] == 10115128

    # The controller's refusal comes back raised by 11000000; an answer without an ID is a failure.
    e.sim.state["storage_provider_answer"] = {"status": 400, "body": {"code": 7300, "message": "bad creds", "errors": []}}
    r = e.admin.put("/api/clusters/%d/providers/%d/assign" % (cid, sp))
    assert (r.status_code, error(r)[:2]) == (422, (11007300, "bad creds"))
    assert provider_alerts(e, cid)[-1][2].endswith(" Error: bad creds (7300)")
    e.sim.state["storage_provider_answer"] = {"status": 200, "body": {"type": "NFS"}}
    r = e.admin.put("/api/clusters/%d/providers/%d/assign" % (cid, sp))
    assert (r.status_code, error(r)[0]) == (500, 10115127)
    assert ids(e, cid)[1] in (None, "NULL")

    # Detach refused while a move from the cluster runs; the controller is not asked.
    e.admin.put("/api/clusters/%d/providers/%d/assign" % (cid, sp))
    e.insert("move_statuses", src_cluster_id=cid, ongoing=True)
    before = len(e.sim.get_calls("DELETE"))
    r = e.admin.put("/api/clusters/%d/providers/%d/deassign" % (cid, sp))
    assert (r.status_code, error(r)[:2]) == (409, (10115133, "An ongoing move from cluster exists."))
    assert len(e.sim.get_calls("DELETE")) == before


def test_approval_attaches_the_provider_of_a_pending_cluster(aws_env):
    e = aws_env
    sp = e.general_provider()
    cid = e.cluster("pending", pending_approval=True, general_storage_provider_id=sp)
    r = e.admin.patch("/api/clusters", json={"cluster_ids": [cid], "accepted": True})
    assert r.status_code == 204, r.text
    assert ids(e, cid) == [str(sp), "41"]
    assert e.sim.state["attached_provider"]["id"] == 41
