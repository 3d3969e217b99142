#!/usr/bin/env python3
"""Makes the nodes of a cluster built on AWS known to the node agent daemon of its manager VM.

Run from the folder the server copied to the VM (beside rawctl, corald.conf and
manager_conf.json), after the daemon was started there:

    ./add_dk.py [--timeout SECONDS]

For every node of manager_conf.json it sends the node the add-dk request with rawctl
(rawctl --eoip --zkmac <mac> --add-dk -i <dkid> -m <mac>), again every few seconds until the node
answers, and then waits until the daemon's node list (GET /zkNode) holds the node. Progress goes
to standard error and to add_dk.log beside the script. Exit status 0 once every node is known,
1 on any failure (a broken description, a node that stays unknown until the time-out).
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
DKID = re.compile(r"^[0-9A-Fa-f]{8}$")
MAC = re.compile(r"^[0-9A-Fa-f]{12}$")
# corald.conf lines: "key = value" or "key = \"value\"" (the daemon's own two forms).
QUOTED = re.compile(r'^[ \t]*([A-Za-z0-9_.]+)[ \t]*=[ \t]*"([ -~]*)"[ \t]*$')
PLAIN = re.compile(r"^[ \t]*([A-Za-z0-9_.]+)[ \t]*=[ \t]*([!-~]+)[ \t]*$")
# The keys rawctl accepts in its configuration file.
RAWCTL_KEYS = ("bind_interface", "channel_id", "hmac_key")
RETRY_SECONDS = 5

_log = None


def say(text):
    line = time.strftime("%Y-%m-%d %H:%M:%S ") + text
    print(line, file=sys.stderr, flush=True)
    if _log:
        _log.write(line + "\n")
        _log.flush()


class Failure(Exception):
    pass


def read_nodes(path):
    try:
        with open(path) as f:
            desc = json.load(f)
    except (OSError, ValueError) as e:
        raise Failure("cannot read %s: %s" % (path, e))
    nodes = desc.get("nodes") if isinstance(desc, dict) else None
    if not isinstance(nodes, list) or not nodes:
        raise Failure("%s lists no nodes" % path)
    out = []
    for i, n in enumerate(nodes):
        dkid = n.get("dkid") if isinstance(n, dict) else None
        mac = n.get("dk_node_mac") if isinstance(n, dict) else None
        if not isinstance(dkid, str) or not DKID.match(dkid):
            raise Failure("node %d of %s: \"dkid\" is not eight hex digits" % (i, path))
        if not isinstance(mac, str) or not MAC.match(mac):
            raise Failure("node %d of %s: \"dk_node_mac\" is not twelve hex digits" % (i, path))
        if mac[4:].lower() != dkid.lower():
            raise Failure("node %d of %s: \"dkid\" is not the end of \"dk_node_mac\"" % (i, path))
        out.append((dkid, mac))
    return out


def daemon_settings(path):
    """The daemon's address and the lines rawctl takes from its configuration file."""
    settings, rawctl_lines = {}, []
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise Failure("cannot read %s: %s" % (path, e))
    for line in lines:
        if re.match(r"^(#|;)|^[ \t]*$", line):
            continue
        m = QUOTED.match(line) or PLAIN.match(line)
        if not m:
            raise Failure("%s has a broken line" % path)
        settings[m.group(1)] = m.group(2)
        if m.group(1) in RAWCTL_KEYS:
            rawctl_lines.append(line)
    if not settings.get("hmac_key"):
        raise Failure("%s sets no hmac_key" % path)
    return settings, rawctl_lines


def known_ids(url):
    """The node ids the daemon lists, as numbers; None when it does not answer."""
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            listing = json.loads(r.read().decode("utf-8", "replace"))
    except (OSError, ValueError, urllib.error.URLError):
        return None
    ids = set()
    if isinstance(listing, dict):
        for k in listing:
            try:
                ids.add(int(k, 16))
            except ValueError:
                pass
    return ids


def main():
    global _log
    ap = argparse.ArgumentParser(description="Make the nodes of manager_conf.json known to corald.")
    ap.add_argument("--timeout", type=int, default=3600, help="seconds to wait for all nodes (default 3600)")
    args = ap.parse_args()
    try:
        _log = open(os.path.join(HERE, "add_dk.log"), "a")
    except OSError:
        _log = None
    try:
        nodes = read_nodes(os.path.join(HERE, "manager_conf.json"))
        settings, rawctl_lines = daemon_settings(os.path.join(HERE, "corald.conf"))
        rawctl = os.path.join(HERE, "rawctl")
        if not os.access(rawctl, os.X_OK):
            raise Failure("%s is missing or not executable" % rawctl)
        url = "http://%s:%s/zkNode" % (settings.get("api_ip", "127.0.0.1"), settings.get("api_port", "8000"))
        # rawctl refuses the daemon's other keys: it gets a copy with its own three, readable by
        # this user only and removed at the end.
        fd, conf = tempfile.mkstemp(prefix=".rawctl-", suffix=".conf", dir=HERE)
        try:
            with os.fdopen(fd, "w") as f:
                f.write("\n".join(rawctl_lines) + "\n")
            return run(nodes, rawctl, conf, url, time.time() + args.timeout)
        finally:
            os.unlink(conf)
    except Failure as e:
        say("add_dk: " + str(e))
        return 1


def run(nodes, rawctl, conf, url, deadline):
    asked = set()
    while True:
        for dkid, mac in nodes:
            if dkid in asked:
                continue
            r = subprocess.run([rawctl, "--config", conf, "--eoip", "--zkmac", mac, "--add-dk", "-i", dkid, "-m", mac],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
            if r.returncode == 0:
                say("add_dk: node %s (%s) answered the add-dk request" % (dkid, mac))
                asked.add(dkid)
            else:
                say("add_dk: node %s (%s) did not answer yet (rawctl status %d): %s"
                    % (dkid, mac, r.returncode, r.stdout.strip().replace("\n", " | ")))
        ids = known_ids(url) or set()
        missing = [dkid for dkid, _ in nodes if dkid not in asked or int(dkid, 16) not in ids]
        if not missing:
            say("add_dk: every node is known to the daemon: " + " ".join(d for d, _ in nodes))
            return 0
        if time.time() >= deadline:
            raise Failure("nodes not known to the daemon at %s before the time-out: %s" % (url, " ".join(missing)))
        time.sleep(RETRY_SECONDS)


if __name__ == "__main__":
    sys.exit(main())
