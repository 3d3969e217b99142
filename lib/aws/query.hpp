// The query protocol of EC2, IAM and STS: a form-encoded POST of Action, Version and the
// call's parameters; an XML answer. Also the parameter encodings the typed clients share
// (lists, filters, tags) and the reading of every page of a paged answer.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "aws/client.hpp"
#include "aws/xml.hpp"

namespace aws {

struct Tag {
  std::string key;
  std::string value;
  bool operator==(const Tag&) const = default;
};
using Tags = std::vector<Tag>;

// Tags from a map, one per entry, in the map's order.
Tags TagsFromMap(const std::map<std::string, std::string>& m);
// The value of `key` in `tags`; empty when absent.
std::string TagValue(const Tags& tags, const std::string& key);

// A describe filter: "vpc-id", "tag:ClusterID", "tag-key", ...
struct Filter {
  std::string name;
  std::vector<std::string> values;
};
using Filters = std::vector<Filter>;

// Parameter encodings of the query protocol (numbering from 1).
void AddList(Pairs& params, const std::string& prefix, const std::vector<std::string>& values);
void AddFilters(Pairs& params, const Filters& filters);
void AddTags(Pairs& params, const std::string& prefix, const Tags& tags);  // prefix.N.Key/Value

class QueryClient {
 public:
  QueryClient(Service service, std::string version, const ClientConfig& config);

  // One call; the answer's root element is <Action>Response. `answer_bytes`, when given, gets
  // the length of the answer.
  base::Result<XmlDoc> Call(const std::string& action, Pairs params, size_t* answer_bytes = nullptr);

  // Calls `action` again with each "NextToken" the answer gives (EC2's <nextToken>) until an
  // answer has none, handing every page's root element to `page`. A token that comes back
  // unchanged, or more pages or bytes than the client's ListLimits, end the reading with an
  // error instead of looping.
  base::Error CallAllPages(const std::string& action, const Pairs& params,
                           const std::function<void(pugi::xml_node)>& page);

  ServiceClient& service() { return client_; }
  const ServiceClient& service() const { return client_; }

 private:
  ServiceClient client_;
  std::string version_;
};

}  // namespace aws
