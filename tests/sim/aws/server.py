"""The simulator's HTTP server: SigV4 check, dispatch by the signed service, faults, request log
and the control API under /_sim/."""

import hashlib
import http.server
import json
import secrets
import threading
import time
import urllib.parse
import uuid

from . import ec2, misbehave, others, s3, sigv4
from .common import SimError, to_xml

DEFAULT_SETTINGS = {
    "page_size": None,         # force every paged answer to this page size
    "pending_describes": 1,    # describes during which a new instance is still "pending"
    "terminate_describes": 1,  # describes during which a terminated instance is "shutting-down"
    "eip_limit": None,         # elastic IPs per region
    "instance_limit": None,    # live instances per region
    "min_part_size": 5 << 20,  # smallest multipart part but the last
    "max_skew": 900,           # seconds between x-amz-date and the simulator's clock
}
SERVICES = ("ec2", "iam", "sts", "servicequotas", "s3")


class Ctx:
    """Who a call is from and where it went."""

    def __init__(self, sim, region, account, user, request_id):
        self.sim = sim
        self.region = region
        self.account = account
        self.user = user
        self.request_id = request_id


class AwsSim:
    """A stateful EC2, IAM, STS, Service Quotas and S3 on one loopback port.

    credentials: {access key: {"secret", "account", "user"}}; one random set when not given
    (its key in .access_key, its secret in .secret_key)."""

    def __init__(self, credentials=None, host="127.0.0.1", port=0):
        if credentials is None:
            self.access_key = "AKIASIM" + secrets.token_hex(6).upper()
            self.secret_key = secrets.token_urlsafe(30)
            credentials = {self.access_key: {"secret": self.secret_key, "account": "123456789012",
                                             "user": "jorv"}}
        else:
            self.access_key = next(iter(credentials))
            self.secret_key = credentials[self.access_key]["secret"]
        self.host = host
        self.lock = threading.RLock()
        self.holding = threading.Condition()  # held calls wait on it (see add_fault's hold)
        self.credentials = dict(credentials)
        self._reset_state()
        self.httpd = http.server.ThreadingHTTPServer((host, port), _Handler)
        self.httpd.daemon_threads = True
        self.httpd.sim = self
        self.stopping = False
        self.port = self.httpd.server_address[1]
        self.url = "http://%s:%d" % (host, self.port)
        self._thread = None

    def _reset_state(self):
        account = next(iter(self.credentials.values()))["account"]
        self.settings = dict(DEFAULT_SETTINGS)
        self.ec2 = ec2.Ec2State(account)
        self.ec2.sim = self
        self.s3 = s3.S3State()
        self.quotas = dict(others.DEFAULT_QUOTAS)
        self.log = []
        self.faults = []
        self.counts = {}  # (service, action) -> calls seen since the last reset
        self.misbehaviours = []  # see misbehave.py

    # --- life

    def start(self):
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.stopping = True
        self.httpd.shutdown()
        self.httpd.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # --- what tests set and read in this process (the control API does the same over HTTP)

    def reset(self):
        self.release()
        with self.lock:
            self._reset_state()

    def configure(self, **settings):
        with self.lock:
            for k, v in settings.items():
                if k not in self.settings:
                    raise KeyError(k)
                self.settings[k] = v

    def add_fault(self, action, code="InternalError", status=500, message="simulated failure",
                  nth=1, times=1, delay=0.0, service=None, after=False, hold=False):
        """Answer the nth (and the following times-1) call of `action` counted from now with the
        error `code`/`status`; with code None, only delay it by `delay` seconds. With `after`, the
        call takes effect first and only its answer is the error (a lost answer). With `hold`, the
        call first waits, after its signature check, until `release()` (or the simulator stops)."""
        with self.lock:
            base = self.counts.get((service, action), 0) if service else max(
                [n for (s, a), n in self.counts.items() if a == action] or [0])
            self.faults.append({"action": action, "service": service, "code": code, "status": status,
                                "message": message, "first": base + nth, "last": base + nth + times - 1,
                                "delay": delay, "after": after, "hold": bool(hold)})

    def release(self):
        """Lets every held call go on, and ends the holds of the faults added so far."""
        with self.lock:
            faults = list(self.faults)
        with self.holding:
            for f in faults:
                f["hold"] = False
            self.holding.notify_all()

    def _wait_released(self, fault):
        with self.holding:
            while fault["hold"] and not self.stopping:
                self.holding.wait(0.2)

    def misbehave(self, action, mode, service=None, size=None, times=None, rate=None, status=None):
        """Spoils the answers to `action` (see misbehave.py for the modes)."""
        misbehave.add(self, action, mode, service, size, times, rate, status)

    def add_image(self, name, region=None, product_codes=(), creation_date="2024-01-01T00:00:00.000Z",
                  owner="679593333241", image_id=None):
        with self.lock:
            regions = [region] if region else list(self.ec2.regions)
            ids = []
            for r in regions:
                iid = image_id or self.ec2.new_id("ami")
                self.ec2.res["image"][iid] = {
                    "id": iid, "region": r, "name": name, "product_codes": list(product_codes),
                    "creation_date": creation_date, "owner": owner, "tags": {}}
                ids.append(iid)
            return ids

    def preset_addresses(self, private=(), public=(), elastic=()):
        """Private and public addresses the next instances get, and the next elastic IPs."""
        with self.lock:
            self.ec2.preset_private.extend(private)
            self.ec2.preset_public.extend(public)
            self.ec2.preset_eips.extend(elastic)

    def set_regions(self, regions, disabled=()):
        """regions: {name: [zone letters]}; disabled: regions not enabled for the account."""
        with self.lock:
            self.ec2.regions = {r: {"zones": list(z), "opt_in": "not-opted-in" if r in disabled
                                    else "opt-in-not-required"} for r, z in regions.items()}

    def set_quota(self, service, code, value, name=None):
        with self.lock:
            old = self.quotas.get((service, code), (code, 0.0, "None"))
            self.quotas[(service, code)] = (name or old[0], float(value), old[2])

    def create_bucket(self, name, region="us-east-1"):
        with self.lock:
            self.s3.buckets.setdefault(name, {"region": region, "objects": {}, "uploads": {}})

    def ec2_call(self, action, region="us-east-1", **params):
        """Runs an EC2 action as the account's own user in `region`, with its parameters in the
        wire form ("TagSpecification.1.Tag.1.Key", ...), without signature, fault or log entry:
        the state a test starts from (interfaces at given addresses, tagged or associated
        elastic IPs). Answers the action's result; an action's refusal raises its SimError."""
        fn = ec2.ACTIONS.get(action)
        if fn is None:
            raise SimError("InvalidAction", "The action %s is not valid for this web service." % action)
        with self.lock:
            if region not in self.ec2.regions:
                raise SimError("InvalidParameterValue", "unknown region %s" % region)
            cred = next(iter(self.credentials.values()))
            ctx = Ctx(self, region, cred["account"], cred["user"], str(uuid.uuid4()))
            wire = {k: ("true" if v else "false") if isinstance(v, bool) else str(v) for k, v in params.items()}
            return fn(self.ec2, ctx, wire)

    def calls(self, service=None, action=None):
        with self.lock:
            return [dict(e) for e in self.log if (service is None or e["service"] == service)
                    and (action is None or e["action"] == action)]

    def clear_log(self):
        with self.lock:
            self.log = []

    def state(self):
        with self.lock:
            return {"ec2": ec2.dump(self.ec2), "s3": s3.dump(self.s3),
                    "quotas": {"%s/%s" % k: v[1] for k, v in self.quotas.items()},
                    "settings": dict(self.settings)}

    def leftovers(self):
        with self.lock:
            out = ec2.leftovers(self.ec2)
            out.update(s3.leftovers(self.s3))
            return out

    # --- one call

    def _fault_for(self, service, action):
        key = (service, action)
        self.counts[key] = self.counts.get(key, 0) + 1
        n = self.counts[key]
        for f in self.faults:
            if f["action"] == action and (f["service"] in (None, service)) and f["first"] <= n <= f["last"]:
                return f
        return None


def _error_body(service, code, message, request_id, extra=""):
    if service == "ec2":
        return ('<?xml version="1.0" encoding="UTF-8"?>\n<Response><Errors><Error><Code>%s</Code><Message>%s</Message>'
                '</Error></Errors><RequestID>%s</RequestID></Response>' % (_e(code), _e(message), request_id)).encode()
    if service in ("iam", "sts"):
        ns = others.IAM_XMLNS if service == "iam" else others.STS_XMLNS
        return ('<ErrorResponse xmlns="%s"><Error><Type>Sender</Type><Code>%s</Code><Message>%s</Message></Error>'
                '<RequestId>%s</RequestId></ErrorResponse>' % (ns, _e(code), _e(message), request_id)).encode()
    if service == "servicequotas":
        return json.dumps({"__type": code, "message": message}).encode()
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message>%s'
            '<RequestId>%s</RequestId><HostId>sim</HostId></Error>' % (_e(code), _e(message), extra, request_id)).encode()


def _e(text):
    return to_xml("x", text)[3:-4]


# Status and code of an authentication failure, per service: (unknown key), (bad signature).
AUTH_ERRORS = {
    "ec2": (("AuthFailure", 401), ("AuthFailure", 401)),
    "iam": (("InvalidClientTokenId", 403), ("SignatureDoesNotMatch", 403)),
    "sts": (("InvalidClientTokenId", 403), ("SignatureDoesNotMatch", 403)),
    "servicequotas": (("UnrecognizedClientException", 400), ("InvalidSignatureException", 400)),
    "s3": (("InvalidAccessKeyId", 403), ("SignatureDoesNotMatch", 403)),
}
SIG_MESSAGE = ("The request signature we calculated does not match the signature you provided. "
               "Check your AWS Secret Access Key and signing method. Consult the service documentation for details.")


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "AmazonSim"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self._serve()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_GET

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, headers, body):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        if "Content-Length" not in headers:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    def _serve(self):
        sim = self.server.sim
        raw_path, _, raw_query = self.path.partition("?")
        body = self._body()
        if raw_path.startswith("/_sim/"):
            return self._control(sim, raw_path[len("/_sim/"):], raw_query, body)
        request_id = str(uuid.uuid4())
        auth = sigv4.parse_authorization(self.headers.get("Authorization"))
        service = auth.service if auth and auth.service in SERVICES else self._guess_service(body)
        entry = {"seq": 0, "time": time.time(), "service": service, "action": None, "method": self.command,
                 "path": raw_path, "query": urllib.parse.parse_qs(raw_query, keep_blank_values=True),
                 "params": {}, "region": auth.region if auth else None,
                 "access_key": auth.access_key if auth else None, "signature_ok": False,
                 "status": None, "error_code": None, "host": self.headers.get("Host")}
        status, headers, out = self._call(sim, service, auth, raw_path, raw_query, body, entry, request_id)
        entry["status"] = status
        with sim.lock:
            entry["seq"] = len(sim.log) + 1
            sim.log.append(entry)
        headers.setdefault("x-amz-request-id" if service == "s3" else "x-amzn-RequestId", request_id)
        spoiled = misbehave.pick(sim, service, entry["action"]) if entry["signature_ok"] else None
        if spoiled:
            return misbehave.serve(self, spoiled, service, status, headers, out)
        self._send(status, headers, out)

    def _guess_service(self, body):
        if self.headers.get("X-Amz-Target"):
            return "servicequotas"
        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"))
        version = form.get("Version", [""])[0]
        return {ec2.VERSION: "ec2", others.IAM_VERSION: "iam", others.STS_VERSION: "sts"}.get(
            version, "s3" if not form.get("Action") else "ec2")

    def _fail(self, service, err, request_id, entry, extra=""):
        entry["error_code"] = err.code
        ctype = "application/x-amz-json-1.1" if service == "servicequotas" else "text/xml"
        hdrs = {"Content-Type": ctype}
        if service == "servicequotas":
            hdrs["x-amzn-ErrorType"] = err.code
        body = b"" if self.command == "HEAD" else _error_body(service, err.code, err.message, request_id, extra)
        return err.status, hdrs, body

    def _verify(self, sim, service, auth, raw_path, raw_query, body):
        """The caller's (account, user), or SimError. Everything AWS checks before it reads the call."""
        if auth is None:
            if service == "s3":
                raise SimError("AccessDenied", "Anonymous access is refused by this simulator", 403)
            if service == "ec2":
                raise SimError("AuthFailure", "AWS was not able to validate the provided access credentials", 401)
            raise SimError("MissingAuthenticationToken", "Request is missing Authentication Token", 403)
        cred = sim.credentials.get(auth.access_key)
        if cred is None:
            code, status = AUTH_ERRORS[service][0]
            raise SimError(code, "The AWS Access Key Id you provided does not exist in our records.", status)
        amz_date = self.headers.get("X-Amz-Date", "")
        if len(amz_date) != 16 or amz_date[:8] != auth.date:
            code, status = AUTH_ERRORS[service][1]
            raise SimError(code, "Date in Credential scope does not match YYYYMMDD from ISO-8601 version of date "
                           "from HTTP: '%s' != '%s'" % (auth.date, amz_date[:8]), status)
        try:
            t = time.mktime(time.strptime(amz_date, "%Y%m%dT%H%M%SZ")) - time.timezone
        except ValueError:
            t = 0
        if abs(time.time() - t) > sim.settings["max_skew"]:
            raise SimError("RequestTimeTooSkewed" if service == "s3" else "SignatureDoesNotMatch",
                           "Signature expired: %s is now earlier or later than the allowed window" % amz_date, 403)
        if "host" not in auth.signed_headers:
            code, status = AUTH_ERRORS[service][1]
            raise SimError(code, "'Host' must be a 'SignedHeader' in the AWS Authorization.", status)
        if service == "iam" and auth.region != "us-east-1":
            raise SimError("SignatureDoesNotMatch", "Credential should be scoped to a valid region, not '%s'. "
                           % auth.region, 403)
        if service != "iam" and auth.region not in sim.ec2.regions:
            code, status = AUTH_ERRORS[service][0] if service != "s3" else ("AuthorizationHeaderMalformed", 400)
            raise SimError(code, "Credential should be scoped to a valid region, not '%s'." % auth.region, status)
        if service == "s3":
            claimed = self.headers.get("x-amz-content-sha256")
            if not claimed:
                raise SimError("InvalidRequest", "Missing required header for this request: x-amz-content-sha256", 400)
            if claimed != "UNSIGNED-PAYLOAD":
                if claimed.startswith("STREAMING-"):
                    raise SimError("NotImplemented", "Chunked uploads are not simulated", 501)
                if claimed != hashlib.sha256(body).hexdigest():
                    raise SimError("XAmzContentSHA256Mismatch", "The provided 'x-amz-content-sha256' header does "
                                   "not match what was computed.", 400)
            payload_hash = claimed
        else:
            payload_hash = hashlib.sha256(body).hexdigest()
        creq = sigv4.canonical_request(self.command, raw_path, raw_query,
                                       lambda n: self.headers.get_all(n) or [], auth.signed_headers,
                                       payload_hash, service == "s3")
        good = False
        if creq is not None:
            expected, sts = sigv4.signature(cred["secret"], amz_date, auth.region, auth.service, creq)
            good = secrets.compare_digest(expected, auth.signature)
        if not good:
            code, status = AUTH_ERRORS[service][1]
            err = SimError(code, SIG_MESSAGE if code != "AuthFailure" else
                           "AWS was not able to validate the provided access credentials", status)
            err.canonical_request = creq or ""
            raise err
        return cred["account"], cred["user"]

    def _call(self, sim, service, auth, raw_path, raw_query, body, entry, request_id):
        action = None
        params = {}
        query = urllib.parse.parse_qs(raw_query, keep_blank_values=True)
        try:
            # Read the action first so the log names it even when the signature is refused.
            if service == "servicequotas":
                target = self.headers.get("X-Amz-Target", "")
                prefix, _, action = target.partition(".")
                try:
                    params = json.loads(body or b"{}")
                except ValueError:
                    params = None
                entry["params"] = params
            elif service == "s3":
                bucket, key = s3.split(raw_path, self.headers.get("Host", ""), sim.host)
                action = s3.action_of(self.command, key, query)
                entry["params"] = {"bucket": bucket, "key": key, "size": len(body)}
            else:
                form = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True) \
                    if self.command == "POST" else query
                params = {k: v[0] for k, v in form.items()}
                action = params.pop("Action", None)
                version = params.pop("Version", None)
                entry["params"] = dict(params)
            entry["action"] = action
            account, user = self._verify(sim, service, auth, raw_path, raw_query, body)
            entry["signature_ok"] = True
            with sim.lock:
                fault = sim._fault_for(service, action)
            if fault and fault["hold"]:
                sim._wait_released(fault)
            if fault and fault["delay"]:
                time.sleep(fault["delay"])
            if fault and fault["code"] and not fault["after"]:
                entry["fault"] = True
                raise SimError(fault["code"], fault["message"], fault["status"])
            ctx = Ctx(sim, auth.region, account, user, request_id)
            answer = self._dispatch(sim, ctx, service, action, params, version if service in ("ec2", "iam", "sts")
                                    else None, bucket if service == "s3" else None,
                                    key if service == "s3" else None, query, body, request_id,
                                    prefix if service == "servicequotas" else None)
            if fault and fault["code"]:
                # The call took effect; only its answer is lost.
                entry["fault"] = True
                raise SimError(fault["code"], fault["message"], fault["status"])
            return answer
        except SimError as err:
            extra = ""
            if service == "s3" and getattr(err, "canonical_request", None) is not None:
                extra = "<CanonicalRequest>%s</CanonicalRequest>" % _e(err.canonical_request)
            return self._fail(service, err, request_id, entry, extra)

    def _dispatch(self, sim, ctx, service, action, params, version, bucket, key, query, body, request_id, prefix):
        if service == "s3":
            if action is None:
                raise SimError("NotImplemented", "not implemented by the simulator", 501)
            with sim.lock:
                lowered = {k.lower(): v for k, v in self.headers.items()}
                return s3.handle(sim, ctx, action, bucket, key, query, lowered, body)
        if service == "servicequotas":
            if prefix != "ServiceQuotasV20190624" or action not in others.QUOTA_ACTIONS:
                raise SimError("UnknownOperationException", "Unknown operation %s" % action)
            if not isinstance(params, dict):
                raise SimError("SerializationException", "the body is not a JSON object")
            with sim.lock:
                out = others.QUOTA_ACTIONS[action](sim, ctx, params)
            return 200, {"Content-Type": "application/x-amz-json-1.1"}, json.dumps(out).encode()
        table, want_version, xmlns = {
            "ec2": (ec2.ACTIONS, ec2.VERSION, ec2.XMLNS),
            "iam": (others.IAM_ACTIONS, others.IAM_VERSION, others.IAM_XMLNS),
            "sts": (others.STS_ACTIONS, others.STS_VERSION, others.STS_XMLNS)}[service]
        if version != want_version:
            raise SimError("InvalidAction",
                           "The action %s is not valid for this web service version %s." % (action, version))
        fn = table.get(action)
        if fn is None:
            raise SimError("InvalidAction", "The action %s is not valid for this web service." % action)
        with sim.lock:
            if service == "ec2":
                if sim.ec2.regions[ctx.region]["opt_in"] == "not-opted-in":
                    raise SimError("AuthFailure", "AWS was not able to validate the provided access credentials",
                                   401)
                result = fn(sim.ec2, ctx, params)
                inner = "".join(to_xml(k, v) for k, v in result.items()) + to_xml("requestId", request_id)
            else:
                result = fn(sim, ctx, params)
                inner = "".join(to_xml(k, v) for k, v in result.items()) + \
                    "<ResponseMetadata><RequestId>%s</RequestId></ResponseMetadata>" % request_id
        out = '<?xml version="1.0" encoding="UTF-8"?>\n<%sResponse xmlns="%s">%s</%sResponse>' % (
            action, xmlns, inner, action)
        return 200, {"Content-Type": "text/xml;charset=UTF-8"}, out.encode()

    # --- control API

    def _control(self, sim, what, raw_query, body):
        try:
            payload = json.loads(body) if body else {}
        except ValueError:
            return self._send(400, {"Content-Type": "application/json"}, b'{"error":"body is not JSON"}')
        q = {k: v[0] for k, v in urllib.parse.parse_qs(raw_query).items()}
        m = self.command
        try:
            if what == "log" and m == "GET":
                out = sim.calls(q.get("service"), q.get("action"))
            elif what == "log" and m == "DELETE":
                out = sim.clear_log()
            elif what == "reset" and m == "POST":
                out = sim.reset()
            elif what == "settings" and m == "PUT":
                out = sim.configure(**payload)
            elif what == "faults" and m == "POST":
                out = sim.add_fault(**payload)
            elif what == "faults" and m == "DELETE":
                sim.release()
                with sim.lock:
                    sim.faults = []
                out = None
            elif what == "release" and m == "POST":
                out = sim.release()
            elif what == "misbehave" and m == "POST":
                out = sim.misbehave(**payload)
            elif what == "misbehave" and m == "DELETE":
                with sim.lock:
                    sim.misbehaviours = []
                out = None
            elif what == "images" and m == "POST":
                out = sim.add_image(**payload)
            elif what == "addresses" and m == "POST":
                out = sim.preset_addresses(**payload)
            elif what == "regions" and m == "PUT":
                out = sim.set_regions(**payload)
            elif what == "quotas" and m == "PUT":
                out = sim.set_quota(**payload)
            elif what == "buckets" and m == "POST":
                out = sim.create_bucket(**payload)
            elif what == "ec2" and m == "POST":
                try:
                    out = sim.ec2_call(payload["action"], payload.get("region", "us-east-1"),
                                       **payload.get("params", {}))
                except SimError as err:
                    return self._send(400, {"Content-Type": "application/json"},
                                      json.dumps({"error": err.code, "message": err.message}).encode())
            elif what == "state" and m == "GET":
                out = sim.state()
            elif what == "leftovers" and m == "GET":
                out = sim.leftovers()
            elif what == "credentials" and m == "POST":
                with sim.lock:
                    sim.credentials[payload["access_key"]] = {
                        "secret": payload["secret"], "account": payload.get("account", "123456789012"),
                        "user": payload.get("user", "jorv")}
                out = None
            else:
                return self._send(404, {"Content-Type": "application/json"}, b'{"error":"no such control call"}')
        except (TypeError, KeyError) as e:
            return self._send(400, {"Content-Type": "application/json"},
                              json.dumps({"error": "bad arguments: %s" % e}).encode())
        data = json.dumps(out).encode()
        self._send(200, {"Content-Type": "application/json"}, data)
