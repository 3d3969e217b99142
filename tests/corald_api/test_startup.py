"""The command line, the configuration file, the pid file and work directory, signals and a
restart. Configuration errors stop the daemon before it touches the network, so those cases run
without a namespace."""
import os
import signal
import subprocess
import tempfile
import time

import pytest

import netns
from conftest import CORALD, KEY, NODE, NODE_MAC, Daemon
from control import Zelkova, command


def run(argv, timeout=10):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("args,complaint", [(["-h"], None), (["-x"], "invalid option"), (["-C"], "requires an argument")])
def test_usage(args, complaint):
    r = run([CORALD] + args)
    assert r.returncode == 1
    assert r.stderr.endswith("Usage: %s [-dh] [-C config]\n" % CORALD)
    if complaint:
        assert complaint in r.stderr.splitlines()[0]


KEYLINE = 'hmac_key = "k"\n'
ACCEPTED = ["syslog_facility = LOCAL3", "stats_interval = 86400", "stats_interval = 0", "api_port = 65535",
            "api_ip=10.0.0.1", 'api_ip = "10.0.0.1"', "syslog_priority = none", "# comment", "; comment", "   ",
            "", 'syslog_ident = "core daemon"', "channel_id = 65535", "channel_id = +7", "use_eoip = 1",
            'use_eoip = "0"', 'hmac_key = "k2"', "pid_file = /nonexistent/x.pid"]
REFUSED = [
    ("", "error: config_load(): hmac_key is not set"),
    ('hmac_key = ""\n', "hmac_key is not set"),
    ("api_port = 0\n" + KEYLINE, "error: config_load(): Incorrect api_port value: `0' at line 1 (allowed: 1 to 65535)\n"),
    (KEYLINE + "api_port = 65536\n", "Incorrect api_port value: `65536' at line 2 (allowed: 1 to 65535)\n"),
    ("api_port = 8080x\n", "Incorrect api_port value: `8080x' at line 1 (allowed: 1 to 65535)\n"),
    ("stats_interval = -1\n", "Incorrect stats_interval value: `-1' at line 1 (allowed: 0 to 86400)\n"),
    # numbers that would wrap or be cut short are refused, not read as another number
    ("\n# c\nstats_interval = 1e9\n", "Incorrect stats_interval value: `1e9' at line 3 (allowed: 0 to 86400)\n"),
    ("stats_interval = 4294967356\n", "Incorrect stats_interval value: `4294967356' at line 1"),
    ("stats_interval = 99999999999999999999\n", "Incorrect stats_interval value: `99999999999999999999'"),
    ("channel_id = -1\n", "Incorrect channel_id value: `-1' at line 1 (allowed: 0 to 65535)\n"),
    ("channel_id = 70000\n", "Incorrect channel_id value: `70000' at line 1 (allowed: 0 to 65535)\n"),
    ("channel_id = 0x10\n", "Incorrect channel_id value: `0x10'"),
    ('channel_id = ""\n', "Incorrect channel_id value: `'"),
    ("use_eoip = 2\n", "Incorrect use_eoip value: `2' at line 1 (allowed: 0 to 1)\n"),
    ("use_eoip = yes\n", "Incorrect use_eoip value: `yes'"),
    ("  # word\n", "error: config_load(): Broken config line `  # word'\n"),
    ("api_ip = 10.0.0.1 # main\n", "Broken config line `api_ip = 10.0.0.1 # main'"),
    ("Pid_file = /run/x.pid\n", "error: config_load(): Unknown config option `Pid_file'\n"),
    ("syslog_facility = bogus\n", "error: config_load(): Incorrect syslog_facility value: `bogus'\n"),
    ("syslog_priority = loud\n", "Incorrect syslog_priority value: `loud'"),
    ("bind_interface = abcdefghijklmnop\n", "Incorrect bind_interface value: `abcdefghijklmnop'"),
    ("api_ip = 100.100.100.1000\n", "Incorrect api_ip value: `100.100.100.1000'"),
    ("x" * 1023 + "\n", "error: config_load(): Config line too long\n"),
]


@pytest.mark.parametrize("line", ACCEPTED)
def test_accepted_line(tmp_path, line):
    # a later unknown key stops the start, so the accepted line was read without a complaint
    conf = tmp_path / "c.conf"
    conf.write_text(KEYLINE + line + "\nzzz = 1\n")
    r = run([CORALD, "-d", "-C", str(conf)])
    assert r.returncode == 1
    assert r.stderr.strip().endswith("Unknown config option `zzz'"), r.stderr


@pytest.mark.parametrize("text,message", REFUSED, ids=[m[:40] for _, m in REFUSED])
def test_refused_config(tmp_path, text, message):
    conf = tmp_path / "c.conf"
    conf.write_text(text)
    r = run([CORALD, "-d", "-C", str(conf)])
    assert r.returncode == 1
    assert message in r.stderr, r.stderr


def test_secret_key_is_never_shown(tmp_path):
    secret = "s3cr3t-" + "k" * 19          # 26 characters
    conf = tmp_path / "c.conf"
    conf.write_text('hmac_key = "%s"\n' % secret)
    r = run([CORALD, "-d", "-C", str(conf)])
    assert r.returncode == 1 and "Incorrect hmac_key value" in r.stderr
    assert "s3cr3t" not in r.stderr + r.stdout


def test_missing_file_and_work_directory(tmp_path):
    r = run([CORALD, "-d", "-C", str(tmp_path / "none.conf")])
    assert r.returncode == 1
    assert r.stderr.startswith("error: config_load(): fopen(%s): No such file" % (tmp_path / "none.conf"))
    conf = tmp_path / "c.conf"
    conf.write_text(KEYLINE + "work_directory = %s/a/b\n" % tmp_path)
    # a relative -C is taken from the start directory
    r = subprocess.run([CORALD, "-d", "-C", "c.conf"], cwd=tmp_path, capture_output=True, text=True, timeout=10)
    assert r.returncode == 1
    assert r.stderr.startswith("error: mkdir(%s/a/b): No such file or directory" % tmp_path), r.stderr


@pytest.fixture
def bare():
    """A segment with the simulator and node 1a, but no daemon yet."""
    with tempfile.TemporaryDirectory() as tmp, netns.NetPair() as net:
        ctl = os.path.join(tmp, "zk.sock")
        net.popen("b", command(net.ifname("b"), KEY, ctl, interval=1.0))
        zk = Zelkova(ctl)
        zk.add_node(id=NODE, macs=[NODE_MAC], model={"vms": [{"name": "vm1", "domid": 3}]})
        try:
            yield net, tmp, zk
        finally:
            zk.close()


def test_signals_pid_file_and_restart(bare):
    net, tmp, zk = bare
    d = Daemon(net, tmp, extra="syslog_facility = LOCAL3\nsyslog_priority = none\n").start()
    assert os.path.isdir(d.work)
    with open(d.pid_file) as f:
        assert f.read() == "%d\n" % d.proc.pid
    assert ("syslog_ident=corald syslog_facility=local3 syslog_priority=none pid_file=%s work_directory=%s "
            "bind_interface=%s api_ip=127.0.0.1 api_port=8000 stats_interval=60" % (
                d.pid_file, d.work, net.ifname("a"))) in d.log_text()
    assert KEY not in d.log_text()
    netns.wait_for(lambda: d.request("GET", "/zkNode/1a").status == 200, what="node")
    assert d.request("PUT", "/zkNode/1a", "refresh_vms").status == 201
    assert "vm1" in d.get_json("/zkNode/1a/VM")
    # debug lines pass with -d -d although the priority limit says none
    assert "debug: uri_parse(): HTTP REQUEST /zkNode/1a" in d.log_text()

    assert d.stop("TERM") == 0
    assert "info: sigint_cb(): Shutting down..." in d.log_text()
    assert not os.path.exists(d.pid_file)
    # a restart learns the node again from its advertisements, and its VMs from the node: none
    # is carried over. The node has none while the restarted daemon asks for them on its first
    # tick, so that the answer does not depend on when that tick comes.
    zk.set_node(NODE, model={"vms": []})
    d.start()
    netns.wait_for(lambda: d.request("GET", "/zkNode/1a").status == 200, what="node after restart")
    assert d.get_json("/zkNode/1a/VM") == {}
    zk.set_node(NODE, model={"vms": [{"name": "vm1", "domid": 3}]})
    assert d.request("PUT", "/zkNode/1a", "refresh_vms").status == 201
    assert "vm1" in d.get_json("/zkNode/1a/VM")
    assert d.stop("INT") == 0


def test_port_in_use_and_unwritable_pid_file(bare):
    net, tmp, zk = bare
    first = Daemon(net, tmp).start()
    try:
        other = os.path.join(tmp, "second")
        os.mkdir(other)
        second = Daemon(net, other)
        second.log = open(second.logpath, "a")
        p = net.popen("a", [CORALD, "-d", "-C", second.conf], stdout=second.log, stderr=subprocess.STDOUT)
        assert p.wait(10) == 1
        assert "evhttp_bind_socket_with_handle(): NULL" in second.log_text()
    finally:
        first.stop()
    d = Daemon(net, tmp, extra="pid_file = %s/nodir/corald.pid\n" % tmp)
    d.log = open(d.logpath, "a")
    p = net.popen("a", [CORALD, "-d", "-C", d.conf], stdout=d.log, stderr=subprocess.STDOUT)
    assert p.wait(10) == 1
    assert "error: fd_open(): open(%s/nodir/corald.pid): No such file or directory" % tmp in d.log_text()


def test_detaches_without_debug(bare):
    net, tmp, zk = bare
    d = Daemon(net, tmp)
    r = net.run("a", [CORALD, "-C", d.conf], check=False, timeout=10)
    assert r.returncode == 0 and r.stdout == "" and r.stderr == ""
    pid = int(netns.wait_for(lambda: os.path.exists(d.pid_file) and open(d.pid_file).read().strip(),
                             what="pid file"))
    def gone():
        return not os.path.exists("/proc/%d" % pid) or open("/proc/%d/stat" % pid).read().split()[2] == "Z"

    try:
        netns.wait_for(lambda: d.request("GET", "/zkNode").status == 200, what="detached daemon")
        # it kept the work directory as its current directory
        assert os.readlink("/proc/%d/cwd" % pid) == d.work
        os.kill(pid, signal.SIGTERM)
        netns.wait_for(gone, what="daemon exit after SIGTERM")
    finally:
        if not gone():
            os.kill(pid, signal.SIGKILL)
