#include "tus/tus_web.hpp"

namespace tus {

size_t MountBodyLimit(const Config& cfg) {
  return cfg.MaxSize > 0 ? static_cast<size_t>(cfg.MaxSize) + 64 * 1024 : 0;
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
    StringBody body(std::move(r.body));
    req.Body = &body;
    Response res = h->Serve(req);
    for (const auto& [k, v] : res.Header) w.headers.Add(k, v);
    w.WriteHeader(res.Status);
    if (!res.Body.empty() && r.method != "HEAD") w.Write(res.Body);
  };
}

}  // namespace tus
