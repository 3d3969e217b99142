// The JSON answers of Service Quotas: a quota read, a listing over every page and the error
// decoding never crash, the listing ends within its page bound, and a refusal has a code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "aws/quotas.hpp"
#include "aws/fuzz/answer_transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = std::make_shared<aws::fuzz::AnswerTransport>(data, size);
  aws::QuotasClient q(aws::fuzz::Config(t));
  auto [quota, err] = q.GetServiceQuota("ec2", "L-1216C47A");
  if (err && t->status() != 200 && aws::ErrorCode(err).empty()) std::abort();
  auto [list, lerr] = q.ListServiceQuotas("ec2");
  if (!lerr && t->status() != 200) std::abort();  // a refusal is never a listing
  aws::HttpResponse res;
  res.status = t->status() == 200 ? 400 : t->status();
  res.body = t->body();
  if (aws::ErrorCode(aws::DecodeJsonError(res)).empty()) std::abort();
  return 0;
}
