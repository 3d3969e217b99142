"""POST, PUT and DELETE routes: the frame each call sends (op and payload as the node receives
them), the answer once the node replied, the Location header and the list requests that follow."""
import copy
import time

import pytest

import netns
from conftest import NODE, add_node

VLAN = 1 << 63
MODEL = {
    "vms": [{"name": "vm1", "domid": 3, "mem": 512, "vcpus": 2, "state": "r-----", "pool": 0},
            {"name": "other", "domid": 4, "mem": 512, "vcpus": 1}],
    "mods": [{"idx": 1, "name": "kernel", "start": 0x100000, "size": 0x200000}],
    "vifs": [{"id": 7, "domid": 3, "netid": 9}, {"id": 8, "domid": 4, "netid": 9}],
    "luns": [{"name": "1a04050007", "replicas": []}],
    "vbmaps": [{"num": 1, "uuid": "map1", "members": [{"lun": "1a04050007"}]}],
    "livepatches": [{"name": "p1", "state": 1}],
    "pools": [{"id": 3, "ncpus": 2, "cpulist": "2-3"}],
    "mregs": [{"id": 0x10, "zk": NODE, "vaddr": 0x1000, "size": 0x1000}],
}
NETWORKS = [{"type": "phys", "id": 1}, {"type": "vlan", "id": VLAN + 7}]
REFRESH = ["refresh_vms", "refresh_mods", "refresh_vifs", "refresh_luns", "refresh_livepatches",
           "refresh_cpupools", "refresh_mregs", "refresh_nws"]

# op codes the follow-ups send
OP_NW_LIST, OP_VM_LIST, OP_NUMA, OP_LUN_LIST, OP_POOL, OP_MREG_LIST, OP_MOD_LIST, OP_LP_LIST = (
    0xc3, 0x02, 0x16, 0x1c, 0x5f, 0x89, 0x49, 0xb9)
OP_VIF_LIST, OP_VCPUINFO, OP_ADVERTISE = 0x1a, 0x20, 0x78


@pytest.fixture(scope="module")
def seg(segment):
    add_node(segment, copy.deepcopy(MODEL), networks=NETWORKS, vnets=[9])
    return segment


@pytest.fixture
def fresh(seg):
    """The node's model as MODEL says, and the daemon's view of it refreshed."""
    seg.zk.set_node(NODE, model=copy.deepcopy(MODEL), networks=NETWORKS, vnets=[9])
    seg.zk.faults()
    seg.refresh(*REFRESH)
    netns.wait_for(lambda: "9" in seg.daemon.get_json("/zkNode/1a/vNet"), what="vnet 9")
    seg.frames()
    return seg


# method, path, body, status, (op, payload) of the request, Location, follow-up ops
CASES = [
    ("POST", "/zkNode/1a/vNet/20", None, 201, (0x71, "20"), "/zkNode/1a/vNet/20", [OP_ADVERTISE, OP_NW_LIST]),
    ("POST", "/zkNode/1a/vLan/12", None, 201, (0x71, str(VLAN + 12)), "/zkNode/1a/vLan/12", [OP_NW_LIST]),
    ("POST", "/zkNode/1a/VM/vm9", "1 -1 512 1024 2 0 pv", 201, (0x51, "1 -1 512 1024 2 0 vm9 pv"),
     "/zkNode/1a/VM/vm9", [OP_VM_LIST, OP_NUMA]),
    ("POST", "/zkNode/1a/VM/dn-5", "1 -1 512 1024 2 0 pv console=hvc0 root=/dev/xvda1", 201,
     (0x51, "1 -1 512 1024 2 0 dn-5 pv console=hvc0 root=/dev/xvda1"), "/zkNode/1a/VM/dn-5", [OP_VM_LIST]),
    ("POST", "/zkNode/1a/vbMap/map2", "mirror,2097152,1,deadbeef0004ff94,aoe", 201,
     (0x61, "map2,mirror,2097152,1,deadbeef0004ff94,aoe"), "/zkNode/1a/vbMap/map2", [OP_LUN_LIST]),
    ("POST", "/zkNode/1a/cpuPool", "", 201, (0x5f, "1 0 0 0 0"), "/zkNode/1a/cpuPool/4", [OP_POOL]),
    ("POST", "/zkNode/1a/RDMA/remoteAccessed", "1b 7f0000 2000", 201, (0x90, "1b:7f0000:2000"),
     "/zkNode/1a/RDMA/remoteAccessed/11", [OP_MREG_LIST]),
    ("POST", "/zkNode/1a/livepatch/p2", "3f", 201, (0xb6, "p2 3f"), "/zkNode/1a/livepatch/p2", [OP_LP_LIST]),
    ("POST", "/zkNode/1a/LUN", "1a 7 0 2097152 16 02:00:00:00:04:05 9", 201,
     (0x5e, "26 1029 7 0 2097152 16 02:00:00:00:04:05 9 0 0 0 0"), "/zkNode/1a/LUN/1a04050007", [OP_LUN_LIST]),
    ("POST", "/zkNode/1a/LUN/1a04050007", "1a 7 0 2097152 16 02:00:00:00:04:05 9 3 4096 5", 201,
     (0x5e, "26 1029 7 0 2097152 16 02:00:00:00:04:05 9 1a04050007 3 4096 5"), "/zkNode/1a/LUN/1a04050007", []),
    ("PUT", "/zkNode/1a", "reboot", 201, (0x5a, "0"), None, [OP_ADVERTISE]),
    ("PUT", "/zkNode/1a", "host_ctrl=1", 201, (0x6b, "host_ctrl=1"), None, [OP_ADVERTISE]),
    ("PUT", "/zkNode/1a", "refresh_vms extra words", 201, (0x02, ""), None, []),
    ("PUT", "/zkNode/1a/cpuPool/3", "addcpu 2-5", 204, (0x5f, "4 3 0 0 2-5"), None, [OP_POOL]),
    ("PUT", "/zkNode/1a/cpuPool/3", "rmcpu 2", 204, (0x5f, "5 3 0 0 2"), None, [OP_POOL]),
    ("PUT", "/zkNode/1a/LUN/1a04050007", "destroy 1a04050007", 201, (0x65, "destroy 1a04050007"), None, [OP_LUN_LIST]),
    ("PUT", "/zkNode/1a/vLan/7", "addphysnetif 2", 201, (0x7c, "%d 2" % (VLAN + 7)), "/zkNode/1a/vLan/7", [OP_NW_LIST]),
    ("PUT", "/zkNode/1a/vLan/7", "addsfcnetif -1", 201, (0x7d, "%d -1" % (VLAN + 7)), "/zkNode/1a/vLan/7", []),
    ("PUT", "/zkNode/1a/livepatch/p1", "apply 5000", 201, (0xb8, "p1 apply 5000"), "/zkNode/1a/livepatch/p1",
     [OP_LP_LIST]),
    ("PUT", "/zkNode/1a/vNet/9", "dedicated_set", 201, (0xc4, "9"), "/zkNode/1a/vNet/9", [OP_NW_LIST]),
    ("PUT", "/zkNode/1a/vNet/9/filter/255", None, 201, (0x7b, "9 255"), "/zkNode/1a/vNet/9", []),
    ("PUT", "/zkNode/1a/vNet/9/physnetif/-2", None, 201, (0x7c, "9 -2"), "/zkNode/1a/vNet/9", []),
    ("PUT", "/zkNode/1a/vNet/9/sfc/enable", None, 201, (0x7f, "9"), "/zkNode/1a/vNet/9", []),
    ("PUT", "/zkNode/1a/vNet/9/macMasking/disable", None, 201, (0xc2, "9"), "/zkNode/1a/vNet/9", []),
    ("PUT", "/zkNode/1a/VM/vm1", "pause\n", 204, (0x53, "3"), None, [OP_VM_LIST]),
    ("PUT", "/zkNode/1a/VM/vm1", "shutdown", 204, (0x56, "3"), None, [OP_VM_LIST]),
    ("PUT", "/zkNode/1a/VM/vm1", "addvif 7 02:00:0a:1b:2c:3d", 204, (0x57, "3 7 02:00:0a:1b:2c:3d"),
     "/zkNode/1a/VM/vm1/VIF/9", [OP_VIF_LIST]),
    ("PUT", "/zkNode/1a/VM/vm1", "setdc 7", 204, (0x96, "7"), None, [OP_VIF_LIST]),
    ("PUT", "/zkNode/1a/VM/vm1", "delvif 7", 204, (0x67, "3 7 0"), None, [OP_VIF_LIST]),
    ("PUT", "/zkNode/1a/VM/vm1", "disconnectvbd 51713", 204, (0x68, "3 51713 2"), None, []),
    ("PUT", "/zkNode/1a/VM/vm1", "cpupool 3", 204, (0x5f, "6 3 0 3 0"), None, [OP_POOL]),
    ("PUT", "/zkNode/1a/VM/vm1", "vcpupin 1 2", 204, (0x5b, "3 1 2"), None, [OP_VCPUINFO]),
    ("PUT", "/zkNode/1a/VM/vm1", "vcpuunpin 1", 204, (0x5c, "3 1"), None, [OP_VCPUINFO]),
    ("PUT", "/zkNode/1a/VM/vm1", "settarget mem=1024 now", 204, (0x60, "3 mem=1024 now"), None, []),
    ("DELETE", "/zkNode/1a/vNet/9", None, 200, (0x72, "9"), None, [OP_ADVERTISE]),
    ("DELETE", "/zkNode/1a/vLan/7", None, 200, (0x72, str(VLAN + 7)), None, [OP_NW_LIST]),
    ("DELETE", "/zkNode/1a/VM/vm1", None, 200, (0x52, "3"), None, [OP_VM_LIST, OP_NUMA]),
    ("DELETE", "/zkNode/1a/LUN/1a04050007", None, 200, (0x65, "destroy 1a04050007"), None, [OP_LUN_LIST]),
    ("DELETE", "/zkNode/1a/vbMap/map1", None, 200, (0x62, "map1"), None, [OP_LUN_LIST]),
    ("DELETE", "/zkNode/1a/cpuPool/3", None, 200, (0x5f, "2 3 0 0 0"), None, [OP_POOL]),
    ("DELETE", "/zkNode/1a/RDMA/remoteAccessed/10", None, 200, (0x88, "10"), None, [OP_MREG_LIST]),
    ("DELETE", "/zkNode/1a/Mod/1", None, 200, (0x66, "1"), None, [OP_MOD_LIST]),
    ("DELETE", "/zkNode/1a/livepatch/p1", None, 200, (0xb8, "p1 unload 0"), None, [OP_LP_LIST]),
    ("DELETE", "/zkNode/1a/livepatch/p1", "2500", 200, (0xb8, "p1 unload 2500"), None, []),
]


@pytest.mark.parametrize("method,path,body,status,sent,location,followups", CASES,
                         ids=["%s %s %s" % (c[0], c[1], (c[2] or "").strip()) for c in CASES])
def test_change(fresh, method, path, body, status, sent, location, followups):
    r = fresh.daemon.request(method, path, body)
    assert (r.status, r.reason, r.body) == (status, "OK", ""), r
    assert r.header("Connection") is None
    assert r.header("Location") == location
    op, payload = sent
    if followups:
        time.sleep(0.2)
    frames = fresh.frames()
    mine = [f for f in frames if f["op"] == op]
    assert mine and mine[0]["text"] == payload, frames
    assert mine[0]["node"] == NODE and mine[0]["digest_ok"]
    for fop in followups:
        netns.wait_for(lambda: any(f["op"] == fop for f in frames + fresh.frames(clear=False)),
                       what="follow-up %#x" % fop)


def test_vm_post_appears_after_refresh(fresh):
    d = fresh.daemon
    assert "vm7" not in d.get_json("/zkNode/1a/VM")
    r = d.request("POST", "/zkNode/1a/VM/vm7", "1 -1 256 256 1 0 hvm")
    assert r.status == 201
    vm = netns.wait_for(lambda: d.get_json("/zkNode/1a/VM").get("vm7"), what="vm7 in the VM list")
    assert vm["memmb"] == 256 and vm["state"] == "-b----"
    # the same name again is refused before the body is read, and nothing is sent
    fresh.frames()
    r = d.request("POST", "/zkNode/1a/VM/vm7", "garbage")
    assert (r.status, r.reason) == (409, "ALREADY EXISTS") and r.header("Connection") == "close"
    assert not [f for f in fresh.frames() if f["op"] == 0x51]


def test_json_answers_of_module_and_region(fresh):
    d = fresh.daemon
    r = d.request("POST", "/zkNode/1a/Mod", "kernel 0x100000 0x200000")
    assert r.status == 200, r
    assert r.body == '{\n    "2": {\n        "name": "",\n        "region": "0",\n        "cmdline": ""\n    }\n}\n'
    assert fresh.frames()[0]["text"] == "kernel 100000 200000 "
    mod = netns.wait_for(lambda: d.get_json("/zkNode/1a/Mod").get("2", {}).get("name"), what="module list")
    assert mod == "kernel"
    r = d.request("POST", "/zkNode/1a/RDMA/localExported", "0x2000")
    assert r.status == 200, r
    region = r.json()
    assert list(region) == ["11"] and region["11"]["size"] == "0x00000000002000" and region["11"]["zk"] == "1a"


@pytest.mark.parametrize("fault,status,reason", [
    ({"silent": True}, 504, "TIMEOUT"),
    ({"status": 5}, 500, "ERROR"),
])
def test_node_failure(fresh, fault, status, reason):
    fresh.zk.faults(**fault)
    for method, path, body in (("DELETE", "/zkNode/1a/VM/vm1", None), ("PUT", "/zkNode/1a", "refresh_vms"),
                               ("POST", "/zkNode/1a/cpuPool", "")):
        r = fresh.daemon.request(method, path, body)
        assert (r.status, r.reason, r.body) == (status, reason, ""), (path, r)
        assert r.header("Connection") == "close"
    fresh.zk.faults()
    ops = [f["op"] for f in fresh.frames()]
    # the failed calls start no list refresh (only the three requests went out)
    assert sorted(ops) == sorted([0x52, 0x02, 0x5f]), ops
    if status == 500:
        assert "zk returned status=5 tag=0x" in fresh.daemon.log_text()


def test_reply_without_number(fresh):
    fresh.zk.faults(reply_text={"95": "no id here"})
    r = fresh.daemon.request("POST", "/zkNode/1a/cpuPool", "")
    assert (r.status, r.reason) == (500, "ERROR")
    assert "ptr=no id here" in fresh.daemon.log_text()
    time.sleep(0.3)
    assert [f["op"] for f in fresh.frames()] == [0x5f]     # no pool list follows


def test_vlan_class_networks_refresh_through_the_list(fresh):
    big = str(VLAN + 12)
    r = fresh.daemon.request("POST", "/zkNode/1a/vNet/" + big)
    assert r.status == 201 and r.header("Location") == "/zkNode/1a/vNet/" + big
    time.sleep(0.3)
    ops = [f["op"] for f in fresh.frames()]
    assert 0x71 in ops and OP_NW_LIST in ops and OP_ADVERTISE not in ops, ops
    r = fresh.daemon.request("DELETE", "/zkNode/1a/vNet/%d" % (VLAN + 7))
    assert r.status == 200
    time.sleep(0.3)
    ops = [f["op"] for f in fresh.frames()]
    assert 0x72 in ops and OP_NW_LIST in ops and OP_ADVERTISE not in ops, ops
