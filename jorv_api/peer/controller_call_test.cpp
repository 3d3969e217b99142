// The controller-call convention and the pull pattern, against a real MariaDB and a scripted
// connector that records what it was asked and answers as each case says.
#include "peer/controller_call.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "db/db_test_fixture.hpp"
#include "db/storage/flavor.hpp"

namespace peer {
namespace {

using db::testing::DBTest;

// The answer a scripted connector gives: a response, or a transport failure.
struct Scripted {
  int status = 200;
  std::string body;
  // When set, the call fails before status and body are looked at.
  bool transportFailure = false;
};

// Replaces the network side of SendToController. HttpRequestRetry only packs its arguments;
// GetResponseRetry records the call and picks the answer, so `calls` counts requests sent, not
// requests built.
class ScriptedConnector : public peer::QuenlorConnector {
 public:
  std::vector<Scripted> answers;  // one per call, in order; the last one repeats
  struct Seen {
    std::string method, path;
    std::optional<std::string> body;
    uint64_t port;
    bool clusterLocked;  // the cluster's lock was held while the call was made
  };
  std::vector<Seen> calls;
  // The cluster whose mutex is probed during a call. StoredCluster points it at the row it stored
  // last, so a test with several clusters has to set it again.
  uint32_t watchCluster = 0;

  std::shared_ptr<peer::Request> HttpRequestRetry(std::string_view method, std::string_view path, uint64_t port,
                                                        std::optional<std::string> body) override {
    auto r = std::make_shared<peer::Request>();
    // The slash added here is cut off again when the call is recorded, so tests compare the path
    // as the caller wrote it.
    r->Method = method, r->Path = "/" + std::string(path), r->Body = std::move(body);
    return r;
  }
  peer::Result GetResponseRetry(const std::shared_ptr<peer::Request>& req, uint64_t port) override {
    auto* mu = &ClusterMutex(watchCluster);
    // A failed try_lock means that the mutex is held. One that succeeds is undone at once, so the
    // probe leaves no lock behind.
    bool locked = !mu->try_lock();
    if (!locked) mu->unlock();
    calls.push_back({req->Method, req->Path.substr(1), req->Body, port, locked});
    // The call is already recorded, so the size is at least 1 and the index cannot go below 0:
    // with two answers, calls 1, 2 and 3 take entries 0, 1 and 1. Without answers the default is a
    // 200 with an empty body.
    Scripted a = answers.empty() ? Scripted{} : answers[std::min(calls.size(), answers.size()) - 1];
    if (a.transportFailure) return {std::nullopt, base::Error("dial tcp 127.0.0.1: connection refused")};
    peer::Response res;
    res.StatusCode = a.status, res.Body = a.body;
    return {res, {}};
  }
};

// Capture is a free function and cannot see the fixture, so it reaches the running test's `lines`
// through this pointer. While it is null, log lines are dropped.
std::vector<std::string>* captured = nullptr;
void Capture(uxlog::Level, std::string_view line) {
  if (captured) captured->emplace_back(line);
}

class ControllerCall : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Set before the sink is installed, so that the first captured line already has a place to go.
    captured = &lines;
    uxlog::SetSinkForTest(&Capture);
    conn = std::make_shared<ScriptedConnector>();
    ctx.UseController(conn);
  }
  void TearDown() override {
    // Flushed while the sink and `lines` are still in place; only then are the sink and the
    // pointer taken away.
    uxlog::Flush();
    uxlog::SetSinkForTest(nullptr);
    captured = nullptr;
  }
  // Stores a cluster and returns the ID that Create put into the record. The status is free text
  // here, so a test can store a cluster that LoadCluster refuses.
  uint32_t StoredCluster(const std::string& name, const std::string& status, uint32_t port = 7100) {
    db::Cluster c;
    c.Name = name, c.Status = status, c.Port = port;
    EXPECT_FALSE(c.Create(h()));
    conn->watchCluster = c.ID;
    return c.ID;
  }
  bool Logged(const std::string& needle) {
    // Without the flush a line that is still queued could be missed.
    uxlog::Flush();
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;
  std::shared_ptr<ScriptedConnector> conn;
  app::Context ctx{uxlog::RequestLog("req-1", "admin"), db::DBHandle, confs::Conf};
};

// The result of a call flattened into comparable values. A status of 0 means success, since the
// failures tested here carry an HTTP status.
struct Answered {
  std::string value;
  int status = 0;
  std::string body;  // the error's JSON body
  CallFailure failure = CallFailure::kNone;
};

// Runs CallController with fixed refusal codes and a handler that joins the cluster's name and the
// answer's body. A value such as "c1:{...}" thus proves that the handler got both the loaded row
// and the controller's answer.
Answered Call(app::Context& ctx, uint32_t id, const ControllerRequest& req) {
  auto [v, err] = CallController<std::string>(
      ctx, id, {.notFoundCode = 10125106, .notConnectedCode = 10125107}, req,
      [](const db::Cluster& cl, const peer::Response& res) -> base::Result<std::string> {
        return {cl.Name + ":" + res.Body, {}};
      });
  if (!err) return {v, 0, ""};
  return {"", err.Status(), errors::ErrorBody({err}), FailureOf(err)};
}

// Covers the refusals LoadCluster makes on its own: no row, a row with an empty name, and a status
// other than enabled. The first two must look the same to the client.
TEST_F(ControllerCall, ClusterChecksComeBeforeAnyCall) {
  uint32_t disabled = StoredCluster("c-off", "disabled");
  uint32_t unnamed = StoredCluster("", "enabled");
  struct Case {
    uint32_t id;
    int status;
    std::string body;
  } cases[] = {
      {999, 404, R"({"code":10125106,"message":"Cluster not found.","errors":[]})"},
      {unnamed, 404, R"({"code":10125106,"message":"Cluster not found.","errors":[]})"},
      {disabled, 500, R"({"code":10125107,"message":"Cluster is not connected.","errors":[]})"},
  };
  for (const auto& c : cases) {
    Answered a = Call(ctx, c.id, {.method = "POST", .path = "api/repositories"});
    EXPECT_EQ(a.status, c.status) << c.id;
    EXPECT_EQ(a.body, c.body) << c.id;
  }
  // Not one of the three cases may have reached the connector.
  EXPECT_TRUE(conn->calls.empty());
  EXPECT_TRUE(Logged("Cluster does not exist."));
  EXPECT_TRUE(Logged("Cluster is not connected."));

  // A cluster row that cannot be read is the database's failure, not a missing cluster.
  Exec("DROP TABLE clusters");
  // With the table gone the read itself fails, so the same ID that was refused as not connected
  // now gives the database's 500. This has to come last, because no cluster can be loaded
  // afterwards.
  Answered failed = Call(ctx, disabled, {.method = "POST", .path = "api/repositories"});
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("DB: Could not find clusters: "), std::string::npos) << failed.body;
  EXPECT_TRUE(conn->calls.empty());
}

// Sends the same POST against different answers and compares everything a caller can observe: the
// value, status, error body, failure kind and log line, and also what the connector was asked.
TEST_F(ControllerCall, AnswersAreMappedByTheConvention) {
  // A port other than StoredCluster's default, so the checks below show that it comes from the
  // cluster's row.
  uint32_t id = StoredCluster("c1", "enabled", 7123);
  // Shared by two cases that differ only in passFields. Its code 101 is served as 11000101, while
  // the failure line logs the plain 101; its status 409 is replaced by 422.
  const std::string refusal =
      R"({"code":101,"message":"m","errors":[{"code":7,"message":"bad","field":"url","detail":"d"}]})";
  struct Case {
    const char* name;
    Scripted answer;
    bool passFields;
    std::string value;
    int status;
    std::string body;
    const char* logged;
    CallFailure failure;
  } cases[] = {
      {"2xx", {201, "{\"id\":3}"}, true, "c1:{\"id\":3}", 0, "", nullptr, CallFailure::kNone},
      {"transport", {0, "", true}, true, "", 500,
       R"({"errors":["dial tcp 127.0.0.1: connection refused"],"result":"FAILURE"})",
       "Failed to connect with Quenlor on port:7123", CallFailure::kNoAnswer},
      {"refusal with fields", {409, refusal}, true, "", 422,
       R"({"code":11000101,"message":"m","errors":[{"code":7,"message":"bad","field":"url","detail":"d"}]})",
       "Failed to create repository on cluster using port:7123 error code 101, error message: m, errors: ",
       CallFailure::kRefused},
      {"refusal without fields", {409, refusal}, false, "", 422,
       R"({"code":11000101,"message":"m","errors":[]})", "Raw quenlor error: ", CallFailure::kRefused},
      {"undecodable", {500, "<html>oops</html>"}, true, "", 500,
       R"({"errors":["Failed to create repository on the Quenlor API"],"result":"FAILURE"})",
       "Raw quenlor error: <html>oops</html>", CallFailure::kUndecodable},
  };
  for (const auto& c : cases) {
    conn->answers = {c.answer};
    // This also restarts the choice of answers, which goes by the number of recorded calls.
    conn->calls.clear();
    // Otherwise a line logged by an earlier case could satisfy this one.
    lines.clear();
    Answered a = Call(ctx, id,
                      {.method = "POST", .path = "api/repositories", .body = std::string("{\"url\":\"u\"}"),
                       .failureLog = "Failed to create repository on cluster using port:",
                       .undecodable = "Failed to create repository on the Quenlor API",
                       .passFieldErrors = c.passFields});
    EXPECT_EQ(a.value, c.value) << c.name;
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.failure, c.failure) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.name;
    }
    if (c.logged) {
      EXPECT_TRUE(Logged(c.logged)) << c.name;
    }
    // An assertion rather than an expectation, because calls[0] is read next.
    ASSERT_EQ(conn->calls.size(), 1u) << c.name;
    EXPECT_EQ(conn->calls[0].method, "POST");
    EXPECT_EQ(conn->calls[0].path, "api/repositories");
    EXPECT_EQ(conn->calls[0].body.value_or(""), "{\"url\":\"u\"}");
    EXPECT_EQ(conn->calls[0].port, 7123u);
    // CallController locks by default, and the lock must span the exchange with the controller,
    // not just the handler.
    EXPECT_TRUE(conn->calls[0].clusterLocked) << c.name;
  }
}

// Three ways through CallController: a 2xx answer, no answer, and an error answer without an error
// body. The lock is a local of CallController, so it must be free once the call has returned,
// whatever the result.
TEST_F(ControllerCall, TheLockIsReleasedOnEveryWayOut) {
  uint32_t id = StoredCluster("c1", "enabled");
  for (Scripted s : {Scripted{200, "[]"}, Scripted{0, "", true}, Scripted{422, "x"}}) {
    conn->answers = {s};
    Call(ctx, id, {.path = "api/nodes"});
    auto* mu = &ClusterMutex(id);
    // The mutex is given back right after the probe, or the next round's call could not take it.
    ASSERT_TRUE(mu->try_lock());
    mu->unlock();
  }
}

// The smallest record the decoder can fill: Fields hands each member to the visitor under its
// name. The bodies below write "id", and the case with a text there must fail, so the key does
// reach this member.
struct Item {
  uint32_t ID = 0;
  template <class V>
  void Fields(V& v) {
    v("ID", ID);
  }
};

// An object, null or text must fail instead of giving no records: Pull would take an empty result
// for an empty list and remove all of the cluster's rows.
TEST(DecodeList, OnlyAJSONListIsAList) {
  struct Case {
    const char* body;
    bool ok;
    size_t n;
  } cases[] = {{"[]", true, 0}, {"[{\"id\":1},{\"id\":2}]", true, 2}, {"{}", false, 0},
               {"null", false, 0}, {"\"x\"", false, 0}, {"not json", false, 0},
               {"[{\"id\":\"x\"}]", false, 0}};
  for (const auto& c : cases) {
    std::vector<Item> out;
    std::string why;
    EXPECT_EQ(DecodeList(c.body, out, &why), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(out.size(), c.n) << c.body;
    } else {
      // A reason is required with each failure, since Pull puts it into its log line and
      // DecodeListAnswer into its error.
      EXPECT_FALSE(why.empty()) << c.body;
    }
  }
}

// A listed flavor as the controller sends it.
struct ListedFlavor {
  // The controller's ID, which is stored as QuenlorID; the row's own ID is a different number.
  uint32_t ID = 0;
  std::string Name;
  template <class V>
  void Fields(V& v) {
    v("ID", ID);
    v("Name", Name);
  }
};

// Starts each test with two flavors in the pulled cluster and one in another cluster. Run does one
// pull, and Rows shows what is left in both clusters, so a pull that reaches beyond its own
// cluster is noticed.
class FlavorPull : public ControllerCall {
 protected:
  void SetUp() override {
    ControllerCall::SetUp();
    clusterID = StoredCluster("c1", "enabled");
    other = StoredCluster("c2", "enabled");
    // Storing c2 moved the watch there, but the pull locks c1.
    conn->watchCluster = clusterID;
    Store(clusterID, 1, "small");
    Store(clusterID, 2, "medium");
    Store(other, 2, "foreign");  // the same controller ID in another cluster is another object
  }
  void Store(uint32_t cluster, uint32_t qid, const char* name) {
    db::Flavor f;
    f.ClusterID = cluster, f.QuenlorID = qid, f.Name = name;
    ASSERT_FALSE(f.Create(h()));
  }
  // Pulls with the default save and remove, since only id and fill are given. The status is
  // changed on the loaded copy alone and not written to the database, so a disabled cluster can be
  // tried without touching its row.
  PullOutcome Run(const std::string& status = "enabled", bool readRowsOnce = false) {
    auto [cl, err] = db::GetCluster(h(), clusterID);
    EXPECT_FALSE(err);
    cl.Status = status;
    PullOps<db::Flavor, ListedFlavor> ops;
    ops.id = [](const ListedFlavor& f) { return f.ID; };
    // Sets just the columns the controller knows. The row's ID stays as it was, which is how Pull
    // tells a found row from a new one, and the other columns keep their stored values.
    ops.fill = [](db::Flavor& row, const db::Cluster& c, const ListedFlavor& f) {
      row.ClusterID = c.ID, row.QuenlorID = f.ID, row.Name = f.Name;
    };
    return Pull<db::Flavor, ListedFlavor>(ctx, cl,
                                          {.path = "api/flavors",
                                           .disabledLog = "cannot retrieve flavors, cluster is disabled",
                                           .fetchFailureLog = "Failed to get all flavors from cluster using port:",
                                           .decodeFailureLog = "Failed to unmarshal flavor data, err: ",
                                           .failedLog = "failed to retrieve flavors from API",
                                           .readRowsOnce = readRowsOnce},
                                          ops);
  }
  // "cluster:controller ID:name" of every live row, by row ID.
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    base::Error e = db::DBHandle.Query(
        "SELECT cluster_id, quenlor_id, name FROM flavors WHERE deleted_at IS NULL ORDER BY id", {},
        [&](const sql::Row& r) {
          // Clusters are written as 1 for the pulled one and 2 for the other, so the expected
          // texts do not depend on generated IDs.
          out.push_back(std::to_string(r.Int(0) == int64_t(clusterID) ? 1 : 2) + ":" + std::to_string(r.Int(1)) + ":" +
                        r.String(2));
        });
    EXPECT_FALSE(e) << e.Text();
    return out;
  }
  void UpsertsTheListAndRemovesWhatItLacks(bool once);
  uint32_t clusterID = 0, other = 0;
};

// The body shared by both ways of matching rows, `once` choosing between them. From controller IDs
// 1 and 2, a list of 2 and 3 updates one row, inserts one and removes one, hence saved 2 and
// removed 1.
void FlavorPull::UpsertsTheListAndRemovesWhatItLacks(bool once) {
  // Hides the member of the same name, so that each pull below uses the chosen way.
  auto Run = [&] { return FlavorPull::Run("enabled", once); };
  conn->answers = {{200, R"([{"id":2,"name":"medium-2"},{"id":3,"name":"large"}])"}};
  PullOutcome out = Run();
  EXPECT_TRUE(out.fetched);
  EXPECT_EQ(out.saved, 2u);
  EXPECT_EQ(out.removed, 1u);
  // Rows are ordered by row ID, so "medium-2" standing before "foreign" shows that the row was
  // updated in place and not replaced by a new one.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1:2:medium-2", "2:2:foreign", "1:3:large"}));
  ASSERT_EQ(conn->calls.size(), 1u);
  EXPECT_EQ(conn->calls[0].method, "GET");
  EXPECT_EQ(conn->calls[0].path, "api/flavors");
  EXPECT_TRUE(conn->calls[0].clusterLocked);

  // The same list again writes nothing; a change writes only its column.
  auto stamp = [&] {
    // Soft-deleted rows are read too, so a write to one of them would also show.
    std::vector<std::string> out;
    base::Error e = db::DBHandle.Query("SELECT updated_at FROM flavors ORDER BY id", {},
                                      [&](const sql::Row& r) { out.push_back(r.String(0)); });
    EXPECT_FALSE(e) << e.Text();
    return out;
  };
  // An old time makes a later write of updated_at visible, and 7 goes into a column that fill does
  // not set, as another writer might have done.
  Exec("UPDATE flavors SET updated_at = '2000-01-01 00:00:00', root_disk_in_gb = 7");
  const auto stamps = stamp();
  conn->calls.clear();
  out = Run();
  EXPECT_EQ(out.saved, 0u);
  EXPECT_EQ(out.unchanged, 2u);
  EXPECT_EQ(stamp(), stamps);
  // Only the name of ID 2 differs from what is stored, so one row is saved and one stays
  // unchanged.
  conn->answers = {{200, R"([{"id":2,"name":"medium-3"},{"id":3,"name":"large"}])"}};
  out = Run();
  EXPECT_EQ(out.saved, 1u);
  EXPECT_EQ(out.unchanged, 1u);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1:2:medium-3", "2:2:foreign", "1:3:large"}));
  // Starts at a value no count can have, so a query that gives no row cannot pass.
  int64_t kept = -1;
  base::Error e = db::DBHandle.Query("SELECT COUNT(*) FROM flavors WHERE root_disk_in_gb = 7 AND deleted_at IS NULL AND cluster_id = ?", {clusterID},
                                    [&](const sql::Row& r) { kept = r.Int(0); });
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(kept, 2) << "a column the entry does not change is left as another writer set it";

  // An empty list empties the cluster's mirror, and only that cluster's.
  conn->answers = {{200, "[]"}};
  conn->calls.clear();
  // Unlike a failed fetch, an empty list is a valid answer, so both remaining rows go.
  EXPECT_EQ(Run().removed, 2u);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"2:2:foreign"}));
}

TEST_F(FlavorPull, UpsertsTheListAndRemovesWhatItLacks) { UpsertsTheListAndRemovesWhatItLacks(false); }

// Matched against the rows read once, the pull writes and removes the same rows.
TEST_F(FlavorPull, UpsertsTheListAndRemovesWhatItLacksReadingTheRowsOnce) {
  // This leaves the pulled cluster without live rows, so the counts below concern just the three
  // rows stored next.
  UpsertsTheListAndRemovesWhatItLacks(true);
  // Of two rows with one controller ID, both go when the list lacks it.
  Store(clusterID, 5, "twice");
  // When the rows are read into a map by controller ID, the second row with ID 5 pushes the first
  // into `shadowed`. Both must still be removed, which makes 2, while ID 6 matches its entry and
  // is not written.
  Store(clusterID, 5, "twice");
  Store(clusterID, 6, "kept");
  conn->answers = {{200, R"([{"id":6,"name":"kept"}])"}};
  PullOutcome out = Run("enabled", true);
  EXPECT_EQ(out.removed, 2u);
  EXPECT_EQ(out.unchanged, 1u);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"2:2:foreign", "1:6:kept"}));
}

// Each case ends the pull before `fetched` is set, whether at the disabled check, the fetch or the
// decoding. No row may change, because an unusable answer says nothing about what the controller
// holds.
TEST_F(FlavorPull, AFailedFetchChangesNoRow) {
  const std::vector<std::string> before = Rows();
  // The object sits inside 101 brackets, past the limit of 64, so DecodeList rejects the body
  // before parsing it.
  const std::string deep = "[" + std::string(100, '[') + "{\"id\":9,\"name\":\"x\"}" + std::string(100, ']') + "]";
  struct Case {
    const char* name;
    Scripted answer;
    // The disabled case is given "[]" as its answer, which would remove the cluster's rows if the
    // pull went ahead.
    std::string status;
    const char* logged;
  } cases[] = {
      {"transport", {0, "", true}, "enabled", "Failed to connect with Quenlor on port:"},
      {"refusal", {500, R"({"code":5,"message":"down","errors":[]})"}, "enabled",
       "Failed to get all flavors from cluster using port:7100 error code 5, error message: down"},
      {"an object", {200, R"({"id":1,"name":"x"})"}, "enabled", "Failed to unmarshal flavor data, err: "},
      {"null", {200, "null"}, "enabled", "failed to retrieve flavors from API"},
      {"not json", {200, "<html>"}, "enabled", "failed to retrieve flavors from API"},
      {"a wrong element", {200, R"([{"id":"one"}])"}, "enabled", "Failed to unmarshal flavor data, err: "},
      {"nested too deep", {200, deep}, "enabled",
       "Failed to unmarshal flavor data, err: the JSON list nests deeper than 64 levels"},
      {"disabled", {200, "[]"}, "disabled", "cannot retrieve flavors, cluster is disabled"},
  };
  for (const auto& c : cases) {
    conn->answers = {c.answer};
    // Some cases expect the same text, so lines of the case before must not count.
    lines.clear();
    PullOutcome out = Run(c.status);
    EXPECT_FALSE(out.fetched) << c.name;
    EXPECT_EQ(Rows(), before) << c.name;
    EXPECT_TRUE(Logged(c.logged)) << c.name;
  }
}

}  // namespace
}  // namespace peer
