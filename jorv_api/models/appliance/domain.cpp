/*
 * Validates a domain and an e-mail, runs the host's scripts for them and keeps the accepted domain
 * in one info row. Adding writes the row first, then runs the script and takes the row back if the
 * script fails; removing runs its script first and drops the row only after it succeeded. Both
 * then start a background job that goes over the own-hardware clusters and launches one script for
 * each. The row is read and changed under InfoMutex, so that two requests cannot both store a
 * domain.
 */
#include "models/appliance/domain.hpp"

#include <memory>
#include <mutex>

#include "app/jobs.hpp"
#include "db/clusters/cluster.hpp"
#include "db/clusters/info.hpp"
#include "models/clusters/info.hpp"
#include "models/scheduler/map_keys.hpp"
#include "os/process.hpp"

namespace models {

namespace {

// Compares plain ASCII ranges, so the answer does not depend on the locale and the bytes of a
// multi-byte UTF-8 letter are refused.
bool alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string script(const confs::Configuration& conf, const char* name) { return conf.ScriptsPath + "/" + name; }

// For log lines alone: nothing is quoted here, and the commands themselves are run from the
// vector.
std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}


// Needs at least two elements: argv[0] is "nohup", so argv[1], the script's path, names the
// failure. The error reads "path: error: output", the last part left out when the script printed
// nothing.
base::Error runWaited(const std::vector<std::string>& argv) {
  auto res = os::RunCommand(argv, true, kDomainScriptSeconds);
  if (!res.err) return {};
  std::string out = res.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return base::Error(argv[1] + ": " + res.err.Text() + (out.empty() ? "" : ": " + out));
}

// Own-hardware clusters (those built on AWS are exposed otherwise).
std::vector<db::Cluster> ownHardware(app::Context& ctx) {
  // A failed read is only logged, so callers have no error to handle and go over whatever list
  // came back.
  auto [all, err] = db::GetClusters(ctx.DB());
  if (err) ctx.Log().Error(err);
  std::vector<db::Cluster> out;
  for (auto& c : all)
    if (c.Host == "orvella") out.push_back(std::move(c));
  return out;
}

}  // namespace

// Splits at the dots. "my-host.example.com" gives the first label "my-host", then "example" and
// "com", two labels, accepted; "my-host.a1.b2.c3" gives three and is refused.
bool ValidSecureDomain(const std::string& d) {
  size_t dot = d.find('.');
  // Without a dot this takes the whole text; the missing dot is refused further down.
  std::string first = d.substr(0, dot);
  if (first.size() < 2 || first.size() > 63 || first[0] == '-') return false;
  for (unsigned char c : first)
    if (!alnum(c) && c != '-' && c != '_') return false;
  if (dot == std::string::npos) return false;
  int labels = 0;
  size_t b = dot;
  while (b != std::string::npos) {
    size_t e = d.find('.', b + 1);
    // A trailing dot or two dots in a row give an empty label here, which the length check
    // refuses.
    std::string label = d.substr(b + 1, e == std::string::npos ? std::string::npos : e - b - 1);
    if (label.size() < 2) return false;
    // Stricter than the first label: "-" and "_" are refused here, so "app.my-site.com" does not
    // pass.
    for (unsigned char c : label)
      if (!alnum(c)) return false;
    ++labels;
    b = e;
  }
  return labels >= 1 && labels <= 2;
}

bool ValidEmail(const std::string& e) {
  // The first "@" splits the address. A second one falls into the host part, where no check admits
  // it.
  size_t at = e.find('@');
  if (at == std::string::npos || at == 0 || e[0] == '-') return false;
  for (size_t i = 0; i < at; ++i) {
    unsigned char c = e[i];
    if (!alnum(c) && c != '.' && c != '_' && c != '%' && c != '+' && c != '-') return false;
  }
  std::string host = e.substr(at + 1);
  size_t lastDot = host.rfind('.');
  // Refuses a host without a dot and one such as ".com", which has nothing before its only dot.
  if (lastDot == std::string::npos || lastDot == 0) return false;
  for (size_t i = 0; i < lastDot; ++i) {
    unsigned char c = host[i];
    if (!alnum(c) && c != '.' && c != '-') return false;
  }
  std::string top = host.substr(lastDot + 1);
  if (top.size() < 2) return false;
  for (unsigned char c : top)
    if (!alpha(c)) return false;
  return true;
}

std::string NormaliseDomain(std::string d) {
  if (d.rfind("http://", 0) == 0) d = d.substr(7);
  if (d.rfind("https://", 0) == 0) d = d.substr(8);
  if (!d.empty() && d.back() == '/') d.pop_back();
  return d;
}

base::Result<models::GetSecureDomainAccess> domainCtrl::GetSecureDomainAccess() {
  auto [d, err] = GetSecureDomain();
  // Only a failed read is an error to the client; a domain that is not set is served as an empty
  // string.
  if (db::ReadFailed(err)) return {{}, err.WithStatus(500)};
  return {models::GetSecureDomainAccess{err ? "" : d}, {}};
}

base::Result<std::string> domainCtrl::GetSecureDomain() {
  auto [row, err] = db::GetInfoValueByName(ctx_.DB(), std::string(InfoNameDomain));
  if (err) return {{}, err};
  return {row.Value, {}};
}

base::Error domainCtrl::saveSecureDomain(const std::string& domain) {
  // Held over both the lookup and the insert. Without it two requests could each find no row and
  // each create one.
  std::lock_guard<std::mutex> lock(InfoMutex());
  auto [row, err] = db::GetInfoValueByName(ctx_.DB(), std::string(InfoNameDomain));
  if (!err) {
    ctx_.Log().Error("Domain name already exists.");
    // AddSecureDomainAccess recognises this refusal by its exact text to answer 409; change both
    // together.
    return base::Error("Domain name already exists.");
  }
  db::Info info;
  info.Name = std::string(InfoNameDomain);
  info.Value = domain;
  if (auto cerr = info.Create(ctx_.DB())) {
    ctx_.Log().Error(cerr);
    return cerr;
  }
  return {};
}

base::Error domainCtrl::removeSecureDomain() {
  std::lock_guard<std::mutex> lock(InfoMutex());
  auto [row, err] = db::GetInfoValueByName(ctx_.DB(), std::string(InfoNameDomain));
  if (err) {
    ctx_.Log().Error(err);
    return err;
  }
  if (auto derr = row.Delete(ctx_.DB())) {
    ctx_.Log().Error(derr);
    return derr;
  }
  return {};
}

// Both fields are checked before anything is answered, so one 422 can carry an error for each. The
// options come by value because the domain is rewritten in place.
base::Result<base::Empty> domainCtrl::AddSecureDomainAccess(CreateSecureDomainAccessOpts opts) {
  std::vector<errors::FieldError> fields;
  if (opts.Email.empty()) {
    fields.push_back({10103101, "email field provided should not be empty.", "email", ""});
  } else if (!ValidEmail(opts.Email)) {
    fields.push_back({10103103, "Invalid email field provided.", "email", ""});
  }
  if (opts.Domain.empty()) {
    fields.push_back({10103102, "domain field provided should not be empty.", "domain", ""});
  } else {
    opts.Domain = NormaliseDomain(opts.Domain);
    if (!ValidSecureDomain(opts.Domain)) fields.push_back({10103104, "Invalid domain field provided.", "domain", ""});
  }
  if (!fields.empty()) {
    auto err = errors::NewError(fields, 10103105, base::Error("Validations failed during adding domain.")).WithStatus(422);
    ctx_.Log().Error(err);
    return {{}, err};
  }
  // An early refusal that spares the write; the check that decides between concurrent requests is
  // the one in saveSecureDomain.
  if (auto [d, err] = GetSecureDomain(); !err) {
    return {{}, errors::NewError(10103113, "Domain already exists.").WithStatus(409)};
  }
  // Stored before the script runs, and checked again under the lock: of two requests at once
  // one gets the domain, the other the refusal.
  if (auto serr = saveSecureDomain(opts.Domain)) {
    if (serr.Text() == "Domain name already exists.")
      return {{}, errors::NewError(10103113, "Domain already exists.").WithStatus(409)};
    return {{}, base::Error(serr.Text()).WithStatus(500)};
  }
  // Domain and e-mail are arguments of their own, and validation has refused a leading "-" in
  // either, so the script cannot take them for options.
  std::vector<std::string> argv = {"nohup", script(ctx_.Conf(), "add_secure_domain.sh"), opts.Domain, opts.Email};
  ctx_.Log().Info("Executing:  ", joined(argv));
  if (auto rerr = runWaited(argv)) {
    // The script says it did not set the domain up: the row goes, and the client is told.
    ctx_.Log().Error(rerr);
    (void)removeSecureDomain();
    return {{}, base::Error("Could not set the secure domain: " + rerr.Text()).WithStatus(500)};
  }
  // The script's work stays, so the domain stays with it; a token that does not know the
  // domain yet only keeps the map from the new address until its next update.
  if (auto terr = UpdateWhitelistUrlsToMapBoxToken(ctx_)) {
    ctx_.Log().Error("The map token's allowed URLs could not be updated: ", terr);
  }
  // The lambda captures nothing and builds a controller on the job's own context, since this
  // request may be over when it runs. A full pool does not undo the domain.
  if (!app::StartJob(ctx_, [](app::Context& job, std::stop_token) { NewDomainCtrl(job).SecureExposedClusters(); })) {
    ctx_.Log().Error("Could not start securing the clusters: the job pool is full");
  }
  return {base::Empty{}, {}};
}

void domainCtrl::SecureExposedClusters() {
  // Read when the job runs, not when it was queued: if the domain is gone by then, no cluster is
  // touched.
  auto [domain, err] = GetSecureDomain();
  if (err) return;
  const auto& conf = ctx_.Conf();
  for (const auto& c : ownHardware(ctx_)) {
    ctx_.Log().Info("Securing cluster at port: ", c.Port);
    // The script gets the cluster's port and the port shifted by the configured offset: with an
    // offset of 10000, port 9001 is passed along with 19001.
    std::vector<std::string> argv = {"nohup", script(conf, "secure_expose_cluster.sh"), std::to_string(c.Port),
                                     std::to_string(c.Port + conf.ClusterSecureExposePortOffset), domain,
                                     conf.ClusterWebConfTemplateFile};
    ctx_.Log().Debug(joined(argv));
    // A script that cannot be started is logged and the loop goes on with the next cluster.
    if (auto serr = os::StartCommand(argv)) ctx_.Log().Error(serr);
  }
}

base::Result<base::Empty> domainCtrl::RemoveSecureDomainAccess(const RemoveSecureDomainAccessOpts& opts) {
  std::vector<errors::FieldError> fields;
  if (opts.Domain.empty()) {
    fields.push_back({10103106, "domain field provided should not be empty.", "domain", ""});
  } else if (!ValidSecureDomain(opts.Domain)) {
    fields.push_back({10103107, "Invalid domain field provided.", "domain", ""});
  }
  if (!fields.empty()) {
    auto err = errors::NewError(fields, 10103108, base::Error("Validations failed during removing domain.")).WithStatus(422);
    ctx_.Log().Error(err);
    return {{}, err};
  }
  auto [stored, gerr] = GetSecureDomain();
  if (gerr) return {{}, errors::NewError(10103111, "Domain not found.").WithStatus(404)};
  // The comparison is exact, letter case included.
  if (stored != opts.Domain) return {{}, errors::NewError(10103112, "Invalid domain field provided.").WithStatus(422)};
  std::vector<std::string> argv = {"nohup", script(ctx_.Conf(), "remove_secure_domain.sh"), opts.Domain};
  ctx_.Log().Info("Executing:  ", joined(std::vector<std::string>(argv.begin() + 1, argv.end())));
  // The row still exists at this point, so after a failed script the same removal can be asked for
  // again.
  if (auto rerr = runWaited(argv)) {
    ctx_.Log().Error(rerr);
    return {{}, base::Error(rerr.Text()).WithStatus(500)};
  }
  if (auto derr = removeSecureDomain()) return {{}, base::Error(derr.Text()).WithStatus(500)};
  if (!app::StartJob(ctx_, [](app::Context& job, std::stop_token) { NewDomainCtrl(job).removeSecureExposedClusters(); })) {
    ctx_.Log().Error("Could not start revoking the clusters' secure exposure: the job pool is full");
  }
  return {base::Empty{}, {}};
}

// Needs no domain, which is why it can run after the row has been deleted: the scripts take the
// ports and the template file only. The second port must be computed as in SecureExposedClusters
// to name the same one.
void domainCtrl::removeSecureExposedClusters() {
  const auto& conf = ctx_.Conf();
  for (const auto& c : ownHardware(ctx_)) {
    std::vector<std::string> argv = {"nohup", script(conf, "revoke_secure_expose_cluster.sh"), std::to_string(c.Port),
                                     std::to_string(c.Port + conf.ClusterSecureExposePortOffset),
                                     conf.ClusterWebConfTemplateFile};
    ctx_.Log().Debug(joined(argv));
    if (auto serr = os::StartCommand(argv)) ctx_.Log().Error(serr);
  }
}

}  // namespace models
