"""The set-up of the recipe infrastructure suites: a simulated controller and a server
(storage_env.StorageEnv), a template written straight into the library (its row, its rights
and its resources file), and the rows of a cluster's nodes, cores, networks, datastores, disks
and resource groups.

    from recipe_infra_env import env                 # the fixture: a RecipeEnv
    tid = env.template(RESOURCES)                    # the admin may read and run it
    nid = env.node(cid, "node-1", total_cores=8)
"""

import json
import os

import pytest

from storage_env import StorageEnv

QUIET = {"clusters_sync_period_seconds": 3600, "clusters_health_status_period_seconds": 3600}


class RecipeEnv(StorageEnv):
    def template(self, resources, prefix="app", rights=None):
        """Writes the template row, its rights (role -> (read, exec); the admin's by default)
        and its resources file; returns its ID."""
        tid = self.insert("recipe_templates", name=prefix, version="1", prefix=prefix, created_by="admin",
                          description="", category="", hash="")
        for role, (read, execute) in (rights or {"admin": (True, True)}).items():
            self.insert("recipe_template_permissions", template_id=tid, role=role, read=read, exec=execute)
        folder = os.path.join(self.srv.home, "recipes", "user", prefix, "metadata")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, prefix + ".json"), "w") as f:
            json.dump(resources, f)
        return tid

    def node(self, cid, qid, **kw):
        values = dict(cluster_id=cid, quenlor_id=qid, dk_group_id=qid, total_cores=8, used_cores=0,
                      total_memory=64000, available_memory=64000, committed_memory=0, state="ACTIVE",
                      type="primary", blade_id=1)
        values.update(kw)
        return self.insert("nodes", **values)

    def cores(self, cid, node_id, node_qid, count, rg=None, first=0):
        return [self.insert("cores", cluster_id=cid, quenlor_id="%s_%s_%d" % (node_qid, node_qid, n), number=n,
                            node_id=node_id, zk_group_id=node_qid, resource_group_id=rg)
                for n in range(first, first + count)]

    def network(self, cid, qid, name, gateway="10.0.0.1", pool=("10.0.0.10", "10.0.0.20"), nat=False,
                dhcp="internal"):
        nid = self.insert("networks", cluster_id=cid, quenlor_id=qid, name=name, nat_forwarding=nat, state="ACTIVE")
        self.insert("subnets", network_id=nid, gateway_ip=gateway, dhcp_type=dhcp, ip_version=4,
                    allocation_pools=json.dumps([{"ip_start": pool[0], "ip_end": pool[1]}]))
        return nid

    def datastore(self, cid, qid, name, available_mb, disks_on=(), replicas=1):
        """A datastore with one disk on each node group of `disks_on`."""
        did = self.insert("datastores", cluster_id=cid, quenlor_id=qid, name=name, replicas=replicas,
                          available_mb=available_mb, total_mb=available_mb)
        for i, group in enumerate(disks_on):
            self.insert("disks", cluster_id=cid, quenlor_id="%s-disk-%d" % (qid, i), datastore_id=did,
                        zk_group_id=group, total_mb=available_mb, is_initialised=True)
        return did

    def group(self, cid, qid, name, networks=(), datastores=(), **kw):
        values = dict(cluster_id=cid, quenlor_id=qid, name=name, description="")
        values.update(kw)
        gid = self.insert("resource_groups", **values)
        for n in networks:
            self.insert("resource_group_networks", resource_group_id=gid, network_id=n)
        for d in datastores:
            self.insert("resource_group_datastores", resource_group_id=gid, datastore_id=d)
        return gid


@pytest.fixture
def env(jorv_factory, mariadb):
    e = RecipeEnv(jorv_factory, mariadb, config=QUIET)
    yield e
    e.close()


def resources(nodes=(), networks=(), datastores=(), instances=(), **rg):
    group = dict(name="rg", number_cores_per_node=[], cpu_overcommit=False, cpu_pinning=False,
                 fault_tolerance={"is_enabled": False})
    group.update(rg)
    return {"infrastructure": {"cluster_type": "", "nodes": list(nodes), "networks": list(networks),
                               "datastores": list(datastores), "resource_group": group,
                               "pcidevs": [], "pltdevs": []},
            "configuration": {"recipe_type": "ansible", "instances": list(instances)}}


def template_network(name="app", start="10.0.0.10", end="10.0.0.20", gateway="10.0.0.1", **kw):
    n = dict(name=name, start_ip=start, end_ip=end, gateway=gateway, cidr="10.0.0.0/24", nat_forwarding=False,
             has_dhcp_server=False, dhcp_server_ip="", routable_ip="", is_physical=False)
    n.update(kw)
    return n
