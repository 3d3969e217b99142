"""Storage nodes for the tessik-client suite: one private sshd, listening on a port of its own at
three loopback addresses (one per node), in a mount namespace of its own whose /mnt is a test
folder. The node commands `mount` and `umount` are stand-ins on the sshd's PATH: `mount DEV /mnt`
bind-mounts the folder disks/<node address>/<DEV with "/" as "_"> onto /mnt (a missing folder is
a missing device), `umount /mnt` unmounts it; both log to node.log. cp, sed, sync and rsync are
the real ones.

    nodes = StorageNodes(base, ["127.0.0.11", "127.0.0.12"])
    nodes.disk("127.0.0.11", "/dev/sda1")     # the folder that stands for that device
    nodes.install_client_key(home)           # id_rsa and known_hosts for the client's $HOME
    nodes.mounted()                          # how many mounts lie on /mnt in the namespace now
    nodes.stop()
"""
import os
import shutil
import subprocess
import time

from mariadb import free_port

MOUNT = """#!/bin/sh
node=$(echo "$SSH_CONNECTION" | cut -d' ' -f3)
echo "$node mount $*" >> "$NODE_LOG"
d="$NODE_DISKS/$node/$(echo "$1" | tr '/' '_')"
[ -d "$d" ] || { echo "mount: $1: special device does not exist" >&2; exit 32; }
exec /usr/bin/mount --bind "$d" "$2"
"""
UMOUNT = """#!/bin/sh
node=$(echo "$SSH_CONNECTION" | cut -d' ' -f3)
echo "$node umount $*" >> "$NODE_LOG"
exec /usr/bin/umount "$@"
"""


class StorageNodes:
    def __init__(self, base, addresses):
        self.base = str(base)
        self.addresses = list(addresses)
        self.port = free_port()
        self.mnt = os.path.join(self.base, "mnt")
        self.disks = os.path.join(self.base, "disks")
        self.bin = os.path.join(self.base, "bin")
        self.log = os.path.join(self.base, "node.log")
        for d in (self.mnt, self.disks, self.bin):
            os.makedirs(d, exist_ok=True)
        for name, text in (("mount", MOUNT), ("umount", UMOUNT)):
            p = os.path.join(self.bin, name)
            with open(p, "w") as f:
                f.write(text)
            os.chmod(p, 0o755)
        k = lambda n: os.path.join(self.base, n)  # noqa: E731
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k("hostkey")], check=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", k("id_rsa")], check=True)
        shutil.copy(k("id_rsa.pub"), k("authorized_keys"))
        with open(k("sshd_config"), "w") as f:
            f.write("Port %d\n" % self.port)
            for a in self.addresses:
                f.write("ListenAddress %s\n" % a)
            f.write("HostKey %s\nAuthorizedKeysFile %s\nPermitRootLogin prohibit-password\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                    "PidFile %s\nSetEnv PATH=%s:/usr/bin:/bin:/usr/sbin:/sbin NODE_LOG=%s NODE_DISKS=%s\n"
                    % (k("hostkey"), k("authorized_keys"), k("sshd.pid"), self.bin, self.log, self.disks))
        os.makedirs("/run/sshd", exist_ok=True)
        self._logf = open(k("sshd.log"), "ab")
        # /mnt of the nodes is a folder of the test, in a mount namespace of the sshd's own.
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount --bind "$0" /mnt && exec /usr/sbin/sshd -D -e -f "$1"', self.mnt, k("sshd_config")],
            stdout=self._logf, stderr=self._logf)
        deadline = time.time() + 20
        import socket
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("sshd ended: " + open(k("sshd.log")).read())
            try:
                with socket.create_connection((self.addresses[0], self.port), timeout=0.2):
                    break
            except OSError:
                time.sleep(0.05)
        self.hostkey = open(k("hostkey.pub")).read().split()[:2]

    def disk(self, address, device):
        d = os.path.join(self.disks, address, device.replace("/", "_"))
        os.makedirs(d, exist_ok=True)
        return d

    def install_client_key(self, home):
        ssh = os.path.join(str(home), ".ssh")
        os.makedirs(ssh, exist_ok=True)
        shutil.copy(os.path.join(self.base, "id_rsa"), os.path.join(ssh, "id_rsa"))
        os.chmod(os.path.join(ssh, "id_rsa"), 0o600)
        with open(os.path.join(ssh, "known_hosts"), "w") as f:
            for a in self.addresses:
                f.write("[%s]:%d %s %s\n" % (a, self.port, *self.hostkey))

    def node_log(self):
        try:
            return open(self.log).read().splitlines()
        except OSError:
            return []

    def mounted(self):
        """The number of mounts stacked on /mnt in the nodes' namespace (the test's own bind is one)."""
        out = subprocess.run(["nsenter", "--mount=/proc/%d/ns/mnt" % self.sshd_pid(), "findmnt", "-n", "-o",
                              "TARGET", "/mnt"], capture_output=True, text=True)
        return len(out.stdout.split())

    def sshd_pid(self):
        return int(open(os.path.join(self.base, "sshd.pid")).read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
