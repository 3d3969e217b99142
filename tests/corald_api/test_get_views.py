"""GET routes against a known simulator model: what each view shows, in which order, and the
answers for paths that do not parse or name nothing."""
import pytest

import netns

from conftest import NODE, add_node

MODEL = {
    "vms": [{"name": "vm2", "domid": 3, "mem": 512, "vcpus": 2, "state": "r-----", "cputime": 77, "pool": 4},
            {"name": "vm1", "domid": 5, "mem": 256, "vcpus": 1, "state": "--p--d", "pool": 4}],
    "mods": [{"idx": 1, "name": "kernel", "start": 0x100000, "size": 0x200000, "region": 0, "cmdline": "console=hvc0 quiet"},
             {"idx": 2, "name": "initrd", "region": 3, "cmdline": ""}],
    "vifs": [{"id": 7, "domid": 3, "kind": 0, "netid": 20, "mtu": 1500, "mac": "02:aa:bb:cc:dd:ee", "link": 1,
              "tx": [5, 700], "rx": [3, 300]},
             {"id": 8, "domid": -1, "kind": 3, "netid": 21, "mac": "02:00:00:00:00:08", "link": 0}],
    "vbds": [{"vm": "vm2", "domid": 3, "dev": "xvda1", "vbmap": "map1", "sectsize": 512, "nsect": 4096}],
    "luns": [{"name": "1a04050007", "seqno": 9, "nsect": 2048, "qlen": 16, "msgsect": 8,
              "replicas": [{"index": 0, "mac": "0a:1b:2c:3d:4e:5f", "shelf": 1, "slot": 2, "flags": 0x32000007},
                           {"index": 1, "mac": "02:00:00:00:00:01", "shelf": 1, "slot": 3, "flags": 0x0a}]}],
    "vbmaps": [{"num": 1, "uuid": "map1", "domid": 3, "nsect": 2048, "rdpolicy": "rr",
                "members": [{"lun": "1a04050007", "flags": 1, "err": 0}]}],
    "livepatches": [{"name": "p1", "state": 2, "err": -1}],
    "pools": [{"id": 4, "ncpus": 2, "sched": "credit", "domcnt": 2, "cpulist": "2-3"}],
    "mregs": [{"id": 0x11, "zk": NODE, "vaddr": 0, "size": 0x1000}, {"id": 0x12, "zk": 0x1b, "vaddr": 0x7f00, "size": 0x2000}],
    "numa": "hostinfo NODES 2 CPUS 4 MEMSIZE 8192\n"
            "cpuinfo CPU 0 NODE 0 DIST 10 10 20 20\ncpuinfo CPU 1 NODE 0 DIST 10 10 20 20\n"
            "cpuinfo CPU 2 NODE 1 DIST 20 20 10 10\ncpuinfo CPU 3 NODE 1 DIST 20 20 10 10\n"
            "meminfo x NODE 0 start 0 size 1000 free 400 dist 10 20\nmeminfo x NODE 0 start 1000 size 24 free 0 dist 10 20\n"
            "meminfo x NODE 1 start 2000 size 500 free 500 dist 20 10\n",
}

REFRESH = ["refresh_vms", "refresh_mods", "refresh_vifs", "refresh_luns", "refresh_livepatches",
           "refresh_cpupools", "refresh_mregs", "refresh_numa", "refresh_nws"]


@pytest.fixture(scope="module")
def seg(segment):
    add_node(segment, MODEL, chassis=1, blade=2, group=3,
             networks=[{"type": "phys", "id": 1, "flags": 0x11}, {"type": "vlan", "id": (1 << 63) + 5, "flags": 0}])
    segment.refresh(*REFRESH)
    segment.refresh("refresh_vbds")  # after the VM list: VBDs name their VM
    # the hardware description is asked for every second until it is known
    netns.wait_for(lambda: "hwinfo" in segment.daemon.get_json("/zkNode/1a")["1a"], what="hwinfo")
    return segment


# path -> expected JSON document (exact)
VIEWS = [
    ("/zkNode/1a/VM/vm2", {"vm2": {
        "domid": 3, "memmb": 512, "max_vcpus": 2, "state": "r-----", "cpupool": 4, "cputime": 77, "VCPUS": {},
        "VIF": {"7": {"domid": 3, "netid": "20", "xdevid": 0, "xdevstate": 4, "txpkts": 5, "txbytes": 700,
                      "rxpkts": 3, "rxbytes": 300, "type": "virtual", "mtu": 1500, "mac": "02:aa:bb:cc:dd:ee",
                      "link_is_up": 1}},
        "VBD": {"xvda1": {"vbmap": "map1", "sectsize": 512, "nsectors": 4096, "xdevid": 51712, "xdevstate": 4}},
        "pcidev": {}}}),
    ("/zkNode/1a/Mod", {"1": {"name": "kernel", "region": "0", "cmdline": "console=hvc0 quiet"},
                        "2": {"name": "initrd", "region": "0x3", "cmdline": ""}}),
    ("/zkNode/1a/Mod/2", {"2": {"name": "initrd", "region": "0x3", "cmdline": ""}}),
    ("/zkNode/1a/LUN", {"1a04050007": {"seqno": 9, "nsect": 2048, "qlen": 16, "msgsect": 8, "replicas": [
        {"index": 0, "mac": "0a:1b:2c:3d:4e:5f", "slot": 2, "shelf": 1, "flags": "master,inactive,resync,pct-50"},
        {"index": 1, "mac": "02:00:00:00:00:01", "slot": 3, "shelf": 1, "flags": "master,active,local"}]}}),
    ("/zkNode/1a/vbMap/map1", {"map1": {"domid": 3, "nsect": 2048, "luncount": 1, "suspend": 0, "rrios": 0,
                                        "priodev": 0, "mode": "mirror", "rdpolicy": "rr", "rdios_total": 0,
                                        "rdios_pending": 0, "wrios_total": 0, "wrios_pending": 0,
                                        "vbLun": ["1a04050007"]}}),
    ("/zkNode/1a/livepatch", {"p1": {"state": 2, "error": -1}}),
    ("/zkNode/1azz/livepatch/p1", {"p1": {"state": 2, "error": -1}}),
    ("/zkNode/1a/cpuPool/4", {"4": {"ncpus": 2, "sched": "credit", "domcnt": 2, "cpulist": "2-3", "vcpus": 3}}),
    ("/zkNode/1a/RDMA", {"localExported": {"11": {"vaddr": "0000000000000000", "size": "0x00000000001000", "zk": "1a"}},
                         "remoteAccessed": {"12": {"vaddr": "0x00000000007f00", "size": "0x00000000002000", "zk": "1b"}}}),
    ("/zkNode/1a/RDMA/remoteAccessed/12", {"remoteAccessed": {"12": {"vaddr": "0x00000000007f00",
                                                                     "size": "0x00000000002000", "zk": "1b"}}}),
    ("/zkNode/1a/Node", {"0": {"memtotal": 1024, "memavail": 400, "Core": {"0": {}, "1": {}}},
                         "1": {"memtotal": 500, "memavail": 500, "Core": {"2": {}, "3": {}}}}),
    ("/zkNode/1a/vLan", {"5": {}}),
    ("/Chassis/1/Blade/2/zkGroup/3", {"3": {"zkNode": ["1a"]}}),
    ("/Chassis", {"1": {"Blade": {"2": {"zkGroup": {"3": {"zkNode": ["1a"]}}}}}}),
]


@pytest.mark.parametrize("path,expected", VIEWS, ids=[v[0] for v in VIEWS])
def test_view(seg, path, expected):
    r = seg.daemon.request("GET", path)
    assert r.status == 200, r
    assert r.header("Connection") == "close"
    assert r.body.endswith("}\n")
    assert r.json() == expected
    # indent of 4 spaces
    if expected:
        assert r.body.startswith("{\n    \"")


def test_key_order_and_node_view(seg):
    r = seg.daemon.request("GET", "/zkNode")
    doc = r.json()
    node = doc["1a"]
    assert list(node) == ["hwinfo", "changeset", "livepatch", "zkgroupid", "masterdkid", "hostctrl", "lastseen",
                          "MAC", "pcidev", "vNet", "Mod", "VIF", "VM", "LUN", "vbMap", "Node", "cpuPool", "RDMA"]
    assert node["MAC"] == ["02:00:00:00:00:1a"]
    assert node["zkgroupid"] == "3"
    assert list(node["VM"]) == ["vm1", "vm2"]          # ascending by name
    assert node["VM"]["vm1"]["state"] == "--p--d"
    assert list(node["vNet"]) == ["1", str((1 << 63) + 5)]   # VLANs after smaller ids
    assert node["vNet"]["1"]["dedicated"] is True and node["vNet"]["1"]["phys"] is True
    assert node["vNet"][str((1 << 63) + 5)]["vlan"] is True
    assert node["VIF"]["8"]["type"] == "external-zk"
    # the VIF of domain -1 is the node's but no VM's
    assert "8" not in node["VM"]["vm2"]["VIF"] and "8" not in node["VM"]["vm1"]["VIF"]


NOT_FOUND = [
    "/zkNode/1b", "/zkNode/100000000", "/zkNode/1a?x=1", "/zkNode/1a/VM/nope", "/zkNode/1azz/VM",
    "/zkNode/1a/Mod/-1", "/zkNode/1a/Mod/65536", "/zkNode/1a/Node/2147483648", "/zkNode/1a/vNet/5",
    "/zkNode/1a/vLan/6", "/zkNode/1a/LUN/" + "1" * 20, "/zkNode/1a/vbMap/" + "m" * 32, "/Chassis/10000",
    "/Chassis/1/Blade/9", "/zkNode/1a/cpuPool/x", "/zkNode/1a/RDMA/localExported/zz",
]
ERRORS = [
    "/", "/zkNode/1/Other", "/zkNode/1a/VM/a/b", "/Chassis/1/Blade/2/Group", "/zkNode/1a/RDMA/localExported/12",
    "/zkNode/1a/RDMA/other/11", "/zkNode/1a/RDMA/localExported/99", "/nothing",
]


@pytest.mark.parametrize("path", NOT_FOUND)
def test_not_found(seg, path):
    r = seg.daemon.request("GET", path)
    assert (r.status, r.reason, r.body) == (404, "NOT FOUND", ""), r
    assert r.header("Connection") == "close"


@pytest.mark.parametrize("path", ERRORS)
def test_error(seg, path):
    r = seg.daemon.request("GET", path)
    assert (r.status, r.reason, r.body) == (500, "ERROR", ""), r
    assert r.header("Connection") == "close"


def test_equivalent_paths_and_methods(seg):
    d = seg.daemon
    assert list(d.request("GET", "//zkNode//1a/").json()) == ["1a"]
    assert list(d.request("GET", "/zkNode/0x1A").json()) == ["1a"]
    assert d.request("HEAD", "/zkNode").status == 500
    assert d.request("PATCH", "/zkNode").status == 501
    for m in ("GET", "POST"):
        r = d.request(m, "/help")
        assert r.status == 200 and r.body.startswith("Usage:\n\nZelkovas:\n") and "Livepatches:" in r.body
        assert "VLAN networks:" in r.body and r.header("Connection") is None
