#include "utils/uxlog/uxlog.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace {

std::mutex g_mu;
std::vector<std::string> g_lines;

void Capture(uxlog::Level, std::string_view line) {
  std::lock_guard l(g_mu);
  g_lines.emplace_back(line);
}

// The msg field of a record, unquoted.
std::string Msg(const std::string& line) {
  size_t at = line.find(" msg=");
  std::string v = line.substr(at + 5);
  if (!v.empty() && v.back() == '\n') v.pop_back();
  if (v.empty() || v[0] != '"') return v;
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] == '\\' && i + 2 < v.size()) {
      char n = v[++i];
      out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
    } else {
      out += v[i];
    }
  }
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    uxlog::SetSinkForTest(&Capture);
  }
  void TearDown() override { uxlog::SetSinkForTest(nullptr); }
  std::vector<std::string> Msgs() {
    std::vector<std::string> out;
    for (const auto& l : g_lines) out.push_back(Msg(l));
    return out;
  }
};

const std::string kPrefix = R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d /utils/uxlog/uxlog(_test)?\.cpp:\d+-> )";

TEST(FormatDuration, AsGoPrintsIt) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},          {350ns, "350ns"},           {1500ns, "1.5µs"},      {350us, "350µs"},
      {12500us, "12.5ms"},  {1ms, "1ms"},               {1500ms, "1.5s"},       {123250ms, "2m3.25s"},
      {1h, "1h0m0s"},       {3723s, "1h2m3s"},          {-1500us, "-1.5ms"},    {6486827ns, "6.486827ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(uxlog::FormatDuration(c.d), c.text);
}

TEST(Join, BlankOnlyBetweenTwoNonTexts) {
  EXPECT_EQ(uxlog::Join({"a", 1, 2, "b", true, false, std::string("c")}), "a1 2btrue falsec");
  EXPECT_EQ(uxlog::Join({"id ", 7, ": ", 2.5}), "id 7: 2.5");
}

TEST(Sprintf, GoVerbs) {
  EXPECT_EQ(uxlog::Sprintf("%s-%d %q %v%% %t", {"a", 4, "x\"y", 9, true}), "a-4 \"x\\\"y\" 9% true");
  EXPECT_EQ(uxlog::Sprintf("%s and %s", {"one"}), "one and %!s(MISSING)");
  EXPECT_EQ(uxlog::Sprintf("%05d|%-3s|%.2f", {42, "a", 3.14159}), "00042|a  |3.14");
}

TEST_F(LogTest, RecordFieldsAndQuoting) {
  uxlog::Write(uxlog::Level::Warning, "plain");
  uxlog::Write(uxlog::Level::Error, "needs \"quotes\"\n");
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      g_lines[0], std::regex(R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=warning msg=plain\n)re")))
      << g_lines[0];
  EXPECT_NE(g_lines[1].find(R"( level=error msg="needs \"quotes\"\n")"), std::string::npos) << g_lines[1];
}

TEST_F(LogTest, PrefixRequestIdAndUser) {
  uxlog::RequestLog log("req-1", "user(ID)=bob(3)");
  log.Info("cluster ", 5, " is up");
  uxlog::RequestLog anon("jorv2-startup", "");
  anon.Warn("Starting JORV...");
  anon.Errorf("%s failed: %d", "x", 7);
  uxlog::RequestLog quiet("req-2", "u");
  quiet.SetLine(false);
  quiet.Debug("bare");
  uxlog::Info("package ", 1, 2);
  auto m = Msgs();
  ASSERT_EQ(m.size(), 5u);
  EXPECT_TRUE(std::regex_match(m[0], std::regex(kPrefix + R"(req-1 user\(ID\)=bob\(3\) cluster 5 is up)"))) << m[0];
  EXPECT_TRUE(std::regex_match(m[1], std::regex(kPrefix + "jorv2-startup  Starting JORV\\.\\.\\."))) << m[1];
  EXPECT_TRUE(std::regex_match(m[2], std::regex(kPrefix + "jorv2-startup  x failed: 7"))) << m[2];
  EXPECT_EQ(m[3], "bare");
  EXPECT_TRUE(std::regex_match(m[4], std::regex(kPrefix + "package 1 2"))) << m[4];
  EXPECT_NE(g_lines[1].find("level=warning"), std::string::npos);
  EXPECT_NE(g_lines[3].find("level=debug"), std::string::npos);
}

TEST_F(LogTest, NewRequestCtrlReadsTheHeadersTheLoggerSets) {
  web::Request r;
  r.headers.Set("request_id", "req-abc");
  r.headers.Set("logged_user", "user(ID)=amy(2)");
  auto log = uxlog::NewRequestCtrl(r);
  EXPECT_EQ(log.GetRequestID(), "req-abc");
  EXPECT_EQ(log.GetLoggedInUser(), "user(ID)=amy(2)");
  auto copy = uxlog::NewRequestLog(log);
  EXPECT_EQ(copy.GetRequestID(), "req-abc");
  EXPECT_EQ(uxlog::NewRequestCtrl(web::Request{}).GetRequestID(), "");
}

struct Seen {
  std::string id, user, role;
};

std::pair<std::vector<std::string>, Seen> Through(int status, std::vector<std::string> writes,
                                                  const char* user = nullptr, const char* role = nullptr) {
  g_lines.clear();
  Seen seen;
  auto h = uxlog::HttpLogger([&](web::Response& w, web::Request& r) {
    seen = {r.headers.Get("request_id"), r.headers.Get("logged_user"), r.headers.Get("logged_role")};
    w.WriteHeader(status);
    for (const auto& s : writes) w.Write(s);
  });
  web::Request r;
  r.method = "POST";
  r.path = "/api/login";
  r.headers.Add("request_id", "client-chosen");
  r.headers.Add("logged_user", "admin");
  r.headers.Add("logged_role", "admin");
  if (user) r.ctx.Set("User", std::string(user));
  if (role) r.ctx.Set("Role", std::string(role));
  web::Response w;
  h(w, r);
  std::vector<std::string> m;
  for (const auto& l : g_lines) m.push_back(Msg(l));
  return {m, seen};
}

TEST_F(LogTest, HttpLoggerStartAndEndLines) {
  const std::string id = R"((req-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}))";
  const std::string dur = R"([0-9.]+(ns|µs|ms|s))";
  struct Case {
    int status;
    std::vector<std::string> writes;
    std::string end;  // after "Completed request <id>-end : POST /api/login "
  } cases[] = {
      {200, {"ok"}, "OK \\(200\\) in " + dur + "\\."},
      {399, {"x"}, " \\(399\\) in " + dur + "\\."},
      {400, {"bad"}, "Bad Request \\(400\\) in " + dur + "\\. Response body: bad\\."},
      {500, {"first ", "second"}, "Internal Server Error \\(500\\) in " + dur + "\\. Response body: second\\."},
      {299, {}, " \\(299\\) in " + dur + "\\."},
  };
  for (const auto& c : cases) {
    auto [m, seen] = Through(c.status, c.writes);
    ASSERT_EQ(m.size(), 2u);
    std::smatch start;
    ASSERT_TRUE(std::regex_match(m[0], start, std::regex(kPrefix + "Request " + id + "-start : POST /api/login")))
        << m[0];
    std::string rid = start[2];
    EXPECT_TRUE(std::regex_match(m[1], std::regex(kPrefix + "Completed request " + rid +
                                                  "-end : POST /api/login " + c.end)))
        << m[1];
    // The client's own values never reach the handler.
    EXPECT_EQ(seen.id, rid);
    EXPECT_EQ(seen.user, "");
    EXPECT_EQ(seen.role, "<nil>");
  }
}

TEST_F(LogTest, HttpLoggerPassesUserAndRoleOn) {
  auto [m, seen] = Through(200, {"{}"}, "bob(3)", "admin");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_NE(m[0].find("-start user(ID)=bob(3): POST /api/login"), std::string::npos) << m[0];
  EXPECT_NE(m[1].find("-end user(ID)=bob(3): POST /api/login OK (200)"), std::string::npos) << m[1];
  EXPECT_EQ(seen.user, "user(ID)=bob(3)");
  EXPECT_EQ(seen.role, "admin");
}

}  // namespace
