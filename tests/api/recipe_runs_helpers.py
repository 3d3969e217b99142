"""Helpers of the recipe run suites: a template written straight into the library folder and
the database with its rights, a role with a user, and waits on recipe rows.

    t = Library(env).template("web", resources)      # row, rights of "admin", folder on disk
    rows = recipe_rows(env)                          # [{"id", "status", ...}] in ID order
    wait_status(env, rid, {"ACTIVE"})                # until the row holds one of these
"""

import json
import os
import time

from accounts import login, make_user

RESOURCE_KEYS = ("id", "template_id", "status", "cluster_id", "resource_group_id", "created_resource_group",
                 "execution_name", "execution_uuid", "error", "request_id", "is_latest_execution",
                 "latest_recipe_id", "first_execution_template_id")


class Library:
    def __init__(self, env):
        self.env = env

    def template(self, name, resources, version="1.0", rights=("admin",), image=None, playbook=None):
        """A user template named `name` (also its prefix) whose roles in `rights` hold every right."""
        env = self.env
        top = os.path.join(env.srv.home, "recipes", "user", name)
        os.makedirs(os.path.join(top, "metadata"), exist_ok=True)
        os.makedirs(os.path.join(top, "ansible", "inventory"), exist_ok=True)
        os.makedirs(os.path.join(top, "ansible", "playbooks"), exist_ok=True)
        with open(os.path.join(top, "metadata", name + ".json"), "w") as f:
            json.dump(resources, f)
        with open(os.path.join(top, "ansible", "playbooks", "main.yml"), "w") as f:
            f.write(playbook or "- hosts: all\n  tasks: []\n")
        with open(os.path.join(top, "ansible", "ansible.cfg"), "w") as f:
            f.write("[defaults]\n")
        tid = env.insert("recipe_templates", name=name, description="about " + name, version=version,
                         category="cat", prefix=name, is_reserved=False, created_by="admin", is_hidden=False,
                         hash="")
        if image:
            file_name, data = image
            with open(os.path.join(top, "metadata", file_name), "wb") as f:
                f.write(data)
            env.insert("recipe_template_images", template_id=tid, image_name=file_name, dimensions="2X2", size=len(data),
                       encoding="base64")
        for role in rights:
            self.grant(tid, role)
        return tid

    def grant(self, tid, role, **rights):
        values = {"read": True, "write": True, "exec": True, "clone": True, "export": True, "hide_unhide": True,
                  "remove": True}
        values.update(rights)
        return self.env.insert("recipe_template_permissions", template_id=tid, role=role, **values)


def role_user(env, role, name, rgs=()):
    """A role (enabled) granted the groups `rgs`, and a logged-in user holding it."""
    rid = env.insert("roles", name=role, status="enabled", number_users=0, permissions="")
    for rg in rgs:
        env.insert("permissions", role_id=rid, resource_group_id=rg)
    uid, pw = make_user(env.srv, env.admin, name)
    env.sql("UPDATE users SET role='%s' WHERE id=%d" % (role, uid))
    return login(env.srv, name, pw)


def recipe_rows(env, where="1=1"):
    out = env.rows("SELECT %s FROM recipes WHERE deleted_at IS NULL AND %s ORDER BY id" % (", ".join(RESOURCE_KEYS), where))
    return [dict(zip(RESOURCE_KEYS, r)) for r in out]


def wait_status(env, rid, statuses, timeout=60):
    deadline = time.time() + timeout
    while True:
        rows = recipe_rows(env, "id=%d" % rid)
        if rows and rows[0]["status"] in statuses:
            return rows[0]
        if time.time() > deadline:
            raise AssertionError("recipe %d stays %s\n%s" % (rid, rows, env.srv.log()[-4000:]))
        time.sleep(0.1)


def alerts(env, object_id):
    return env.rows("SELECT sub_type, title, level, description FROM alerts WHERE object_type='Recipe' AND "
                    "object_id='%s' ORDER BY id" % object_id)
