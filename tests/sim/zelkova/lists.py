"""Simulator plug-in: the nodes' list replies and the requests that change what they list.

Each node keeps its resources in node.model (set with add_node(model=...) or set_node):

  vms      [{name, domid, mem, vcpus, state ("r-----"), cputime, pool}]
  mods     [{idx, name, start, size, region, cmdline}]
  vifs     [{id, domid, kind, netid, xdevid, xdevstate, mtu, mac, link, tx:[pkts, bytes], rx:[pkts, bytes]}]
  vbds     [{vm, domid, dev, vbmap, sectsize, nsect, xdevid, xdevstate}]
  luns     [{name, seqno, nsect, qlen, msgsect, replicas: [{index, mac, shelf, slot, flags}]}]
  vbmaps   [{num, uuid, domid, nsect, luncount, suspend, rdpolicy, rrios, priodev, rdios, rdpend,
             wrios, wrpend, members: [{lun, flags, err}]}]
  livepatches [{name, state, err}]
  pools    [{id, ncpus, sched, domcnt, cpulist}]
  mregs    [{id, zk, vaddr, size}]
  numa     the NUMA reply text as it stands
  pci      [{id, class, vendor, devid, domid}]
  vcpus    {vm name: [[vcpu, cpu, state, time, affinity], ...]}

The fault "list_text" ({"<op>": text}) replaces the reply text of one list op, so a test can serve
malformed replies; "reply_text" ({"<op>": text}) does the same for the changing ops.
"""
import sys

OP_VM_LIST, OP_MOD_LIST, OP_VIF_LIST, OP_VBD_LIST, OP_LUN_LIST = 0x02, 0x49, 0x1a, 0x1b, 0x1c
OP_LIVEPATCH_LIST, OP_CPUPOOL, OP_MREG_LIST, OP_NUMA, OP_LSPCI, OP_VCPUINFO = 0xb9, 0x5f, 0x89, 0x16, 0x19, 0x20


def vm_line(v):
    st = v.get("state", "r-----")
    return "%s %d %d %d %s %d %d" % (v["name"], v["domid"], v.get("mem", 512), v.get("vcpus", 1),
                                     " ".join(st[:6].ljust(6, "-")), v.get("cputime", 0), v.get("pool", 0))


def mod_line(m):
    return "mod %d name %s start %#x size %#x region %#x flags 0 cmdline %s" % (
        m["idx"], m["name"], m.get("start", 0), m.get("size", 0), m.get("region", 0), m.get("cmdline", ""))


def vif_line(v):
    tx, rx = v.get("tx", [0, 0]), v.get("rx", [0, 0])
    return ("vif %d id %d type %d net %d %d %d %d %s link %d stats tx %d packets %d Bytes rx %d packets %d Bytes" % (
        v["domid"], v["id"], v.get("kind", 0), v.get("netid", 0), v.get("xdevid", 0), v.get("xdevstate", 4),
        v.get("mtu", 1500), v.get("mac", "02:00:00:00:00:01"), v.get("link", 1), tx[0], tx[1], rx[0], rx[1]))


def vbd_line(b):
    return "%s %d %s vbmap:%s %d %d %d %d" % (b["vm"], b["domid"], b["dev"], b["vbmap"], b.get("sectsize", 512),
                                              b.get("nsect", 2048), b.get("xdevid", 51712), b.get("xdevstate", 4))


def lun_lines(model):
    out = []
    for lun in model.get("luns", []):
        reps = "".join(" rep %d %s %d %d %d" % (r["index"], r["mac"], r.get("shelf", 0), r.get("slot", 0),
                                                r.get("flags", 0)) for r in lun.get("replicas", []))
        out.append("lun %s seq %d nsect %d qlen %d msgsect %d%s" % (
            lun["name"], lun.get("seqno", 1), lun.get("nsect", 2048), lun.get("qlen", 16), lun.get("msgsect", 8),
            reps))
    for m in model.get("vbmaps", []):
        out.append("vbmap %d uuid %s domain %d mode mirror nsect %d luncount %d flags 0 suspend %d rdpolicy %s "
                   "rrios %d priodev %d rdios %d rdpend %d wrios %d wrpend %d" % (
                       m.get("num", 0), m["uuid"], m.get("domid", -1), m.get("nsect", 2048),
                       len(m.get("members", [])), m.get("suspend", 0), m.get("rdpolicy", "rr"), m.get("rrios", 0),
                       m.get("priodev", 0), m.get("rdios", 0), m.get("rdpend", 0), m.get("wrios", 0),
                       m.get("wrpend", 0)))
        for i, mem in enumerate(m.get("members", [])):
            out.append("vblun %d uuid %s lun %s nsect 0 flags %x err %d" % (
                i, m["uuid"], mem["lun"], mem.get("flags", 0), mem.get("err", 0)))
    return out


def list_text(model, op):
    if op == OP_VM_LIST:
        return [vm_line(v) for v in model.get("vms", [])]
    if op == OP_MOD_LIST:
        return [mod_line(m) for m in model.get("mods", [])]
    if op == OP_VIF_LIST:
        return [vif_line(v) for v in model.get("vifs", [])]
    if op == OP_VBD_LIST:
        return [vbd_line(b) for b in model.get("vbds", [])]
    if op == OP_LUN_LIST:
        return lun_lines(model)
    if op == OP_LIVEPATCH_LIST:
        return ["%s %d %d" % (p["name"], p.get("state", 0), p.get("err", 0)) for p in model.get("livepatches", [])]
    if op == OP_MREG_LIST:
        return ["%x %x %x %x" % (m["id"], m["zk"], m.get("vaddr", 0), m.get("size", 0)) for m in model.get("mregs", [])]
    if op == OP_LSPCI:
        return ["%s class %#x vendor %#x device %#x domid %d" % (d["id"], d.get("class", 0), d.get("vendor", 0),
                                                                 d.get("devid", 0), d.get("domid", -1))
                for d in model.get("pci", [])]
    return []


def pool_lines(model):
    return ["pool %d ncpus %d sched %s domcnt %d cpulist %s" % (p["id"], p.get("ncpus", 1), p.get("sched", "credit"),
                                                              p.get("domcnt", 0), p.get("cpulist", "0"))
            for p in model.get("pools", [])]


def register(registry):
    Reply = sys.modules[type(registry).__module__].Reply

    def text_reply(ctx, op, lines):
        override = ctx.sim.faults.get("list_text", {}).get(str(op))
        if override is not None:
            return Reply(0, override)
        return Reply(0, "".join(line + "\n" for line in lines))

    def lister(op):
        return lambda ctx: text_reply(ctx, op, list_text(ctx.node.model, op))

    for op in (OP_VM_LIST, OP_MOD_LIST, OP_VIF_LIST, OP_VBD_LIST, OP_LUN_LIST, OP_LIVEPATCH_LIST, OP_MREG_LIST,
               OP_LSPCI):
        registry.op(op, lister(op))

    def changed(ctx, text=""):
        override = ctx.sim.faults.get("reply_text", {}).get(str(ctx.hdr["op"]))
        return Reply(0, override if override is not None else text)

    def numa(ctx):
        return text_reply(ctx, OP_NUMA, [l for l in ctx.node.model.get("numa", "").split("\n") if l])

    def vcpuinfo(ctx):
        model = ctx.node.model
        domid = int(ctx.text.split()[0])
        vm = next((v for v in model.get("vms", []) if v["domid"] == domid), None)
        if vm is None:
            return Reply(1, "")
        groups = model.get("vcpus", {}).get(vm["name"], [])
        return text_reply(ctx, OP_VCPUINFO, [" ".join([vm["name"]] + ["%d %d %d %d %s" % tuple(g) for g in groups])])

    def cpupool(ctx):
        model = ctx.node.model
        f = ctx.text.split()
        pools = model.setdefault("pools", [])
        kind = int(f[0])
        if kind == 8:
            return text_reply(ctx, OP_CPUPOOL, pool_lines(model))
        if kind == 1:
            new = max([p["id"] for p in pools] + [0]) + 1
            pools.append({"id": new, "ncpus": 0, "sched": "credit", "domcnt": 0, "cpulist": "-"})
            return changed(ctx, "%d" % new)
        if kind == 2:
            model["pools"] = [p for p in pools if p["id"] != int(f[1])]
        if kind in (4, 5):
            for p in pools:
                if p["id"] == int(f[1]):
                    p["cpulist"] = f[4] if kind == 4 else "-"
        if kind == 6:
            for v in model.get("vms", []):
                if v["domid"] == int(f[3]):
                    v["pool"] = int(f[1])
        return changed(ctx)

    def vm_create(ctx):
        model = ctx.node.model
        f = ctx.text.split(" ", 8)
        vms = model.setdefault("vms", [])
        domid = max([v["domid"] for v in vms] + [0]) + 1
        vms.append({"name": f[6], "domid": domid, "mem": int(f[2]), "vcpus": int(f[4]), "state": "-b----",
                    "pool": int(f[5]), "cmdline": f[8] if len(f) > 8 else ""})
        return changed(ctx)

    def vm_destroy(ctx):
        model = ctx.node.model
        domid = int(ctx.text.split()[0])
        model["vms"] = [v for v in model.get("vms", []) if v["domid"] != domid]
        return changed(ctx)

    def vm_state(state):
        def h(ctx):
            for v in ctx.node.model.get("vms", []):
                if v["domid"] == int(ctx.text.split()[0]):
                    v["state"] = state
            return changed(ctx)
        return h

    def add_vnic(ctx):
        model = ctx.node.model
        f = ctx.text.split()
        vifs = model.setdefault("vifs", [])
        new = max([v["id"] for v in vifs] + [0]) + 1
        vifs.append({"id": new, "domid": int(f[0]), "netid": int(f[1]), "mac": f[2]})
        return changed(ctx, "%d" % new)

    def mreg_alloc(ctx):
        model = ctx.node.model
        regs = model.setdefault("mregs", [])
        new = max([m["id"] for m in regs] + [0x10]) + 1
        size = int(ctx.text.split()[0], 16)
        regs.append({"id": new, "zk": ctx.node.id, "vaddr": 0x7f0000000000 + new * 0x100000, "size": size})
        return changed(ctx, "%x %x %x" % (new, size, 0x7f0000000000 + new * 0x100000))

    def mreg_register(ctx):
        model = ctx.node.model
        zk, vaddr, size = (int(x, 16) for x in ctx.text.split(":"))
        regs = model.setdefault("mregs", [])
        new = max([m["id"] for m in regs] + [0x10]) + 1
        regs.append({"id": new, "zk": zk, "vaddr": vaddr, "size": size})
        return changed(ctx, "%x" % new)

    def mreg_free(ctx):
        model = ctx.node.model
        rid = int(ctx.text.split()[0], 16)
        model["mregs"] = [m for m in model.get("mregs", []) if m["id"] != rid]
        return changed(ctx)

    def mod_add(ctx):
        model = ctx.node.model
        f = ctx.text.split(" ", 3)
        mods = model.setdefault("mods", [])
        new = max([m["idx"] for m in mods] + [0]) + 1
        mods.append({"idx": new, "name": f[0], "start": int(f[1], 16), "size": int(f[2], 16), "region": 0,
                     "cmdline": f[3] if len(f) > 3 else ""})
        return changed(ctx, "%d" % new)

    def mod_rm(ctx):
        model = ctx.node.model
        idx = int(ctx.text.split()[0])
        model["mods"] = [m for m in model.get("mods", []) if m["idx"] != idx]
        return changed(ctx)

    def livepatch_add(ctx):
        name = ctx.text.split()[0]
        lps = ctx.node.model.setdefault("livepatches", [])
        if not any(p["name"] == name for p in lps):
            lps.append({"name": name, "state": 1, "err": 0})
        return changed(ctx)

    for op, h in ((OP_NUMA, numa), (OP_VCPUINFO, vcpuinfo), (OP_CPUPOOL, cpupool), (0x51, vm_create),
                  (0x52, vm_destroy), (0x53, vm_state("--p---")), (0x54, vm_state("r-----")),
                  (0x55, vm_state("r-----")), (0x56, vm_state("---s--")), (0x57, add_vnic), (0x81, mreg_alloc),
                  (0x90, mreg_register), (0x88, mreg_free), (0x50, mod_add), (0x66, mod_rm), (0xb6, livepatch_add)):
        registry.op(op, h)
    # every other changing op is answered with an empty text and status 0 (the simulator's default),
    # or with the fault "reply_text"
    for op in (0x59, 0x5a, 0x5b, 0x5c, 0x5e, 0x60, 0x61, 0x62, 0x65, 0x67, 0x68, 0x96, 0xb8):
        registry.op(op, changed)
