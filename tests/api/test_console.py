"""Browser consoles with a scripted client: the REST start and stop of an exposure against a
simulated controller, and the WebSocket relay to a stand-in VNC console (binary frames both
ways, ping/pong, the close code 1000, the withdrawal at the end of a session, refusals)."""

import asyncio
import time
import json
import os
import threading

import pytest
import websockets

from accounts import assign, error, login, make_role, make_user
from console_fixtures import GREETING, RG1, RG2, VM1, VM2, ConsoleEnv, wait_for


@pytest.fixture
def env(request, jorv_factory, mariadb):
    """The console environment; `with_env(**kw)` on a test passes options to ConsoleEnv.make."""
    e = ConsoleEnv.make(jorv_factory, mariadb, **getattr(request, "param", {}))
    yield e
    e.close()


def with_env(**kw):
    return pytest.mark.parametrize("env", [kw], indirect=True, ids=[""])


def connect(env, vm, rg=None, cookie=True, origin=None, session=None):
    headers = {"Cookie": env.cookie(session)} if cookie else {}
    return websockets.connect(env.ws_url(vm, rg), subprotocols=["binary"], extra_headers=headers,
                              origin=origin, open_timeout=10, close_timeout=10)


async def read_bytes(ws, n):
    """At least n bytes of binary messages, and the size of the largest message."""
    got, largest = b"", 0
    while len(got) < n:
        m = await asyncio.wait_for(ws.recv(), 10)
        assert isinstance(m, bytes), "the server sent a text frame"
        largest = max(largest, len(m))
        got += m
    return got, largest


def test_start_force_and_stop(env):
    r = env.start(VM1)
    assert (r.status_code, r.text) == (200, ""), r.text
    [call] = env.expose_calls("POST")
    assert call["path"] == "api/instances/41/vnc/expose"
    sent = json.loads(call["body"])
    assert list(sent) == ["ip", "port", "force_connect"]
    assert sent["force_connect"] is False and sent["ip"] and sent["ip"] != "127.0.0.1"
    first = sent["port"]
    assert env.port_base <= first < env.port_base + env.ports
    assert [(p, rg) for _, p, rg in env.records(VM1)] == [(first, RG1)]

    for body in (None, {"force_connect": False}, "not json"):
        r = env.admin.post("/api/instances/%d/vnc" % VM1, data=body) if isinstance(body, str) \
            else env.start(VM1, body=body)
        assert r.status_code == 409 and error(r)[0] == 10109174, r.text
    assert len(env.expose_calls("POST")) == 1

    r = env.start(VM1, rg=RG1, body={"force_connect": True})
    assert r.status_code == 200, r.text
    forced = json.loads(env.expose_calls("POST")[-1]["body"])
    assert forced["force_connect"] is True and forced["port"] != first
    assert [(p, rg) for _, p, rg in env.records(VM1)] == [(forced["port"], RG1)]

    r = env.stop(VM1, rg=RG1)
    assert r.status_code == 204, r.text
    [withdrawal] = env.expose_calls("DELETE")
    assert withdrawal["path"] == "api/instances/41/vnc/expose" and withdrawal["body"] == ""
    assert env.records(VM1) == []
    # Nothing left to withdraw: no controller call.
    assert env.stop(VM1).status_code == 204
    assert len(env.expose_calls("DELETE")) == 1


def test_refusals(env):
    closed = env.port_base + env.ports  # nothing listens there
    cases = [
        # (what, setup SQL, sim state, method, path, status, code)
        ("bad instance ID of a start", "", {}, "POST", "/api/instances/x/vnc", 400, 10109169),
        ("bad group ID of a start", "", {}, "POST", "/api/resource_groups/x/instances/1/vnc", 400, 10109168),
        ("bad instance ID of a stop", "", {}, "DELETE", "/api/instances/x/vnc", 400, 10109179),
        ("bad group ID of a stop", "", {}, "DELETE", "/api/resource_groups/x/instances/1/vnc", 400, 10109178),
        ("no such instance, start", "", {}, "POST", "/api/instances/99/vnc", 404, 10109202),
        ("no such instance, stop", "", {}, "DELETE", "/api/instances/99/vnc", 404, 10109203),
        ("instance of another group, start", "", {}, "POST", "/api/resource_groups/2/instances/1/vnc", 404, 10109210),
        ("instance of another group, stop", "", {}, "DELETE", "/api/resource_groups/2/instances/1/vnc", 404, 10109211),
        ("cluster not enabled, start", "UPDATE clusters SET status='disabled';", {}, "POST",
         "/api/instances/1/vnc", 500, 10109173),
        ("cluster not enabled, stop", "UPDATE clusters SET status='disabled';", {}, "DELETE",
         "/api/instances/1/vnc", 500, 10109183),
        ("controller refuses the exposure", "", {"vnc_console_port": None}, "POST", "/api/instances/1/vnc",
         422, 11000000 + 5101),
        ("controller unreachable", "UPDATE clusters SET port=%d;" % closed, {}, "POST", "/api/instances/1/vnc",
         500, 10109176),
        ("controller unreachable, stop", "UPDATE clusters SET port=%d;" % closed, {}, "DELETE",
         "/api/instances/2/vnc", 500, 10109184),
        # VM 2 has a record but no exposure at the controller, which refuses the withdrawal.
        ("controller refuses the withdrawal", "", {}, "DELETE", "/api/instances/2/vnc", 500, 10109185),
    ]
    env.add_record(VM2, RG2, env.port_base)
    sim_port = env.sim.port
    for what, setup, state, method, path, status, code in cases:
        if setup:
            env.sql(setup)
        env.sim.update_state(dict({"vnc_console_port": env.console.port}, **state))
        r = env.admin.request(method, path)
        assert (r.status_code, r.json().get("code")) == (status, code), what + ": " + r.text
        env.sql("UPDATE clusters SET status='enabled', port=%d WHERE id=1;" % sim_port)
    assert env.records(VM1) == []
    assert len(env.records(VM2)) == 1, "a refused withdrawal keeps the record"
    # The answer alone is broken: the controller opens nothing, so no listener of VM 2 is left
    # on a port that the start below may draw.
    env.sim.add_fault("not_json", method="POST", path="api/instances/{id}/vnc/expose", status=500, apply=False)
    r = env.start(VM2, body={"force_connect": True})
    assert (r.status_code, error(r)[0]) == (500, 10109177), r.text

    # The controller exposes the console but its record cannot be stored: the start fails and
    # the exposure is withdrawn again, for nothing could reach or end it later.
    env.sql("ALTER TABLE instance_vncs ADD COLUMN h7_blocker int NOT NULL;")
    deletes = len(env.expose_calls("DELETE"))
    r = env.start(VM1)
    assert r.status_code == 500, r.text
    assert len(env.expose_calls("DELETE")) == deletes + 1 and env.records(VM1) == []


def test_access_follows_the_roles_pairs(env):
    role = make_role(env.admin, "viewers")
    uid, pw = make_user(env.srv, env.admin, "vic")
    assign(env.admin, role, uid)
    vic = login(env.srv, "vic", pw)
    for r, code in ((env.start(VM1, session=vic), 10109171), (env.stop(VM1, session=vic), 10109181)):
        assert (r.status_code, error(r)[0]) == (403, code), r.text
    assert env.expose_calls("POST") == []
    assert "does not have access on the RG" in env.srv.log()

    # A console the administrator opened is no console for a role without the group.
    assert env.start(VM1).status_code == 200

    async def session():
        async with connect(env, VM1, session=vic) as ws:
            try:
                return await asyncio.wait_for(ws.recv(), 10)
            except websockets.ConnectionClosedOK:
                return None

    assert asyncio.run(session()) is None and env.console.connections == 0
    env.sql("INSERT INTO permissions (created_at, updated_at, resource_group_id, role_id) "
            "VALUES (NOW(), NOW(), %d, %d);" % (RG1, role))
    assert asyncio.run(session()) == GREETING
    wait_for(lambda: env.records(VM1) == [], what="the withdrawal with the role's access")


@with_env(ports=3)
def test_port_draw_never_shares_a_port_and_ends_when_full(env):
    for vm in (3, 4):
        env.add_vm(vm, RG1)
    # The controller answers slowly, so that every start has drawn its port before any has
    # stored its record.
    env.sim.add_fault("delay", method="POST", path="api/instances/{id}/vnc/expose", times=0, delay=1.0)
    results = {}
    threads = [threading.Thread(target=lambda vm=vm: results.__setitem__(vm, env.start(vm))) for vm in (1, 2, 3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r.status_code == 200 for r in results.values()), [r.text for r in results.values()]
    ports = [env.records(vm)[0][1] for vm in (1, 2, 3)]
    assert sorted(ports) == list(range(env.port_base, env.port_base + 3))
    r = env.start(4)
    assert r.status_code == 500, r.text
    assert len(env.expose_calls("POST")) == 3, "a full range calls no controller"


def test_relay_both_ways_then_client_close(env):
    assert env.start(VM1).status_code == 200
    [(_, port, _)] = env.records(VM1)

    async def session():
        origin = "http://127.0.0.1:%d" % env.srv.port  # the server's own page
        async with connect(env, VM1, rg=RG1, origin=origin) as ws:
            assert ws.subprotocol == "binary"
            assert (await read_bytes(ws, len(GREETING)))[0] == GREETING
            await ws.send(b"\x00\x01binary\xff")
            assert (await read_bytes(ws, 9))[0] == b"\x00\x01binary\xff"
            await ws.send("text payload")
            assert (await read_bytes(ws, 12))[0] == b"text payload"
            await asyncio.wait_for(await ws.ping(), 5)
            big = os.urandom(300 * 1024)
            await ws.send(big)
            got, largest = await read_bytes(ws, len(big))
            assert got == big and largest <= 32 * 1024
        return ws.close_code

    assert asyncio.run(session()) == 1000
    wait_for(lambda: env.records(VM1) == [], what="the record to go")
    assert len(env.expose_calls("DELETE")) == 1
    env.srv.wait_log("Handshake VNC connection closed for localhost:%d" % port)
    wait_for(lambda: env.console.closed == 1, what="the console connection to close")


def test_console_end_withdraws_before_closing_with_1000(env):
    assert env.start(VM1).status_code == 200

    async def session():
        async with connect(env, VM1) as ws:
            await read_bytes(ws, len(GREETING))
            await ws.send(b"QUIT")
            with pytest.raises(websockets.ConnectionClosedOK):
                await asyncio.wait_for(ws.recv(), 10)
            # The exposure was withdrawn before the WebSocket was closed.
            assert env.records(VM1) == [] and len(env.expose_calls("DELETE")) == 1
        return ws.close_code

    assert asyncio.run(session()) == 1000


def test_client_gone_without_close_frame(env):
    assert env.start(VM1).status_code == 200

    async def session():
        ws = await connect(env, VM1)
        await read_bytes(ws, len(GREETING))
        ws.transport.abort()  # no close frame, the TCP connection just ends

    asyncio.run(session())
    wait_for(lambda: env.records(VM1) == [], what="the withdrawal")
    assert len(env.expose_calls("DELETE")) == 1


def test_sessions_refused(env):
    assert env.start(VM2).status_code == 200
    env.add_record(VM1, RG1, env.port_base + 5)
    env.add_record(VM1, RG1, env.port_base + 6)

    async def refused_session(vm, rg):
        async with connect(env, vm, rg) as ws:
            with pytest.raises(websockets.ConnectionClosedOK):
                await asyncio.wait_for(ws.recv(), 10)  # nothing is relayed
        return ws.close_code

    # two live records (racing starts), and a VM of another group on a group's path
    for vm, rg in ((VM1, None), (VM2, RG1)):
        assert asyncio.run(refused_session(vm, rg)) == 1000
    assert env.srv.log().count("Could not find active VNC.") == 2
    assert env.console.connections == 0 and len(env.records(VM2)) == 1

    async def handshake_status(**kw):
        with pytest.raises(websockets.InvalidStatusCode) as e:
            async with connect(env, VM2, **kw):
                pass
        return e.value.status_code

    assert asyncio.run(handshake_status(cookie=False)) == 401
    # A page of another site cannot ride the user's cookie.
    assert asyncio.run(handshake_status(origin="http://evil.example")) == 403
    assert env.console.connections == 0


@with_env(config={"vnc_max_retries": 2})
def test_nothing_listening_keeps_the_exposure(env):
    env.sim.update_state({"vnc_listen": False})
    assert env.start(VM1).status_code == 200
    [(_, port, _)] = env.records(VM1)

    async def session():
        async with connect(env, VM1) as ws:
            with pytest.raises(websockets.ConnectionClosedOK):
                await asyncio.wait_for(ws.recv(), 15)
        return ws.close_code

    assert asyncio.run(session()) == 1000
    log = env.srv.log()
    for i in (1, 2):
        assert "Try #%d/2 - Connecting to VNC: localhost:%d..." % (i, port) in log
    assert "Try #3/2" not in log
    assert len(env.records(VM1)) == 1 and env.expose_calls("DELETE") == []


@with_env(ports=64, ticks=0.05)
def test_many_sessions_and_other_routes_answer(env):
    vms = list(range(10, 60))
    for vm in vms:
        env.add_vm(vm, RG1)
        r = env.start(vm)
        assert r.status_code == 200, r.text

    # Every session relays the moving screen for 30 s while the other routes keep answering.
    end = time.monotonic() + 30

    async def session(vm):
        async with connect(env, vm) as ws:
            seen, buf = [], b""
            await ws.send(b"hello %d\n" % vm)
            echoed = False
            while time.monotonic() < end or not echoed:
                buf += await asyncio.wait_for(ws.recv(), 10)
                *lines, buf = buf.split(b"\n")
                for line in lines:
                    if line.startswith(b"tick "):
                        seen.append(int(line[5:]))
                    elif line == b"hello %d" % vm:
                        echoed = True
            assert len(seen) > 100, "the screen stopped moving"
            assert seen == list(range(seen[0], seen[0] + len(seen))), "frames lost or out of order"

    async def other_routes():
        loop = asyncio.get_running_loop()
        statuses = []
        while time.monotonic() < end:
            r = await loop.run_in_executor(None, lambda: env.admin.get("/api/users"))
            statuses.append(r.status_code)
            await asyncio.sleep(0.5)
        return statuses

    async def main():
        results = await asyncio.gather(other_routes(), *(session(vm) for vm in vms))
        return results[0]

    statuses = asyncio.run(main())
    assert statuses and set(statuses) == {200}, statuses
    wait_for(lambda: all(env.records(vm) == [] for vm in vms), timeout=30, what="every withdrawal")
