"""Answers that break the exchange, switched on per action by a test, for the clients' bounds:

- "huge":          a declared Content-Length of `size` bytes (default 1.5 GB), the answer's start
                   and then padding, written until the client hangs up;
- "endless":       a chunked answer that never ends;
- "endless_pages": the first real answer with a fresh page token added, every time (EC2/IAM
                   XML `nextToken`, S3 `NextContinuationToken`, Service Quotas `NextToken`);
- "hang":          no answer at all; the connection is held until the client gives up;
- "trickle":       the real answer's status and headers, with a Content-Length of `size` bytes
                   (default 16 MiB; at least the real body's), then that body and blank padding
                   at `rate` bytes/s (default 10), until the client hangs up;
- "redirect":      the answer `status` (default 307) with a Location elsewhere and a small
                   HTML page, as a proxy or a mistyped endpoint answers;
- "elements":      the real answer with its root filled up to `size` bytes (default 16 MiB - 1)
                   with empty elements "<a/>": well-formed XML of as many elements as fit.

A misbehaviour takes effect after the call was checked and carried out, so the log and the
state are as for a normal call; `times` (default: every call) counts the calls it spoils."""

import select
import time
import uuid

MODES = ("huge", "endless", "endless_pages", "hang", "trickle", "redirect", "elements")
CHUNK = 64 << 10


def add(sim, action, mode, service=None, size=None, times=None, rate=None, status=None):
    if mode not in MODES:
        raise KeyError(mode)
    with sim.lock:
        sim.misbehaviours.append({"action": action, "service": service, "mode": mode,
                                  "size": size, "left": times, "rate": rate, "status": status})


def pick(sim, service, action):
    with sim.lock:
        for m in sim.misbehaviours:
            if m["action"] == action and m["service"] in (None, service) and m["left"] != 0:
                if m["left"] is not None:
                    m["left"] -= 1
                return m
    return None


def serve(handler, m, service, status, headers, body):
    """Writes the spoiled answer on `handler`'s connection and closes it afterwards."""
    handler.close_connection = True
    try:
        if m["mode"] == "endless_pages":
            # The first answer is the real one; the tokens handed out are unknown to the
            # simulator, so later calls get that page again, with a fresh token each time.
            if status == 200:
                m.setdefault("page", (headers, body))
            headers, body = m.get("page", (headers, body))
            return handler._send(200 if "page" in m else status, headers, _with_token(service, body))
        if m["mode"] == "hang":
            return _hold(handler)
        if m["mode"] == "redirect":
            page = b"<html><body>Moved</body></html>"
            return handler._send(m["status"] or 307, {"Location": "http://127.0.0.1:9/elsewhere/",
                                                      "Content-Type": "text/html"}, page)
        if m["mode"] == "elements":
            size = m["size"] or (16 << 20) - 1
            close = body.rstrip().rfind(b"</")
            fill = b"<a/>" * max(0, (size - len(body)) // 4)
            return handler._send(200, {"Content-Type": headers.get("Content-Type", "text/xml")},
                                 body[:close] + fill + body[close:])
        if m["mode"] == "trickle":
            return _trickle(handler, status, headers, body, 16 << 20 if m["size"] is None else m["size"],
                            m["rate"] or 10)
        handler.send_response(200)
        handler.send_header("Content-Type", headers.get("Content-Type", "text/xml"))
        if m["mode"] == "huge":
            size = m["size"] or 1536 << 20
            handler.send_header("Content-Length", str(size))
            handler.end_headers()
            start = body[:-1][:size]
            handler.wfile.write(start)
            left = size - len(start)
            pad = b" " * CHUNK
            while left > 0 and not handler.server.sim.stopping:
                n = min(left, CHUNK)
                handler.wfile.write(pad[:n])
                left -= n
        else:
            handler.send_header("Transfer-Encoding", "chunked")
            handler.end_headers()
            chunk = b"%x\r\n%s\r\n" % (CHUNK, b" " * CHUNK)
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(body[:-1]), body[:-1]) if len(body) > 1 else b"")
            while not handler.server.sim.stopping:
                handler.wfile.write(chunk)
    except (BrokenPipeError, ConnectionResetError):
        pass


def _with_token(service, body):
    token = uuid.uuid4().hex.encode()
    if service == "servicequotas":
        return body.rstrip()[:-1] + b', "NextToken": "%s"}' % token
    close = body.rstrip().rfind(b"</")
    if service == "s3":
        extra = b"<IsTruncated>true</IsTruncated><NextContinuationToken>%s</NextContinuationToken>" % token
        body = body.replace(b"<IsTruncated>false</IsTruncated>", b"")
    else:
        extra = b"<nextToken>%s</nextToken>" % token
    return body[:close] + extra + body[close:]


def _trickle(handler, status, headers, body, size, rate):
    """The answer's head at once, then its body and padding to `size` bytes, a tenth of `rate`
    bytes every 0.1 s."""
    out = body + b" " * max(0, size - len(body))
    handler.send_response(status)
    for k, v in headers.items():
        if k.lower() != "content-length":
            handler.send_header(k, v)
    handler.send_header("Content-Length", str(len(out)))
    handler.end_headers()
    step = max(1, rate // 10)
    for i in range(0, len(out), step):
        if handler.server.sim.stopping:
            return
        time.sleep(step / rate)
        handler.wfile.write(out[i:i + step])


def _hold(handler):
    """Holds the connection unanswered until the client closes it or the simulator stops."""
    sock = handler.connection
    while not handler.server.sim.stopping:
        ready, _, _ = select.select([sock], [], [], 0.2)
        if ready:
            try:
                if not sock.recv(4096):
                    return
            except OSError:
                return
