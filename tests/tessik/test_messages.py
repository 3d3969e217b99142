"""The message check against the upgrade-server simulator: login, every platform, storing new
messages, keeping the local state of stored ones, the package of each, the WebSocket push."""
import json
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import asyncio

import websockets
import websockets.exceptions

from helpers import message, package


def setup_two_platforms(sim):
    sim.messages[("plat-a", "1.0.0")] = [message(1, "plat-a"), message(2, "plat-a", type_="notice", status="Info")]
    sim.messages[("plat-b", "1.0.0")] = [message(3, "plat-b")]
    for mid in (1, 2, 3):
        sim.packages[mid + 100] = package(mid + 100)


def test_check_joins_every_platform_and_stores_new_messages(tessik, upgrade_server):
    setup_two_platforms(upgrade_server)
    c = tessik(conf={"messages_platform": ["plat-a", "plat-b"]})
    open(c.conf["version_file_path"], "w").write("1.0.0\n")
    r = c.get("/tessikc/messages")
    assert r.status_code == 200, r.text
    got = r.json()
    assert [m["id"] for m in got] == [1, 2, 3]
    first = got[0]
    assert list(first) == ["id", "severity", "date", "description", "type", "current_version", "next_version",
                           "platform", "read_status", "upgrade_status", "error_message", "plinth"]
    assert first["date"] == "2026-03-04T05:06:07.25Z"
    assert first["plinth"]["id"] == 101 and first["plinth"]["package_version"] == "1.1.0"
    assert "ID" not in first["plinth"]
    # New messages: "UNREAD", and "Pending" when they announce an upgrade.
    assert c.stored(1)[:2] == ["UNREAD", "Pending"]
    assert c.stored(2)[:2] == ["UNREAD", "Info"]
    assert c.stored(3)[:2] == ["UNREAD", "Pending"]
    # Every call logged in anew, with the password escaped in the body.
    logins = upgrade_server.calls("POST")
    assert len(logins) == 2 + 3
    assert json.loads(logins[0][3]) == {"username": "tessik-user", "password": 'pa"ss\\word'}
    lists = upgrade_server.calls("GET", "/tessik/messages/")
    assert [p for _, p, _, _ in lists] == ["/tessik/messages/by_platform/plat-a/1.0.0",
                                           "/tessik/messages/by_platform/plat-b/1.0.0"]
    assert all(h["Authorization"].startswith("Bearer ") and len(h["Authorization"]) > 7 for _, _, h, _ in lists)


def test_stored_state_is_kept_and_vanished_messages_stay_stored(tessik, upgrade_server):
    setup_two_platforms(upgrade_server)
    c = tessik(conf={"messages_platform": ["plat-a", "plat-b"]})
    open(c.conf["version_file_path"], "w").write("1.0.0")
    assert c.get("/tessikc/messages").status_code == 200
    c.db.sql("UPDATE messages SET upgrade_status='Downloaded' WHERE id=1", database="tessik")
    r = c.put("/tessikc/messages/1")
    assert r.status_code == 200
    stored = r.json()
    assert stored["read_status"] == "READ" and stored["plinth_id"] == 101 and "plinth" not in stored
    # The server still lists it "Pending" and "UNREAD": the local state is what is served.
    got = {m["id"]: m for m in c.get("/tessikc/messages").json()}
    assert got[1]["upgrade_status"] == "Downloaded" and got[1]["read_status"] == "READ"
    # A message the server no longer lists is not served by the list but stays readable alone.
    upgrade_server.messages[("plat-a", "1.0.0")] = [message(2, "plat-a", type_="notice", status="Info")]
    assert [m["id"] for m in c.get("/tessikc/messages").json()] == [2, 3]
    one = c.get("/tessikc/messages/1")
    assert one.status_code == 200 and one.json()["read_status"] == "READ"
    # Turned over again.
    assert c.put("/tessikc/messages/1").json()["read_status"] == "UNREAD"
    assert c.stored(1)[:2] == ["UNREAD", "Downloaded"]


def test_concurrent_checks_store_each_new_message_once(tessik, upgrade_server):
    upgrade_server.messages[("plat-a", "")] = [message(i) for i in range(1, 6)]
    for i in range(1, 6):
        upgrade_server.packages[100 + i] = package(100 + i)
    c = tessik()
    with ThreadPoolExecutor(6) as pool:
        answers = list(pool.map(lambda _: c.get("/tessikc/messages"), range(6)))
    assert [r.status_code for r in answers] == [200] * 6
    assert all([m["id"] for m in r.json()] == [1, 2, 3, 4, 5] for r in answers)
    assert c.db.sql("SELECT COUNT(*) FROM messages", database="tessik") == [["5"]]


@pytest.mark.parametrize("case", ["login refused", "no package", "package error page", "no platforms"])
def test_check_failures(tessik, upgrade_server, case):
    upgrade_server.messages[("plat-a", "")] = [message(1)]
    upgrade_server.packages[101] = package(101)
    conf = {}
    if case == "login refused":
        upgrade_server.login_status = 401
    elif case == "no package":
        upgrade_server.packages[101] = {"plinths": [], "elements": [], "actions": []}
    elif case == "package error page":
        upgrade_server.package_status = 500
    else:
        conf = {"messages_platform": []}
    c = tessik(conf=conf)
    r = c.get("/tessikc/messages")
    if case == "no platforms":
        assert (r.status_code, r.json()) == (200, [])
        assert upgrade_server.calls() == []
        return
    assert r.status_code == 500
    err = r.json()["errors"][0]
    assert err.startswith("Cannot get the messages from the server with error: ")
    if case == "login refused":
        # No call goes out with an empty token.
        assert upgrade_server.calls("GET") == []
        assert "401" in err


def test_token_taken_from_jwt_and_get_plinth(tessik, upgrade_server):
    upgrade_server.token_as_jwt = True
    upgrade_server.packages[9] = package(9)
    c = tessik()
    r = c.get("/tessikc/plinths/9")
    assert r.status_code == 200
    body = r.json()
    assert list(body) == ["actions", "elements", "plinths"]
    assert body["plinths"][0]["ID"] == 9
    upgrade_server.package_status = 500
    r = c.get("/tessikc/plinths/9")
    assert r.status_code == 500
    assert r.json()["errors"][0].startswith("Get the PLINTHs from the TESSIK server with error: ")
    assert c.get("/tessikc/messages/55").status_code == 404


@pytest.mark.parametrize("change", [{"certificate": "other-bundle"}, {"tessik_server_self_signed_cert": False}])
def test_server_must_be_signed_by_the_configured_root(tessik, upgrade_server, certs, change):
    if change.get("certificate") == "other-bundle":
        bundle = certs / "other-bundle.pem"
        # A valid client pair, but the only root is a CA that did not sign the server.
        bundle.write_text(open(certs / "client.pem").read() + open(certs / "other.pem").read())
        change = {"certificate": str(bundle)}
    upgrade_server.messages[("plat-a", "")] = [message(1)]
    c = tessik(conf=change)
    r = c.get("/tessikc/messages")
    assert r.status_code == 500
    assert upgrade_server.calls() == []


async def _receive(url, count, origin=None):
    async with websockets.connect(url, origin=origin, open_timeout=10) as ws:
        return [json.loads(await asyncio.wait_for(ws.recv(), 30)) for _ in range(count)]


def test_websocket_pushes_the_list_and_refuses_foreign_origins(tessik, upgrade_server):
    upgrade_server.messages[("plat-a", "")] = [message(1)]
    upgrade_server.packages[101] = package(101)
    c = tessik(conf={"check_messages_interval": 1})
    url = "ws://127.0.0.1:%d/tessikc/ws" % c.port
    with pytest.raises(websockets.exceptions.InvalidStatusCode) as refused:
        asyncio.run(_receive(url, 1, origin="http://evil.example"))
    assert refused.value.status_code == 403
    for got in asyncio.run(_receive(url, 2)):
        assert got["data"]["channel"] == "onGetMessages"
        assert [m["id"] for m in got["data"]["message"]["data"]] == [1]
        assert " m=+" in got["data"]["message"]["string"]
    # A page of the service itself may connect.
    got = asyncio.run(_receive(url, 1, origin="http://127.0.0.1:%d" % c.port))
    assert got[0]["data"]["channel"] == "onGetMessages"
