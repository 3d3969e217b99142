"""The storage-node steps of an installation against a real sshd: copies into the installation disk
and the controller disks with rsync over ssh, commands over SSH, the boot-loader change, the version
copy to the secondaries and the restart of every node through corald, the primary last."""
import os
import shutil
import time

import pytest

from helpers import action, element, md5, message, package, targz
from nodes import StorageNodes

MID, PID = 1, 101
KERNEL = b"kernel v2\n"
API = b"storage api v2\n"
PRIMARY, SEC1, SEC2 = "127.0.0.11", "127.0.0.12", "127.0.0.13"


@pytest.fixture
def nodes(tmp_path):
    n = StorageNodes(tmp_path / "nodes", [PRIMARY, SEC1, SEC2])
    yield n
    n.stop()


def platform_rows(db):
    db.sql(
        "INSERT INTO storage_nodes VALUES"
        " ('m1,m2', '%s', '/dev/sda2,/dev/sdb2', 'primary', 'a1'),"
        " ('m3', '%s', '/dev/nvme0n1p2', 'secondary', 'a2'),"
        " ('m4', '%s', '/dev/sdc2', 'secondary', 'a3');"
        # Two disks share member m3: the one made first (31 December 2022) is node 2's.
        "INSERT INTO vdisks (real_name, uuid, members, is_reserved, size_mb) VALUES"
        " ('vd_01022023120000_x', 'u-1', 'm1,m3,m4', 0, 10),"
        " ('vd_12312022120000_y', 'u-2', 'm3', 0, 10);" % (PRIMARY, SEC1, SEC2),
        database="platform")


def start_client(tessik, upgrade_server, nodes, corald, tmp_path, elements, actions, archive, reboot=True, conf=None):
    upgrade_server.messages[("plat-a", "1.0.0")] = [message(MID, plinth_id=PID)]
    upgrade_server.files["pkg.tar.gz"] = archive
    upgrade_server.packages[PID] = package(PID, elements, actions, reboot=reboot,
                                           url=upgrade_server.archive_url("pkg.tar.gz"), checksum=md5(archive))
    cfg = {"default_storage_port": nodes.port, "corald_url": corald.url}
    cfg.update(conf or {})
    c = tessik(conf=cfg, start=False)
    nodes.install_client_key(c.home)
    c.start()
    with open(c.conf["version_file_path"], "w") as f:
        f.write("1.0.0")
    assert c.get("/tessikc/messages").status_code == 200
    assert c.put("/tessikc/messages/%d/download" % MID).status_code == 202
    assert c.wait_status(MID, "Downloaded", "Download Failed")[1] == "Downloaded", c.log()[-3000:]
    return c


def install(c, timeout=120):
    assert c.put("/tessikc/messages/%d/install" % MID).status_code == 202
    return c.wait_status(MID, "Upgraded", "Upgrade Failed", timeout=timeout)


def test_installation_reaches_every_node(tessik, upgrade_server, platform_db, nodes, corald, tmp_path):
    platform_rows(platform_db)
    local_api = tmp_path / "opt" / "api"
    local_api.mkdir(parents=True)
    (local_api / "storage-api").write_bytes(b"storage api v1\n")
    ran = tmp_path / "ran-on"
    # Installation disks (partition 1 of each node's disk) with the old kernel and boot config.
    inst = {PRIMARY: nodes.disk(PRIMARY, "/dev/sda1"), SEC1: nodes.disk(SEC1, "/dev/nvme0n1p1"),
            SEC2: nodes.disk(SEC2, "/dev/sdc1")}
    for d in inst.values():
        os.makedirs(os.path.join(d, "boot", "grub"))
        open(os.path.join(d, "boot", "kernel.img"), "wb").write(b"kernel v1\n")
        open(os.path.join(d, "boot", "grub", "grub.cfg"), "w").write("linux /vmlinuz quiet ro\n")
    # Controller disks of the secondaries, with the folders the copies go to.
    ctrl = {SEC1: nodes.disk(SEC1, "/dev/IS-m3/u-2"), SEC2: nodes.disk(SEC2, "/dev/IS-m4/u-1")}
    archive = targz([("boot", None), ("boot/kernel.img", KERNEL), ("api", None), ("api/storage-api", API)])
    elements = [element(10, PID, "Dravik"), element(11, PID, "InstallationStorageVM"), element(12, PID, "StorageAPI")]
    actions = [action(1, 10, "CopyFileAction", "boot/kernel.img", "/", md5(KERNEL)),
               action(2, 10, "PerformCustomScriptAction", "",
                      "echo $(echo $SSH_CONNECTION | cut -d' ' -f3) >> %s" % ran),
               action(3, 11, "UpdateGrubAction", "", "quiet splash"),
               action(4, 11, "StopService", "", "zk-agent"),
               action(5, 12, "CopyFileAction", "api/storage-api", str(tmp_path / "opt") + "/", md5(API))]
    c = start_client(tessik, upgrade_server, nodes, corald, tmp_path, elements, actions, archive)
    for d in ctrl.values():
        os.makedirs(d + str(local_api), exist_ok=True)
        os.makedirs(d + os.path.dirname(c.conf["version_file_path"]), exist_ok=True)
    row = install(c)
    assert row[1:] == ["Upgraded", ""], c.log()[-5000:]

    for node, d in inst.items():
        assert open(os.path.join(d, "boot", "kernel.img"), "rb").read() == KERNEL
        assert open(os.path.join(d, "boot", "kernel.img.back"), "rb").read() == b"kernel v1\n"
        assert open(os.path.join(d, "boot", "grub", "grub.cfg")).read() == "linux /vmlinuz splash ro\n"
        assert open(os.path.join(d, "boot", "grub", "grub.cfg.bck")).read() == "linux /vmlinuz quiet ro\n"
    # The custom script ran once on every node, never locally.
    assert sorted(open(ran).read().split()) == [PRIMARY, SEC1, SEC2]
    # The service was stopped on the local host, once per node.
    assert open(c.env["TESSIK_TEST_LOG"]).read().splitlines() == ["sudo systemctl stop -- zk-agent"] * 3
    # StorageAPI: locally with a backup, then into each secondary's controller disk, not the primary's.
    assert (local_api / "storage-api").read_bytes() == API
    assert (local_api / "storage-api.back").read_bytes() == b"storage api v1\n"
    for d in ctrl.values():
        assert open(d + str(local_api / "storage-api"), "rb").read() == API
        assert open(d + c.conf["version_file_path"]).read() == "1.1.0"
    assert not os.path.exists(os.path.join(nodes.disks, PRIMARY, "_dev_IS-m1_u-1"))
    # Every mount was undone.
    log = nodes.node_log()
    assert sum(" mount " in l for l in log) == sum(" umount " in l for l in log) > 0
    assert nodes.mounted() == 1
    # The secondaries were restarted first, then the primary.
    deadline = time.time() + 20
    while len(corald.calls) < 3 and time.time() < deadline:
        time.sleep(0.1)
    ids = [n for n, _, _ in corald.calls]
    assert sorted(ids[:2]) == ["a2", "a3"] and ids[2] == "a1"


@pytest.mark.parametrize("case, expect", [
    ("missing device", "exit status 32"),
    ("failing backup copy", "exit status 1"),
    ("no platform database", "cannot be read from the platform database"),
    ("link out of the disk", "does not stay on the disk mounted at /mnt"),
    ("failed reboot", "Failed to reboot node a2; restarted: [], not restarted: [a2, a3, a1 (primary)]"),
])
def test_node_step_failures(tessik, upgrade_server, platform_db, nodes, corald, tmp_path, case, expect):
    platform_rows(platform_db)
    # Where a copy led out of a node's disk by a link on it would land.
    outside = tmp_path / "node-outside"
    outside.mkdir()
    for node, dev in ((PRIMARY, "/dev/sda1"), (SEC1, "/dev/nvme0n1p1"), (SEC2, "/dev/sdc1")):
        d = nodes.disk(node, dev)
        if case == "link out of the disk" and node == SEC1:
            os.symlink(outside, os.path.join(d, "boot"))
            continue
        os.makedirs(os.path.join(d, "boot"), exist_ok=True)
        if case == "failing backup copy" and node == SEC1:
            os.makedirs(os.path.join(d, "boot", "kernel.img"))  # cp refuses to copy a folder
        elif node != SEC2:
            # A file new on the disk (node 3) needs no backup.
            open(os.path.join(d, "boot", "kernel.img"), "wb").write(b"kernel v1\n")
    if case == "missing device":
        shutil.rmtree(os.path.join(nodes.disks, SEC2, "_dev_sdc1"))
    conf = {}
    if case == "no platform database":
        conf["platform_db_connection_string"] = "nobody:x@tcp(127.0.0.1:1)/platform"
    reboot = case == "failed reboot"
    if reboot:
        corald.status["a2"] = 404
    archive = targz([("boot", None), ("boot/kernel.img", KERNEL)])
    if reboot:
        elements = [element(10, PID, "Local")]
        actions = [action(1, 10, "PerformCustomScriptAction", "", "true")]
    else:
        elements = [element(10, PID, "Dravik")]
        actions = [action(1, 10, "CopyFileAction", "boot/kernel.img", "/", md5(KERNEL))]
    c = start_client(tessik, upgrade_server, nodes, corald, tmp_path, elements, actions, archive, reboot=reboot,
                     conf=conf)
    if reboot:
        platform_db.sql("DELETE FROM vdisks WHERE uuid='u-2'; UPDATE vdisks SET members='m1,m3,m4'",
                        database="platform")
        # The version copy to the secondaries' controller disks must find its folders.
        for node, dev in ((SEC1, "/dev/IS-m3/u-1"), (SEC2, "/dev/IS-m4/u-1")):
            os.makedirs(nodes.disk(node, dev) + os.path.dirname(c.conf["version_file_path"]), exist_ok=True)
        assert install(c)[1] == "Upgraded"
        row = c.wait_status(MID, "Upgrade Failed", timeout=60)
        assert [n for n, _, _ in corald.calls] == ["a2"] * 4
    else:
        row = install(c)
    assert row[1] == "Upgrade Failed", c.log()[-3000:]
    assert expect in row[2]
    assert nodes.mounted() == 1
    assert os.listdir(outside) == []
    if not reboot:
        assert open(c.conf["version_file_path"]).read() == "1.0.0"
