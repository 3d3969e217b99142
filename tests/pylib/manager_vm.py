"""The manager VM of an AWS bring-up test: a network namespace of the test, joined to the test's
own namespace by a veth pair ("eth0" inside, as on an AWS VM), with a real sshd on port 22 at the
address the AWS simulator reports for the VM. The user "ubuntu" logs in there with the server's
key; the namespace's processes see their own /etc/passwd (with "ubuntu"), /coral, /run and home
folder, so nothing of the machine's own is touched. `sudo` is a pass-through (the namespace runs as root).
The user's processes run as uid 0, so ssh from the VM looks for its key and known hosts in /root:
the VM's /root is its home as well. `ping` is a stand-in (see controller_vm.install_ping).

    with ManagerVM(tmp, pubkey_text, home_at) as vm:
        vm.addr                      # e.g. "10.251.3.2": preset it as the VM's public address
        vm.home                      # the user's home as the test sees it; inside the VM it is
                                     # `home_at` (an empty folder), so several VMs share one path
        vm.exists("orvella/dkutils/corald")
Needs root.
"""

import fcntl
import os
import shutil
import signal
import socket
import subprocess
import time

import netns

_seq = [0]


def _claim_subnet(first):
    """The number n of a subnet 10.251.n.0/30 that no other test on the machine holds, and the
    open lock file that holds it (suites run side by side, and two VMs on one subnet would take
    each other's connections). The lock ends with the file's closing, or with the process."""
    for i in range(250):
        n = (first + i) % 250 + 1
        f = open("/tmp/jorv-test-vm-net-%d.lock" % n, "w")
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            f.close()
            continue
        # An address left on the machine by a test that was killed also takes the subnet.
        if subprocess.run(["ip", "-o", "addr", "show", "to", "10.251.%d.1/32" % n],
                          capture_output=True, text=True).stdout.strip():
            f.close()
            continue
        return n, f
    raise AssertionError("no free test subnet 10.251.n.0/30")


def _accepts(addr, port):
    try:
        socket.create_connection((addr, port), timeout=1).close()
        return True
    except OSError:
        return False


class ManagerVM:
    def __init__(self, tmp, authorized_key, home_at):
        _seq[0] += 1
        self.tmp = os.path.join(str(tmp), "manager-vm-%d" % _seq[0])
        self.home = os.path.join(self.tmp, "home")
        n, self._subnet_lock = _claim_subnet(os.getpid() + _seq[0])
        self.addr, self.peer = "10.251.%d.2" % n, "10.251.%d.1" % n
        self.authorized_key = authorized_key
        self.home_at = str(home_at)
        self.ns = None
        self.host_if = None
        self.sshd = None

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
        for d in ("home/.ssh", "coral", "bin", "etc", "run/sshd"):
            os.makedirs(os.path.join(t, d), exist_ok=True)
        # The mount point of the namespace's own /coral (an empty folder of the machine).
        os.makedirs("/coral", exist_ok=True)
        os.makedirs(self.home_at, exist_ok=True)
        with open("/etc/passwd") as f:
            passwd = f.read()
        with open(os.path.join(t, "etc", "passwd"), "w") as f:
            f.write(passwd + "ubuntu:x:0:0:ubuntu:%s:/bin/sh\n" % self.home_at)
        with open(os.path.join(t, "authorized_keys"), "w") as f:
            f.write(self.authorized_key.strip() + "\n")
        sudo = os.path.join(t, "bin", "sudo")
        with open(sudo, "w") as f:
            f.write('#!/bin/sh\nexec "$@"\n')
        os.chmod(sudo, 0o755)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(t, "hostkey")], check=True)
        from controller_vm import install_ping
        self.pings = install_ping(t)
        with open(os.path.join(t, "sshd_config"), "w") as f:
            f.write("Port 22\nListenAddress %s\nHostKey %s/hostkey\nAuthorizedKeysFile %s/authorized_keys\n"
                    "PidFile %s/sshd.pid\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                    "SetEnv PATH=%s/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
                    "Subsystem sftp /usr/lib/openssh/sftp-server\n" % (self.addr, t, t, t, t))
        self.ns = netns.Namespace()
        self.host_if = netns.unique("zkm")
        subprocess.run(["ip", "link", "add", self.host_if, "type", "veth", "peer", "name", "eth0", "netns",
                        self.ns.name], check=True)
        subprocess.run(["ip", "addr", "add", self.peer + "/30", "dev", self.host_if], check=True)
        subprocess.run(["ip", "link", "set", self.host_if, "up"], check=True)
        self.ns.run(["ip", "addr", "add", self.addr + "/30", "dev", "eth0"])
        self.ns.run(["ip", "link", "set", "eth0", "up"])
        # /run of its own: the daemon's default pid file, sshd's privilege separation folder.
        inner = ("mount --bind {t}/coral /coral && mount --bind {t}/etc/passwd /etc/passwd && "
                 "mount --bind {t}/run /run && mount --bind {t}/home {h} && mount --bind {t}/home /root && "
                 "exec /usr/sbin/sshd -D -e -f {t}/sshd_config").format(t=t, h=self.home_at)
        self.log = open(os.path.join(t, "sshd.log"), "w")
        self.sshd = self.ns.popen(["unshare", "-m", "--propagation", "private", "/bin/sh", "-c", inner],
                                  stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while not _accepts(self.addr, 22):
            assert self.sshd.poll() is None, open(os.path.join(t, "sshd.log")).read()
            assert time.time() < deadline, "sshd did not come up"
            time.sleep(0.05)

    def path(self, rel):
        return os.path.join(self.home, rel)

    def exists(self, rel):
        return os.path.exists(self.path(rel))

    def read(self, rel):
        with open(self.path(rel)) as f:
            return f.read()

    def coral(self, rel):
        return os.path.join(self.tmp, "coral", rel)

    def close(self):
        # Every process of the namespace: sshd, its sessions and the daemons they started.
        if self.ns is not None:
            out = subprocess.run(["ip", "netns", "pids", self.ns.name], capture_output=True, text=True).stdout
            for pid in out.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        if self.sshd is not None:
            netns.stop(self.sshd)
            self.log.close()
        if self.host_if:
            subprocess.run(["ip", "link", "delete", self.host_if], capture_output=True)
        if self.ns is not None:
            self.ns.delete()
        shutil.rmtree(self.tmp, ignore_errors=True)
        if self._subnet_lock is not None:
            self._subnet_lock.close()  # the subnet is free for other tests again
            self._subnet_lock = None
