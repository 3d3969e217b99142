// Handlers register themselves under the name the route table gives them, so the table and
// the handler files meet only by name. A handler file does:
//
//   void GetClusters(web::Response& w, web::Request& r) { ... }
//   JORV_REGISTER_HANDLER(GetClusters);
//
// The product sources are built as one object library, so no registration is dropped by the
// linker; a route whose handler is not registered answers 501
// {"errors":["<Name> is not available"],"result":"FAILURE"}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/web.hpp"

namespace ctrls {

// Registers `h` under `name`; a second registration of a name replaces the first.
void RegisterHandler(std::string_view name, web::Handler h);
// The handler registered under `name`, or nullptr.
const web::Handler* FindHandler(std::string_view name);
// The registered handler, or one that answers 501 "<name> is not available".
web::Handler HandlerOrUnavailable(std::string_view name);
// The names registered so far, sorted.
std::vector<std::string> RegisteredHandlers();

struct HandlerRegistrar {
  HandlerRegistrar(std::string_view name, web::Handler h) { RegisterHandler(name, std::move(h)); }
};

}  // namespace ctrls

#define JORV_REGISTER_HANDLER_AS(name, handler) \
  static const ::ctrls::HandlerRegistrar jorv_handler_registrar_##name(#name, handler)
#define JORV_REGISTER_HANDLER(fn) JORV_REGISTER_HANDLER_AS(fn, &fn)
