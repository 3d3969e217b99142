"""kill -9 at each step of a download and of an installation (a crash point of the test build),
then a restart: each ends whole, or gone with nothing left, or failed on its message where a user
sees it and can start it again; no partial file, lock or running state survives the restart."""
import os

import pytest

from helpers import action, element, md5, message, package, targz

MID, PID = 1, 101
APP = b"app v2\n"


def serve(sim, opt):
    (opt / "bin").mkdir(parents=True)
    archive = targz([("bin", None), ("bin/app", APP)])
    sim.messages[("plat-a", "1.0.0")] = [message(MID, plinth_id=PID, next_="1.1.0")]
    sim.files["pkg.tar.gz"] = archive
    acts = [action(1, 10, "CopyFileAction", "bin/app", str(opt) + "/", md5(APP)),
            action(2, 10, "PerformCustomScriptAction", "", "echo ran >> %s/script" % opt)]
    sim.packages[PID] = package(PID, [element(10, PID, "Local")], acts, url=sim.archive_url("pkg.tar.gz"),
                                checksum=md5(archive))


def crash_then_restart(c, road):
    """Drives `road` until the armed point kills the client, then starts it again unarmed."""
    road()
    assert c.proc.wait(timeout=60) == -9, c.log()[-3000:]
    assert "crash point reached" in c.log()
    c.env.pop("JORV_CRASH_POINT")
    c.start()


def files(c):
    return sorted(os.listdir(c.downloads))


def rows(c):
    return [len(c.db.sql("SELECT id FROM %s" % t, database="tessik")) for t in ("plinths", "elements", "element_actions")]


DOWNLOAD_ROWS = [
    # point, outcome
    ("tessik.download.fetched", "gone"),
    ("tessik.download.unpacked", "gone"),
    ("tessik.download.stored", "whole"),
    ("tessik.download.folder_moved", "whole"),
    ("tessik.download.moved", "whole"),
]


@pytest.mark.parametrize("point, outcome", DOWNLOAD_ROWS)
def test_download_crash_table(tessik, upgrade_server, tmp_path, point, outcome):
    serve(upgrade_server, tmp_path / "opt")
    c = tessik(start=False, env={"JORV_CRASH_POINT": point})
    with open(c.conf["version_file_path"], "w") as f:
        f.write("1.0.0")
    c.start()
    assert c.get("/tessikc/messages").status_code == 200
    crash_then_restart(c, lambda: c.put("/tessikc/messages/%d/download" % MID))
    if outcome == "whole":
        assert c.stored(MID)[1:] == ["Downloaded", ""]
        assert files(c) == [str(PID), "pkg.tar.gz"]
        assert (c.downloads / str(PID) / "bin" / "app").read_bytes() == APP
        assert rows(c) == [1, 1, 2]
    else:
        status, text = c.stored(MID)[1:]
        assert status == "Download Failed" and "cut short" in text
        assert files(c) == [] and rows(c) == [0, 0, 0]
        # Nothing stands in the way of a new download.
        assert c.put("/tessikc/messages/%d/download" % MID).status_code == 202
        assert c.wait_status(MID, "Downloaded", "Download Failed")[1:] == ["Downloaded", ""]
    # Either way the package installs.
    assert c.put("/tessikc/messages/%d/install" % MID).status_code == 202
    assert c.wait_status(MID, "Upgraded", "Upgrade Failed")[1:] == ["Upgraded", ""], c.log()[-3000:]


INSTALL_ROWS = [
    # point, version file after the restart, whether the copy was made
    ("tessik.install.dumped", "1.0.0", False),
    ("tessik.install.action", "1.0.0", True),
    ("tessik.version.partial", "1.0.0", True),
    ("tessik.install.version_written", "1.1.0", True),
    ("tessik.install.files_removed", "1.1.0", True),
]


@pytest.mark.parametrize("point, version, copied", INSTALL_ROWS)
def test_install_crash_table(tessik, upgrade_server, tmp_path, point, version, copied):
    opt = tmp_path / "opt"
    serve(upgrade_server, opt)
    c = tessik(start=False, env={"JORV_CRASH_POINT": point})
    with open(c.conf["version_file_path"], "w") as f:
        f.write("1.0.0")
    c.start()
    assert c.get("/tessikc/messages").status_code == 200
    assert c.put("/tessikc/messages/%d/download" % MID).status_code == 202
    assert c.wait_status(MID, "Downloaded", "Download Failed")[1] == "Downloaded"
    crash_then_restart(c, lambda: c.put("/tessikc/messages/%d/install" % MID))
    # Failed where the user sees it, with what was done so far left done.
    status, text = c.stored(MID)[1:]
    assert status == "Upgrade Failed" and "cut short" in text
    assert ("version 1.1.0 was recorded" in text) == (version == "1.1.0")
    assert open(c.conf["version_file_path"]).read() == version
    assert not os.path.exists(c.conf["version_file_path"] + ".tessik-part")
    assert (opt / "bin" / "app").exists() == copied
    assert not [f for f in files(c) if f.endswith(".tessik-part")]
    # Installed again, it ends.
    assert c.put("/tessikc/messages/%d/install" % MID).status_code == 202
    assert c.wait_status(MID, "Upgraded", "Upgrade Failed")[1:] == ["Upgraded", ""], c.log()[-3000:]
    assert open(c.conf["version_file_path"]).read() == "1.1.0"
