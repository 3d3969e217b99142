"""Start-up: the configuration file is read strictly before the database is touched, the tables are
made, and the routes answer as the router says."""
import os

import pytest


@pytest.mark.parametrize("case, make, expect", [
    ("missing file", dict(), "No such file or directory"),
    ("broken TOML", dict(raw="db_type = \"mysql\n"), "tessik.conf"),
    ("wrong type", dict(conf={"check_messages_interval": "5"}),
     'configuration key "check_messages_interval": expected integer, found string'),
    ("wrong entry type", dict(conf={"messages_platform": ["a", 3]}),
     'configuration key "messages_platform[1]": expected string, found integer'),
    ("boolean as text", dict(conf={"tessik_server_self_signed_cert": "true"}),
     'configuration key "tessik_server_self_signed_cert": expected boolean, found string'),
    ("missing unused key", dict(drop=["build_info"]), 'configuration key "build_info": expected string, found none'),
    ("readable by others", dict(mode=0o644), "can be read or written by others than its owner (mode 0644)"),
    ("writable by the group", dict(mode=0o620), "can be read or written by others than its owner (mode 0620)"),
])
def test_bad_configuration_ends_the_start_before_the_database(tessik, case, make, expect):
    # The database named here does not exist: a start that got that far would say so.
    conf = {"db_name": "no_such_db"}
    conf.update(make.get("conf", {}))
    c = tessik(conf=conf, drop=make.get("drop", ()), raw=make.get("raw"), start=False)
    if case == "missing file":
        os.remove(c.env["TESSIK_CONF"])
    if "mode" in make:
        os.chmod(c.env["TESSIK_CONF"], make["mode"])
    code, out = c.run_to_end()
    assert code == 1, out
    assert expect in out
    assert "MySQL" not in out


def test_unreachable_database_ends_the_start(tessik):
    c = tessik(conf={"db_port": "1"}, start=False)
    code, out = c.run_to_end()
    assert code == 1
    assert "Failed to open the MySQL database." in out


def test_unloadable_certificate_ends_the_start(tessik, certs):
    c = tessik(conf={"private_key": str(certs / "server.key")}, start=False)
    code, out = c.run_to_end()
    assert code == 1
    assert "tls: cannot load the private key" in out


def test_port_taken_ends_with_failure(tessik):
    first = tessik()
    second = tessik(start=False, env={"PORT": str(first.port)})
    code, out = second.run_to_end()
    assert code != 0
    assert "address" in out.lower() or "in use" in out.lower()


def test_tables_are_made_and_kept(tessik, mariadb):
    c = tessik()
    tables = sorted(r[0] for r in mariadb.sql("SHOW TABLES", database="tessik"))
    assert tables == ["accounts", "element_actions", "elements", "messages", "plinths"]
    cols = [r[0] for r in mariadb.sql("SHOW COLUMNS FROM messages", database="tessik")]
    assert cols == ["id", "severity", "date", "description", "type", "current_version", "next_version",
                    "platform", "read_status", "upgrade_status", "plinth_id", "error_message"]
    mariadb.sql("INSERT INTO messages (id, read_status) VALUES (5, 'READ')", database="tessik")
    c.stop()
    # A second start migrates the existing tables and keeps their rows.
    c2 = tessik(conf={"default_port": "0"})
    assert c2.stored(5)[0] == "READ"


def test_without_db_host_the_default_socket_is_used(tessik, mariadb):
    c = tessik(conf={"db_host": "", "db_port": ""}, env={"MYSQL_UNIX_PORT": mariadb.socket})
    assert c.get("/tessikc/installed_version").status_code == 200
    assert "messages" in [r[0] for r in mariadb.sql("SHOW TABLES", database="tessik")]


def test_empty_port_variable_uses_default_port(tessik):
    c = tessik(env={"PORT": ""})
    assert c.get("/tessikc/installed_version").status_code == 200


def test_routes(tessik):
    c = tessik()
    open(c.conf["version_file_path"], "w").write("  2.4.1\n")
    r = c.get("/tessikc/installed_version")
    assert (r.status_code, r.json()) == (200, {"version": "2.4.1"})
    assert c.get("/tessikc/messages/").status_code == 404
    assert c.get("/tessikc/nothing").status_code == 404
    assert c.get("/other").status_code == 404
    assert requests_delete(c, "/tessikc/messages/1") == 405
    for path in ("/tessikc/messages/abc/download", "/tessikc/messages/abc/install", "/tessikc/messages/4294967296"):
        r = c.put(path)
        assert r.status_code == 400
        body = r.json()
        assert body["result"] == "FAILURE" and "strconv.ParseUint" in body["errors"][0]
    r = c.put("/tessikc/messages/7")
    assert r.status_code == 500
    assert r.json() == {"errors": ["Cannot update the message status with error: record not found"],
                        "result": "FAILURE"}


def requests_delete(c, path):
    import requests
    return requests.delete(c.base + path, timeout=30).status_code
