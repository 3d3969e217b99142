/*
 * Checks the logger by three routes. Text helpers are called directly; record layout, line
 * prefixes and the request middleware are checked through a sink that gets each finished line at
 * once; buffering is checked by pointing standard error at a memory file and reading back what has
 * left the buffers. A last test ends a child process to see its waiting records come out. Sink,
 * flush interval, time zone and descriptor 2 belong to the whole process, so whatever changes them
 * in the test process puts them back before the next test.
 */
#include "log/uxlog.hpp"

#include "base/localzone.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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
  // Walks between the two quotes. A backslash counts as an escape only when another character
  // stands before the closing quote: in "a\"b", six characters long, the backslash at 2 passes 4 <
  // 6 and the result is a"b.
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

// Matches either source file, as middleware lines may be logged from uxlog.cpp. It holds one
// group, so the groups of a pattern built on it count from 2.
const std::string kPrefix = R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d /log/uxlog(_test)?\.cpp:\d+-> )";

TEST(FormatDuration, AsGoPrintsIt) {
  using namespace std::chrono;
  // 123250 ms is 2 × 60 s + 3.25 s, hence 2m3.25s. Trailing zeros of a fraction go, zero units
  // after a larger one stay (1h0m0s), and no digit is rounded away (6.486827ms).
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
  // Blanks fall only between 1 and 2 and between true and false: a bool counts as a non-text, and
  // a text on either side suppresses the blank.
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
  // regex_match takes the whole line, so this also fixes the field order, the missing quotes
  // around a plain word and the final newline, in whatever local zone.
  EXPECT_TRUE(std::regex_match(
      g_lines[0], std::regex(R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=warning msg=plain\n)re")))
      << g_lines[0];
  EXPECT_NE(g_lines[1].find(R"( level=error msg="needs \"quotes\"\n")"), std::string::npos) << g_lines[1];
}

// A thread keeps the records of its last messages and finds them again: a repeated message still
// gets the record of its own level, and one written after the time field changed (here with the
// zone) gets the new field.
TEST_F(LogTest, ARepeatedMessageGetsTheRecordOfItsLevelAndItsTime) {
  auto zone = std::make_shared<base::localzone::Zone>();
  zone->name = "XST";
  // POSIX rules count hours west of UTC as positive, so XST-3 lies three hours east and its offset
  // is written +03:00.
  ASSERT_TRUE(base::localzone::ParseRule("XST-3", zone->footer));
  zone->hasFooter = true;
  const auto before = base::localzone::Current();
  // The third case repeats the first with another level in between; the fourth differs from the
  // third only in its zone, so a record kept by message and level alone would show the old time
  // field.
  struct Case {
    uxlog::Level level;
    bool shifted;  // written in the zone three hours east of UTC
    const char* level_word;
  } cases[] = {
      {uxlog::Level::Warning, false, "warning"}, {uxlog::Level::Error, false, "error"},
      {uxlog::Level::Warning, false, "warning"}, {uxlog::Level::Warning, true, "warning"},
      {uxlog::Level::Info, true, "info"},        {uxlog::Level::Warning, true, "warning"},
  };
  base::localzone::SetCurrent(base::localzone::UTC());
  for (const auto& c : cases) {
    if (c.shifted) base::localzone::SetCurrent(zone);
    uxlog::Write(c.level, "the same 'message'");
  }
  // Restored before the assertions, since a failing ASSERT leaves the test at once and the zone
  // would leak into later ones.
  base::localzone::SetCurrent(before);
  ASSERT_EQ(g_lines.size(), std::size(cases));
  for (size_t i = 0; i < g_lines.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_NE(g_lines[i].find(std::string(" level=") + c.level_word + " msg=\"the same 'message'\"\n"),
              std::string::npos) << i << ": " << g_lines[i];
    EXPECT_TRUE(std::regex_search(g_lines[i], std::regex(c.shifted ? R"(^time="[^"]+\+03:00" )" : R"(^time="[^"]+Z" )")))
        << i << ": " << g_lines[i];
  }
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
  // The empty user still gets its separating blank, which leaves two blanks before the message.
  EXPECT_TRUE(std::regex_match(m[1], std::regex(kPrefix + "jorv2-startup  Starting JORV\\.\\.\\."))) << m[1];
  EXPECT_TRUE(std::regex_match(m[2], std::regex(kPrefix + "jorv2-startup  x failed: 7"))) << m[2];
  EXPECT_EQ(m[3], "bare");
  EXPECT_TRUE(std::regex_match(m[4], std::regex(kPrefix + "package 1 2"))) << m[4];
  EXPECT_NE(g_lines[1].find("level=warning"), std::string::npos);
  EXPECT_NE(g_lines[3].find("level=debug"), std::string::npos);
}

TEST_F(LogTest, NewRequestLogReadsTheHeadersTheLoggerSets) {
  web::Request r;
  r.headers.Set("request_id", "req-abc");
  r.headers.Set("logged_user", "user(ID)=amy(2)");
  auto log = uxlog::NewRequestLogFor(r);
  EXPECT_EQ(log.GetRequestID(), "req-abc");
  EXPECT_EQ(log.GetLoggedInUser(), "user(ID)=amy(2)");
  auto copy = uxlog::NewRequestLog(log);
  EXPECT_EQ(copy.GetRequestID(), "req-abc");
  EXPECT_EQ(uxlog::NewRequestLogFor(web::Request{}).GetRequestID(), "");
}

struct Seen {
  std::string id, user, role;
};

// Sends one request through HttpLogger and returns the messages logged for it with the headers the
// handler saw. A null user or role leaves that context value unset.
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
  // The form of a random UUID: version digit 4, then a variant digit of 8, 9, a or b. The outer
  // group captures the ID for the end line.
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
  // The body is expected in the end line from status 400 on, and just the last Write of it:
  // "second", not "first second". 399 and 299 have no standard text, so two blanks stand before
  // the parenthesis.
  for (const auto& c : cases) {
    auto [m, seen] = Through(c.status, c.writes);
    ASSERT_EQ(m.size(), 2u);
    std::smatch start;
    ASSERT_TRUE(std::regex_match(m[0], start, std::regex(kPrefix + "Request " + id + "-start : POST /api/login")))
        << m[0];
    // Group 1 is the optional one in kPrefix, so the ID is group 2.
    std::string rid = start[2];
    EXPECT_TRUE(std::regex_match(m[1], std::regex(kPrefix + "Completed request " + rid +
                                                  "-end : POST /api/login " + c.end)))
        << m[1];
    // The client's own values never reach the handler.
    EXPECT_EQ(seen.id, rid);
    // With no context value set, the user header is empty but the role header reads <nil>.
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

// Standard error goes to a memory file for the test, so that what the writer puts out can be read
// back while records wait in the buffers.
class BufferedLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sends records left by earlier tests to the real standard error, so that they miss the file.
    uxlog::Flush();
    file_ = memfd_create("uxlog-test", 0);
    ASSERT_GE(file_, 0);
    saved_ = dup(2);
    dup2(file_, 2);
    // Nothing leaves a buffer by time alone unless a test asks for it.
    uxlog::SetFlushIntervalForTest(std::chrono::hours(1));
  }
  void TearDown() override {
    // Must come before descriptor 2 is restored, or records still waiting would go to the real
    // standard error.
    uxlog::Flush();
    uxlog::SetFlushIntervalForTest(std::chrono::milliseconds(5));
    dup2(saved_, 2);
    close(saved_);
    close(file_);
  }
  std::vector<std::string> Lines() {
    std::string text;
    char buf[65536];
    off_t at = 0;
    // pread with an offset of its own, because file_ and descriptor 2 share one file position: a
    // plain read would move the place where the logger writes next.
    for (ssize_t n; (n = pread(file_, buf, sizeof buf, at)) > 0; at += n) text.append(buf, size_t(n));
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l + "\n");
    return out;
  }
  int file_ = -1, saved_ = -1;
};

TEST_F(BufferedLogTest, RecordsWaitUntilAnErrorOrAFlushWritesThem) {
  uxlog::Write(uxlog::Level::Info, "first");
  uxlog::Write(uxlog::Level::Warning, "second");
  EXPECT_TRUE(Lines().empty());
  uxlog::Write(uxlog::Level::Error, "third");
  auto l = Lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(Msg(l[0]), "first");
  EXPECT_EQ(Msg(l[1]), "second");
  EXPECT_EQ(Msg(l[2]), "third");
  // The line layout is the one the sink sees.
  EXPECT_TRUE(std::regex_match(l[1], std::regex(R"re(time="[^"]+" level=warning msg=second\n)re"))) << l[1];

  uxlog::Debug("fourth");
  EXPECT_EQ(Lines().size(), 3u);
  uxlog::Flush();
  ASSERT_EQ(Lines().size(), 4u);
  EXPECT_TRUE(std::regex_match(Msg(Lines()[3]), std::regex(kPrefix + "fourth")));
}

TEST_F(BufferedLogTest, TheFlusherWritesWaitingRecordsAfterTheInterval) {
  uxlog::Write(uxlog::Level::Info, "early");
  // Shortened while "early" is already waiting under the one-hour interval; both records must come
  // out with no Flush or error.
  uxlog::SetFlushIntervalForTest(std::chrono::milliseconds(2));
  uxlog::Write(uxlog::Level::Info, "late");
  std::vector<std::string> l;
  // Polls for about 5 s at most (500 × 10 ms) and stops once both lines are there.
  for (int i = 0; i < 500 && l.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    l = Lines();
  }
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(Msg(l[0]), "early");
  EXPECT_EQ(Msg(l[1]), "late");
}

// Threads that log many records of mixed lengths (some longer than a pipe writes whole), with
// a few errors between them, and end: every line arrives once, whole and in its thread's order,
// the records after a thread's last error through the end of the thread alone.
TEST_F(BufferedLogTest, ThreadsEndingWriteTheirRecordsWholeAndInOrder) {
  constexpr int kThreads = 8, kRecords = 1000;
  // Lengths jump about between 0 and 4999 (0, 2919, 838 for i = 0, 1, 2), and each thread has its
  // own letter, so a line mixed from two threads fails the comparison below.
  auto pad = [](int t, int i) { return std::string((i * 7919) % 5000, char('a' + t)); };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, pad] {
      for (int i = 0; i < kRecords; ++i) {
        // Errors fall at i = 250 and 750, which leaves records 751 to 999 for the end of the
        // thread to write.
        uxlog::Write(i % 500 == 250 ? uxlog::Level::Error : uxlog::Level::Warning,
                     "t" + std::to_string(t) + "-" + std::to_string(i) + "-" + pad(t, i));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto l = Lines();
  ASSERT_EQ(l.size(), size_t(kThreads * kRecords));
  const std::regex head(R"re(time="[^"]+" level=(warning|error) msg=t(\d)-(\d+)-)re");
  std::map<int, int> next;
  for (const auto& s : l) {
    std::smatch m;
    std::string start = s.substr(0, 80);
    ASSERT_TRUE(std::regex_search(start, m, head) && m.position(0) == 0) << start;
    int t = std::stoi(m[2]), i = std::stoi(m[3]);
    // next starts at 0 for each thread, so a lost, doubled or reordered record breaks the count
    // here.
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
    EXPECT_EQ(s.substr(m.length(0)), pad(t, i) + "\n");
  }
}

// The records of a thread that is still running when the process ends are written as well as
// those of the thread that ends it.
TEST(BufferedLogExit, TheEndOfTheProcessWritesWaitingRecords) {
  // This style runs the child from a fresh start of the test binary, which suits a body that
  // starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Either order is accepted, as the two records wait in the buffers of different threads.
  EXPECT_EXIT(
      {
        uxlog::SetFlushIntervalForTest(std::chrono::hours(1));
        std::mutex mu;
        std::condition_variable cv;
        bool logged = false;
        std::thread([&] {
          uxlog::Warn("from a running thread");
          {
            std::lock_guard l(mu);
            logged = true;
          }
          cv.notify_one();
          // Never ends, so this thread's own end cannot be what writes its record.
          for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }).detach();
        std::unique_lock l(mu);
        cv.wait(l, [&] { return logged; });
        uxlog::Warn("from the ending thread");
        std::exit(3);
      },
      ::testing::ExitedWithCode(3),
      "from a running thread(.|\n)*from the ending thread|from the ending thread(.|\n)*from a running thread");
}

}  // namespace
