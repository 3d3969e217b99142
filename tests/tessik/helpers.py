"""Builders of the upgrade server's records and of package archives for the tessik-client suite."""
import hashlib
import io
import tarfile

TIME = "2026-03-04T05:06:07Z"


def message(mid, platform="plat-a", plinth_id=None, type_="upgrade", status="", read="UNREAD",
            current="1.0.0", next_="1.1.0"):
    return {"id": mid, "severity": "info", "date": "2026-03-04T05:06:07.25Z", "description": "message %d" % mid,
            "type": type_, "current_version": current, "next_version": next_, "platform": platform,
            "read_status": read, "upgrade_status": status, "plinth_id": plinth_id if plinth_id is not None else mid + 100,
            "error_message": ""}


def plinth(pid, url="", checksum="", reboot=False, version="1.1.0"):
    return {"ID": pid, "CreatedAt": TIME, "UpdatedAt": TIME, "DeletedAt": None, "build_date": TIME,
            "update_type": "minor", "update_reboot": reboot, "update_min_requirement": "1.0.0",
            "update_approved": True, "update_meta": "{}", "package_version": version, "plinth_url": url,
            "plinth_size": "1234", "plinth_checksum": checksum}


def element(eid, pid, name):
    return {"ID": eid, "CreatedAt": TIME, "UpdatedAt": TIME, "DeletedAt": None, "element_name": name,
            "element_version": "1", "plinth_id": pid}


def action(aid, eid, function, filename="", parameter="", checksum=""):
    return {"ID": aid, "CreatedAt": TIME, "UpdatedAt": TIME, "DeletedAt": None, "filename": filename,
            "checksum": checksum, "function": function, "parameter": parameter, "element_id": eid}


def package(pid, elements=(), actions=(), **kw):
    return {"plinths": [plinth(pid, **kw)], "elements": list(elements), "actions": list(actions)}


def md5(data):
    return hashlib.md5(data).hexdigest()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def targz(entries):
    """A .tar.gz from (name, content or None for a folder, extra tarinfo attributes) entries."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for e in entries:
            name, data = e[0], e[1]
            attrs = e[2] if len(e) > 2 else {}
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            if data is None and "type" not in attrs:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
            else:
                info.mode = 0o644
            for k, v in attrs.items():
                setattr(info, k, v)
            if info.type == tarfile.REGTYPE and data is not None:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
            else:
                t.addfile(info)
    return buf.getvalue()
