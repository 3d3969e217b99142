// The secure domain in front of the server: set with the host's script and the map token's
// allowed URLs, every own-hardware cluster secured behind it; removed with the second script,
// every such cluster's secure exposure revoked. The domain is the info row "domain".
#pragma once

#include <string>

#include "app/context.hpp"
#include "base/error.hpp"
#include "errors/errors.hpp"

namespace models {

struct CreateSecureDomainAccessOpts {
  std::string Domain;
  std::string Email;
  template <class V>
  void Fields(V& v) {
    v("Domain", Domain, {.json = "domain"});
    v("Email", Email, {.json = "email"});
  }
};

struct RemoveSecureDomainAccessOpts {
  std::string Domain;
  template <class V>
  void Fields(V& v) {
    v("Domain", Domain, {.json = "domain"});
  }
};

struct GetSecureDomainAccess {
  std::string Domain;
  template <class V>
  void Fields(V& v) {
    v("Domain", Domain, {.json = "domain"});
  }
};

// A first label of 2 to 63 letters, digits, "-" or "_" (not beginning with "-"), then one or
// two labels of a dot and at least two letters or digits.
bool ValidSecureDomain(const std::string& domain);
// local@domain.tld with the local part of letters, digits and "._%+-" (not beginning with
// "-"), the domain of letters, digits, "." and "-", a top label of at least two letters.
bool ValidEmail(const std::string& email);
// Without a leading "http://", then "https://", then one trailing "/".
std::string NormaliseDomain(std::string domain);

// How long the waited scripts may run.
inline constexpr int kDomainScriptSeconds = 600;

class domainCtrl {
 public:
  explicit domainCtrl(app::Context& ctx) : ctx_(ctx) {}
  std::string GetRequestID() const { return ctx_.GetRequestID(); }
  std::string GetLoggedInUser() const { return ctx_.GetLoggedInUser(); }

  base::Result<models::GetSecureDomainAccess> GetSecureDomainAccess();
  // 202 once the domain is stored and its script has succeeded (the clusters are secured in the
  // background).
  base::Result<base::Empty> AddSecureDomainAccess(CreateSecureDomainAccessOpts opts);
  base::Result<base::Empty> RemoveSecureDomainAccess(const RemoveSecureDomainAccessOpts& opts);
  // The stored domain, or the database's error when none is set.
  base::Result<std::string> GetSecureDomain();

  void SecureExposedClusters();
  void removeSecureExposedClusters();

 private:
  base::Error saveSecureDomain(const std::string& domain);
  base::Error removeSecureDomain();
  app::Context& ctx_;
};

inline domainCtrl NewDomainCtrl(app::Context& ctx) { return domainCtrl(ctx); }

}  // namespace models
