"""Browser consoles: the controller makes a VM's VNC console reachable on the management server
at the port it is given, and ends that on request.

- `POST api/instances/{id}/vnc/expose` with {"ip", "port", "force_connect"} (exactly these keys,
  "port" a number) opens a loopback listener on 127.0.0.1:<port> that forwards every connection
  to 127.0.0.1:<state "vnc_console_port">, the test's stand-in for the VM's console; an exposure
  of the same VM that is still open is ended first. Answers 200 {"port": <port>}. Without a
  console port set: 422 with an error body; a port it cannot listen on: 500 with an error body.
  With state "vnc_listen" false it answers 200 but listens nowhere (a console that never
  becomes reachable).
- `DELETE api/instances/{id}/vnc/expose` closes the listener and every forwarded connection of
  that VM; 204, or 404 with an error body when the VM has no exposure.

State: "vnc_console_port" (null), "vnc_listen" (true), "vnc_exposures" {"<id>": the body of the
open exposure}. A reset forgets the exposures; their listeners close at the next expose call.
"""

import socket
import threading

from ..server import Reply, error_body, route, state_defaults


@state_defaults
def _defaults():
    return {"vnc_console_port": None, "vnc_listen": True, "vnc_exposures": {}}


class _Forward:
    """A listener on one port whose connections are piped to another loopback port."""

    def __init__(self, port, target):
        self.target = target
        self.conns = []
        self.lock = threading.Lock()
        self.closed = False
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(64)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                vm = socket.create_connection(("127.0.0.1", self.target), timeout=5)
                vm.settimeout(None)
            except OSError:
                client.close()
                continue
            with self.lock:
                if self.closed:
                    client.close()
                    vm.close()
                    return
                self.conns += [client, vm]
            for a, b in ((client, vm), (vm, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        with self.lock:
            self.closed = True
            conns, self.conns = self.conns, []
        try:
            self.listener.close()
        except OSError:
            pass
        for s in conns:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


_forwards = {}  # (id of the simulator, VM id) -> _Forward


def _end(sim, vm_id):
    fwd = _forwards.pop((id(sim), vm_id), None)
    if fwd:
        fwd.close()


def _forget_stale(sim):
    for key in [k for k in _forwards if k[0] == id(sim) and k[1] not in sim.state["vnc_exposures"]]:
        _forwards.pop(key).close()


@route("POST", "api/instances/{id}/vnc/expose")
def expose(sim, req):
    body = req.json()
    if (not isinstance(body, dict) or set(body) != {"ip", "port", "force_connect"}
            or not isinstance(body["port"], int) or not isinstance(body["force_connect"], bool)):
        return Reply(400, error_body(4000, "invalid expose request"))
    _forget_stale(sim)
    vm_id = req.params["id"]
    _end(sim, vm_id)
    sim.state["vnc_exposures"].pop(vm_id, None)
    target = sim.state.get("vnc_console_port")
    if not target:
        return Reply(422, error_body(5101, "VM console is not available"))
    if sim.state.get("vnc_listen", True):
        try:
            _forwards[(id(sim), vm_id)] = _Forward(body["port"], target)
        except OSError as e:
            return Reply(500, error_body(5102, "cannot expose console: %s" % e))
    sim.state["vnc_exposures"][vm_id] = body
    return 200, {"port": body["port"]}


@route("DELETE", "api/instances/{id}/vnc/expose")
def withdraw(sim, req):
    vm_id = req.params["id"]
    _end(sim, vm_id)
    if sim.state["vnc_exposures"].pop(vm_id, None) is None:
        return Reply(404, error_body(5103, "VM console is not exposed"))
    return 204, None
