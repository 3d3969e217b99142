"""Login: POST api/login with {"Username", "Password"} sets the session cookie."""

from ..server import SESSION_COOKIE, Reply, error_body, route


@route("POST", "api/login", public=True)
def login(sim, req):
    body = req.json()
    # The server sends exactly these two keys; anything else is refused so that a change in
    # the login body shows up as a failed login.
    if (not isinstance(body, dict) or set(body) != {"Username", "Password"}
            or body["Username"] != sim.username or body["Password"] != sim.password):
        return Reply(401, error_body(401, "Invalid credentials"))
    token = sim.new_session(body["Username"])
    return Reply(200, {"result": "OK", "username": body["Username"]},
                 [("Set-Cookie", "%s=%s; Path=/; HttpOnly" % (SESSION_COOKIE, token)),
                  ("Set-Cookie", "quenlor_user=%s; Path=/" % body["Username"])])
