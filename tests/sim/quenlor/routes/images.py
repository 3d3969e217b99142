"""The controller's images, with downloads that take a while.

State:
- "images": list of image records (the served image keys; "id" is the controller's ID,
  "filename", "status", "location", ...).
- "image_download_delay": seconds a download takes (default 1.0).
- "image_download_result": the status a finished download reaches ("enabled"; "error" to
  make downloads fail).
- "image_ready_at": {controller ID as text: time} of the downloads under way.
- "images_on_refresh": records that PUT api/images adds to "images" (a backup that the
  cluster's storage provider now shows); emptied by the refresh.
- "image_refreshes": how many refreshes were asked for.

Calls:
- GET api/images: the list; GET api/images/{id}: one record, 404 when unknown.
- PUT api/images/{id}/download: the image goes to "downloading" and reaches
  "image_download_result" once "image_download_delay" has passed (an "enabled" image stays as it
  is); 404 when unknown. Answers 202 with no body.
- PUT api/images: refresh (see "images_on_refresh"); 204.
- DELETE api/images/{id}: 204; 404 when unknown; 409 when the image is "in_use".
"""

import time

from ..server import Reply, error_body, route, state_defaults


@state_defaults
def _defaults():
    return {"images": [], "image_download_delay": 1.0, "image_download_result": "enabled",
            "image_ready_at": {}, "images_on_refresh": [], "image_refreshes": 0}


def _settle(sim):
    """Finishes the downloads whose time has come."""
    now = time.time()
    ready = sim.state["image_ready_at"]
    for img in sim.state["images"]:
        key = str(img.get("id"))
        if key in ready and ready[key] <= now:
            img["status"] = sim.state["image_download_result"]
            del ready[key]


def _find(sim, ident):
    for img in sim.state["images"]:
        if str(img.get("id")) == ident:
            return img
    return None


@route("GET", "api/images")
def get_images(sim, req):
    _settle(sim)
    return 200, sim.state["images"]


@route("GET", "api/images/{id}")
def get_image(sim, req):
    _settle(sim)
    img = _find(sim, req.params["id"])
    if img is None:
        return Reply(404, error_body(4041, "image not found"))
    return 200, img


@route("PUT", "api/images/{id}/download")
def download_image(sim, req):
    _settle(sim)
    img = _find(sim, req.params["id"])
    if img is None:
        return Reply(404, error_body(4041, "image not found"))
    if img.get("status") == "enabled":
        return 202, None  # already held: nothing to fetch
    img["status"] = "downloading"
    sim.state["image_ready_at"][str(img["id"])] = time.time() + float(sim.state["image_download_delay"])
    return 202, None


@route("PUT", "api/images")
def refresh_images(sim, req):
    sim.state["image_refreshes"] += 1
    sim.state["images"].extend(sim.state["images_on_refresh"])
    sim.state["images_on_refresh"] = []
    return 204, None


@route("DELETE", "api/images/{id}")
def delete_image(sim, req):
    img = _find(sim, req.params["id"])
    if img is None:
        return Reply(404, error_body(4041, "image not found"))
    if img.get("in_use"):
        return Reply(409, error_body(4092, "image is in use", [
            {"code": 7, "message": "used by a VM", "field": "id", "detail": ""}]))
    sim.state["images"].remove(img)
    return 204, None
