#include "tus/tus_web.hpp"

namespace tus {

namespace {

// The request's body as the store pulls it: from the connection as it arrives on a streaming
// mount, so an upload is written to its file piece by piece and never held whole.
class RequestBody final : public BodyReader {
 public:
  explicit RequestBody(web::Request& r) : r_(r) {}
  long Read(char* buf, size_t n) override { return r_.ReadBody(buf, n); }

 private:
  web::Request& r_;
};

}  // namespace

web::RouteOptions MountOptions(const Config& cfg) {
  web::RouteOptions o;
  o.max_body = cfg.MaxSize > 0 ? static_cast<size_t>(cfg.MaxSize) + 64 * 1024 : 0;
  o.stream_body = true;
  o.method_override = true;
  return o;
}

web::Handler WebHandler(std::shared_ptr<const Handler> h) {
  return [h](web::Response& w, web::Request& r) {
    const std::string& base = h->config().BasePath;
    Request req;
    req.Method = r.method;
    req.URI = r.target;
    req.RemoteAddr = r.remote_addr;
    for (const auto& f : r.headers.All()) req.Header.push_back(f);
    if (r.path.compare(0, base.size(), base) != 0) {
      w.headers.Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(404);
      w.Write("upload not found\n");
      return;
    }
    req.Path = r.path.substr(base.size());
    RequestBody body(r);
    req.Body = &body;
    Response res = h->Serve(req);
    for (const auto& [k, v] : res.Header) w.headers.Add(k, v);
    w.WriteHeader(res.Status);
    if (!res.Body.empty() && r.method != "HEAD") w.Write(res.Body);
  };
}

}  // namespace tus
