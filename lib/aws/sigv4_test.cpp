#include "aws/sigv4.hpp"

#include <gtest/gtest.h>

namespace aws {
namespace {

constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Vector {
  const char* name;
  SigningRequest req;
  Credentials creds;
  SigningScope scope;
  bool s3;
  const char* signature;
};

// AWS's published examples: the SigV4 test suite (get-vanilla, get-vanilla-query-order-key),
// the IAM ListUsers example of the signing guide, and the S3 examples of its SigV4 guide.
TEST(SigV4, PublishedVectors) {
  Credentials suite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  Credentials s3{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
  SigningScope suite_scope{"us-east-1", "service", "20150830T123600Z"};
  SigningScope s3_scope{"us-east-1", "s3", "20130524T000000Z"};
  Pairs s3_host{{"host", "examplebucket.s3.amazonaws.com"}, {"x-amz-date", "20130524T000000Z"}};
  auto with = [](Pairs base, Pairs more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  std::vector<Vector> vectors = {
      {"get-vanilla",
       {"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmptyHash},
       suite, suite_scope, false, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key",
       {"GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}},
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmptyHash},
       suite, suite_scope, false, "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"iam-list-users",
       {"GET", "/", {{"Action", "ListUsers"}, {"Version", "2010-05-08"}},
        {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
         {"Host", "iam.amazonaws.com"},
         {"X-Amz-Date", "20150830T123600Z"}},
        kEmptyHash},
       suite, {"us-east-1", "iam", "20150830T123600Z"}, false,
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
      {"s3-get-object-range",
       {"GET", "/test.txt", {}, with(s3_host, {{"range", "bytes=0-9"}, {"x-amz-content-sha256", kEmptyHash}}), kEmptyHash},
       s3, s3_scope, true, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3-put-object-key-to-encode",
       {"PUT", "/test$file.text", {},
        with(s3_host, {{"date", "Fri, 24 May 2013 00:00:00 GMT"},
                       {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                       {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}}),
        "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
       s3, s3_scope, true, "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3-get-lifecycle",
       {"GET", "/", {{"lifecycle", ""}}, with(s3_host, {{"x-amz-content-sha256", kEmptyHash}}), kEmptyHash},
       s3, s3_scope, true, "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"s3-list-objects",
       {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, with(s3_host, {{"x-amz-content-sha256", kEmptyHash}}),
        kEmptyHash},
       s3, s3_scope, true, "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Vector& v : vectors) {
    Signature s = Sign(v.req, v.creds, v.scope, v.s3);
    EXPECT_EQ(s.signature, v.signature) << v.name << "\n" << s.canonical_request;
  }
}

TEST(SigV4, CanonicalRequestOfGetVanilla) {
  Signature s = Sign({"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmptyHash},
                     {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""},
                     {"us-east-1", "service", "20150830T123600Z"}, false);
  EXPECT_EQ(s.canonical_request,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" +
                std::string(kEmptyHash));
  EXPECT_EQ(s.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SigV4, PathQueryAndHeaderCanonicalForms) {
  // S3 encodes the key once, the other services twice; '/' stays in both.
  SigningRequest r{"GET", "/a b/ü+$", {}, {{"host", "h"}, {"x-amz-date", "20150830T123600Z"}}, kEmptyHash};
  Credentials c{"A", "S", ""};
  SigningScope sc{"us-east-1", "s3", "20150830T123600Z"};
  EXPECT_EQ(Sign(r, c, sc, true).canonical_request.substr(0, 24), "GET\n/a%20b/%C3%BC%2B%24\n");
  EXPECT_EQ(Sign(r, c, sc, false).canonical_request.substr(0, 34), "GET\n/a%2520b/%25C3%25BC%252B%2524\n");

  // Repeated names sort by value; reserved characters in names and values are encoded.
  EXPECT_EQ(CanonicalQuery({{"b", "2"}, {"a", "z"}, {"a", "y"}, {"c d", "e=f&g"}, {"e", ""}}),
            "a=y&a=z&b=2&c%20d=e%3Df%26g&e=");
  // Header names lower-cased and sorted, values trimmed with inner runs of blanks folded,
  // repeated headers joined with commas.
  SigningRequest h{"GET", "/", {},
                   {{"X-Amz-Date", "20150830T123600Z"}, {"Host", "h"}, {"My-Header", "  a   b  "}, {"my-header", "c"}},
                   kEmptyHash};
  Signature s = Sign(h, c, sc, false);
  EXPECT_NE(s.canonical_request.find("host:h\nmy-header:a b,c\nx-amz-date:20150830T123600Z\n\nhost;my-header;x-amz-date\n"),
            std::string::npos)
      << s.canonical_request;
}

TEST(SigV4, HelpersAndUnsignedPayload) {
  EXPECT_EQ(Sha256Hex(""), kEmptyHash);
  EXPECT_EQ(Base64("ssh-rsa AAA"), "c3NoLXJzYSBBQUE=");
  EXPECT_EQ(AmzDate(std::chrono::system_clock::from_time_t(1440938160)), "20150830T123600Z");
  SigningRequest r{"PUT", "/k", {}, {{"host", "h"}, {"x-amz-date", "20150830T123600Z"}}, std::string(kUnsignedPayload)};
  EXPECT_TRUE(Sign(r, {"A", "S", ""}, {"us-east-1", "s3", "20150830T123600Z"}, true)
                  .canonical_request.ends_with("\nUNSIGNED-PAYLOAD"));
}

}  // namespace
}  // namespace aws
