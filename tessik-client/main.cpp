// tessik-client: the upgrade client service of a platform's manager.
#include <curl/curl.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "api/routes.hpp"
#include "configuration/configuration.hpp"
#include "db/db.hpp"
#include "models/plinths.hpp"
#include "peer/upgrade_server.hpp"
#include "tessiklog/tessiklog.hpp"
#include "web/web.hpp"

using configuration::Conf;

int main() {
  uxlog::Init();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // A peer that goes away mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);

  web::Router root;
  root.Use(web::HandOff());
  root.Use(api::Recovery);
  api::InitRoutes(root);

  configuration::LoadConfiguration();
  // A certificate or key that cannot be loaded is seen now, not on the first call.
  if (base::Error e = peer::CheckUpgradeServerTLS()) tessiklog::Fatal(e.Text());

  if (base::Error e = db::InitDB(Conf)) tessiklog::Fatal(e.Text());
  // What the last stop cut short is ended before anything new can start.
  models::RepairAtStart();

  std::string port;
  if (const char* p = std::getenv("PORT"); p && *p)
    port = p;
  else
    port = Conf.DefaultPort;
  tessiklog::Info("Start TESSIK client at :", port);

  char* end = nullptr;
  long n = std::strtol(port.c_str(), &end, 10);
  std::string err;
  if (port.empty() || *end != '\0' || n < 0 || n > 65535) {
    err = "listen tcp: address :" + port + ": invalid port";
  } else {
    web::ServerOptions opts;
    opts.port = static_cast<uint16_t>(n);
    opts.max_body = 1u << 20;
    opts.log = [](const std::string& line) { tessiklog::Warn(line); };
    web::Server server(root, opts);
    err = server.Listen();
    if (err.empty()) err = server.Serve();
    if (err.empty()) err = "the server stopped";
  }
  tessiklog::Error(err);
  db::CloseDB();
  uxlog::Flush();
  // Serving ends only with a failure.
  return 1;
}
