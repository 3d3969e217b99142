#include "aws/xml.hpp"

#include <gtest/gtest.h>

#include "aws/client.hpp"
#include "aws/quotas.hpp"

namespace aws {
namespace {

HttpResponse Answer(long status, std::string body, Pairs headers = {}) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

TEST(AwsErrors, TheThreeXmlDialectsAndBodilessAnswers) {
  struct Case {
    const char* name;
    HttpResponse res;
    const char* code;
    const char* message;
    const char* request_id;
  };
  std::vector<Case> cases = {
      {"ec2",
       Answer(400, R"(<?xml version="1.0" encoding="UTF-8"?>
<Response><Errors><Error><Code>InvalidVpcID.NotFound</Code><Message>The vpc ID 'vpc-1' does not exist</Message></Error></Errors><RequestID>r-1</RequestID></Response>)"),
       "InvalidVpcID.NotFound", "The vpc ID 'vpc-1' does not exist", "r-1"},
      {"iam",
       Answer(403, R"(<ErrorResponse xmlns="https://iam.amazonaws.com/doc/2010-05-08/"><Error><Type>Sender</Type><Code>SignatureDoesNotMatch</Code><Message>sig &amp; more</Message></Error><RequestId>r-2</RequestId></ErrorResponse>)"),
       "SignatureDoesNotMatch", "sig & more", "r-2"},
      {"s3",
       Answer(404, "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message><RequestId>r-3</RequestId></Error>"),
       "NoSuchKey", "The specified key does not exist.", "r-3"},
      {"head-404", Answer(404, "", {{"x-amz-request-id", "r-4"}}), "NotFound", "HTTP status 404", "r-4"},
      {"proxy-page", Answer(502, "<html><body>Bad gateway</body></html>"), "HTTP502", "HTTP status 502", ""},
      {"not-xml", Answer(500, "oops"), "InternalError", "HTTP status 500", ""},
  };
  for (const Case& c : cases) {
    base::Error err = DecodeXmlError(c.res);
    const AwsError* e = AsAwsError(err);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->status, c.res.status) << c.name;
    EXPECT_EQ(e->code, c.code) << c.name;
    EXPECT_EQ(e->message, c.message) << c.name;
    EXPECT_EQ(e->request_id, c.request_id) << c.name;
  }
  EXPECT_EQ(DecodeXmlError(cases[0].res).Text(), "InvalidVpcID.NotFound: The vpc ID 'vpc-1' does not exist");
  EXPECT_TRUE(AsAwsError(DecodeXmlError(cases[0].res))->IsNotFound());
  EXPECT_FALSE(AsAwsError(DecodeXmlError(cases[1].res))->IsNotFound());
}

TEST(AwsErrors, JsonErrors) {
  base::Error err = DecodeJsonError(Answer(400, R"({"__type":"com.amazon.coral.service#NoSuchResourceException","message":"no quota"})"));
  const AwsError* e = AsAwsError(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "NoSuchResourceException");
  EXPECT_EQ(e->message, "no quota");
  err = DecodeJsonError(Answer(400, R"({"Message":"slow"})", {{"X-Amzn-ErrorType", "TooManyRequestsException:http://x"}}));
  e = AsAwsError(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "TooManyRequestsException");
  EXPECT_EQ(e->message, "slow");
  EXPECT_EQ(ErrorCode(DecodeJsonError(Answer(503, ""))), "InternalFailure");
}

TEST(Xml, DocumentTypesAreRefusedAndPredefinedEntitiesDecoded) {
  const char* laughs = R"(<?xml version="1.0"?>
<!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;">]>
<Response><Errors><Error><Code>&lol2;</Code></Error></Errors></Response>)";
  EXPECT_TRUE(ParseXml(laughs).err);
  EXPECT_TRUE(ParseXml("<!doctype x SYSTEM \"file:///etc/passwd\"><x/>").err);
  EXPECT_TRUE(ParseXml("<a><b>").err);
  EXPECT_TRUE(ParseXml("").err);
  // An error answer whose body cannot be parsed still becomes an error, with a status code.
  EXPECT_EQ(ErrorCode(DecodeXmlError(Answer(400, laughs))), "BadRequest");

  auto [doc, err] = ParseXml("<r><a>x &lt;&amp;&#65;</a><n><m>7</m></n><t>true</t></r>");
  ASSERT_FALSE(err);
  pugi::xml_node r = doc->document_element();
  EXPECT_EQ(ChildText(r, "a"), "x <&A");
  EXPECT_EQ(PathText(r, "n/m"), "7");
  EXPECT_EQ(ChildInt(r.child("n"), "m"), 7);
  EXPECT_TRUE(ChildBool(r, "t"));
  EXPECT_EQ(PathText(r, "n/none"), "");
}

}  // namespace
}  // namespace aws
