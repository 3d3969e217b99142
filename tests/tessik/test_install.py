"""Package installation on the local host: both databases dumped with the real mysqldump, every
element's actions run, the installed version written, the package files removed (the dumps kept),
the service restarted, or with a rebooting package every node restarted through corald."""
import json
import os
import time

import pytest

from helpers import action, element, md5, message, package, sha256, targz

MID, PID = 1, 101
APP = b"app v2\n"
CONF_DIR = targz([("conf", None), ("conf/a.cfg", b"a=1\n")])


def prepare(tessik, upgrade_server, tmp_path, actions, elements=None, reboot=False, conf=None, installed="1.0.0"):
    """A client with message 1 downloaded; `actions` get element 10 ("Local") unless elements are given."""
    opt = tmp_path / "opt"
    opt.mkdir(exist_ok=True)
    archive = targz([("bin", None), ("bin/app", APP), ("conf.tar.gz", CONF_DIR)])
    upgrade_server.messages[("plat-a", installed)] = [message(MID, plinth_id=PID, next_="1.1.0")]
    upgrade_server.files["pkg.tar.gz"] = archive
    upgrade_server.packages[PID] = package(PID, elements or [element(10, PID, "Local")], actions, reboot=reboot,
                                           url=upgrade_server.archive_url("pkg.tar.gz"), checksum=md5(archive))
    c = tessik(conf=conf)
    with open(c.conf["version_file_path"], "w") as f:
        f.write(installed + "\n")
    assert c.get("/tessikc/messages").status_code == 200
    assert c.put("/tessikc/messages/%d/download" % MID).status_code == 202
    assert c.wait_status(MID, "Downloaded", "Download Failed")[1] == "Downloaded", c.log()[-3000:]
    return c, opt


def install(c):
    r = c.put("/tessikc/messages/%d/install" % MID)
    assert r.status_code == 202, r.text
    assert r.json()["upgrade_status"] == "Upgrading"
    return c.wait_status(MID, "Upgraded", "Upgrade Failed")


def test_install_runs_every_action_and_keeps_the_dumps(tessik, upgrade_server, platform_db, tmp_path):
    opt = tmp_path / "opt"
    (opt / "bin").mkdir(parents=True)
    # The destination is the folder followed by the action's file name.
    (opt / "bin" / "app").write_bytes(b"app v1\n")
    marker = tmp_path / "script-ran"
    acts = [action(1, 10, "CopyFileAction", "bin/app", str(opt) + "/", md5(APP)),
            action(2, 10, "CopyDirAction", "conf", str(opt) + "/", sha256(CONF_DIR)),
            action(3, 10, "PerformCustomScriptAction", "", "echo \"$HOME\" > %s" % marker),
            action(4, 10, "PerformUpdateSQLAction", "", "UPDATE settings SET value='yes' WHERE name='upgraded'"),
            action(5, 10, "StartService", "", "storage api.service")]
    c, _ = prepare(tessik, upgrade_server, tmp_path, acts, conf={"platform_password": "platform-pw-3141"})
    row = install(c)
    assert row[1:] == ["Upgraded", ""], c.log()[-4000:]
    assert (opt / "bin" / "app").read_bytes() == APP
    assert (opt / "bin" / "app.back").read_bytes() == b"app v1\n"
    assert (opt / "conf" / "a.cfg").read_bytes() == b"a=1\n"
    assert marker.read_text().strip() == str(c.home)
    assert platform_db.sql("SELECT value FROM settings", database="platform") == [["yes"]]
    # The service name went as one argument.
    assert open(c.env["TESSIK_TEST_LOG"]).read().splitlines() == ["sudo systemctl start -- storage api.service"]
    assert open(c.conf["version_file_path"]).read() == "1.1.0"
    assert c.get("/tessikc/installed_version").json() == {"version": "1.1.0"}
    # The package files are gone, the dumps of both databases stay.
    folder = c.downloads / str(PID)
    assert sorted(os.listdir(folder)) == ["backup"]
    assert not (c.downloads / "pkg.tar.gz").exists()
    dumps = folder / "backup"
    assert sorted(os.listdir(dumps)) == ["platform.sql", "tessik.sql"]
    assert "CREATE TABLE `settings`" in (dumps / "platform.sql").read_text()
    assert "CREATE TABLE `messages`" in (dumps / "tessik.sql").read_text()
    assert oct(os.stat(dumps / "tessik.sql").st_mode & 0o777) == "0o600"
    assert open(os.path.join(c.workdir, "restarts")).read() == "restarted\n"
    # The whole flow (logins, download, installation) went by without a password or a token of
    # the upgrade server in the client's log, its standard error or output.
    out = c.log()
    assert "Performing actions..." in out and upgrade_server.tokens
    secrets = [platform_db.password, upgrade_server.password, "platform-pw-3141", *upgrade_server.tokens]
    for secret in secrets:
        for form in (secret, json.dumps(secret)[1:-1]):
            assert form not in out, "%r is in the log" % form


@pytest.mark.parametrize("case, expect", [
    ("failing script", "exit status 3"),
    ("unknown function", "names no action method"),
    ("grub outside installation disk", "names no action method"),
    ("zero-byte copy", None),
    ("destination not absolute", "must be an absolute folder path"),
    ("destination outside upgrade_path", "lies outside the folder"),
    ("destination climbing out", "must be an absolute folder path"),
    ("destination through a link out", "lies outside the folder"),
    ("destination through a link inside", None),
    ("failing detached script", "the detached installation script failed: exit status 4"),
])
def test_failed_installs_keep_the_package(tessik, upgrade_server, tmp_path, case, expect):
    opt = tmp_path / "opt"
    # Copies on this host are kept below opt/ (upgrade_path); a copy let out would land here.
    outside = tmp_path / "opt-other"
    (outside / "bin").mkdir(parents=True)
    if case == "failing script":
        acts = [action(1, 10, "PerformCustomScriptAction", "", "exit 3"),
                action(2, 10, "PerformCustomScriptAction", "", "touch %s" % (tmp_path / "after"))]
    elif case == "unknown function":
        acts = [action(1, 10, "RemoveEverything", "", "/")]
    elif case == "grub outside installation disk":
        acts = [action(1, 10, "UpdateGrubAction", "", "quiet splash")]
    elif case == "zero-byte copy":
        acts = [action(1, 10, "CopyFileAction", "bin/empty", str(opt) + "/", md5(b""))]
    elif case == "destination not absolute":
        acts = [action(1, 10, "CopyFileAction", "bin/app", "opt/../../", md5(APP))]
    elif case == "destination outside upgrade_path":
        acts = [action(1, 10, "CopyFileAction", "bin/app", str(outside) + "/", md5(APP))]
    elif case == "destination climbing out":
        acts = [action(1, 10, "CopyFileAction", "bin/app", str(opt) + "/../opt-other/", md5(APP))]
    elif case.startswith("destination through a link"):
        (opt / "real" / "bin").mkdir(parents=True)
        (opt / "link").symlink_to(outside if case.endswith("out") else opt / "real")
        acts = [action(1, 10, "CopyFileAction", "bin/app", str(opt) + "/link/", md5(APP))]
    else:
        acts = [action(1, 11, "PerformCustomScriptAction", "", "sleep 0.5; exit 4")]
    elements = [element(10, PID, "Local"), element(11, PID, "Tessik Installation")]
    if case == "zero-byte copy":
        upgrade_server.files.clear()
        archive = targz([("bin", None), ("bin/empty", b"")])
        c, _ = prepare_with(tessik, upgrade_server, tmp_path, acts, elements, archive)
    else:
        c, _ = prepare(tessik, upgrade_server, tmp_path, acts, elements)
    row = install(c)
    if expect is None:
        assert row[1] == "Upgraded", row
        if case == "zero-byte copy":
            assert (opt / "bin" / "empty").read_bytes() == b""
        else:
            assert (opt / "real" / "bin" / "app").read_bytes() == APP
        return
    if case == "failing detached script":
        # The installation itself went through; the script's failure comes after and is kept.
        deadline = time.time() + 20
        while c.stored(MID)[1] != "Upgrade Failed" and time.time() < deadline:
            time.sleep(0.1)
        row = c.stored(MID)
    assert row[1] == "Upgrade Failed"
    assert expect in row[2]
    assert not (tmp_path / "after").exists()
    assert not (outside / "bin" / "app").exists()
    if case != "failing detached script":
        assert open(c.conf["version_file_path"]).read().strip() == "1.0.0"
        assert (c.downloads / str(PID) / "bin").is_dir()
        assert (c.downloads / str(PID) / "backup" / "tessik.sql").exists()
        assert (c.downloads / "pkg.tar.gz").exists()


def prepare_with(tessik, upgrade_server, tmp_path, acts, elements, archive):
    (tmp_path / "opt" / "bin").mkdir(parents=True, exist_ok=True)
    upgrade_server.messages[("plat-a", "1.0.0")] = [message(MID, plinth_id=PID)]
    upgrade_server.files["pkg.tar.gz"] = archive
    upgrade_server.packages[PID] = package(PID, elements, acts, url=upgrade_server.archive_url("pkg.tar.gz"),
                                           checksum=md5(archive))
    c = tessik()
    open(c.conf["version_file_path"], "w").write("1.0.0")
    assert c.get("/tessikc/messages").status_code == 200
    assert c.put("/tessikc/messages/%d/download" % MID).status_code == 202
    assert c.wait_status(MID, "Downloaded", "Download Failed")[1] == "Downloaded", c.log()[-3000:]
    return c, tmp_path / "opt"


def test_not_downloaded_package_is_refused(tessik, upgrade_server):
    upgrade_server.messages[("plat-a", "")] = [message(MID, plinth_id=PID)]
    upgrade_server.packages[PID] = package(PID)
    c = tessik()
    assert c.get("/tessikc/messages").status_code == 200
    r = c.put("/tessikc/messages/%d/install" % MID)
    assert r.status_code == 404
    assert r.json() == {"errors": ["record not found"], "result": "FAILURE"}
    assert c.stored(MID)[1:] == ["Upgrade Failed", "record not found"]
    assert c.put("/tessikc/messages/77/install").status_code == 404


def test_same_version_runs_nothing_and_restarts_no_node(tessik, upgrade_server, platform_db, corald, tmp_path):
    platform_db.sql("INSERT INTO storage_nodes VALUES ('m1', '127.0.0.11', '/dev/sda2', 'primary', 'a1');"
                    "INSERT INTO vdisks (real_name, uuid, members) VALUES ('vd_01022023120000_x', 'u-1', 'm1');",
                    database="platform")
    acts = [action(1, 10, "PerformCustomScriptAction", "", "touch %s" % (tmp_path / "ran"))]
    c, _ = prepare(tessik, upgrade_server, tmp_path, acts, reboot=True, conf={"corald_url": corald.url},
                   installed="1.1.0")
    assert install(c)[1:] == ["Upgraded", ""]
    assert not (tmp_path / "ran").exists()
    assert corald.calls == []
    assert not (c.downloads / "101" / "backup").exists()


@pytest.mark.parametrize("answer", [201, 404])
def test_rebooting_package_restarts_the_node_instead_of_the_service(tessik, upgrade_server, platform_db, corald,
                                                                     tmp_path, answer):
    # One primary node and no secondaries: nothing is copied over SSH (see test_storage_nodes).
    platform_db.sql("INSERT INTO storage_nodes VALUES ('m1', '127.0.0.11', '/dev/sda2', 'primary', 'a1');"
                    "INSERT INTO vdisks (real_name, uuid, members) VALUES ('vd_01022023120000_x', 'u-1', 'm1');",
                    database="platform")
    corald.status["a1"] = answer
    acts = [action(1, 10, "PerformCustomScriptAction", "", "true")]
    c, _ = prepare(tessik, upgrade_server, tmp_path, acts, reboot=True, conf={"corald_url": corald.url})
    if answer == 201:
        assert install(c)[1:] == ["Upgraded", ""]
        # The restart follows the "Upgraded".
        deadline = time.time() + 20
        while not corald.calls and time.time() < deadline:
            time.sleep(0.05)
        assert corald.calls == [("a1", "reboot", "close")]
    else:
        # Four attempts five seconds apart, then the failure with the state of the round.
        assert install(c)[1] == "Upgraded"
        row = c.wait_status(MID, "Upgrade Failed", timeout=40)
        assert row[2] == "Failed to reboot node a1; restarted: [], not restarted: [a1 (primary)]"
        assert [n for n, _, _ in corald.calls] == ["a1"] * 4
    assert not os.path.exists(os.path.join(c.workdir, "restarts"))
