"""A real container engine for tests: Debian's podman serving its Docker-compatible API.

    with PodmanEngine(tmpdir) as eng:     # or the pytest fixture `podman_engine`
        eng.host                          # "unix:///.../api.sock"
        eng.image_id                      # "sha256:..." of the stand-in playbook image
        eng.image                         # "localhost/jorv-standin:test"
        eng.podman("ps", "-a")            # the podman command line on the same storage

Everything stays under the given folder: the containers.conf and storage.conf (vfs storage,
cgroupfs, a file event log, open-file and process limits below the host's), the graph and
run roots, the socket. podman runs rootful with runc; no registry is used: the image is made
by `podman import` of a small root file system holding busybox and a stand-in
`ansible-playbook` (STANDIN below).

The stand-in records what it was given in /root/execution (standin.args, standin.hosts,
standin.ssh, standin.recipe: whether it can write the template folder), appends a line to the log that ansible.cfg in its working folder names, prints a
line to standard output, and then does what the first line of ./playbooks/main.yml says:
"exit N" ends with status N; "wait" waits (at most 10 minutes) until the file
/root/execution/standin.go exists; "hang" sleeps for an hour.

Run as a program it starts an engine for a test written in another language and prints one
JSON line {"host", "image", "image_id", "pid"}:
    python3 podman.py start DIR          python3 podman.py stop DIR
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import time

IMAGE = "localhost/jorv-standin:test"

STANDIN = r"""#!/bin/sh
out=/root/execution/standin
echo "$*" > $out.args
pwd >> $out.args
cat ../../execution/hosts > $out.hosts 2>&1
ls /root/.ssh > $out.ssh 2>&1
if touch /root/.ssh/probe 2>/dev/null; then echo writable >> $out.ssh; else echo read-only >> $out.ssh; fi
if touch /root/recipe/probe 2>/dev/null; then echo writable > $out.recipe; else echo read-only > $out.recipe; fi
log=$(sed -n 's/^log_path *= *//p' ansible.cfg | head -n 1)
[ -n "$log" ] && echo "standin playbook ran" >> "$log"
echo "standin stdout: $*"
echo "standin stderr" >&2
set -- $(head -n 1 ./playbooks/main.yml)
case "$1" in
  exit) exit "$2" ;;
  wait) i=0; while [ ! -e $out.go ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i+1)); done; exit 0 ;;
  hang) sleep 3600 ;;
esac
exit 0
"""

APPLETS = ["sh", "cat", "echo", "ls", "touch", "sed", "head", "sleep", "pwd", "test", "["]


def available():
    return shutil.which("podman") is not None and shutil.which("runc") is not None


def _busybox():
    for p in ("/bin/busybox", "/usr/bin/busybox"):
        if os.path.exists(p):
            return p
    return shutil.which("busybox")


class PodmanEngine:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.sock = os.path.join(self.root, "api.sock")
        self.host = "unix://" + self.sock
        self.image = IMAGE
        self.image_id = None
        self.proc = None
        self.env = dict(os.environ)
        self.env["CONTAINERS_CONF"] = os.path.join(self.root, "containers.conf")
        self.env["CONTAINERS_STORAGE_CONF"] = os.path.join(self.root, "storage.conf")
        self.env["TMPDIR"] = os.path.join(self.root, "tmp")
        self.env.pop("DOCKER_HOST", None)
        self.env.pop("CONTAINER_HOST", None)

    def _write_confs(self):
        for d in ("graph", "run", "tmp"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        with open(self.env["CONTAINERS_CONF"], "w") as f:
            f.write('[containers]\n'
                    'default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]\n'
                    'netns = "host"\n'
                    '[engine]\n'
                    'cgroup_manager = "cgroupfs"\n'
                    'events_logger = "file"\n'
                    'events_logfile_path = "%s/events.log"\n'
                    'runtime = "runc"\n'
                    'tmp_dir = "%s/tmp"\n' % (self.root, self.root))
        with open(self.env["CONTAINERS_STORAGE_CONF"], "w") as f:
            f.write('[storage]\ndriver = "vfs"\ngraphroot = "%s/graph"\nrunroot = "%s/run"\n'
                    % (self.root, self.root))

    def podman(self, *args, check=True, timeout=120):
        return subprocess.run(["podman", *args], env=self.env, capture_output=True, text=True,
                              check=check, timeout=timeout)

    def _build_image(self):
        rootfs = os.path.join(self.root, "rootfs")
        os.makedirs(os.path.join(rootfs, "bin"), exist_ok=True)
        os.makedirs(os.path.join(rootfs, "usr", "bin"), exist_ok=True)
        os.makedirs(os.path.join(rootfs, "root"), exist_ok=True)
        os.makedirs(os.path.join(rootfs, "tmp"), exist_ok=True)
        shutil.copy(_busybox(), os.path.join(rootfs, "bin", "busybox"))
        for a in APPLETS:
            link = os.path.join(rootfs, "bin", a)
            if not os.path.lexists(link):
                os.symlink("busybox", link)
        standin = os.path.join(rootfs, "usr", "bin", "ansible-playbook")
        with open(standin, "w") as f:
            f.write(STANDIN)
        os.chmod(standin, 0o755)
        tar = os.path.join(self.root, "rootfs.tar")
        with tarfile.open(tar, "w") as t:
            t.add(rootfs, arcname=".")
        self.podman("import", "--change", "ENV=PATH=/usr/bin:/bin", tar, self.image)
        out = self.podman("image", "inspect", "--format", "{{.Id}}", self.image).stdout.strip()
        self.image_id = out if out.startswith("sha256:") else "sha256:" + out

    def start(self, timeout=60):
        if not available():
            raise RuntimeError("podman or runc is not installed (./dev deps installs them)")
        os.makedirs(self.root, exist_ok=True)
        self._write_confs()
        self._build_image()
        log = open(os.path.join(self.root, "service.log"), "w")
        self.proc = subprocess.Popen(["podman", "system", "service", "--time=0", self.host],
                                     env=self.env, stdout=log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        log.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("podman system service ended: " + self.service_log())
            if self._pings():
                return self
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("podman system service did not answer: " + self.service_log())

    def _pings(self):
        try:
            s = socket.socket(socket.AF_UNIX)
            s.settimeout(2)
            s.connect(self.sock)
            s.sendall(b"GET /_ping HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n")
            data = s.recv(64)
            s.close()
            return data.startswith(b"HTTP/1.1 200")
        except OSError:
            return False

    def service_log(self):
        try:
            with open(os.path.join(self.root, "service.log")) as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def containers(self):
        """The IDs of every container the engine holds, running or not."""
        out = self.podman("ps", "-a", "--no-trunc", "--format", "{{.ID}}").stdout
        return [l for l in out.split() if l]

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=20)
        self.proc = None
        self.podman("rm", "-a", "-f", check=False, timeout=60)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


try:
    import pytest

    @pytest.fixture(scope="module")
    def podman_engine(tmp_path_factory):
        """A podman engine of the test module's own; the module is skipped when podman is absent."""
        if not available():
            pytest.skip("podman is not installed: ./dev deps installs podman, runc and busybox-static")
        eng = PodmanEngine(str(tmp_path_factory.mktemp("podman")))
        eng.start()
        yield eng
        eng.stop()
except ImportError:  # used as a program
    pass


def _main(argv):
    if len(argv) != 3 or argv[1] not in ("start", "stop"):
        print("usage: podman.py start|stop DIR", file=sys.stderr)
        return 2
    eng = PodmanEngine(argv[2])
    state = os.path.join(eng.root, "engine.json")
    if argv[1] == "start":
        eng.start()
        info = {"host": eng.host, "image": eng.image, "image_id": eng.image_id, "pid": eng.proc.pid}
        with open(state, "w") as f:
            json.dump(info, f)
        print(json.dumps(info), flush=True)
        return 0
    try:
        with open(state) as f:
            pid = json.load(f)["pid"]
        os.killpg(pid, signal.SIGTERM)
        for _ in range(200):
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.1)
    except (OSError, ValueError, KeyError):
        pass
    eng.podman("rm", "-a", "-f", check=False, timeout=60)
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv))
