// Route matching: registration order, `{name}` segments, prefix mounts, sub-routers, and the
// router's own 301/404/405 answers.
#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <optional>
#include <span>

#include "web/web.hpp"
#include "web/web_internal.hpp"

namespace web {
namespace detail {

namespace {

// Calls each(segment) for the segments of a path: "/a/b/" -> "a", "b", ""; "/" -> "".
template <typename F>
void EachSegment(std::string_view path, F&& each) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t i = 0;
  while (true) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      each(path.substr(i));
      break;
    }
    each(path.substr(i, j - i));
    i = j + 1;
  }
}

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  EachSegment(path, [&](std::string_view s) { out.push_back(s); });
  return out;
}

// The segments of a request's path, held in place when they are few (as nearly always): the
// lookup of every request makes them.
class PathSegments {
 public:
  explicit PathSegments(std::string_view path) {
    EachSegment(path, [&](std::string_view s) {
      if (n_ < kInPlace) {
        in_place_[n_] = s;
      } else {
        if (n_ == kInPlace) more_.assign(in_place_.begin(), in_place_.end());
        more_.push_back(s);
      }
      ++n_;
    });
  }
  std::span<const std::string_view> View() const {
    return n_ <= kInPlace ? std::span<const std::string_view>(in_place_.data(), n_)
                          : std::span<const std::string_view>(more_);
  }

 private:
  static constexpr size_t kInPlace = 16;
  std::array<std::string_view, kInPlace> in_place_;
  std::vector<std::string_view> more_;
  size_t n_ = 0;
};

std::string Upper(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return r;
}

// The characters a path may carry unescaped in a Location header.
std::string EscapePath(std::string_view p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/:@!$&'()*+,;=").find(char(c)) != std::string_view::npos;
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

class RouterImpl;

struct Segment {
  std::string text;  // literal text, or the variable's name
  bool var = false;
};

struct Entry {
  enum Kind { kRoute, kMount, kSub } kind = kRoute;
  std::string method;  // upper case; "" = every method
  std::vector<Segment> segments;  // kRoute
  std::string prefix;             // kMount: absolute path prefix
  size_t max_body = 0;
  Pool pool = Pool::kHandler;
  bool stream_body = false;
  bool method_override = false;
  Handler admit;
  Handler handler;
  std::unique_ptr<Router> sub;  // kSub
  const RouterImpl* sub_impl = nullptr;

  // The handler wrapped in the middlewares of every router above it, made on first use.
  mutable std::once_flag composed_once;
  mutable Handler composed;
  mutable bool hands_off = false;  // whether a middleware of the chain is HandOff()
};

class RouterImpl {
 public:
  std::string prefix;  // absolute
  RouterImpl* parent = nullptr;
  std::vector<std::unique_ptr<Entry>> entries;
  std::vector<Middleware> middlewares;

  struct Found {
    Router::Match::Kind kind = Router::Match::kNotFound;
    const Entry* entry = nullptr;
    const RouterImpl* owner = nullptr;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string method;  // the method the route is served with
  };

  // First full match in registration order; otherwise remember a path match with another
  // method so the caller can answer 405.
  bool Find(const std::string& method, std::span<const std::string_view> segs,
            std::string_view path, Found& f, bool& method_mismatch) const {
    for (const auto& e : entries) {
      switch (e->kind) {
        case Entry::kRoute: {
          if (e->segments.size() != segs.size()) break;
          bool ok = true;
          for (size_t i = 0; i < segs.size() && ok; ++i) {
            const Segment& s = e->segments[i];
            ok = s.var ? !segs[i].empty() : s.text == segs[i];
          }
          if (!ok) break;
          if (!e->method.empty() && e->method != method) {
            method_mismatch = true;
            break;
          }
          f.kind = Router::Match::kRoute;
          f.entry = e.get();
          f.owner = this;
          f.vars.clear();
          for (size_t i = 0; i < segs.size(); ++i)
            if (e->segments[i].var) f.vars.emplace_back(e->segments[i].text, std::string(segs[i]));
          return true;
        }
        case Entry::kMount:
          if (path.starts_with(e->prefix)) {
            f.kind = Router::Match::kRoute;
            f.entry = e.get();
            f.owner = this;
            f.vars.clear();
            return true;
          }
          break;
        case Entry::kSub: {
          const RouterImpl& sub = *e->sub_impl;
          if (path.starts_with(sub.prefix) && sub.Find(method, segs, path, f, method_mismatch))
            return true;
          break;
        }
      }
    }
    return false;
  }

  Found Resolve(const Request& r) const {
    Found f;
    if (!IsCleanPath(r.path) && CleanPath(r.path) != r.path) {
      f.kind = Router::Match::kRedirect;
      return f;
    }
    PathSegments segs(r.path);
    // Route methods are kept in upper case; the request's is compared as sent, so "delete"
    // is no DELETE (and cannot slip past checks that look for "DELETE").
    bool mismatch = false;
    if (!Find(r.method, segs.View(), r.path, f, mismatch)) {
      f.kind = mismatch ? Router::Match::kMethodNotAllowed : Router::Match::kNotFound;
      return f;
    }
    f.method = r.method;
    if (f.entry->method_override) {
      // The route is looked up again with the method the request asks to be served with: it
      // is taken only where that method, too, reaches a route that takes it.
      if (std::optional<std::string> o = Override(r)) {
        Found g;
        bool ignored = false;
        if (Find(*o, segs.View(), r.path, g, ignored) && g.entry->method_override) {
          g.method = std::move(*o);
          return g;
        }
      }
    }
    return f;
  }

  // The method an "X-HTTP-Method-Override" field asks for, when there is one field holding a
  // method token; HEAD neither takes one nor is one (the answer is framed by the method sent).
  static std::optional<std::string> Override(const Request& r) {
    if (r.method == "HEAD") return std::nullopt;
    std::vector<std::string> v = r.headers.Values("X-HTTP-Method-Override");
    if (v.size() != 1 || v[0].empty() || v[0] == "HEAD") return std::nullopt;
    for (unsigned char c : v[0])
      if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos))
        return std::nullopt;
    return std::move(v[0]);
  }

  static const Handler& Composed(const Entry& e, const RouterImpl* owner) {
    std::call_once(e.composed_once, [&] {
      Handler h = e.handler;
      bool hands_off = false;
      for (const RouterImpl* r = owner; r; r = r->parent)
        for (auto it = r->middlewares.rbegin(); it != r->middlewares.rend(); ++it) {
          hands_off = hands_off || it->target<HandOffMiddleware>() != nullptr;
          h = (*it)(h);
        }
      e.composed = std::move(h);
      e.hands_off = hands_off;
    });
    return e.composed;
  }
};

}  // namespace detail

Router::Router() : impl_(std::make_unique<detail::RouterImpl>()) {}
Router::~Router() = default;

void Router::Handle(std::string_view method, std::string_view tmpl, Handler h, RouteOptions o) {
  auto e = std::make_unique<detail::Entry>();
  e->kind = detail::Entry::kRoute;
  e->method = detail::Upper(method);
  e->pool = o.pool;
  e->max_body = o.max_body;
  e->stream_body = o.stream_body;
  e->method_override = o.method_override;
  e->admit = std::move(o.admit);
  std::string full = impl_->prefix + std::string(tmpl);
  for (auto seg : detail::Segments(full)) {
    detail::Segment s;
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      s.var = true;
      s.text = std::string(seg.substr(1, seg.size() - 2));
    } else {
      s.text = std::string(seg);
    }
    e->segments.push_back(std::move(s));
  }
  e->handler = std::move(h);
  impl_->entries.push_back(std::move(e));
}

void Router::HandleAny(std::string_view tmpl, Handler h, RouteOptions o) { Handle("", tmpl, std::move(h), o); }

void Router::Mount(std::string_view prefix, Handler h, size_t max_body) {
  RouteOptions o;
  o.max_body = max_body;
  Mount(prefix, std::move(h), std::move(o));
}

void Router::Mount(std::string_view prefix, Handler h, RouteOptions o) {
  auto e = std::make_unique<detail::Entry>();
  e->kind = detail::Entry::kMount;
  e->prefix = impl_->prefix + std::string(prefix);
  e->max_body = o.max_body;
  e->pool = o.pool;
  e->stream_body = o.stream_body;
  e->method_override = o.method_override;
  e->admit = std::move(o.admit);
  e->handler = std::move(h);
  impl_->entries.push_back(std::move(e));
}

Router& Router::PathPrefix(std::string_view prefix) {
  auto e = std::make_unique<detail::Entry>();
  e->kind = detail::Entry::kSub;
  e->sub = std::make_unique<Router>();
  e->sub->impl_->prefix = impl_->prefix + std::string(prefix);
  e->sub->impl_->parent = impl_.get();
  e->sub_impl = e->sub->impl_.get();
  Router& r = *e->sub;
  impl_->entries.push_back(std::move(e));
  return r;
}

void Router::Use(Middleware m) { impl_->middlewares.push_back(std::move(m)); }

Router::Match Router::Peek(const Request& r) const {
  auto f = impl_->Resolve(r);
  Match m;
  m.kind = f.kind;
  if (f.entry) {
    m.max_body = f.entry->max_body;
    m.pool = f.entry->pool;
    m.stream_body = f.entry->stream_body;
    m.admit = f.entry->admit ? &f.entry->admit : nullptr;
    detail::RouterImpl::Composed(*f.entry, f.owner);
    m.hands_off = f.entry->hands_off;
  }
  m.entry = f.entry;
  m.owner = f.owner;
  m.vars = std::move(f.vars);
  m.method = std::move(f.method);
  return m;
}

void Router::Serve(Response& w, Request& r) const { Serve(w, r, Peek(r)); }

void Router::Serve(Response& w, Request& r, const Match& f) const {
  switch (f.kind) {
    case Match::kRedirect: {
      std::string loc = detail::EscapePath(CleanPath(r.path));
      if (!r.raw_query.empty()) loc += "?" + r.raw_query;
      w.headers.Set("Location", loc);
      w.WriteHeader(301);
      return;
    }
    case Match::kNotFound:
      w.headers.Set("Content-Type", "text/plain; charset=utf-8");
      w.headers.Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(404);
      w.Write("404 page not found\n");
      return;
    case Match::kMethodNotAllowed:
      w.WriteHeader(405);
      return;
    case Match::kRoute:
      break;
  }
  for (auto& [k, v] : f.vars) r.SetVar(k, v);
  if (!f.method.empty()) r.method = f.method;
  r.pool = f.pool;
  detail::RouterImpl::Composed(*f.entry, f.owner)(w, r);
}

}  // namespace web
