/*
 * Turns typed parameters into the numbered names of the query protocol, posts them as a form and
 * parses the XML answer. The Add functions append to a parameter list that the caller then hands
 * to Call, which puts Action and Version in front and encodes the whole. CallAllPages repeats Call
 * with the token of the previous answer, within the bounds of a ListBudget.
 */
#include "aws/query.hpp"

namespace aws {

Tags TagsFromMap(const std::map<std::string, std::string>& m) {
  Tags out;
  for (const auto& [k, v] : m) out.push_back({k, v});
  return out;
}

// The first match wins when a key occurs twice. An absent tag and one with an empty value give the
// same result.
std::string TagValue(const Tags& tags, const std::string& key) {
  for (const Tag& t : tags)
    if (t.key == key) return t.value;
  return {};
}

// Prefix "InstanceId" with values a and b gives InstanceId.1=a and InstanceId.2=b; an empty list
// adds nothing.
void AddList(Pairs& params, const std::string& prefix, const std::vector<std::string>& values) {
  for (size_t i = 0; i < values.size(); ++i)
    params.emplace_back(prefix + "." + std::to_string(i + 1), values[i]);
}

// A first filter "vpc-id" with one value x becomes Filter.1.Name=vpc-id and Filter.1.Value.1=x.
void AddFilters(Pairs& params, const Filters& filters) {
  for (size_t i = 0; i < filters.size(); ++i) {
    std::string p = "Filter." + std::to_string(i + 1);
    params.emplace_back(p + ".Name", filters[i].name);
    AddList(params, p + ".Value", filters[i].values);
  }
}

void AddTags(Pairs& params, const std::string& prefix, const Tags& tags) {
  for (size_t i = 0; i < tags.size(); ++i) {
    std::string p = prefix + "." + std::to_string(i + 1);
    params.emplace_back(p + ".Key", tags[i].key);
    params.emplace_back(p + ".Value", tags[i].value);
  }
}

QueryClient::QueryClient(Service service, std::string version, const ClientConfig& config)
    : client_(service, config), version_(std::move(version)) {}

base::Result<XmlDoc> QueryClient::Call(const std::string& action, Pairs params, size_t* answer_bytes) {
  // Both go in at the front, Version first, so that Action ends up ahead of it.
  params.emplace(params.begin(), "Version", version_);
  params.emplace(params.begin(), "Action", action);
  ServiceClient::Request req;
  req.method = "POST";
  req.path = "/";
  req.headers.emplace_back("content-type", "application/x-www-form-urlencoded; charset=utf-8");
  for (const auto& [k, v] : params) {
    if (!req.body.empty()) req.body += '&';
    req.body += UriEncode(k, false) + "=" + UriEncode(v, false);
  }
  auto [res, err] = client_.Call(req, DecodeXmlError);
  if (err) return {{}, err};
  // Set before the parsing, so the length is known even for an answer that is not valid XML; a
  // failed call leaves it untouched.
  if (answer_bytes) *answer_bytes = res.body.size();
  auto [doc, perr] = ParseXml(res.body);
  if (perr) return {{}, BrokenAnswer(action + ": " + perr.Text())};
  return {std::move(doc), {}};
}

base::Error QueryClient::CallAllPages(const std::string& action, const Pairs& params,
                                      const std::function<void(pugi::xml_node)>& page) {
  std::string token;
  ListBudget budget(client_.list_limits(), action);
  for (;;) {
    Pairs p = params;
    if (!token.empty()) p.emplace_back("NextToken", token);
    size_t bytes = 0;
    auto [doc, err] = Call(action, std::move(p), &bytes);
    if (err) return err;
    // The budget is charged before the page is handed on, so a page that exceeds it is not seen by
    // `page`. Earlier pages have been handled by then, and an error does not undo them.
    if (base::Error berr = budget.Page(bytes)) return berr;
    pugi::xml_node root = doc->document_element();
    // The document lives for this round only: `page` must copy what it wants to keep, not hold on
    // to nodes.
    page(root);
    std::string next = ChildText(root, "nextToken");
    if (next.empty()) next = ChildText(root, "NextToken");
    if (next.empty()) return {};
    // This catches a token repeated at once; tokens that alternate are left to the budget to end.
    if (next == token) return BrokenAnswer(action + ": the answer repeated its page token");
    token = std::move(next);
  }
}

}  // namespace aws
