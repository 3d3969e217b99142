// Service Quotas over JSON 1.1 (X-Amz-Target "ServiceQuotasV20190624.<Operation>").
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aws/client.hpp"

namespace aws {

struct ServiceQuota {
  std::string service_code, service_name, quota_arn, quota_code, quota_name, unit;
  double value = 0;
  bool adjustable = false, global_quota = false;
  nlohmann::json raw;  // the record as the service answered it
};

// The error of a non-2xx JSON answer: "__type" (its part after '#') or the
// x-amzn-ErrorType header as code, "message" or "Message" as message.
base::Error DecodeJsonError(const HttpResponse& res);

class QuotasClient {
 public:
  explicit QuotasClient(const ClientConfig& config);
  const base::Error& init_error() const { return client_.init_error(); }

  // service_code "ec2" or "vpc"; quota_code "L-F678F1CE".
  base::Result<ServiceQuota> GetServiceQuota(const std::string& service_code, const std::string& quota_code);
  // Every quota of the service, all pages.
  base::Result<std::vector<ServiceQuota>> ListServiceQuotas(const std::string& service_code, int max_results = 0);

  // One JSON call: `operation` without the target prefix.
  base::Result<nlohmann::json> Call(const std::string& operation, const nlohmann::json& body,
                                    size_t* answer_bytes = nullptr);

 private:
  ServiceClient client_;
};

}  // namespace aws
