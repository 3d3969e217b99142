"""The controller VM of an AWS bring-up test: a network namespace of the test joined to a manager
VM's namespace (manager_vm.ManagerVM) by a second veth pair, at the controller's private address,
with what the bring-up uses of a controller:

- a real sshd for "root" that takes the key the bring-up makes on the manager VM
  (.ssh/id_rsa.pub in the manager VM's home; a real controller gets it through its console);
- stand-ins on the PATH of its sessions: `ping` (install_ping), `osd` (below) and a process
  named "quenlor-api" (when `api`), seen by `pgrep` in a PID namespace of its own;
- the server sessions endpoint POST http://<address>/api/jorv2 {"ip", "port"}: it opens the
  tunnel's server end in the test's own namespace (socat on 127.0.0.1:<port>, forwarding to the
  controller simulator's port) and answers {"public_key": <the controller's key line>}.

    with ControllerVM(tmp, vm, target_port=sim.port) as c:
        c.addr                       # preset it as the private address of the primary's interface 1
        c.set_osd(networks=[...], nodes=[...]); c.osd_calls(); c.osd_fail("get_networks")
        c.pings.fail_from(1); c.tunnel_calls(); c.tunnel_fault("bad_key")

`osd` answers "get_networks --json" ({"data": networks}), "create_rack --json --name=<zone> ..."
({"data": {"ID": <n-th rack>}}), "get_nodes --json" ({"data": nodes}) and every other command
(edit_network, edit_chassis) with {"result": "ok"}; a command named in the fault file fails.
Needs root.
"""

import http.server
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import time

import netns

HERE = os.path.dirname(os.path.abspath(__file__))
_seq = [0]

PING = """#!/bin/sh
# ping: the last argument is the address; it answers when the namespace has a route to it.
for a; do t=$a; done
echo "$t" >> {log}
if [ -f {fail} ] && [ "$(wc -l < {log})" -ge "$(cat {fail})" ]; then
  echo "3 packets transmitted, 0 received, 100% packet loss"; exit 1
fi
ip route get "$t" > /dev/null 2>&1 || {{ echo "connect: Network is unreachable"; exit 2; }}
echo "3 packets transmitted, 3 received, 0% packet loss"
"""


class Pings:
    """The calls of a `ping` stand-in, and its fault: from the n-th call on (counted from the
    first) every ping fails."""

    def __init__(self, folder):
        self.log = os.path.join(folder, "ping.log")
        self.fail = os.path.join(folder, "ping.fail")

    def calls(self):
        try:
            with open(self.log) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def fail_from(self, n):
        with open(self.fail, "w") as f:
            f.write("%d\n" % n)


def install_ping(folder):
    """Writes the `ping` stand-in into <folder>/bin; its log and fault file stay in folder."""
    os.makedirs(os.path.join(folder, "bin"), exist_ok=True)
    p = Pings(folder)
    path = os.path.join(folder, "bin", "ping")
    with open(path, "w") as f:
        f.write(PING.format(log=shlex.quote(p.log), fail=shlex.quote(p.fail)))
    os.chmod(path, 0o755)
    return p


def _write_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, path)


def _read_lines(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


class ControllerVM:
    def __init__(self, tmp, manager, target_port, api=True):
        _seq[0] += 1
        self.tmp = os.path.join(str(tmp), "controller-vm-%d" % _seq[0])
        n = manager.addr.split(".")[2]
        # The pair lies between two namespaces of the test: the machine's own never sees it.
        self.addr, self.peer = "10.252.%s.2" % n, "10.252.%s.1" % n
        self.manager = manager
        self.target_port = target_port
        self.api = api
        self.ns = None
        self.sshd = self.tunnel = None
        self.logs = []

    def __enter__(self):
        try:
            self._start()
        except Exception:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _start(self):
        t = self.tmp
        for d in ("bin", "root", "run/sshd"):
            os.makedirs(os.path.join(t, d), exist_ok=True)
        self.pings = install_ping(t)
        shutil.copy("/bin/sleep", os.path.join(t, "bin", "quenlor-api"))
        osd = os.path.join(t, "bin", "osd")
        with open(osd, "w") as f:
            f.write("#!/bin/sh\nexec /usr/bin/python3 %s osd %s \"$@\"\n" %
                    (shlex.quote(os.path.abspath(__file__)), shlex.quote(t)))
        os.chmod(osd, 0o755)
        self.set_osd()
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(t, "hostkey")], check=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "controller",
                        "-f", os.path.join(t, "controller_key")], check=True)
        with open(os.path.join(t, "controller_key.pub")) as f:
            self.public_key = f.read().strip()
        with open(os.path.join(t, "sshd_config"), "w") as f:
            f.write("Port 22\nListenAddress %s\nHostKey %s/hostkey\nAuthorizedKeysFile %s\n"
                    "PidFile %s/sshd.pid\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                    "SetEnv PATH=%s/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
                    % (self.addr, t, self.manager.path(".ssh/id_rsa.pub"), t, t))
        self.ns = netns.Namespace()
        a, _ = netns.veth(self.manager.ns, self.ns, name_b="eth1")
        self.manager.ns.run(["ip", "addr", "add", self.peer + "/30", "dev", a])
        self.ns.run(["ip", "addr", "add", self.addr + "/30", "dev", "eth1"])
        self.ns.run(["ip", "route", "add", "default", "via", self.peer])
        # A PID namespace of its own, so that pgrep sees the controller's processes only.
        api = "{t}/bin/quenlor-api infinity & ".format(t=t) if self.api else ""
        inner = ("mount --bind {t}/run /run && mount --bind {t}/root /root && {api}"
                 "exec /usr/sbin/sshd -D -e -f {t}/sshd_config").format(t=t, api=api)
        self.sshd = self.ns.popen(["unshare", "-m", "-p", "-f", "--mount-proc", "--propagation", "private",
                                   "/bin/sh", "-c", inner], stdout=self._log("sshd.log"), stderr=subprocess.STDOUT)
        self.tunnel = self.ns.popen(["/usr/bin/python3", os.path.abspath(__file__), "tunnel", t, self.addr,
                                     "/proc/%d/ns/net" % os.getpid(), str(self.target_port)],
                                    stdout=self._log("tunnel.out"), stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while not (os.path.exists(os.path.join(t, "sshd.pid")) and os.path.exists(os.path.join(t, "tunnel.ready"))):
            for p, log in ((self.sshd, "sshd.log"), (self.tunnel, "tunnel.out")):
                assert p.poll() is None, open(os.path.join(t, log)).read()
            assert time.time() < deadline, "the controller VM did not come up"
            time.sleep(0.05)

    def _log(self, name):
        f = open(os.path.join(self.tmp, name), "w")
        self.logs.append(f)
        return f

    # ---- osd ----
    def set_osd(self, networks=(), nodes=()):
        _write_json(os.path.join(self.tmp, "osd.json"), {"networks": list(networks), "nodes": list(nodes)})

    def osd_calls(self):
        return _read_lines(os.path.join(self.tmp, "osd.log"))

    def osd_fail(self, command):
        with open(os.path.join(self.tmp, "osd.fail"), "a") as f:
            f.write(command + "\n")

    # ---- the tunnel endpoint ----
    def tunnel_calls(self):
        return _read_lines(os.path.join(self.tmp, "tunnel.log"))

    def tunnel_fault(self, kind):
        """"error": answers 500; "bad_key": answers a text that is no key line."""
        with open(os.path.join(self.tmp, "tunnel.fail"), "w") as f:
            f.write(kind)

    def close(self):
        pids = []
        if self.ns is not None:
            pids = subprocess.run(["ip", "netns", "pids", self.ns.name], capture_output=True, text=True).stdout.split()
        try:
            with open(os.path.join(self.tmp, "tunnel.pids")) as f:
                pids += f.read().split()  # the tunnel ends live in the test's namespace
        except FileNotFoundError:
            pass
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        for p in (self.sshd, self.tunnel):
            if p is not None:
                netns.stop(p)
        for f in self.logs:
            f.close()
        if self.ns is not None:
            self.ns.delete()  # the veth pair goes with it
        shutil.rmtree(self.tmp, ignore_errors=True)


# ---- the programs the controller VM runs ----

def _osd(folder, args):
    cmd = args[0] if args else ""
    with open(os.path.join(folder, "osd.log"), "a") as f:
        f.write(json.dumps(args) + "\n")
    try:
        with open(os.path.join(folder, "osd.fail")) as f:
            fails = f.read().split()
    except FileNotFoundError:
        fails = []
    if cmd in fails:
        print("osd: %s failed" % cmd, file=sys.stderr)
        return 1
    with open(os.path.join(folder, "osd.json")) as f:
        state = json.load(f)
    if cmd == "get_networks":
        out = {"data": state["networks"]}
    elif cmd == "create_rack":
        racks = [c for c in _read_lines(os.path.join(folder, "osd.log")) if c and c[0] == "create_rack"]
        out = {"data": {"ID": len(racks)}}
    elif cmd == "get_nodes":
        out = {"data": state["nodes"]}
    else:
        out = {"result": "ok"}
    print(json.dumps(out))
    return 0


def _listening(pid, port):
    # The socket table of the process's own network namespace.
    want = "0100007F:%04X" % port
    try:
        with open("/proc/%d/net/tcp" % pid) as f:
            return any(line.split()[1] == want and line.split()[3] == "0A" for line in f.readlines()[1:])
    except OSError:
        return False


def _tunnel(folder, addr, test_netns, target):
    with open(os.path.join(folder, "controller_key.pub")) as f:
        key = f.read().strip()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def answer(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            try:
                body = json.loads(raw)
            except ValueError:
                body = None
            with open(os.path.join(folder, "tunnel.log"), "a") as f:
                f.write(json.dumps({"path": self.path, "body": body}) + "\n")
            try:
                with open(os.path.join(folder, "tunnel.fail")) as f:
                    fault = f.read().strip()
            except FileNotFoundError:
                fault = ""
            if self.path != "/api/jorv2" or not isinstance(body, dict) or fault == "error":
                return self.answer(500, {"code": 500, "message": "no tunnel", "errors": []})
            port = int(body["port"])
            p = subprocess.Popen(["nsenter", "--net=" + test_netns, "socat",
                                  "TCP-LISTEN:%d,bind=127.0.0.1,fork,reuseaddr" % port,
                                  "TCP:127.0.0.1:%d" % target], start_new_session=True)
            with open(os.path.join(folder, "tunnel.pids"), "a") as f:
                f.write("%d\n" % p.pid)
            deadline = time.time() + 10
            while not _listening(p.pid, port) and p.poll() is None and time.time() < deadline:
                time.sleep(0.02)
            self.answer(200, {"public_key": "not a key" if fault == "bad_key" else key + "\n"})

    srv = http.server.ThreadingHTTPServer((addr, 80), Handler)
    open(os.path.join(folder, "tunnel.ready"), "w").close()
    srv.serve_forever()


if __name__ == "__main__":
    if sys.argv[1] == "osd":
        sys.exit(_osd(sys.argv[2], sys.argv[3:]))
    if sys.argv[1] == "tunnel":
        _tunnel(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
