/*
 * Splits ARNs into their fields and asks IAM and STS whose credentials are in use. Both clients
 * send their action through a QueryClient and read the result element out of the XML answer. An
 * answer that lacks the identifying field (the user's ARN or the account) becomes an error, so a
 * successful result has that field filled.
 */
#include "aws/iam.hpp"

namespace aws {

base::Result<Arn> ParseArn(const std::string& text) {
  std::vector<std::string> f;
  size_t start = 0;
  // Only the first five colons separate fields: "arn:aws:sns:us-east-1:123:a:b" leaves "a:b" as
  // the resource. Fewer than five colons is an error, while an empty region, account or resource
  // passes.
  for (int i = 0; i < 5; ++i) {
    size_t colon = text.find(':', start);
    if (colon == std::string::npos) return {{}, base::Error("arn: invalid prefix")};
    f.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  f.push_back(text.substr(start));  // the resource may hold colons itself
  if (f[0] != "arn") return {{}, base::Error("arn: invalid prefix")};
  if (f[1].empty()) return {{}, base::Error("arn: invalid partition")};
  if (f[2].empty()) return {{}, base::Error("arn: invalid service")};
  return {Arn{f[1], f[2], f[3], f[4], f[5]}, {}};
}

namespace {
ClientConfig WithIamRegion(ClientConfig c) {
  // IAM is signed in its partition's home region whatever the client's region is.
  if (c.region.empty()) c.region = "us-east-1";
  return c;
}
}  // namespace

IamClient::IamClient(ClientConfig config) : query_(Service::kIAM, "2010-05-08", WithIamRegion(std::move(config))) {}

base::Result<IamUser> IamClient::GetUser(const std::string& user_name) {
  Pairs p;
  if (!user_name.empty()) p.emplace_back("UserName", user_name);
  auto [doc, err] = query_.Call("GetUser", std::move(p));
  if (err) return {{}, err};
  // pugixml gives a null node for a missing element, so the chain needs no checks of its own; the
  // test of the ARN below catches an answer of another shape.
  pugi::xml_node u = doc->document_element().child("GetUserResult").child("User");
  IamUser user{ChildText(u, "UserId"), ChildText(u, "UserName"), ChildText(u, "Path"), ChildText(u, "Arn"),
               ChildText(u, "CreateDate")};
  if (user.arn.empty()) return {{}, base::Error("GetUser: the answer names no user")};
  return {std::move(user), {}};
}

StsClient::StsClient(const ClientConfig& config) : query_(Service::kSTS, "2011-06-15", config) {}

base::Result<CallerIdentity> StsClient::GetCallerIdentity() {
  auto [doc, err] = query_.Call("GetCallerIdentity", {});
  if (err) return {{}, err};
  pugi::xml_node r = doc->document_element().child("GetCallerIdentityResult");
  CallerIdentity id{ChildText(r, "Account"), ChildText(r, "Arn"), ChildText(r, "UserId")};
  if (id.account.empty()) return {{}, base::Error("GetCallerIdentity: the answer names no account")};
  return {std::move(id), {}};
}

}  // namespace aws
