"""The controller's side of joining a management server: announcing its own cluster, and the
list of management-server sessions (the reverse tunnels it keeps open to servers).

State keys (set with PUT /_sim/state, read with GET /_sim/state):
- "public_key": the controller's SSH public key, one OpenSSH line; the key it announces and the
  "public_key" of every session entry it makes.
- "announce_ip": the address the controller announces as its own.
- "jorv2_sessions": the session entries GET api/jorv2 answers, each {"id", "ip", "port",
  "state", "public_key", "actions"}.
- "jorv2_next_id": the ID the next session entry gets.
- Recorded: "announcements": each {"status", "body"} of the server's answer to an announcement
  (body: the decoded JSON, or the text when it is none).

Calls:
- POST api/jorv2 {"ip", "port"}: opens a session to that server and port; answers the entry.
  A body without a text "ip" and a number "port" answers 400 with an error body.
- GET api/jorv2: the entries.
- DELETE api/jorv2/{id}: removes the entry; 204, or 404 with an error body for an unknown ID.

The announcement is the controller calling the server, so it is a function, not a route:
announce(sim, server_url, username, password) logs in to the server as its service account
(POST /api/login) and posts its record (POST /api/clusters with "pending_approval" true, its
key and address, and the bearer token); it returns (status, body) and records them.
"""

import base64
import json
import struct
import urllib.error
import urllib.request

from ..server import Reply, error_body, route, state_defaults


def key_line(seed=7, comment="quenlor@sim"):
    """A well-formed ed25519 public-key line whose 32 key bytes come from `seed`."""
    t = b"ssh-ed25519"
    raw = bytes((seed + i) % 256 for i in range(32))
    blob = struct.pack(">I", len(t)) + t + struct.pack(">I", len(raw)) + raw
    return "ssh-ed25519 " + base64.b64encode(blob).decode() + (" " + comment if comment else "")


@state_defaults
def _defaults():
    return {
        "public_key": key_line(),
        "announce_ip": "10.0.0.10",
        "jorv2_sessions": [],
        "jorv2_next_id": 1,
        "announcements": [],
    }


@route("POST", "api/jorv2")
def open_session(sim, req):
    try:
        body = req.json()
    except ValueError:
        body = None
    if not isinstance(body, dict) or not isinstance(body.get("ip"), str) or \
            not isinstance(body.get("port"), int) or isinstance(body.get("port"), bool):
        return Reply(400, error_body(4000, "ip and port are required"))
    entry = {"id": sim.state["jorv2_next_id"], "ip": body["ip"], "port": body["port"],
             "state": "connected", "public_key": sim.state["public_key"], "actions": []}
    sim.state["jorv2_next_id"] += 1
    sim.state["jorv2_sessions"].append(entry)
    return 200, entry


@route("GET", "api/jorv2")
def list_sessions(sim, req):
    return 200, sim.state["jorv2_sessions"]


@route("DELETE", "api/jorv2/{id}")
def delete_session(sim, req):
    sessions = sim.state["jorv2_sessions"]
    for i, s in enumerate(sessions):
        # Entries a test writes may spell the keys in any case, as the server reads them.
        if str(next((v for k, v in s.items() if k.lower() == "id"), None)) == req.params["id"]:
            del sessions[i]
            return 204, None
    return Reply(404, error_body(4041, "session %s not found" % req.params["id"]))


def _post(url, body, token=None, timeout=60):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    req = urllib.request.Request(url, data=json.dumps(body).encode(), headers=headers, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            status, raw = r.status, r.read()
    except urllib.error.HTTPError as e:
        status, raw = e.code, e.read()
    text = raw.decode("utf-8", "replace")
    try:
        return status, json.loads(text)
    except ValueError:
        return status, text


def announce(sim, server_url, username, password):
    """The controller announces its cluster to the server at server_url ("http://host:port")."""
    status, login = _post(server_url + "/api/login", {"username": username, "password": password})
    if status != 200 or not isinstance(login, dict):
        result = {"status": status, "body": login}
    else:
        with sim.lock:
            record = {"pending_approval": True, "public_key": sim.state["public_key"],
                      "ip": sim.state["announce_ip"]}
        status, body = _post(server_url + "/api/clusters", record, token=login.get("token"))
        result = {"status": status, "body": body}
    with sim.lock:
        sim.state["announcements"].append(result)
    return result["status"], result["body"]
