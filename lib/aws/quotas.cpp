/*
 * Speaks the JSON protocol of Service Quotas: a POST whose x-amz-target header names the
 * operation, answered by a JSON object. Call does the exchange and guarantees its callers an
 * object; the typed methods pick their records out of it and ReadQuota converts each one. Parsing
 * runs without exceptions, and types are checked before a value is read, so an unexpected answer
 * ends in an error or a default value, not in a throw. DecodeJsonError is handed to the
 * ServiceClient to turn failed answers into errors.
 */
#include "aws/quotas.hpp"

namespace aws {

base::Error DecodeJsonError(const HttpResponse& res) {
  std::string code = res.Header("x-amzn-ErrorType");
  std::string message;
  // With exceptions off, an unreadable body gives a discarded value, which is not an object; the
  // header and the status then have to supply the error.
  nlohmann::json j = nlohmann::json::parse(res.body, nullptr, false);
  if (j.is_object()) {
    // A "__type" in the body replaces the code from the header.
    if (auto t = j.find("__type"); t != j.end() && t->is_string()) code = t->get<std::string>();
    for (const char* k : {"message", "Message"})
      if (auto m = j.find(k); m != j.end() && m->is_string()) message = m->get<std::string>();
  }
  // Strips the namespace before '#' and then what follows ':', so "com.example#NotFound:extra"
  // becomes "NotFound".
  if (auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
  if (auto colon = code.find(':'); colon != std::string::npos) code = code.substr(0, colon);
  // Without a code, status 503 gives "InternalFailure" and 404 gives "HTTP404", so the error has a
  // code in either case.
  if (code.empty()) code = res.status >= 500 ? "InternalFailure" : "HTTP" + std::to_string(res.status);
  if (message.empty()) message = "HTTP status " + std::to_string(res.status);
  return MakeAwsError(res.status, code, message, res.Header("x-amzn-RequestId"));
}

QuotasClient::QuotasClient(const ClientConfig& config) : client_(Service::kServiceQuotas, config) {}

base::Result<nlohmann::json> QuotasClient::Call(const std::string& operation, const nlohmann::json& body,
                                                size_t* answer_bytes) {
  ServiceClient::Request req;
  req.method = "POST";
  req.headers = {{"content-type", "application/x-amz-json-1.1"},
                 {"x-amz-target", "ServiceQuotasV20190624." + operation}};
  req.body = body.dump();
  auto [res, err] = client_.Call(req, DecodeJsonError);
  if (err) return {{}, err};
  if (answer_bytes) *answer_bytes = res.body.size();
  nlohmann::json j = nlohmann::json::parse(res.body, nullptr, false);
  // Rejects arrays and plain values as well as a body that failed to parse.
  if (!j.is_object()) return {{}, BrokenAnswer(operation + ": the answer is not a JSON object")};
  return {std::move(j), {}};
}

namespace {

// A field that is missing or of the wrong type keeps its default. A `value` of 0 may therefore
// mean that no number came; `raw` tells the two apart.
ServiceQuota ReadQuota(const nlohmann::json& q) {
  ServiceQuota out;
  auto text = [&](const char* k) {
    auto it = q.find(k);
    return it != q.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* k) {
    auto it = q.find(k);
    return it != q.end() && it->is_boolean() && it->get<bool>();
  };
  out.service_code = text("ServiceCode");
  out.service_name = text("ServiceName");
  out.quota_arn = text("QuotaArn");
  out.quota_code = text("QuotaCode");
  out.quota_name = text("QuotaName");
  out.unit = text("Unit");
  if (auto v = q.find("Value"); v != q.end() && v->is_number()) out.value = v->get<double>();
  out.adjustable = flag("Adjustable");
  out.global_quota = flag("GlobalQuota");
  out.raw = q;
  return out;
}

}  // namespace

base::Result<ServiceQuota> QuotasClient::GetServiceQuota(const std::string& service_code, const std::string& quota_code) {
  // nlohmann::json reads a braced list of pairs that each start with a string as an object, so
  // this is the request body and not an array of arrays.
  auto [j, err] = Call("GetServiceQuota", {{"ServiceCode", service_code}, {"QuotaCode", quota_code}});
  if (err) return {{}, err};
  auto q = j.find("Quota");
  if (q == j.end() || !q->is_object()) return {{}, base::Error("GetServiceQuota: the answer holds no quota")};
  return {ReadQuota(*q), {}};
}

// `max_results` is the size of one page, not of the whole list; 0 or less leaves the size to the
// service. A failure on a later page discards the quotas gathered so far, so the caller gets the
// full list or an error.
base::Result<std::vector<ServiceQuota>> QuotasClient::ListServiceQuotas(const std::string& service_code,
                                                                        int max_results) {
  std::vector<ServiceQuota> out;
  std::string token;
  ListBudget budget(client_.list_limits(), "ListServiceQuotas");
  for (;;) {
    nlohmann::json body = {{"ServiceCode", service_code}};
    if (max_results > 0) body["MaxResults"] = max_results;
    if (!token.empty()) body["NextToken"] = token;
    size_t bytes = 0;
    auto [j, err] = Call("ListServiceQuotas", body, &bytes);
    if (err) return {{}, err};
    if (base::Error berr = budget.Page(bytes)) return {{}, berr};
    // A page without a "Quotas" array counts as empty, and its token is still followed.
    if (auto qs = j.find("Quotas"); qs != j.end() && qs->is_array())
      for (const auto& q : *qs)
        if (q.is_object()) out.push_back(ReadQuota(q));
    std::string next;
    if (auto n = j.find("NextToken"); n != j.end() && n->is_string()) next = n->get<std::string>();
    if (next.empty()) return {std::move(out), {}};
    if (next == token) return {{}, BrokenAnswer("ListServiceQuotas: the answer repeated its page token")};
    token = std::move(next);
  }
}

}  // namespace aws
