// The retry, paging and addressing logic, against a transport that answers from a script.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>

#include "aws/aws.hpp"

namespace aws {
namespace {

// Runs the AWS clients against an in-memory transport, so that retries, paging, addressing,
// uploads and waiters are checked without a network. A test queues answers in the order the client
// will ask for them, makes a client from Config(), calls it, and then compares the requests
// recorded in `sent` with what it expected. The queue and the record belong to the transport, not
// to a client, so a test that plays several scenarios has to clear `sent` between them, and an
// answer left in the queue would be served to the next call. Scenarios without a fixed length use
// `then`, which computes an answer from the request. Time is simulated as well: pauses go to a
// replaced sleep, and the tests of the total bound move a clock by hand.
class ScriptedTransport : public Transport {
 public:
  std::deque<base::Result<HttpResponse>> answers;
  // Copies of the requests, one for each attempt: a call that is retried twice adds three entries.
  std::vector<HttpRequest> sent;
  // Answers every request once the script has run out, when set.
  std::function<base::Result<HttpResponse>(const HttpRequest&)> then;

  // The request is recorded before an answer is looked for, so an attempt that fails is counted
  // too. Queued answers go first and `then` takes over once they are used up. With neither, the
  // result is a plain base::Error and not a TransportFailure, so UnansweredStatus() takes it for a
  // local failure.
  base::Result<HttpResponse> Send(const HttpRequest& req) override {
    sent.push_back(req);
    if (answers.empty() && then) return then(req);
    if (answers.empty()) return {{}, base::Error("script ran out")};
    // The copy has to come before pop_front(), which destroys the element that front() refers to.
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  // Queues a result without an error whatever the status is: for the transport a 503 is an answer
  // like a 200, and turning it into an AwsError is left to the client.
  void Answer(long status, std::string body, Pairs headers = {}) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    answers.push_back({std::move(r), {}});
  }
  // Queues a failure in place of a response. Just the message is set; the other fields of
  // TransportFailure keep their defaults, so this is neither marked as a time-out nor as a stop
  // here.
  void NoAnswer() {
    TransportFailure f;
    f.message = "connection refused";
    answers.push_back({{}, base::Error(f)});
  }
};

// The error body of the EC2 query protocol. `code` goes in unescaped, so it must not contain XML
// markup.
std::string Ec2Error(const std::string& code) {
  return "<Response><Errors><Error><Code>" + code + "</Code><Message>m</Message></Error></Errors></Response>";
}

// The suites below are aliases of this one class, which gives them names of their own with the
// same setup. GoogleTest makes a new object for each test, so the transport and the pauses start
// empty.
struct Fixture : ::testing::Test {
  // Shared with the clients through ClientConfig::transport, so the test can still read `sent`
  // after a client made as a temporary is gone.
  std::shared_ptr<ScriptedTransport> t = std::make_shared<ScriptedTransport>();
  std::vector<std::chrono::milliseconds> pauses;
  // A config whose calls stay inside the process. As `endpoint_url` is set, the AWS_ENDPOINT_URL
  // variables of the machine running the tests have no influence. The sleep captures `this`, so a
  // client made from it must not outlive the fixture.
  ClientConfig Config(std::string endpoint = "http://127.0.0.1:9") {
    ClientConfig c;
    c.credentials = {"AKID", "secret", ""};
    c.region = "eu-central-1";
    c.endpoint_url = endpoint;
    c.transport = t;
    c.retry.sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    // Pins the time used for signing. The bound on the whole call reads a different clock,
    // `retry.now`.
    c.clock = [] { return std::chrono::system_clock::from_time_t(1440938160); };
    return c;
  }
  // The value of a form parameter of the n-th request sent.
  std::string Param(size_t n, const std::string& name) {
    std::string needle = name + "=";
    const std::string& b = t->sent.at(n).body;
    // Walks the pairs between the '&' signs and compares at the start of a pair, '=' included, so
    // a name that is merely the end or the beginning of a longer one does not match. The value
    // comes back still percent-encoded.
    for (size_t pos = 0; pos < b.size();) {
      size_t amp = b.find('&', pos);
      std::string part = b.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      if (part.starts_with(needle)) return part.substr(needle.size());
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
    // Distinguishes a parameter that was not sent from one sent with an empty value, which gives
    // "".
    return "<absent>";
  }
};

using Retries = Fixture;

TEST_F(Retries, WhatIsTriedAgainAndHowOften) {
  struct Case {
    const char* name;
    std::function<void(ScriptedTransport&)> script;
    size_t calls;
    const char* code;  // empty: success
  };
  std::vector<Case> cases = {
      {"throttled twice, then answered",
       [](ScriptedTransport& s) {
         s.Answer(503, Ec2Error("RequestLimitExceeded"));
         // A throttling code arriving with status 400 is retried all the same: here the code
         // decides, whereas the same status with InvalidParameterValue below is final.
         s.Answer(400, Ec2Error("Throttling"));
         s.Answer(200, "<DescribeRegionsResponse/>");
       },
       3, ""},
      {"5xx until the attempts run out",
       [](ScriptedTransport& s) {
         // Five answers for three attempts: a client that ignored its bound would find more to
         // read and fail the count. The two left over are dropped by the clear at the start of the
         // next case.
         for (int i = 0; i < 5; ++i) s.Answer(500, Ec2Error("InternalError"));
       },
       3, "InternalError"},
      {"no answer, then answered",
       [](ScriptedTransport& s) {
         s.NoAnswer();
         s.Answer(200, "<DescribeRegionsResponse/>");
       },
       2, ""},
      {"a client error is final", [](ScriptedTransport& s) { s.Answer(400, Ec2Error("InvalidParameterValue")); }, 1,
       "InvalidParameterValue"},
      {"an authentication error is final", [](ScriptedTransport& s) { s.Answer(401, Ec2Error("AuthFailure")); }, 1,
       "AuthFailure"},
  };
  for (const Case& c : cases) {
    t->answers.clear();
    t->sent.clear();
    pauses.clear();
    c.script(*t);
    Ec2Client ec2(Config());
    auto r = ec2.DescribeRegions(true);
    EXPECT_EQ(t->sent.size(), c.calls) << c.name;
    // Pauses lie between attempts, so there is one fewer than there are calls; a final failure is
    // returned without waiting again.
    EXPECT_EQ(pauses.size(), c.calls - 1) << c.name;
    EXPECT_EQ(ErrorCode(r.err), c.code) << c.name;
    if (std::string(c.code).empty()) EXPECT_FALSE(r.err) << c.name;
    // `i` counts from 0, so the limits are 100 ms after the first attempt and 200 ms after the
    // second, far below max_backoff. The random factor may be 0, which leaves no lower limit to
    // check.
    for (size_t i = 0; i < pauses.size(); ++i)
      EXPECT_LE(pauses[i].count(), 100 << i) << c.name;  // random(0..1) * base * 2^i
  }
}

TEST_F(Retries, EachAttemptIsSignedAnewAndTheBoundIsTheConfigured) {
  ClientConfig c = Config();
  c.retry.max_attempts = 5;
  // One answer more than max_attempts, so that a sixth attempt would show in `sent` instead of
  // running into an empty script.
  for (int i = 0; i < 6; ++i) t->Answer(503, Ec2Error("RequestLimitExceeded"));
  Ec2Client ec2(c);
  EXPECT_EQ(ErrorCode(ec2.DescribeRegions(true).err), "RequestLimitExceeded");
  ASSERT_EQ(t->sent.size(), 5u);
  for (const auto& req : t->sent) {
    bool has_auth = false;
    // The Authorization header names the scope of the signature as date/region/service, so this
    // finds both the signing region and the service name.
    for (const auto& [k, v] : req.headers) has_auth |= k == "Authorization" && v.find("/eu-central-1/ec2/") != std::string::npos;
    EXPECT_TRUE(has_auth);
  }
}

using Paging = Fixture;

// Three pages take four requests, because the 503 repeats the second one. The retry has to carry
// t1 again: dropping the token would restart the listing, and moving on would lose vpc-2. The last
// page has no nextToken, which ends the loop.
TEST_F(Paging, EveryPageIsReadAlsoWithoutMaxResults) {
  t->Answer(200, "<DescribeVpcsResponse><vpcSet><item><vpcId>vpc-1</vpcId></item></vpcSet><nextToken>t1</nextToken></DescribeVpcsResponse>");
  t->Answer(503, Ec2Error("RequestLimitExceeded"));  // a throttled page is retried with its token
  t->Answer(200, "<DescribeVpcsResponse><vpcSet><item><vpcId>vpc-2</vpcId><tagSet><item><key>ClusterID</key><value>7</value></item></tagSet></item></vpcSet><nextToken>t2</nextToken></DescribeVpcsResponse>");
  t->Answer(200, "<DescribeVpcsResponse><vpcSet/></DescribeVpcsResponse>");
  Ec2Client ec2(Config());
  auto [vpcs, err] = ec2.DescribeVpcs({}, {{"tag:ClusterID", {"7"}}});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(vpcs.size(), 2u);
  EXPECT_EQ(vpcs[1].vpc_id, "vpc-2");
  EXPECT_EQ(TagValue(vpcs[1].tags, "ClusterID"), "7");
  ASSERT_EQ(t->sent.size(), 4u);
  EXPECT_EQ(Param(0, "NextToken"), "<absent>");
  EXPECT_EQ(Param(0, "MaxResults"), "<absent>");
  // Param() does not decode, so the colon of "tag:ClusterID" appears as %3A.
  EXPECT_EQ(Param(0, "Filter.1.Name"), "tag%3AClusterID");
  EXPECT_EQ(Param(0, "Filter.1.Value.1"), "7");
  EXPECT_EQ(Param(1, "NextToken"), "t1");
  EXPECT_EQ(Param(2, "NextToken"), "t1");
  EXPECT_EQ(Param(3, "NextToken"), "t2");
}

// The second page hands back the token it was asked with, which would loop for ever, so the
// listing fails. In both halves the result is empty even though an earlier page was read: a
// partial list could be mistaken for a complete one.
TEST_F(Paging, AFailedOrRepeatingPageFailsTheWholeListing) {
  t->Answer(200, "<DescribeTagsResponse><tagSet><item><key>k</key></item></tagSet><nextToken>t</nextToken></DescribeTagsResponse>");
  t->Answer(200, "<DescribeTagsResponse><tagSet/><nextToken>t</nextToken></DescribeTagsResponse>");
  Ec2Client ec2(Config());
  auto r = ec2.DescribeTags();
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(r.value.empty());

  t->sent.clear();
  t->Answer(200, "<DescribeInstancesResponse><reservationSet/><nextToken>t</nextToken></DescribeInstancesResponse>");
  t->Answer(400, Ec2Error("InvalidParameterValue"));
  auto r2 = ec2.DescribeInstances();
  EXPECT_EQ(ErrorCode(r2.err), "InvalidParameterValue");
  EXPECT_TRUE(r2.value.empty());
}

TEST_F(Paging, S3ListingsFollowTheContinuationToken) {
  t->Answer(200, "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>a</Key><Size>1</Size></Contents><NextContinuationToken>c+1</NextContinuationToken></ListBucketResult>");
  t->Answer(200, "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>b</Key><Size>2</Size></Contents></ListBucketResult>");
  S3Client s3(Config());
  auto [objs, err] = s3.ListObjectsV2("bkt");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(objs[1].key, "b");
  EXPECT_EQ(objs[1].size, 2);
  EXPECT_EQ(t->sent[0].url, "http://127.0.0.1:9/bkt?list-type=2");
  // The '+' of the token must travel as %2B, since a bare '+' in a query can be read as a blank.
  // The parameters are in name order, so the added token comes before list-type.
  EXPECT_EQ(t->sent[1].url, "http://127.0.0.1:9/bkt?continuation-token=c%2B1&list-type=2");
}

TEST_F(Paging, QuotaListingsFollowNextToken) {
  t->Answer(200, R"({"Quotas":[{"QuotaCode":"L-1","Value":5.0}],"NextToken":"n"})");
  t->Answer(200, R"({"Quotas":[{"QuotaCode":"L-2","Value":2.5}]})");
  QuotasClient q(Config());
  auto [quotas, err] = q.ListServiceQuotas("ec2");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(quotas.size(), 2u);
  EXPECT_EQ(quotas[1].value, 2.5);
  // This protocol carries the token in the JSON body, next to the ServiceCode that has to be
  // repeated for every page. The comparison is of the whole text, so it also depends on the order
  // of the keys.
  EXPECT_EQ(t->sent[1].body, R"({"NextToken":"n","ServiceCode":"ec2"})");
}

// A peer that never stops paging, or whose pages add up to too much, fails the listing at the
// configured bound, for each of the three ways AWS pages.
TEST_F(Paging, EndlessOrHeavyListingsStopAtTheBound) {
  struct Listing {
    const char* name;
    std::function<std::string(int n, const std::string& pad)> page;  // page n, with a next token
    std::function<base::Error(const ClientConfig&)> list;
  };
  const Listing listings[] = {
      {"query", [](int n, const std::string& pad) {
         // The page number makes each token differ from the one before; otherwise the check for a
         // repeated token would end the listing before the bound under test. `pad` sets the weight
         // of the page.
         return "<DescribeVpcsResponse><vpcSet><item><vpcId>vpc-" + pad + "</vpcId></item></vpcSet><nextToken>t" +
                std::to_string(n) + "</nextToken></DescribeVpcsResponse>";
       },
       [](const ClientConfig& c) { return Ec2Client(c).DescribeVpcs().err; }},
      {"s3", [](int n, const std::string& pad) {
         return "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>" + pad +
                "</Key></Contents><NextContinuationToken>c" + std::to_string(n) +
                "</NextContinuationToken></ListBucketResult>";
       },
       [](const ClientConfig& c) { return S3Client(c).ListObjectsV2("bkt").err; }},
      {"quotas", [](int n, const std::string& pad) {
         return R"({"Quotas":[{"QuotaCode":")" + pad + R"("}],"NextToken":"n)" + std::to_string(n) + "\"}";
       },
       [](const ClientConfig& c) { return QuotasClient(c).ListServiceQuotas("ec2").err; }},
  };
  struct Bound {
    int max_pages;
    size_t max_bytes, pad;
    size_t calls;
    const char* says;
  };
  // A page is counted after it has arrived, so the one that breaks the bound has been requested
  // too: with 5 pages allowed the sixth fails. In the second row a page is 1000 bytes of padding
  // plus its markup, so two stay below 3000 and the third passes it. The other bound of each row
  // is far out of reach.
  const Bound bounds[] = {
      {5, 1 << 20, 1, 6, "more than 5 pages"},
      {1000, 3000, 1000, 3, "more than 3000 bytes of pages"},
  };
  for (const auto& l : listings)
    for (const auto& b : bounds) {
      SCOPED_TRACE(std::string(l.name) + " " + b.says);
      t->sent.clear();
      int n = 0;
      // Captures the loop's locals by reference, which holds because the client is made and
      // finished within this turn and the next turn replaces the function. The queue is empty
      // here, so each request ends up in it.
      t->then = [&](const HttpRequest&) -> base::Result<HttpResponse> {
        HttpResponse r;
        r.status = 200;
        r.body = l.page(++n, std::string(b.pad, 'x'));
        return {r, {}};
      };
      ClientConfig c = Config();
      c.list = {b.max_pages, b.max_bytes};
      base::Error err = l.list(c);
      EXPECT_EQ(t->sent.size(), b.calls);
      EXPECT_NE(err.Text().find(b.says), std::string::npos) << err.Text();
      EXPECT_EQ(UnansweredStatus(err), 502);
    }
}

// One call's whole wait, retries included, stays within the configured bound: each attempt
// gets only what is left of it, and no attempt or pause starts that could not end in time.
TEST_F(Retries, TheWholeCallIsBoundedRetriesIncluded) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    // An attempt that is not cut off first ends with a 503 after attempt_takes.
    std::chrono::milliseconds total, attempt_takes;
    size_t calls;
    int status;
  };
  // With 10 s attempts the third ends at about 30 s. With 30 s attempts the second has barely 15 s
  // left and is cut off, hence 504. An attempt of exactly 45 s still gets its 503 but leaves no
  // time for another, hence 502. Without a bound three attempts take 90 s.
  const Case cases[] = {
      {"a hanging peer uses the bound once", 45s, 3600s, 1, 504},
      {"failing peers are tried while time is left", 45s, 10s, 3, 502},
      {"an attempt gets only what is left", 45s, 30s, 2, 504},
      {"no attempt begins after the bound", 45s, 45s, 1, 502},
      {"without a bound only the attempts count", 0ms, 30s, 3, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t->sent.clear();
    // Simulated time: it moves when an attempt or a pause adds to it, so a case of an hour runs at
    // once and the outcome does not depend on the machine.
    auto clock = std::chrono::steady_clock::time_point{};
    t->then = [&](const HttpRequest& req) -> base::Result<HttpResponse> {
      // A timeout of 0 means no limit. The comparison is strict, so an attempt that needs exactly
      // what it was given still delivers its 503.
      if (req.timeout.count() > 0 && c.attempt_takes > req.timeout) {
        clock += req.timeout;  // cut off, as the transport does
        TransportFailure f;
        f.message = "timed out";
        f.timed_out = true;
        return {{}, base::Error(f)};
      }
      clock += c.attempt_takes;
      HttpResponse r;
      r.status = 503;
      r.body = Ec2Error("Unavailable");
      return {r, {}};
    };
    ClientConfig cfg = Config();
    cfg.retry.total_wait = c.total;
    cfg.retry.now = [&] { return clock; };
    // Replaces the recording sleep of Config(): pauses have to use up the bound as attempts do.
    cfg.retry.sleep = [&](std::chrono::milliseconds d) { clock += d; };
    base::Error err = Ec2Client(cfg).DescribeRegions(true).err;
    EXPECT_EQ(t->sent.size(), c.calls);
    EXPECT_EQ(UnansweredStatus(err), c.status) << err.Text();
    if (c.total.count() > 0) {
      EXPECT_LE(clock - std::chrono::steady_clock::time_point{}, c.total);
      // A timeout of 0 would lift the limit, so an attempt with nothing left must not be sent at
      // all.
      for (const auto& req : t->sent) EXPECT_GT(req.timeout.count(), 0);
    }
  }
  // A file transfer's attempt is not cut by the call's bound but by its own (the answer gets
  // the call's bound, the bytes the slowest rate allowed), and it is not tried again once the
  // call's bound has passed.
  t->sent.clear();
  auto clock = std::chrono::steady_clock::time_point{};
  t->then = [&](const HttpRequest&) -> base::Result<HttpResponse> {
    // Longer than the default total_wait of 45 s, so the bound has passed by the time the first
    // attempt fails and no second may follow.
    clock += 50s;
    TransportFailure f;
    f.message = "stalled";
    f.timed_out = true;
    return {{}, base::Error(f)};
  };
  ClientConfig cfg = Config();
  cfg.retry.now = [&] { return clock; };
  std::string file = ::testing::TempDir() + "/aws-bound-get";
  EXPECT_EQ(UnansweredStatus(S3Client(cfg).GetObject("bkt", "k", file).err), 504);
  ASSERT_EQ(t->sent.size(), 1u);
  // No fixed limit for the whole transfer, as its length depends on the size of the object; the
  // answer timeout and the lowest rate checked below bound it instead.
  EXPECT_EQ(t->sent[0].timeout.count(), 0);
  EXPECT_EQ(t->sent[0].response_file, file);
  EXPECT_EQ(t->sent[0].answer_timeout, 45s);
  EXPECT_EQ(t->sent[0].min_rate, cfg.min_transfer_rate);

  // The caller's stop reaches every attempt, and a stopped one is not tried again.
  t->sent.clear();
  std::stop_source stop;
  t->then = [&](const HttpRequest& req) -> base::Result<HttpResponse> {
    EXPECT_TRUE(req.stop.stop_requested());
    TransportFailure f;
    f.message = "stopped";
    f.stopped = true;
    return {{}, base::Error(f)};
  };
  // The token shares its state with the source, so it may be taken before the stop is requested,
  // but it has to be in the config before the client is made.
  cfg.stop = stop.get_token();
  stop.request_stop();
  EXPECT_TRUE(Ec2Client(cfg).DescribeRegions(true).err);
  EXPECT_EQ(t->sent.size(), 1u);
  EXPECT_EQ(t->sent[0].answer_timeout.count(), 0);  // not a file transfer
}

TEST(Unanswered, WhichFailuresAreAWSNotAnswering) {
  auto transport = [](bool timed_out, bool local) {
    TransportFailure f;
    f.message = "x";
    f.timed_out = timed_out;
    f.local = local;
    return base::Error(f);
  };
  AnswerTooLarge big;
  big.message = "too long";
  // The split is by who answered, not by whether a retry helps: RequestLimitExceeded is retryable
  // and still gives 0, because AWS itself refused. A time-out of the transport and a 504 both give
  // 504, while the other 5xx become 502.
  const std::pair<base::Error, int> cases[] = {
      {transport(true, false), 504},
      {transport(false, false), 502},
      {transport(false, true), 0},
      {base::Error(big), 502},
      {BrokenAnswer("not XML"), 502},
      {MakeAwsError(500, "InternalError", "m"), 502},
      {MakeAwsError(503, "Unavailable", "m"), 502},
      {MakeAwsError(504, "GatewayTimeout", "m"), 504},
      // A redirect is never followed, and it refuses nothing.
      {MakeAwsError(301, "PermanentRedirect", "m"), 502},
      {MakeAwsError(302, "HTTP302", "m"), 502},
      {MakeAwsError(307, "HTTP307", "m"), 502},
      {MakeAwsError(401, "AuthFailure", "m"), 0},
      {MakeAwsError(403, "InvalidClientTokenId", "m"), 0},
      {MakeAwsError(400, "RequestLimitExceeded", "m"), 0},
      {base::Error("could not read /x"), 0},
      {base::Error(), 0},
  };
  for (const auto& [err, status] : cases) EXPECT_EQ(UnansweredStatus(err), status) << err.Text();
}

using Endpoints = Fixture;

TEST_F(Endpoints, EnvironmentAndDefaults) {
  // No client exists while the environment changes.
  ::setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:4566", 1);
  ::setenv("AWS_ENDPOINT_URL_S3", "http://127.0.0.2:9000/base/", 1);
  // The general variable serves EC2, which has none of its own here; for S3 the specific one wins.
  // The value is returned as written, trailing '/' included; that slash is no longer doubled in
  // the URL checked below.
  EXPECT_EQ(EndpointFromEnvironment(Service::kEC2), "http://127.0.0.1:4566");
  EXPECT_EQ(EndpointFromEnvironment(Service::kS3), "http://127.0.0.2:9000/base/");
  ClientConfig c = Config();
  // Config() sets a URL, and the environment is read just for an unset one.
  c.endpoint_url.reset();
  // Both clients are made while the variables exist and called after they are removed, so the URLs
  // below show that the endpoint was settled at construction.
  Ec2Client ec2(c);
  S3Client s3(c);
  ::unsetenv("AWS_ENDPOINT_URL");
  ::unsetenv("AWS_ENDPOINT_URL_S3");
  EXPECT_EQ(EndpointFromEnvironment(Service::kEC2), "");

  t->Answer(200, "<DescribeRegionsResponse/>");
  t->Answer(200, "");
  ASSERT_FALSE(ec2.DescribeRegions(true).err);
  ASSERT_FALSE(s3.DeleteObject("my-bucket", "a b/c"));
  EXPECT_EQ(t->sent[0].url, "http://127.0.0.1:4566/");
  // Path style under the endpoint's base path; the key's blank encoded, its '/' kept.
  EXPECT_EQ(t->sent[1].url, "http://127.0.0.2:9000/base/my-bucket/a%20b/c");

  struct Case {
    Service s;
    const char* region;
    const char* host;
    const char* signing_region;
  };
  // IAM is one global service: its host has no region, it is signed for us-east-1 whatever region
  // the client has, and an empty region is accepted. The China region has the suffix
  // amazonaws.com.cn.
  for (const Case& k : std::vector<Case>{{Service::kEC2, "eu-west-1", "ec2.eu-west-1.amazonaws.com", "eu-west-1"},
                                         {Service::kIAM, "eu-west-1", "iam.amazonaws.com", "us-east-1"},
                                         {Service::kIAM, "", "iam.amazonaws.com", "us-east-1"},
                                         {Service::kServiceQuotas, "ap-east-1", "servicequotas.ap-east-1.amazonaws.com", "ap-east-1"},
                                         {Service::kSTS, "us-west-2", "sts.us-west-2.amazonaws.com", "us-west-2"},
                                         {Service::kS3, "cn-north-1", "s3.cn-north-1.amazonaws.com.cn", "cn-north-1"}}) {
    auto [ep, err] = ResolveEndpoint(k.s, k.region, "");
    ASSERT_FALSE(err) << k.host;
    EXPECT_EQ(ep.host, k.host);
    EXPECT_EQ(ep.scheme, "https");
    EXPECT_EQ(ep.signing_region, k.signing_region);
  }
  // A custom endpoint keeps the client's signing region.
  EXPECT_EQ(ResolveEndpoint(Service::kEC2, "eu-west-1", "http://127.0.0.1:1").value.signing_region, "eu-west-1");
  // In turn: a scheme that is not HTTP, no scheme, no host, user information, and a query.
  for (const char* bad : {"ftp://x", "127.0.0.1:80", "http://", "http://u@h/", "http://h/?q"})
    EXPECT_TRUE(ResolveEndpoint(Service::kEC2, "eu-west-1", bad).err) << bad;
  EXPECT_TRUE(ResolveEndpoint(Service::kEC2, "", "").err);
  // The region becomes part of the host name, so a '/' in it could change where the request goes.
  EXPECT_TRUE(ResolveEndpoint(Service::kEC2, "eu-west-1/../x", "").err);
}

TEST_F(Endpoints, S3AddressingWithoutCustomEndpoint) {
  ClientConfig c = Config("");
  c.endpoint_url = "";  // set but empty: the public endpoint, not the environment
  S3Client s3(c);
  t->Answer(200, "");
  t->Answer(200, "");
  ASSERT_FALSE(s3.DeleteObject("my-bucket", "k"));
  // A dotted bucket goes into the path, because the wildcard certificate of S3 covers a single
  // label before the service's host name.
  ASSERT_FALSE(s3.DeleteObject("my.dotted.bucket", "k"));
  EXPECT_EQ(t->sent[0].url, "https://my-bucket.s3.eu-central-1.amazonaws.com/k");
  EXPECT_EQ(t->sent[1].url, "https://s3.eu-central-1.amazonaws.com/my.dotted.bucket/k");
  EXPECT_FALSE(IsVirtualHostableBucket("192.168.1.1"));
  EXPECT_FALSE(IsVirtualHostableBucket("Upper"));
  EXPECT_TRUE(IsVirtualHostableBucket("abc-1"));
}

using S3Uploads = Fixture;

TEST_F(S3Uploads, LargeFilesGoInPartsAndAFailedPartAbortsTheUpload) {
  std::string path = ::testing::TempDir() + "aws_upload_test.bin";
  {
    // The inner scope closes the stream, so all 25 bytes are on disk before the upload reads the
    // file.
    std::ofstream f(path, std::ios::binary);
    f << std::string(25, 'x');
  }
  UploadOptions o{10, 10};
  S3Client s3(Config());

  t->Answer(200, "<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>");
  // The quotes are part of an ETag's value. They have to be kept and sent back in the completion,
  // where XML escapes them as &quot;.
  for (int i = 1; i <= 3; ++i) t->Answer(200, "", {{"ETag", "\"e" + std::to_string(i) + "\""}});
  t->Answer(200, "<CompleteMultipartUploadResult><ETag>\"x-3\"</ETag></CompleteMultipartUploadResult>");
  ASSERT_FALSE(s3.UploadFile("b", "k", path, o));
  ASSERT_EQ(t->sent.size(), 5u);
  EXPECT_EQ(t->sent[3].url, "http://127.0.0.1:9/b/k?partNumber=3&uploadId=u1");
  // 25 bytes in parts of 10 give 10, 10 and 5, so part 3 starts at 2 * 10. Request 0 opens the
  // upload, which makes a part's number its index in `sent`.
  EXPECT_EQ(t->sent[3].body_offset, 20u);
  EXPECT_EQ(t->sent[3].body_length, 5u);
  EXPECT_NE(t->sent[4].body.find("<Part><PartNumber>3</PartNumber><ETag>&quot;e3&quot;</ETag></Part>"), std::string::npos);

  t->sent.clear();
  t->Answer(200, "<InitiateMultipartUploadResult><UploadId>u2</UploadId></InitiateMultipartUploadResult>");
  t->Answer(200, "", {{"ETag", "\"e1\""}});
  // Part 2 is refused with an error that is not retried, so part 3 is never sent and the fourth
  // request is the abort. S3 keeps the parts of an unfinished upload until it is aborted. The
  // caller gets the error of the part, not the outcome of the abort.
  t->Answer(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
  t->Answer(204, "");
  EXPECT_EQ(ErrorCode(s3.UploadFile("b", "k", path, o)), "AccessDenied");
  ASSERT_EQ(t->sent.size(), 4u);
  EXPECT_EQ(t->sent[3].method, "DELETE");
  EXPECT_EQ(t->sent[3].url, "http://127.0.0.1:9/b/k?uploadId=u2");

  // A completion that S3 answers 200 with an error body is a failure, and aborts too.
  t->sent.clear();
  t->Answer(200, "<InitiateMultipartUploadResult><UploadId>u3</UploadId></InitiateMultipartUploadResult>");
  for (int i = 1; i <= 3; ++i) t->Answer(200, "", {{"ETag", "\"e\""}});
  // S3 may send the status 200 before it has finished joining the parts, so the body has to be
  // read to know whether the completion succeeded.
  t->Answer(200, "<Error><Code>InvalidPart</Code><Message>bad part</Message></Error>");
  t->Answer(204, "");
  EXPECT_EQ(ErrorCode(s3.UploadFile("b", "k", path, o)), "InvalidPart");
  EXPECT_EQ(t->sent.back().method, "DELETE");

  // A file that is not there is a local failure: nothing is sent.
  t->sent.clear();
  EXPECT_TRUE(s3.UploadFile("b", "k", path + ".missing", o));
  EXPECT_TRUE(t->sent.empty());
  std::remove(path.c_str());
}

TEST(Arns, FieldsAndRefusals) {
  auto [arn, err] = ParseArn("arn:aws:iam::123456789012:user/division/jorv");
  ASSERT_FALSE(err);
  EXPECT_EQ(arn.partition, "aws");
  EXPECT_EQ(arn.service, "iam");
  EXPECT_EQ(arn.region, "");  // IAM users have none: no failure
  EXPECT_EQ(arn.account, "123456789012");
  EXPECT_EQ(arn.resource, "user/division/jorv");
  // Splitting stops after the fifth colon, so the resource keeps its own. The region and the
  // account are empty here, which is allowed.
  EXPECT_EQ(ParseArn("arn:aws:s3:::b:with:colons").value.resource, "b:with:colons");
  // Refused in turn: nothing at all, too few fields, a prefix in upper case, an empty partition,
  // and another prefix.
  for (const char* bad : {"", "arn:aws:iam", "ARN:aws:iam::1:user/x", "arn::iam::1:u", "urn:aws:iam::1:u"})
    EXPECT_TRUE(ParseArn(bad).err) << bad;
}

using Waiters = Fixture;

TEST_F(Waiters, PollUntilDoneFailOnHopelessStatesAndStopAtTheBound) {
  Ec2Client ec2(Config());
  int sleeps = 0;
  // At most three polls, with the pause replaced by a counter.
  WaitOptions o{std::chrono::milliseconds(1), 3, [&](std::chrono::milliseconds) { ++sleeps; }};
  auto inst = [](const char* state) {
    return std::string("<DescribeInstancesResponse><reservationSet><item><instancesSet><item><instanceId>i-1</instanceId>"
                       "<instanceState><name>") + state + "</name></instanceState></item></instancesSet></item></reservationSet></DescribeInstancesResponse>";
  };
  t->Answer(400, Ec2Error("InvalidInstanceID.NotFound"));  // not yet known: wait on
  t->Answer(200, inst("pending"));
  t->Answer(200, inst("running"));
  EXPECT_FALSE(WaitUntilInstanceRunning(ec2, {"i-1"}, o));
  // Three polls have two pauses between them; the poll that sees "running" returns at once.
  EXPECT_EQ(sleeps, 2);

  // A terminated instance cannot run again, so the wait fails on this one answer instead of
  // polling on.
  t->Answer(200, inst("terminated"));
  EXPECT_TRUE(WaitUntilInstanceRunning(ec2, {"i-1"}, o));

  sleeps = 0;
  // "shutting-down" is on the way to the wanted state, so it is polled until the three tries are
  // used up, and then the wait fails.
  for (int i = 0; i < 3; ++i) t->Answer(200, inst("shutting-down"));
  EXPECT_TRUE(WaitUntilInstanceTerminated(ec2, {"i-1"}, o));
  EXPECT_EQ(sleeps, 2);
  // Together with the two pauses this shows exactly three polls: no answer is left over.
  EXPECT_TRUE(t->answers.empty());
}

}  // namespace
}  // namespace aws
