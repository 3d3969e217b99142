/*
 * Checks how failed answers become AWS errors and what the XML parser accepts. The error tests
 * build responses in memory with Answer and compare the decoded status, code, message and request
 * ID. The parser tests cover document types, entities and the small readers, then drive texts to
 * either side of the depth and node bounds. The sizes in the last test are chosen against
 * MaxXmlNodes and kMaxXmlDepth, so changing either bound means recalculating them.
 */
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
  // The first three rows carry their request ID in the body, under a different element for each
  // dialect. The last three have no usable <Error>: there the code and message come from the
  // status, and the ID from the header if one was sent.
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
  // Text() joins code and message. IsNotFound() holds for "InvalidVpcID.NotFound" although the
  // HTTP status is 400, so it does not depend on a 404.
  EXPECT_EQ(DecodeXmlError(cases[0].res).Text(), "InvalidVpcID.NotFound: The vpc ID 'vpc-1' does not exist");
  EXPECT_TRUE(AsAwsError(DecodeXmlError(cases[0].res))->IsNotFound());
  EXPECT_FALSE(AsAwsError(DecodeXmlError(cases[1].res))->IsNotFound());
}

TEST(AwsErrors, JsonErrors) {
  // The type may stand in the body or in a header. What precedes '#' and what follows ':' is cut
  // off, and the message is read from "message" as well as "Message".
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
  // With no body to read, the JSON decoder gives one general code, where DecodeXmlError would have
  // given "ServiceUnavailable".
  EXPECT_EQ(ErrorCode(DecodeJsonError(Answer(503, ""))), "InternalFailure");
}

TEST(Xml, DocumentTypesAreRefusedAndPredefinedEntitiesDecoded) {
  // Each entity that refers to another several times multiplies the text when expanded; the
  // refusal comes before any expansion.
  const char* laughs = R"(<?xml version="1.0"?>
<!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;">]>
<Response><Errors><Error><Code>&lol2;</Code></Error></Errors></Response>)";
  EXPECT_TRUE(ParseXml(laughs).err);
  // The lower-case spelling must be refused too. The two lines after it cover unclosed elements
  // and an empty text, which pugixml itself reports as errors.
  EXPECT_TRUE(ParseXml("<!doctype x SYSTEM \"file:///etc/passwd\"><x/>").err);
  EXPECT_TRUE(ParseXml("<a><b>").err);
  EXPECT_TRUE(ParseXml("").err);
  // An error answer whose body cannot be parsed still becomes an error, with a status code.
  EXPECT_EQ(ErrorCode(DecodeXmlError(Answer(400, laughs))), "BadRequest");

  // &lt; and &amp; are predefined entities and &#65; is a character reference for 'A', hence "x
  // <&A" below.
  auto [doc, err] = ParseXml("<r><a>x &lt;&amp;&#65;</a><n><m>7</m></n><t>true</t></r>");
  ASSERT_FALSE(err);
  pugi::xml_node r = doc->document_element();
  EXPECT_EQ(ChildText(r, "a"), "x <&A");
  EXPECT_EQ(PathText(r, "n/m"), "7");
  EXPECT_EQ(ChildInt(r.child("n"), "m"), 7);
  EXPECT_TRUE(ChildBool(r, "t"));
  // A path whose last step is missing reads as empty text, not as a failure.
  EXPECT_EQ(PathText(r, "n/none"), "");
}

TEST(Xml, WhatAParseMayCostIsBoundedBeforeAnythingIsBuilt) {
  auto nested = [](size_t depth) {
    std::string open, close;
    for (size_t i = 0; i < depth; ++i) {
      open += "<e>";
      close = "</e>" + close;
    }
    return open + close;
  };
  // An answer of `n` nodes (a root and n - 1 empty elements), padded with blanks to `bytes`.
  auto elements = [](size_t n, size_t bytes) {
    // The root is the first node, so the loop starts at 1. The 4 bytes held back in the padding
    // are those of "</r>", which makes the result exactly `bytes` long; with `bytes` 0 nothing is
    // padded.
    std::string out = "<r>";
    for (size_t i = 1; i < n; ++i) out += "<a/>";
    if (out.size() + 4 < bytes) out += std::string(bytes - out.size() - 4, ' ');
    return out + "</r>";
  };
  auto repeat = [](const std::string& item, size_t n) {
    std::string out = "<r>";
    for (size_t i = 0; i < n; ++i) out += item;
    return out + "</r>";
  };
  // The bounds of these answers: 256 Ki + 1.2 MB / 32 nodes for ~300 Ki dense elements, 768 Ki
  // nodes for 16 MiB.
  const size_t big = 16u << 20;
  // 262,144 + 16,777,216 / 32 = 262,144 + 524,288 = 786,432.
  ASSERT_EQ(MaxXmlNodes(big), 786432u);
  struct Case {
    const char* name;
    std::string text;
    bool refused;
  };
  // Worked bounds: 290,000 elements take 1,160,003 bytes and may have 298,394 nodes, while 310,000
  // take 1,240,003 bytes and may have only 300,894. The attribute row makes 450,001 nodes against
  // 341,831 allowed, and the text row 400,001 against 312,144. The row with blanks has the same
  // size as the text row but only 200,001 nodes, so it passes.
  const Case cases[] = {
      {"nesting at the bound", nested(kMaxXmlDepth), false},
      {"nesting past the bound", nested(kMaxXmlDepth + 1), true},
      {"self-closing elements do not nest", "<r>" + nested(kMaxXmlDepth - 1) + repeat("<a/>", 100) + "</r>", false},
      {"dense elements within the bound", elements(290000, 0), false},
      {"dense elements past the bound", elements(310000, 0), true},
      {"a large answer within the bound", elements(780000, big), false},
      {"a large answer past the bound", elements(790000, big), true},
      // Attributes and texts are nodes too (3 and 2 nodes an item); blanks between elements
      // are not.
      {"attributes", repeat("<a b='=' c=\"/>\"/>", 150000), true},
      {"texts", repeat("<a>t</a>", 200000), true},
      {"blanks are no texts", repeat("<a> </a>", 200000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [doc, err] = ParseXml(c.text);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << err.Text();
    // A refused answer is an unusable one, also as the body of an error answer.
    if (c.refused) {
      // The refusal names 502 to answer with, and the 403 of the surrounding response does not
      // replace it.
      EXPECT_EQ(UnansweredStatus(err), 502) << err.Text();
      EXPECT_EQ(UnansweredStatus(DecodeXmlError(Answer(403, c.text))), 502);
    }
  }
  // The 16 MiB answer of 4 million empty elements is refused at once.
  std::string flood = "<r>";
  // 4,194,304 elements face a bound of 786,432 nodes, so the count stops after the first fifth or
  // so of the text.
  for (size_t i = 0; i < (4u << 20); ++i) flood += "<a/>";
  flood += "</r>";
  EXPECT_TRUE(ParseXml(flood).err.As<PeerFault>());
}

}  // namespace
}  // namespace aws
