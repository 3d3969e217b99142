// IAM (global, signed in us-east-1) and STS over the query protocol: who the credentials are.
#pragma once

#include <string>

#include "aws/query.hpp"

namespace aws {

struct IamUser {
  std::string user_id, user_name, path, arn, create_date;
};

struct CallerIdentity {
  std::string account, arn, user_id;
};

// The six colon-separated fields of an ARN: "arn:partition:service:region:account:resource".
struct Arn {
  std::string partition, service, region, account, resource;
};
base::Result<Arn> ParseArn(const std::string& text);

class IamClient {
 public:
  // The region of the config is not needed (IAM is global); an empty one is allowed.
  explicit IamClient(ClientConfig config);
  const base::Error& init_error() const { return query_.service().init_error(); }
  // GetUser without a user name: the user that owns the credentials.
  base::Result<IamUser> GetUser(const std::string& user_name = {});
  QueryClient& query() { return query_; }

 private:
  QueryClient query_;
};

class StsClient {
 public:
  explicit StsClient(const ClientConfig& config);
  const base::Error& init_error() const { return query_.service().init_error(); }
  base::Result<CallerIdentity> GetCallerIdentity();

 private:
  QueryClient query_;
};

}  // namespace aws
