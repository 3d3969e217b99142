"""Package download and check: the archive is fetched, its checksum compared, it is unpacked with
every entry kept inside the package folder, the copy actions' files are checked and the package is
stored in one piece."""
import os
import stat
import threading

import pytest

from helpers import action, element, md5, message, package, sha256, targz

MID, PID = 1, 101
APP = b"#!/bin/sh\necho app v2\n"
CONF_DIR = targz([("conf", None), ("conf/a.cfg", b"a=1\n"), ("conf/sub", None), ("conf/sub/b.cfg", b"b=2\n")])


def good_archive(extra=()):
    return targz([("bin", None), ("bin/app", APP), ("conf.tar.gz", CONF_DIR), *extra])


def good_actions():
    return [action(1, 10, "CopyFileAction", "bin/app", "/opt/app/", md5(APP)),
            # A folder comes as "<filename>.tar.gz", whose checksum is the action's.
            action(2, 10, "CopyDirAction", "conf", "/opt/app/", sha256(CONF_DIR)),
            action(3, 10, "PerformCustomScriptAction", "", "echo hi")]


def serve(sim, archive, checksum=None, actions=None, name="pkg.tar.gz", url=None):
    sim.messages[("plat-a", "")] = [message(MID, plinth_id=PID)]
    sim.files[name] = archive
    acts = good_actions() if actions is None else actions
    sim.packages[PID] = package(PID, [element(10, PID, "Local")], acts,
                                url=url or sim.archive_url(name),
                                checksum=md5(archive) if checksum is None else checksum)


def start(tessik, conf=None):
    c = tessik(conf=conf)
    assert c.get("/tessikc/messages").status_code == 200
    return c


def rows(c, table):
    return c.db.sql("SELECT id FROM %s ORDER BY id" % table, database="tessik")


def download(c):
    r = c.put("/tessikc/messages/%d/download" % MID)
    assert r.status_code == 202, r.text
    assert r.json()["id"] == MID
    return r


def test_good_download_unpacks_checks_and_stores(tessik, upgrade_server):
    archive = good_archive()
    serve(upgrade_server, archive)
    c = start(tessik)
    r = download(c)
    assert r.json()["upgrade_status"] == "Downloading"
    assert c.wait_status(MID, "Downloaded", "Download Failed")[1:] == ["Downloaded", ""], c.log()[-3000:]
    folder = c.downloads / str(PID)
    assert (folder / "bin" / "app").read_bytes() == APP
    assert (folder / "conf" / "sub" / "b.cfg").read_bytes() == b"b=2\n"
    assert (c.downloads / "pkg.tar.gz").read_bytes() == archive
    assert rows(c, "plinths") == [[str(PID)]]
    assert rows(c, "elements") == [["10"]]
    assert rows(c, "element_actions") == [["1"], ["2"], ["3"]]
    # A second download of a stored package fetches nothing.
    n = len(upgrade_server.archive_gets)
    download(c)
    c.wait_status(MID, "Downloaded")
    assert len(upgrade_server.archive_gets) == n


@pytest.mark.parametrize("case, expect", [
    ("sha256 accepted", None),
    ("upper-case md5", "The checksum of pkg.tar.gz does not match with the stored checksum."),
    ("wrong checksum", "The checksum of pkg.tar.gz does not match with the stored checksum."),
    ("truncated", "GET "),
    ("error page", "answered 404"),
    ("no file name", "names no archive file"),
    ("corrupted file", "Checksum of the file is corrupted."),
    ("climbing entry", "lies outside the destination folder"),
    ("absolute entry", "lies outside the destination folder"),
    ("symbolic link", "ExtractTarGz: uknown type"),
    ("hard link", "ExtractTarGz: uknown type"),
    ("bad header", "ExtractTarGz"),
    ("file name outside", "lies outside the package"),
    ("declared too large", "is larger than the limit of 300 bytes"),
    ("larger than declared", "is larger than the limit of 300 bytes"),
])
def test_download_table(tessik, upgrade_server, tmp_path, case, expect):
    archive = good_archive()
    kw = {}
    conf = {}
    if case == "sha256 accepted":
        kw["checksum"] = sha256(archive)
    elif case == "upper-case md5":
        kw["checksum"] = md5(archive).upper()
    elif case == "wrong checksum":
        kw["checksum"] = md5(b"other")
    elif case == "truncated":
        upgrade_server.truncate.add("pkg.tar.gz")
        kw["checksum"] = md5(archive)
    elif case == "error page":
        kw["url"] = upgrade_server.archive_url("missing.tar.gz")
    elif case == "no file name":
        kw["url"] = upgrade_server.archive_url("")
    elif case == "corrupted file":
        acts = good_actions()
        acts[0]["checksum"] = md5(b"not the app")
        kw["actions"] = acts
    elif case == "climbing entry":
        archive = good_archive([("bin/../../escaped", b"x")])
    elif case == "absolute entry":
        archive = good_archive([(str(tmp_path / "abs-escaped"), b"x")])
    elif case == "symbolic link":
        archive = targz([("bin", None), ("bin/link", None, {"type": b"2", "linkname": "/etc/passwd"}), ("bin/app", APP)])
    elif case == "hard link":
        archive = targz([("bin", None), ("bin/app", APP), ("bin/again", None, {"type": b"1", "linkname": "bin/app"})])
    elif case == "bad header":
        archive = good_archive()
        raw = bytearray(__import__("gzip").decompress(archive))
        raw[512 + 148:512 + 156] = b"garbage!"  # the header checksum of the second entry
        archive = __import__("gzip").compress(bytes(raw))
    elif case == "file name outside":
        kw["actions"] = [action(1, 10, "CopyFileAction", "../x", "/opt/app/", md5(APP))]
    elif case in ("declared too large", "larger than declared"):
        conf["max_package_size"] = 300
        assert len(archive) > 300
    serve(upgrade_server, archive, **kw)
    size = {"declared too large": "301", "larger than declared": "200"}.get(case)
    if size:
        upgrade_server.packages[PID]["plinths"][0]["plinth_size"] = size
    c = start(tessik, conf)
    download(c)
    row = c.wait_status(MID, "Downloaded", "Download Failed")
    if expect is None:
        assert row[1:] == ["Downloaded", ""]
        return
    assert row[1] == "Download Failed"
    assert expect in row[2]
    # Nothing of a failed download is stored, nothing lands outside, and the program lives on.
    assert rows(c, "plinths") == [] and rows(c, "element_actions") == []
    # Nor is anything of it kept on disk.
    assert os.listdir(c.downloads) == []
    if case == "declared too large":
        assert upgrade_server.archive_gets == []
    assert not (c.downloads.parent / "escaped").exists()
    assert not (tmp_path / "abs-escaped").exists()
    assert c.get("/tessikc/installed_version").status_code == 200


def test_retry_starts_clean_and_modes_are_safe(tessik, upgrade_server):
    archive = good_archive([("bin/tool", b"tool", {"mode": 0o4755})])
    acts = good_actions()
    acts[0]["checksum"] = "0" * 32
    serve(upgrade_server, archive, actions=acts)
    c = start(tessik)
    download(c)
    assert c.wait_status(MID, "Downloaded", "Download Failed")[1] == "Download Failed"
    # A leftover in the package folder must not survive, nor be appended to.
    (c.downloads / str(PID) / "bin").mkdir(parents=True)
    (c.downloads / str(PID) / "bin" / "app").write_bytes(b"old content ")
    (c.downloads / str(PID) / "stale").write_bytes(b"stale")
    acts[0]["checksum"] = md5(APP)
    serve(upgrade_server, archive, actions=acts)
    download(c)
    assert c.wait_status(MID, "Downloaded", "Download Failed")[1:] == ["Downloaded", ""]
    folder = c.downloads / str(PID)
    assert (folder / "bin" / "app").read_bytes() == APP
    assert not (folder / "stale").exists()
    mode = os.stat(folder / "bin" / "tool").st_mode
    assert not mode & (stat.S_ISUID | stat.S_ISGID) and mode & 0o777 == 0o755


def test_other_plinth_unknown_message_and_concurrent_download(tessik, upgrade_server):
    archive = good_archive()
    serve(upgrade_server, archive)
    c = start(tessik)
    assert c.put("/tessikc/messages/999/download").status_code == 404
    # The server's package carries another ID: nothing is fetched, the download ends "Downloaded".
    upgrade_server.packages[PID]["plinths"][0]["ID"] = PID + 1
    download(c)
    assert c.wait_status(MID, "Downloaded", "Download Failed")[1] == "Downloaded"
    assert upgrade_server.archive_gets == []
    # While one download runs, a second one of the same message is refused.
    upgrade_server.packages[PID]["plinths"][0]["ID"] = PID
    hold = threading.Event()
    upgrade_server.delay["pkg.tar.gz"] = hold
    download(c)
    r = c.put("/tessikc/messages/%d/download" % MID)
    assert r.status_code == 409
    # An installation asked for meanwhile is refused and leaves the running download's state.
    r = c.put("/tessikc/messages/%d/install" % MID)
    assert r.status_code == 409, r.text
    assert c.stored(MID)[1:] == ["Downloading", ""]
    hold.set()
    assert c.wait_status(MID, "Downloaded", "Download Failed")[1:] == ["Downloaded", ""]
