"""Calls the daemon refuses: the status, the reason in the log where there is one, and that no
request frame goes out for them."""
import copy

import pytest

import netns
from conftest import add_node
from test_changes import MODEL, NETWORKS, REFRESH

LONG = "x" * 1500
# requests the model timer may send at any moment; everything else must come from the call
TIMER_OPS = {0x02, 0x16, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x49, 0x64, 0x89, 0xb9, 0xc3}

CASES = [
    # node commands
    ("PUT", "/zkNode/1a", "", 500, "Missing cmd"),
    ("PUT", "/zkNode/1a", "\n \n", 500, "Missing cmd"),
    ("PUT", "/zkNode/1b", "reboot", 404, None),
    ("PUT", "/zkNode/1a", LONG, 500, None),
    ("PUT", "/zkNode/1a/VM", "pause", 500, None),
    ("DELETE", "/zkNode/1a", None, 500, None),
    ("PUT", "/Chassis/1", "x", 500, None),
    # CPU pools
    ("PUT", "/zkNode/1a/cpuPool/3", "addcpu", 500, None),
    ("PUT", "/zkNode/1a/cpuPool/3", "", 500, "Missing cmd"),
    ("PUT", "/zkNode/1a/cpuPool/3", "grow 1", 500, None),
    ("PUT", "/zkNode/1a/cpuPool/3", "addcpu " + "1," * 40, 500, None),
    ("PUT", "/zkNode/1a/cpuPool/3", "addcpu 1\t2", 400, None),
    ("PUT", "/zkNode/1a/cpuPool/9", "addcpu 1", 404, None),
    ("PUT", "/zkNode/1a/cpuPool/3/x", "addcpu 1", 500, None),
    ("DELETE", "/zkNode/1a/cpuPool/4294967296", None, 404, None),
    # LUNs, vLans, live patches
    ("PUT", "/zkNode/1a/LUN/1a04050007", "", 500, None),
    ("PUT", "/zkNode/1a/LUN/1a04050007", LONG, 500, None),
    ("PUT", "/zkNode/1a/LUN/ffff", "destroy ffff", 404, None),
    ("PUT", "/zkNode/1a/vLan/7", "bridge 2", 500, None),
    ("PUT", "/zkNode/1a/vLan/7", "addphysnetif", 500, None),
    ("PUT", "/zkNode/1a/vLan/8", "addphysnetif 2", 404, None),
    ("PUT", "/zkNode/1a/livepatch/p1", "apply", 500, None),
    ("PUT", "/zkNode/1a/livepatch/p1", "explode 5", 500, None),
    ("PUT", "/zkNode/1a/livepatch/p9", "apply 5", 404, None),
    # VM PUT
    ("PUT", "/zkNode/1a/VM/vm1", "", 500, "Missing cmd"),
    ("PUT", "/zkNode/1a/VM/vm1", "pause\r\n", 500, None),
    ("PUT", "/zkNode/1a/VM/vm1", "fly", 500, None),
    ("PUT", "/zkNode/1a/VM/nope", "pause", 404, None),
    ("PUT", "/zkNode/1a/VM/" + "v" * 40, "pause", 500, "Wrong VM name"),
    ("PUT", "/zkNode/1a/VM/vm1", "addvif 7 02:00:0a:1b:2c:100", 500, None),
    ("PUT", "/zkNode/1a/VM/vm1", "addvif 7", 500, None),
    ("PUT", "/zkNode/1a/VM/vm1", "addvbd nomap xvda1", 500, "No such vbmap nomap"),
    ("PUT", "/zkNode/1a/VM/vm1", "addvbd map1 xvda1,1", 400, None),
    ("PUT", "/zkNode/1a/VM/vm1", "addvbd map1 xvda1 disk,x", 400, None),
    ("PUT", "/zkNode/1a/VM/vm1", "addvbd map1 sda", 500, None),
    ("PUT", "/zkNode/1a/VM/vm1", "addvbd2 xvda2 0 8", 500, None),
    ("PUT", "/zkNode/1a/VM/vm1", "delvif 8", 404, None),
    ("PUT", "/zkNode/1a/VM/vm1", "delvif x", 500, None),
    ("PUT", "/zkNode/1a/VM/vm1", "cpupool 9", 404, None),
    ("PUT", "/zkNode/1a/VM/vm1", "cpupool 3x", 404, None),
    ("PUT", "/zkNode/1a/VM/vm1", "cpupool", 404, None),
    ("PUT", "/zkNode/1a/VM/vm1", "vcpupin 1", 500, None),
    ("PUT", "/zkNode/1a/VM/vm1", "settarget " + "x" * 5000, 500, None),
    # vNet PUT
    ("PUT", "/zkNode/1a/vNet/9", "", 404, None),
    ("PUT", "/zkNode/1a/vNet/9", "dedicated", 404, None),
    ("PUT", "/zkNode/1a/vNet/9/sfc/on", None, 500, None),
    ("PUT", "/zkNode/1a/vNet/9/filter/12a", None, 404, None),
    ("PUT", "/zkNode/1a/vNet/9/filter", None, 500, None),
    ("PUT", "/zkNode/1a/vNet/9/bridge/1", None, 500, None),
    ("PUT", "/zkNode/1a/vNet/99/filter/1", None, 404, None),
    # POST
    ("POST", "/zkNode/1a/VM/vm9", "1 -1 512 1024 2 0", 500, "Missing type"),
    ("POST", "/zkNode/1a/VM/vm9", "", 500, "Missing kernel idx"),
    ("POST", "/zkNode/1a/VM/vm9", "x -1 512 1024 2 0 pv", 500, "Wrong kernel idx"),
    ("POST", "/zkNode/1a/VM/vm9", "5 -1 512 1024 2 0 pv", 500, "No such mod"),
    ("POST", "/zkNode/1a/VM/vm9", "1 7 512 1024 2 0 pv", 500, "No such mod"),
    ("POST", "/zkNode/1a/VM/vm9", "1 -1 512 4294967296 2 0 pv", 500, "Wrong mem"),
    ("POST", "/zkNode/1a/VM/vm9", "1 -1 512 1024 2 0 p\tv", 400, None),
    ("POST", "/zkNode/1a/VM/" + "v" * 40, "1 -1 512 1024 2 0 pv", 500, "Wrong VM name"),
    ("POST", "/zkNode/1a/VM/vm1", "1 -1 512 1024 2 0 pv", 409, None),
    ("POST", "/zkNode/1a/VM/vm9", "1 -1 512 1024 2 0 pv " + LONG, 500, None),
    ("POST", "/zkNode/1a/vNet/1", None, 409, None),
    ("POST", "/zkNode/1a/vNet/x1", None, 404, None),
    ("POST", "/zkNode/1a/vLan/7", None, 409, None),
    ("POST", "/zkNode/1a/vbMap/map1", "mirror", 409, None),
    ("POST", "/zkNode/1a/vbMap/a,b", "mirror,1", 400, None),
    ("POST", "/zkNode/1a/vbMap/" + "m" * 32, "mirror", 500, "Wrong VBMAP uuid"),
    ("POST", "/zkNode/1a/vbMap/map3", LONG, 500, None),
    ("POST", "/zkNode/1a/RDMA/remoteAccessed", "100000000 1000 2000", 500, "Wrong ZK ID 100000000"),
    ("POST", "/zkNode/1a/RDMA/remoteAccessed", "1 2", 500, None),
    ("POST", "/zkNode/1a/RDMA/localExported", "zz", 500, None),
    ("POST", "/zkNode/1a/RDMA/other", "1", 500, None),
    ("POST", "/zkNode/1a/Mod", "kernel 10x 200", 500, None),
    ("POST", "/zkNode/1a/Mod", "kernel", 500, "Missing modstart"),
    ("POST", "/zkNode/1a/Mod", "", 500, "Missing modname"),
    ("POST", "/zkNode/1a/livepatch/p1", "zz", 500, None),
    ("POST", "/zkNode/1a/livepatch/p1", "", 500, None),
    ("POST", "/zkNode/1a/LUN", "1a 7 0 2097152 16 02:00:00:00:04:05", 500, "Missing Checkpoint Number"),
    ("POST", "/zkNode/1a/LUN", "1a 7 0 2097152 16 02:00:00:00:04:05 9 3", 500, "Missing V2P alloc unit"),
    ("POST", "/zkNode/1a/LUN", "1a 7 0 2097152 16 02:00:00:00:04:05 9 3 4", 500, "Missing V2P memregion id"),
    ("POST", "/zkNode/1a/LUN", "1a 70000 0 2097152 16 02:00:00:00:04:05 9", 500, "Wrong major"),
    ("POST", "/zkNode/1a/LUN", "1a 7 0 2097152 16 02:00:00:00:04:05x 9", 500, None),
    ("POST", "/zkNode/1a/LUN", "1x 7 0 2097152 16 02:00:00:00:04:05 9", 500, "Wrong ZK ID 1x"),
    ("POST", "/zkNode/1a/LUN/ffff", "1a 7 0 2097152 16 02:00:00:00:04:05 9", 404, "No such LUN ffff"),
    ("POST", "/zkNode/zz/LUN", "1a 7 0 2097152 16 02:00:00:00:04:05 9", 404, "Wrong ZK ID zz"),
    ("POST", "/zkNode/1b/LUN", "1a 7 0 2097152 16 02:00:00:00:04:05 9", 404, "No such ZK 1b"),
    ("POST", "/zkNode/1a", "x", 500, None),
    # DELETE
    ("DELETE", "/zkNode/1a/Mod/65536", None, 404, None),
    ("DELETE", "/zkNode/1a/Mod/9", None, 404, None),
    ("DELETE", "/zkNode/1a/VM/" + "v" * 40, None, 404, "Wrong VM name"),
    ("DELETE", "/zkNode/1a/VM/nope", None, 404, "No such VM nope"),
    ("DELETE", "/zkNode/1b/VM/vm1", None, 404, "No such ZK 1b"),
    ("DELETE", "/zkNode/1a/LUN/ffff", None, 404, "No such LUN ffff"),
    ("DELETE", "/zkNode/1a/RDMA/other/10", None, 500, None),
    ("DELETE", "/zkNode/1a/RDMA/localExported/99", None, 404, None),
    ("DELETE", "/zkNode/1a/vbMap/nomap", None, 404, None),
    ("DELETE", "/zkNode/1a/vNet/5", None, 404, None),
    ("DELETE", "/zkNode/1a/livepatch/p9", None, 404, None),
]


@pytest.fixture(scope="module")
def seg(segment):
    add_node(segment, copy.deepcopy(MODEL), networks=NETWORKS, vnets=[9])
    segment.refresh(*REFRESH)
    netns.wait_for(lambda: "9" in segment.daemon.get_json("/zkNode/1a/vNet"), what="vnet 9")
    return segment


def sent_by_call(frames):
    return [f for f in frames if f["op"] not in TIMER_OPS and not (f["op"] == 0x5f and f["text"] == "8 0 0 0 0")]


@pytest.mark.parametrize("method,path,body,status,message", CASES,
                         ids=["%s %s %s" % (c[0], c[1][:40], (c[2] or "")[:30]) for c in CASES])
def test_refused(seg, method, path, body, status, message):
    seg.frames()
    before = len(seg.daemon.log_text())
    r = seg.daemon.request(method, path, body)
    assert r.status == status and r.body == "", r
    assert r.header("Connection") == "close"
    if message:
        assert message in seg.daemon.log_text()[before:]
    assert sent_by_call(seg.frames()) == []
    # the daemon is still there and answers
    assert seg.daemon.request("GET", "/zkNode/1a/VM/vm1").status == 200
