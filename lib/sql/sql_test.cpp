// The pool, the record mapping and the migration against a private MariaDB.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "sql/sql.hpp"
#include "sql/testing/mariadb_server.hpp"

namespace sql {
namespace {

using testing::MariaDBServer;

struct Item : Model {
  static constexpr const char* kTable = "items";
  std::string Name;
  uint32_t ClusterID = 0;
  std::optional<uint32_t> NodeID;
  int64_t Count = 0;
  int64_t Size = 0;
  double Ratio = 0;
  bool Flag = false;
  std::optional<bool> Maybe;
  NullTime When;
  std::string Body;
  std::string Doc;
  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.index = true});
    v("ClusterID", ClusterID, {.index = true});
    v("NodeID", NodeID);
    v("Count", Count);
    v("Size", Size, {.type = "bigint"});
    v("Ratio", Ratio);
    v("Flag", Flag);
    v("Maybe", Maybe);
    v("When", When);
    v("Body", Body, {.type = "mediumtext"});
    v("Doc", Doc, {.type = "json"});
  }
};

class SQL : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = &MariaDBServer::Shared();
    std::string err;
    ASSERT_TRUE(srv_->ResetDatabase("sqltest", &err)) << err;
    Error e = db_.Open(srv_->Options("sqltest"));
    ASSERT_FALSE(e) << e.Text();
    const TableSchema* t[] = {&SchemaOf<Item>()};
    e = Migrate(db_, t);
    ASSERT_FALSE(e) << e.Text();
  }
  // column -> COLUMN_TYPE of a table
  std::map<std::string, std::string> Columns(const std::string& table) {
    std::map<std::string, std::string> out;
    Error e = db_.Query(
        "SELECT COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = ?",
        {table}, [&](const Row& r) { out[r.String(0)] = r.String(1); });
    EXPECT_FALSE(e) << e.Text();
    return out;
  }
  MariaDBServer* srv_ = nullptr;
  DB db_;
};

TEST_F(SQL, ValuesRoundTrip) {
  Item a;
  a.Name = "名前 \xF0\x9F\x98\x80 emoji";  // 4-byte UTF-8 needs utf8mb4 on the connection and table
  a.ClusterID = 4000000000u;
  a.NodeID = 7;
  a.Count = -2147483648LL;
  a.Size = 5LL << 40;  // 5 TiB in bytes
  a.Ratio = 0.125;
  a.Flag = true;
  a.Maybe = false;
  a.When = Now() - std::chrono::hours(24 * 200);  // across a daylight-saving change where there is one
  a.Body = std::string(300000, 'x');                // longer than the first fetch buffer
  a.Doc = R"({"a":[1,2,{"b":"c"}]})";
  ASSERT_FALSE(Create(db_, a));
  ASSERT_NE(a.ID, 0u);

  Item b;
  ASSERT_FALSE(Get(db_, b, "`id` = ?", {a.ID}));
  EXPECT_EQ(b.Name, a.Name);
  EXPECT_EQ(b.ClusterID, a.ClusterID);
  EXPECT_EQ(b.NodeID, a.NodeID);
  EXPECT_EQ(b.Count, a.Count);
  EXPECT_EQ(b.Size, a.Size);
  EXPECT_EQ(b.Ratio, a.Ratio);
  EXPECT_EQ(b.Flag, true);
  EXPECT_EQ(b.Maybe, std::optional<bool>(false));
  EXPECT_EQ(b.When, a.When);
  EXPECT_EQ(b.Body, a.Body);
  EXPECT_EQ(b.Doc, a.Doc);
  EXPECT_EQ(b.CreatedAt, a.CreatedAt);
  EXPECT_FALSE(b.DeletedAt);

  // Absent optionals are NULL and read back absent; a mixed list of long and short texts.
  Item c;
  c.Name = "short";
  ASSERT_FALSE(Create(db_, c));
  std::vector<Item> all;
  ASSERT_FALSE(Find(db_, all, "", "`id` ASC"));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Body.size(), 300000u);
  EXPECT_FALSE(all[1].NodeID);
  EXPECT_FALSE(all[1].Maybe);
  EXPECT_FALSE(all[1].When);
  EXPECT_EQ(all[1].Body, "");
  EXPECT_EQ(all[1].Name, "short");

  // Rows handed on one by one are read into one record: nothing of the full row before may
  // remain in the empty one after it.
  std::vector<Item> seen;
  ASSERT_FALSE(Each<Item>(db_, "", "`id` ASC", {}, [&](const Item& it) { seen.push_back(it); }));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Body, a.Body);
  EXPECT_EQ(seen[0].Doc, a.Doc);
  EXPECT_EQ(seen[0].NodeID, a.NodeID);
  EXPECT_EQ(seen[1].ID, c.ID);
  EXPECT_EQ(seen[1].Name, "short");
  EXPECT_EQ(seen[1].Body, "");
  EXPECT_EQ(seen[1].Doc, "");
  EXPECT_EQ(seen[1].ClusterID, 0u);
  EXPECT_FALSE(seen[1].NodeID);
  EXPECT_FALSE(seen[1].Maybe);
  EXPECT_FALSE(seen[1].When);
  EXPECT_FALSE(seen[1].Flag);

  // A value that does not fit its column is refused, not cut.
  Item big;
  big.Name = std::string(256, 'n');
  Error e = Create(db_, big);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("Data too long"), std::string::npos) << e.Text();
}

TEST_F(SQL, SaveSoftDeleteAndGet) {
  Item a;
  a.Name = "a";
  a.Count = 5;
  ASSERT_FALSE(Save(db_, a));  // ID 0: inserted
  ASSERT_NE(a.ID, 0u);
  const auto created = a.CreatedAt;

  // A full save writes every column, and an empty CreatedAt keeps the stored one.
  Item w;
  w.ID = a.ID;
  w.Name = "a";
  ASSERT_FALSE(Save(db_, w));
  Item back;
  ASSERT_FALSE(Get(db_, back, "`id` = ?", {a.ID}));
  EXPECT_EQ(back.Count, 0);
  EXPECT_EQ(back.CreatedAt, created);
  // Saving unchanged values within the same second still counts as done (no duplicate insert).
  ASSERT_FALSE(Save(db_, back));
  ASSERT_FALSE(Save(db_, back));
  std::vector<Item> rows;
  ASSERT_FALSE(Find(db_, rows, ""));
  EXPECT_EQ(rows.size(), 1u);

  // A record whose live row does not exist is inserted under its ID...
  Item ghost;
  ghost.ID = 500;
  ghost.Name = "ghost";
  ASSERT_FALSE(Save(db_, ghost));
  ASSERT_FALSE(Get(db_, back, "`id` = ?", {500}));
  EXPECT_EQ(back.Name, "ghost");
  // ... unless a soft-deleted row holds it.
  ASSERT_FALSE(SoftDelete(db_, ghost));
  Error e = Save(db_, ghost);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.IsDuplicate()) << e.Text();

  // Soft-deleted rows are invisible to reads and to a second soft delete; hard deletes remove them.
  e = Get(db_, back, "`id` = ?", {500});
  EXPECT_TRUE(e.IsNotFound());
  EXPECT_EQ(e.Text(), "record not found");
  EXPECT_EQ(back.ID, 0u);
  uint64_t n = 99;
  ASSERT_FALSE(SoftDeleteWhere<Item>(db_, "`name` = ?", {"ghost"}, &n));
  EXPECT_EQ(n, 0u);
  ASSERT_FALSE(HardDeleteWhere<Item>(db_, "`name` = ?", {"ghost"}, &n));
  EXPECT_EQ(n, 1u);

  // A record never stored deletes nothing.
  Item never;
  ASSERT_FALSE(SoftDelete(db_, never));
  ASSERT_FALSE(HardDelete(db_, never));
  ASSERT_FALSE(Find(db_, rows, ""));
  EXPECT_EQ(rows.size(), 1u);

  // Two matches: the one-row read returns the last the server sends, or the first in an order.
  Item d1, d2;
  d1.Name = d2.Name = "dup";
  d1.Count = 1;
  d2.Count = 2;
  ASSERT_FALSE(Create(db_, d1));
  ASSERT_FALSE(Create(db_, d2));
  ASSERT_FALSE(Get(db_, back, "`name` = ?", {"dup"}));
  EXPECT_TRUE(back.ID == d1.ID || back.ID == d2.ID);
  ASSERT_FALSE(Get(db_, back, "`name` = ?", {"dup"}, "`id` ASC"));
  EXPECT_EQ(back.ID, d1.ID);

  // Purge removes only rows soft-deleted before the limit.
  ASSERT_FALSE(SoftDelete(db_, d1));
  ASSERT_FALSE(PurgeSoftDeleted(db_, SchemaOf<Item>(), Now() - std::chrono::hours(1), &n));
  EXPECT_EQ(n, 0u);
  ASSERT_FALSE(PurgeSoftDeleted(db_, SchemaOf<Item>(), Now() + std::chrono::hours(1), &n));
  EXPECT_EQ(n, 1u);
}

TEST_F(SQL, UpdateWritesOnlyTheNamedFields) {
  Item a;
  a.Name = "a", a.Count = 1, a.Ratio = 0.5, a.Doc = R"({"k":1})";
  ASSERT_FALSE(Create(db_, a));
  ASSERT_FALSE(db_.Exec("UPDATE `items` SET `updated_at` = ? WHERE `id` = ?", {Now() - std::chrono::hours(5), a.ID}));
  // Another writer changes a column meanwhile; the caller's copy is stale there.
  ASSERT_FALSE(db_.Exec("UPDATE `items` SET `ratio` = 2.5 WHERE `id` = ?", {a.ID}));

  a.Name = "renamed", a.Count = 7, a.Ratio = 9, a.Doc = "";
  ASSERT_FALSE(Update(db_, a, {"Name", "Count", "Doc", "Name"}));
  Item back;
  ASSERT_FALSE(Get(db_, back, "`id` = ?", {a.ID}));
  EXPECT_EQ(back.Name, "renamed");
  EXPECT_EQ(back.Count, 7);
  EXPECT_EQ(back.Doc, "");  // an empty json field is stored as NULL here too
  EXPECT_EQ(back.Ratio, 2.5) << "a column not named keeps the other writer's value";
  EXPECT_EQ(back.CreatedAt, a.CreatedAt);
  ASSERT_TRUE(back.UpdatedAt);
  EXPECT_GT(*back.UpdatedAt, Now() - std::chrono::minutes(1));
  EXPECT_EQ(back.UpdatedAt, a.UpdatedAt);
  // Values equal to the stored ones still find the row.
  EXPECT_FALSE(Update(db_, a, {"Name"}));
  // A list built at run time.
  a.Count = 8;
  ASSERT_FALSE(Update(db_, a, std::vector<std::string>{"Count"}));
  ASSERT_FALSE(Get(db_, back, "`id` = ?", {a.ID}));
  EXPECT_EQ(back.Count, 8);

  Item gone;
  gone.Name = "gone";
  ASSERT_FALSE(Create(db_, gone));
  ASSERT_FALSE(SoftDelete(db_, gone));
  Item missing = a;
  missing.ID = 9999;
  Item unsaved;
  a.Count = 100;
  struct Refused {
    const char* name;
    Error err;
    const char* text;  // empty: not found
  } cases[] = {
      {"unknown field", Update(db_, a, {"Count", "Colour"}), "sql: update of items: no field \"Colour\""},
      {"column name", Update(db_, a, {"cluster_id"}), "sql: update of items: no field \"cluster_id\""},
      {"base model", Update(db_, a, {"CreatedAt"}), "sql: update of items: no field \"CreatedAt\""},
      {"no fields", Update(db_, a, std::initializer_list<std::string_view>{}), "sql: update of items: no field named"},
      {"no such row", Update(db_, missing, {"Name"}), ""},
      {"soft-deleted row", Update(db_, gone, {"Name"}), ""},
      {"never stored", Update(db_, unsaved, {"Name"}), ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.name;
    if (*c.text) {
      EXPECT_EQ(c.err.Text(), c.text) << c.name;
      EXPECT_FALSE(c.err.IsNotFound()) << c.name;
    } else {
      EXPECT_TRUE(c.err.IsNotFound()) << c.name << ": " << c.err.Text();
    }
  }
  std::vector<Item> rows;
  ASSERT_FALSE(Find(db_, rows, "", "`id` ASC"));
  ASSERT_EQ(rows.size(), 1u) << "a refused or missing update inserts nothing";
  EXPECT_EQ(rows[0].Count, 8) << "a refused list writes none of its known fields either";
  bool still_deleted = false;
  ASSERT_FALSE(db_.Query("SELECT `name`, `deleted_at` IS NOT NULL FROM `items` WHERE `id` = ?", {gone.ID},
                         [&](const Row& r) { still_deleted = r.String(0) == "gone" && r.Int(1) == 1; }));
  EXPECT_TRUE(still_deleted) << "a soft-deleted row is neither changed nor revived";
}

// A record without the base model: updated by its key, which cannot itself be named.
struct Setting {
  static constexpr const char* kTable = "settings";
  static constexpr const char* kKey = "name";
  std::string Name;
  std::string Text;
  int64_t Hits = 0;
  template <class V>
  void Fields(V& v) {
    v("Name", Name);
    v("Text", Text);
    v("Hits", Hits);
  }
  Value KeyValue() const { return Name; }
};

TEST_F(SQL, UpdateOfARecordWithAKey) {
  const TableSchema* t[] = {&SchemaOf<Setting>()};
  ASSERT_FALSE(Migrate(db_, t));
  Setting s{"theme", "dark", 3};
  ASSERT_FALSE(Create(db_, s));
  s.Text = "light", s.Hits = 40;
  ASSERT_FALSE(Update(db_, s, {"Hits"}));
  Setting back;
  ASSERT_FALSE(Get(db_, back, "`name` = ?", {"theme"}));
  EXPECT_EQ(back.Hits, 40);
  EXPECT_EQ(back.Text, "dark");
  EXPECT_EQ(Update(db_, s, {"Name"}).Text(), "sql: update of settings: the key \"Name\" is not updated");
  Setting other{"lang", "en", 0};
  EXPECT_TRUE(Update(db_, other, {"Text"}).IsNotFound());
}

TEST(Columns, OfAMember) {
  EXPECT_EQ(ColumnOf<&Item::ClusterID>(), "cluster_id");
  EXPECT_EQ(ColumnOf<&Setting::Hits>(), "hits");
}

TEST_F(SQL, TransactionsCommitAndRollBack) {
  {
    auto [tx, err] = db_.Begin();
    ASSERT_FALSE(err) << err.Text();
    Item a;
    a.Name = "rolled back";
    ASSERT_FALSE(Create(*tx, a));
  }  // destroyed without Commit
  {
    auto [tx, err] = db_.Begin();
    ASSERT_FALSE(err);
    Item a;
    a.Name = "kept";
    ASSERT_FALSE(Create(*tx, a));
    ASSERT_FALSE(tx->Commit());
    EXPECT_TRUE(tx->Commit());  // only once
  }
  std::vector<Item> rows;
  ASSERT_FALSE(Find(db_, rows, ""));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "kept");
}

// Deadlocks made on purpose: a heavy transaction on a pool of its own holds rows 2..20, the
// light side under test holds row 1 and waits on row 2; the heavy one then asks for row 1, and
// the server undoes the light side, the one with less to undo.
class Deadlock : public SQL {
 protected:
  void SetUp() override {
    SQL::SetUp();
    if (HasFatalFailure()) return;
    for (int i = 1; i <= 20; ++i) {
      Item it;
      it.Name = "row" + std::to_string(i);
      ASSERT_FALSE(Create(db_, it));
    }
    ASSERT_FALSE(other_.Open(srv_->Options("sqltest")));
    auto [tx, err] = other_.Begin();
    ASSERT_FALSE(err) << err.Text();
    heavy_ = std::move(tx);
    ASSERT_FALSE(heavy_->Exec("UPDATE `items` SET `count` = `count` + 100 WHERE `id` BETWEEN 2 AND 20"));
  }
  // Waits until a statement waits on a row lock, then makes the cycle and commits the heavy side.
  void CloseTheCycle() {
    // The server refreshes this table's contents only when it was not read for 100 ms.
    int64_t waiting = 0;
    for (int i = 0; i < 200 && !waiting; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      ASSERT_FALSE(db_.Query("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT'",
                             {}, [&](const Row& r) { waiting = r.Int(0); }));
    }
    ASSERT_TRUE(waiting) << "the light side never waited on the heavy one";
    Error e = heavy_->Exec("UPDATE `items` SET `count` = `count` + 100 WHERE `id` = 1");
    ASSERT_FALSE(e) << e.Text();
    ASSERT_FALSE(heavy_->Commit());
  }
  std::map<std::string, int64_t> Counts() {
    std::map<std::string, int64_t> out;
    EXPECT_FALSE(db_.Query("SELECT `name`, `count` FROM `items` WHERE `id` <= 2 OR `id` > 20", {},
                           [&](const Row& r) { out[r.String(0)] = r.Int(1); }));
    return out;
  }
  DB other_;
  std::unique_ptr<Tx> heavy_;
};

// A statement of its own that the server undid whole runs again, and is applied once.
TEST_F(Deadlock, AStatementOnItsOwnIsRunAgain) {
  Error light;
  std::thread t([&] { light = db_.Exec("UPDATE `items` SET `count` = `count` + 1 WHERE `id` IN (1, 2)"); });
  CloseTheCycle();
  t.join();
  EXPECT_FALSE(light) << light.Text();
  EXPECT_EQ(Counts(), (std::map<std::string, int64_t>{{"row1", 101}, {"row2", 101}}));
}

// A transaction the server undid keeps refusing: no later statement commits on its own, and
// Commit reports the loss.
TEST_F(Deadlock, ATransactionUndoneByTheServerWritesNothingMore) {
  auto [tx, err] = db_.Begin();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(tx->Exec("UPDATE `items` SET `count` = `count` + 1 WHERE `id` = 1"));
  Error light;
  std::thread t([&] { light = tx->Exec("UPDATE `items` SET `count` = `count` + 1 WHERE `id` = 2"); });
  CloseTheCycle();
  t.join();
  ASSERT_EQ(light.Code(), 1213u) << light.Text();
  Item after;
  after.Name = "after";
  Error e = Create(*tx, after);
  EXPECT_EQ(e.Code(), 1213u) << e.Text();
  e = tx->Commit();
  EXPECT_EQ(e.Code(), 1213u) << e.Text();
  EXPECT_NE(e.Text().find("rolled back"), std::string::npos) << e.Text();
  EXPECT_EQ(Counts(), (std::map<std::string, int64_t>{{"row1", 100}, {"row2", 100}}));
}

TEST_F(SQL, BatchCommitsEveryFewWritesAndAtItsEnd) {
  sql::DB other;  // another pool: it sees only what was committed
  ASSERT_FALSE(other.Open(srv_->Options("sqltest")));
  auto seen = [&](DB& d) {
    int64_t n = -1;
    EXPECT_FALSE(d.Query("SELECT COUNT(*) FROM `items`", {}, [&](const Row& r) { n = r.Int(0); }));
    return n;
  };
  auto add = [&](const char* name) {
    Item a;
    a.Name = name;
    return Create(db_, a);
  };
  {
    DB::Batch batch(db_, 3);
    DB::Batch inner(db_, 1);  // does nothing: the outer batch goes on
    ASSERT_FALSE(add("a"));
    ASSERT_FALSE(add("b"));
    EXPECT_EQ(seen(db_), 2);    // the batch reads its own writes
    EXPECT_EQ(seen(other), 0);  // not committed yet
    // A failing write is undone alone; it counts towards no commit.
    Item dup;
    dup.ID = 1;
    EXPECT_TRUE(Create(db_, dup).IsDuplicate());
    ASSERT_FALSE(add("c"));  // the third write commits
    EXPECT_EQ(seen(other), 3);
    ASSERT_FALSE(add("d"));
    EXPECT_EQ(seen(other), 3);
    // A transaction of its own commits the batch first, so it never waits on the batch's locks.
    auto [tx, err] = db_.Begin();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(tx->Exec("UPDATE `items` SET `count` = 1"));
    ASSERT_FALSE(tx->Commit());
    ASSERT_FALSE(add("e"));
    EXPECT_FALSE(DB::Batch::CommitThisThread());
    EXPECT_EQ(seen(other), 5);
    ASSERT_FALSE(add("f"));
  }  // the end commits
  EXPECT_EQ(seen(other), 6);
  // Without a batch every write commits at once.
  ASSERT_FALSE(add("g"));
  EXPECT_EQ(seen(other), 7);
}

TEST_F(SQL, CreateManyInsertsInFewStatementsAndWritesBackTheIDs) {
  size_t statements = 0;
  db_.SetStatementLog([&](std::string_view q) { statements += q.starts_with("INSERT"); });
  std::vector<Item> items(300);
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].Name = "n" + std::to_string(i);
    items[i].Count = static_cast<int64_t>(i);
    if (i % 7 == 0) items[i].NodeID = static_cast<uint32_t>(i);  // NULL and set values alternate
  }
  items[150].ID = 5000;  // an explicit ID splits the run
  items[150].Doc = R"({"k":1})";
  size_t stored = 0;
  Error e = CreateMany(db_, items, &stored);
  ASSERT_FALSE(e) << e.Text();
  db_.SetStatementLog(nullptr);
  EXPECT_EQ(stored, items.size());
  // 150 = 128+16+4+2, one with its ID, 149 = 128+16+4+1
  EXPECT_EQ(statements, 9u);
  std::vector<Item> back;
  ASSERT_FALSE(Find(db_, back, "", "`id`"));
  ASSERT_EQ(back.size(), items.size());
  std::map<uint32_t, const Item*> byID;
  for (const auto& b : back) byID[b.ID] = &b;
  for (const auto& it : items) {
    ASSERT_TRUE(byID.count(it.ID)) << it.Name;
    const Item& b = *byID[it.ID];
    EXPECT_EQ(b.Name, it.Name);
    EXPECT_EQ(b.Count, it.Count);
    EXPECT_EQ(b.NodeID, it.NodeID);
    EXPECT_EQ(b.Doc, it.Doc);
    EXPECT_TRUE(b.CreatedAt && b.UpdatedAt);
  }

  // A failing statement ends the run; what came before it stays, `stored` says how much.
  std::vector<Item> more(20);
  for (auto& m : more) m.Name = "more";
  more[17].ID = 5000;  // taken
  e = CreateMany(db_, more, &stored);
  EXPECT_TRUE(e.IsDuplicate()) << e.Text();
  EXPECT_EQ(stored, 17u);  // 16 + 1, then the duplicate
  std::vector<Item> kept;
  ASSERT_FALSE(Find(db_, kept, "`name` = ?", "", {"more"}));
  EXPECT_EQ(kept.size(), 17u);
}

TEST_F(SQL, BatchCountsTheRowsOfAStatement) {
  sql::DB other;
  ASSERT_FALSE(other.Open(srv_->Options("sqltest")));
  auto seen = [&] {
    int64_t n = -1;
    EXPECT_FALSE(other.Query("SELECT COUNT(*) FROM `items`", {}, [&](const Row& r) { n = r.Int(0); }));
    return n;
  };
  DB::Batch batch(db_, 10);
  std::vector<Item> four(4);
  ASSERT_FALSE(CreateMany(db_, four));
  EXPECT_EQ(seen(), 0);
  std::vector<Item> eight(8);
  ASSERT_FALSE(CreateMany(db_, eight));  // 12 rows: committed
  EXPECT_EQ(seen(), 12);
  Item one;
  ASSERT_FALSE(Create(db_, one));
  EXPECT_EQ(seen(), 12);
}

TEST_F(SQL, BatchRecoversFromALostConnection) {
  DB::Batch batch(db_, 100);
  Item a;
  a.Name = "lost";
  ASSERT_FALSE(Create(db_, a));
  std::string err;
  ASSERT_TRUE(srv_->Restart(&err)) << err;
  // The uncommitted write went with the connection; the batch goes on on a new one.
  Item b;
  b.Name = "after";
  EXPECT_TRUE(Create(db_, b));  // the statement that met the lost connection reports it
  Error e = Create(db_, b);
  ASSERT_FALSE(e) << e.Text();
  ASSERT_FALSE(batch.Commit());
  std::vector<Item> rows;
  ASSERT_FALSE(Find(db_, rows, ""));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "after");
}

// A statement prepared once keeps its fetch buffers between runs; when the table changes under
// it, the next run reads the columns the statement has then, not the ones it was bound for.
TEST_F(SQL, AStatementRunAgainReadsTheColumnsItHasNow) {
  ASSERT_FALSE(db_.Exec("CREATE TABLE `shapes` (`a` int, `b` varchar(10))"));
  ASSERT_FALSE(db_.Exec("INSERT INTO `shapes` VALUES (7, 'seven')"));
  const std::string_view q = "SELECT * FROM `shapes`";
  auto read = [&] {
    std::vector<std::string> cols;
    Error e = db_.Query(q, {}, [&](const Row& r) {
      for (size_t i = 0; i < r.size(); ++i) cols.push_back(r.IsNull(i) ? "NULL" : r.String(i));
    });
    EXPECT_FALSE(e) << e.Text();
    return cols;
  };
  EXPECT_EQ(read(), (std::vector<std::string>{"7", "seven"}));
  EXPECT_EQ(read(), (std::vector<std::string>{"7", "seven"}));
  ASSERT_FALSE(db_.Exec("ALTER TABLE `shapes` ADD COLUMN `c` varchar(300)"));
  ASSERT_FALSE(db_.Exec("UPDATE `shapes` SET `c` = ?", {std::string(300, 'c')}));
  EXPECT_EQ(read(), (std::vector<std::string>{"7", "seven", std::string(300, 'c')}));
  // The same number of columns, of other types.
  ASSERT_FALSE(db_.Exec("UPDATE `shapes` SET `b` = '42'"));
  ASSERT_FALSE(db_.Exec("ALTER TABLE `shapes` MODIFY `a` varchar(10), MODIFY `b` int"));
  ASSERT_FALSE(db_.Exec("UPDATE `shapes` SET `a` = 'x', `c` = 'short'"));
  EXPECT_EQ(read(), (std::vector<std::string>{"x", "42", "short"}));
  ASSERT_FALSE(db_.Exec("ALTER TABLE `shapes` DROP COLUMN `c`"));
  EXPECT_EQ(read(), (std::vector<std::string>{"x", "42"}));
}

TEST_F(SQL, StatementErrorsCarryTheServerText) {
  Error e = db_.Exec("SELECT * FROM `no_such_table`");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Code(), 1146u);
  EXPECT_NE(e.Text().find("no_such_table"), std::string::npos);
  e = db_.Exec("SELECT ?", {});  // placeholder without value
  EXPECT_TRUE(e);
  // The connection stays usable after errors.
  int64_t one = 0;
  ASSERT_FALSE(db_.Query("SELECT 1", {}, [&](const Row& r) { one = r.Int(0); }));
  EXPECT_EQ(one, 1);
}

TEST_F(SQL, MigrationAddsWidensConvertsAndIsIdempotent) {
  // An older shape of the table: fewer columns, narrower types, the 3-byte utf8, no index.
  ASSERT_FALSE(db_.Exec("DROP TABLE `items`"));
  ASSERT_FALSE(db_.Exec(
      "CREATE TABLE `items` (`id` int unsigned AUTO_INCREMENT, `created_at` datetime, `updated_at` "
      "datetime, `deleted_at` datetime, `name` varchar(255), `size` int, `body` text, PRIMARY KEY (`id`)) "
      "DEFAULT CHARSET=utf8mb3"));
  ASSERT_FALSE(db_.Exec("INSERT INTO `items` (`name`, `size`, `body`) VALUES ('old', 42, 'kept text')"));

  const TableSchema* t[] = {&SchemaOf<Item>()};
  MigrateReport rep;
  std::vector<std::string> logged;
  ASSERT_FALSE(Migrate(db_, t, &rep, [&](std::string_view s) { logged.emplace_back(s); }));
  EXPECT_FALSE(rep.statements.empty());
  EXPECT_EQ(logged.size(), rep.statements.size());

  auto cols = Columns("items");
  EXPECT_EQ(cols["size"], "bigint(20)");
  EXPECT_EQ(cols["body"], "mediumtext");
  EXPECT_EQ(cols["cluster_id"], "int(10) unsigned");
  EXPECT_EQ(cols["flag"], "tinyint(1)");
  EXPECT_EQ(cols.size(), SchemaOf<Item>().columns.size());
  std::set<std::string> idx;
  ASSERT_FALSE(db_.Query("SELECT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
                         "DATABASE() AND TABLE_NAME = 'items'",
                         {}, [&](const Row& r) { idx.insert(r.String(0)); }));
  EXPECT_TRUE(idx.count("idx_items_deleted_at"));
  EXPECT_TRUE(idx.count("idx_items_name"));
  EXPECT_TRUE(idx.count("idx_items_cluster_id"));

  // The old row reads back, and 4-byte characters now store.
  Item old;
  ASSERT_FALSE(Get(db_, old, "`name` = ?", {"old"}));
  EXPECT_EQ(old.Size, 42);
  EXPECT_EQ(old.Body, "kept text");
  old.Name = "\xF0\x9F\x90\xA7";
  old.Size = 1LL << 35;
  ASSERT_FALSE(Save(db_, old));
  Item back;
  ASSERT_FALSE(Get(db_, back, "`id` = ?", {old.ID}));
  EXPECT_EQ(back.Name, old.Name);
  EXPECT_EQ(back.Size, old.Size);

  // A second run changes nothing.
  MigrateReport again;
  ASSERT_FALSE(Migrate(db_, t, &again));
  EXPECT_TRUE(again.statements.empty()) << again.statements.front();
}

struct Broken : Model {
  static constexpr const char* kTable = "broken";
  std::string X;
  template <class V>
  void Fields(V& v) {
    v("X", X, {.type = "no_such_type"});
  }
};
struct After : Model {
  static constexpr const char* kTable = "after_broken";
  std::string Y;
  template <class V>
  void Fields(V& v) {
    v("Y", Y);
  }
};

TEST_F(SQL, MigrationStopsAtTheFirstFailure) {
  const TableSchema* t[] = {&SchemaOf<Broken>(), &SchemaOf<After>()};
  Error e = Migrate(db_, t);
  ASSERT_TRUE(e);
  EXPECT_TRUE(Columns("after_broken").empty());
}

TEST_F(SQL, ReconnectsAfterServerRestart) {
  Item a;
  a.Name = "before";
  ASSERT_FALSE(Create(db_, a));
  std::string err;
  ASSERT_TRUE(srv_->Restart(&err)) << err;
  // The pooled connection died with the server: reads and writes work again on new ones.
  Item back;
  Error e = Get(db_, back, "`id` = ?", {a.ID});
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(back.Name, "before");
  ASSERT_TRUE(srv_->Restart(&err)) << err;
  Item b;
  b.Name = "after";
  e = Create(db_, b);
  ASSERT_FALSE(e) << e.Text();

  // Down: statements fail with the client's error, and the pool recovers when it is back.
  srv_->Stop();
  e = Get(db_, back, "`id` = ?", {a.ID});
  EXPECT_TRUE(e);
  EXPECT_FALSE(e.IsNotFound());
  ASSERT_TRUE(srv_->Restart(&err)) << err;
  EXPECT_FALSE(Get(db_, back, "`id` = ?", {b.ID}));
}

TEST_F(SQL, OpenFailureThenFirstConnectHook) {
  DB other;
  Options o = srv_->Options("sqltest");
  o.password = "wrong";
  Error e = other.Open(o);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Code(), 1045u);  // access denied
  // A password with "%" and other signs reaches the server unchanged.
  ASSERT_TRUE(srv_->RootExec("CREATE USER IF NOT EXISTS 'pct'@'%' IDENTIFIED BY 'a%41b@c/d:e'"));
  ASSERT_TRUE(srv_->RootExec("GRANT ALL PRIVILEGES ON `sqltest`.* TO 'pct'@'%'"));
  auto [dsn, derr] = ParseDSN("pct:a%41b@c/d:e@/sqltest?charset=utf8");
  ASSERT_FALSE(derr);
  dsn.port = srv_->port();
  DB pct;
  std::atomic<int> hooked{0};
  pct.OnFirstConnect([&](DB& h) -> Error {
    ++hooked;
    EXPECT_FALSE(h.Exec("SELECT 1"));
    return {};
  });
  ASSERT_FALSE(pct.Open(dsn));
  ASSERT_FALSE(pct.Ping());
  EXPECT_EQ(hooked.load(), 1);
}

// The hook makes what the other threads' statements need (the schema): they wait for it, and a
// hook that failed runs again with the next new connection.
TEST_F(SQL, FirstConnectHookHoldsOtherStatementsAndRunsAgainAfterFailing) {
  ASSERT_FALSE(db_.Exec("DROP TABLE IF EXISTS `hooked_made`"));
  Options o = srv_->Options("sqltest");
  o.max_open = 4;
  DB late;
  std::atomic<int> runs{0};
  std::atomic<bool> entered{false};
  late.OnFirstConnect([&](DB& h) -> Error {
    if (++runs == 1) return Error("the database went away");
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return h.Exec("CREATE TABLE `hooked_made` (`id` INT)");
  });
  ASSERT_FALSE(late.Open(o));  // the first run fails
  EXPECT_EQ(runs.load(), 1);
  ASSERT_FALSE(late.Exec("SELECT 1"));  // an idle connection: the hook is not run again yet
  late.Close();
  std::thread first([&] { EXPECT_FALSE(late.Exec("SELECT 1")); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Started while the hook runs: without the wait, the table would not exist yet.
  std::vector<std::thread> others;
  std::atomic<int> failures{0};
  for (int i = 0; i < 3; ++i) {
    others.emplace_back([&] {
      if (late.Exec("INSERT INTO `hooked_made` VALUES (1)")) ++failures;
    });
  }
  first.join();
  for (auto& t : others) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(runs.load(), 2);
  ASSERT_FALSE(late.Exec("SELECT 1"));
  EXPECT_EQ(runs.load(), 2);
  ASSERT_FALSE(db_.Exec("DROP TABLE `hooked_made`"));
}

TEST_F(SQL, ConcurrentUseIsSafe) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Item it;
        it.Name = "t" + std::to_string(t);
        it.Count = i;
        if (Create(db_, it)) ++failures;
        Item back;
        if (Get(db_, back, "`id` = ?", {it.ID}) || back.Count != i) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(db_.OpenConnections(), 8u);
  int64_t n = 0;
  ASSERT_FALSE(db_.Query("SELECT COUNT(*) FROM `items`", {}, [&](const Row& r) { n = r.Int(0); }));
  EXPECT_EQ(n, 400);
}

}  // namespace
}  // namespace sql
