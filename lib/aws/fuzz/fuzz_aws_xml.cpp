// The XML answers of the query protocol and of S3: the parser refuses what it cannot read
// without crashing, the error decoding always yields a code, and every page of a listing over
// such answers ends (a repeated token or the page bound).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "aws/query.hpp"
#include "aws/xml.hpp"
#include "aws/fuzz/answer_transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = std::make_shared<aws::fuzz::AnswerTransport>(data, size);
  auto [doc, err] = aws::ParseXml(t->body());
  if (!err) {
    pugi::xml_node root = doc->document_element();
    if (!root) std::abort();  // a parsed answer always has its root
    (void)aws::ChildText(root, "nextToken");
    (void)aws::PathText(root, "Errors/Error/Code");
    (void)aws::ChildBool(root, "IsTruncated");
    (void)aws::ChildInt(root, "Size");
    (void)aws::ChildDouble(root, "Value");
  }
  aws::HttpResponse res;
  res.status = t->status() == 200 ? 400 : t->status();
  res.body = t->body();
  base::Error e = aws::DecodeXmlError(res);
  if (aws::ErrorCode(e).empty()) std::abort();  // every refusal has a code

  aws::QueryClient q(aws::Service::kEC2, "2016-11-15", aws::fuzz::Config(t));
  int pages = 0;
  (void)q.CallAllPages("DescribeVpcs", {}, [&](pugi::xml_node) { ++pages; });
  if (pages > 8) std::abort();  // the page bound holds
  return 0;
}
