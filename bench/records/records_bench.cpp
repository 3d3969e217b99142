// The record layer beside bare Connector/C prepared statements on the same statements: insert,
// update by full save and lookup by (cluster, controller ID) of N instance rows, one connection
// each, on a private MariaDB, in pairs of runs. Prints both sides' rates and CPU time per
// operation (medians), the medians of the pairs' ratios, and the time of a migration of the
// existing full schema.
//
//   records_bench [rows, default 10000] [pairs, default 3]
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "db/all_tables.hpp"
#include "sql/testing/mariadb_server.hpp"
#include "../common/cpu_time.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// std::exit does not unwind the stack, so a Bare that is alive in main keeps its statements and
// connection until the process ends. No caller continues after this call.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "records bench: %s\n", what.c_str());
  std::exit(1);
}

// The row follows from i alone, so both sides write the same data and a lookup can work out its
// key again. QuenlorID is i itself, which keeps the pair (ClusterID, QuenlorID) unique while
// ClusterID cycles through 1 to 10: i = 23 gives cluster 4 and QuenlorID 23. The ID is left unset
// here.
db::Instance Row(int i) {
  db::Instance r;
  r.Name = "vm-" + std::to_string(i);
  r.ClusterID = 1 + i % 10;
  r.QuenlorID = static_cast<uint32_t>(i);
  r.UUID = "uuid-" + std::to_string(i);
  r.ResourceGroupID = 3;
  r.State = "ACTIVE";
  r.MemoryMB = 2048;
  r.VCPUs = 2;
  r.Hostname = "host-" + std::to_string(i);
  return r;
}

struct Phases {
  double insert = 0, update = 0, lookup = 0;
  double cpu = 0;  // over the three phases
  double total() const { return insert + update + lookup; }
};

// The median is taken over f's results, run by run, so the figures of one printed line may come
// from different runs and need not add up. There must be at least one run, which main ensures by
// refusing a pair count of zero or less.
template <class F>
double MedianOf(const std::vector<Phases>& runs, F f) {
  std::vector<double> v;
  for (const auto& p : runs) v.push_back(f(p));
  return Median(std::move(v));
}

// The phases build on each other and must stay in this order: the second loop saves the objects
// that the first one inserted, and the lookups expect the State written by the second. The rows
// are built before the clocks start, so making their strings is not measured.
Phases RecordLayer(int n) {
  Phases p;
  std::vector<db::Instance> rows;
  for (int i = 0; i < n; ++i) rows.push_back(Row(i));
  const double c0 = CpuSeconds();
  auto t0 = Clock::now();
  // These objects have not been saved yet, so this Update has to insert. The next loop saves the
  // same objects again with one field changed.
  for (auto& r : rows)
    if (auto err = r.Update(db::DBHandle).err) Die(err.Text());
  auto t1 = Clock::now();
  for (auto& r : rows) {
    r.State = "SHUTOFF";
    if (auto err = r.Update(db::DBHandle).err) Die(err.Text());
  }
  auto t2 = Clock::now();
  // The key repeats the arithmetic of Row(i). If one of the two is changed alone, the lookups miss
  // and the run stops. Checking State also shows that the second save reached the stored row and
  // not a copy.
  for (int i = 0; i < n; ++i) {
    auto [r, err] = db::GetInstanceByClusterAndQuenlorID(db::DBHandle, 1 + i % 10, static_cast<uint32_t>(i));
    if (err || r.State != "SHUTOFF") Die("lookup " + std::to_string(i) + ": " + err.Text());
  }
  auto t3 = Clock::now();
  p.cpu = CpuSeconds() - c0;
  p.insert = Seconds(t0, t1);
  p.update = Seconds(t1, t2);
  p.lookup = Seconds(t2, t3);
  return p;
}

// The same statements with static buffers: every column bound by type, nothing mapped.
class Bare {
 public:
  // Connects, prepares the three statements and sizes the buffers, all before Run starts its
  // clock. The column list comes from the record layer's own schema, so both sides write the same
  // columns.
  explicit Bare(const sql::Options& o) {
    m_ = mysql_init(nullptr);
    mysql_options(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Without this the client library would use the Unix socket for the host name "localhost", and
    // the two sides could end up on different transports.
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_options(m_, MYSQL_OPT_PROTOCOL, &proto);
    // CLIENT_FOUND_ROWS makes an UPDATE report the rows it matched instead of those it changed.
    // Run relies on it when it demands exactly one affected row per update.
    if (!mysql_real_connect(m_, o.host.c_str(), o.user.c_str(), o.password.c_str(), o.database.c_str(), o.port,
                            nullptr, CLIENT_FOUND_ROWS))
      Die(mysql_error(m_));
    const auto& t = sql::SchemaOf<db::Instance>();
    std::string cols, marks, sets;
    // One pass builds three lists in the same column order. For the columns id, name and state
    // they become `name`,`state` then ?,? and `name`=?,`state`=?. The id is skipped because the
    // server assigns it; the UPDATE takes it as its last parameter and the SELECT returns it
    // first.
    for (const auto& c : t.columns) {
      if (c.name == "id") continue;
      cols += (cols.empty() ? "`" : ",`") + c.name + "`";
      marks += marks.empty() ? "?" : ",?";
      sets += (sets.empty() ? "`" : ",`") + c.name + "`=?";
      cols_.push_back(c);
    }
    ins_ = Prepare("INSERT INTO `instances` (" + cols + ") VALUES (" + marks + ")");
    upd_ = Prepare("UPDATE `instances` SET " + sets + " WHERE `id` = ? AND `deleted_at` IS NULL");
    sel_ = Prepare("SELECT `id`," + cols +
                   " FROM `instances` WHERE `cluster_id` = ? AND `quenlor_id` = ? AND `deleted_at` IS NULL");
    // One slot more than there are columns: the UPDATE has the id after them, and the SELECT has
    // it before them. The binds hold addresses of elements in these vectors, so none may be
    // resized once binding has begun, and BindSelect has to come last.
    const size_t n = cols_.size();
    ints_.assign(n + 1, 0);
    nulls_.assign(n + 1, 0);
    lens_.assign(n + 1, 0);
    strs_.assign(n + 1, std::string(256, '\0'));
    times_.assign(n + 1, MYSQL_TIME{});
    binds_.assign(n + 1, MYSQL_BIND{});
    out_.assign(n + 1, MYSQL_BIND{});
    out_times_.assign(n + 1, MYSQL_TIME{});
    out_strs_.assign(n + 1, std::string(256, '\0'));
    out_ints_.assign(n + 1, 0);
    BindSelect();
  }
  // The statements belong to the connection, so they are closed before it.
  ~Bare() {
    mysql_stmt_close(ins_);
    mysql_stmt_close(upd_);
    mysql_stmt_close(sel_);
    mysql_close(m_);
  }

  // Takes the same three phases as RecordLayer over the same rows. SetParam stores pointers into
  // the strings of ins and upd, so both must stay alive and unchanged until the statement that
  // uses them has run.
  Phases Run(int n) {
    Phases p;
    // The values of every row in column order, made before the clock starts.
    std::vector<std::vector<sql::Value>> ins(n), upd(n);
    for (int i = 0; i < n; ++i) {
      ins[i] = Values(Row(i));
      db::Instance r = Row(i);
      r.State = "SHUTOFF";
      upd[i] = Values(r);
    }
    std::vector<uint32_t> ids(n);
    const double c0 = CpuSeconds();
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      for (size_t k = 0; k < ins[i].size(); ++k) SetParam(k, ins[i][k]);
      Exec(ins_);
      ids[i] = static_cast<uint32_t>(mysql_stmt_insert_id(ins_));
    }
    auto t1 = Clock::now();
    for (int i = 0; i < n; ++i) {
      // The id fills the last placeholder, the one in the WHERE clause. It must be appended before
      // the SetParam loop: growing the vector can move its values, and pointers taken earlier
      // would then dangle.
      upd[i].emplace_back(ids[i]);
      for (size_t k = 0; k < upd[i].size(); ++k) SetParam(k, upd[i][k]);
      Exec(upd_);
      if (mysql_stmt_affected_rows(upd_) != 1) Die("update matched no row");
    }
    auto t2 = Clock::now();
    for (int i = 0; i < n; ++i) Lookup(1 + i % 10, static_cast<uint32_t>(i));
    auto t3 = Clock::now();
    p.cpu = CpuSeconds() - c0;
    p.insert = Seconds(t0, t1);
    p.update = Seconds(t1, t2);
    p.lookup = Seconds(t2, t3);
    return p;
  }

 private:
  MYSQL_STMT* Prepare(const std::string& q) {
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (mysql_stmt_prepare(st, q.data(), q.size())) Die(mysql_stmt_error(st));
    return st;
  }
  // Binding is repeated for each execution because the library copies the bind structures when
  // they are bound; later changes to type, length or address in binds_ would go unnoticed. It
  // reads as many entries as the statement has placeholders, so the spare slot does no harm to the
  // INSERT.
  void Exec(MYSQL_STMT* st) {
    if (mysql_stmt_bind_param(st, binds_.data()) || mysql_stmt_execute(st)) Die(mysql_stmt_error(st));
  }

  // The row is taken by value because its timestamps are overwritten here. The result has to
  // follow the order of cols_, since value k is bound to placeholder k.
  static std::vector<sql::Value> Values(db::Instance r) {
    std::vector<sql::Value> vals;
    r.CreatedAt = r.UpdatedAt = sql::Now();
    sql::detail::BindAll(r, vals, false);
    return vals;
  }
  void SetParam(size_t i, const sql::Value& v) {
    MYSQL_BIND& b = binds_[i];
    // The slot still holds the previous row's binding. Clearing it drops an old length pointer or
    // unsigned flag that the new type would not set itself.
    std::memset(&b, 0, sizeof b);
    const auto& x = v.get();
    if (std::holds_alternative<std::monostate>(x)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (auto* s = std::get_if<std::string>(&x)) {
      // The text is not copied: the bind points at the string inside v, and the length is kept in
      // lens_[i] because the bind needs an address for it.
      lens_[i] = s->size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s->data());
      b.buffer_length = lens_[i];
      b.length = &lens_[i];
    } else if (auto* t = std::get_if<sql::Time>(&x)) {
      std::time_t tt = sql::Clock::to_time_t(*t);
      std::tm tm{};
      localtime_r(&tt, &tm);
      MYSQL_TIME& m = times_[i];
      std::memset(&m, 0, sizeof m);
      // std::tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 is January
      // 2024. The cleared second_part means that fractions of a second are not sent.
      m.year = tm.tm_year + 1900, m.month = tm.tm_mon + 1, m.day = tm.tm_mday;
      m.hour = tm.tm_hour, m.minute = tm.tm_min, m.second = tm.tm_sec;
      m.time_type = MYSQL_TIMESTAMP_DATETIME;
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &m;
    } else {
      long long n = 0;
      if (auto* a = std::get_if<int64_t>(&x)) n = *a;
      // The bits go through a signed variable and the flag tells the server how to read them: 2^64
      // - 1 is stored as -1 and still arrives as 18446744073709551615.
      if (auto* a = std::get_if<uint64_t>(&x)) n = static_cast<long long>(*a), b.is_unsigned = 1;
      if (auto* a = std::get_if<bool>(&x)) n = *a;
      ints_[i] = n;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints_[i];
    }
  }

  // The lookup's parameters and result columns are bound once, to fixed buffers.
  void BindSelect() {
    std::memset(key_in_, 0, sizeof key_in_);
    for (int k = 0; k < 2; ++k) {
      key_in_[k].buffer_type = MYSQL_TYPE_LONGLONG;
      key_in_[k].buffer = &key_[k];
      key_in_[k].is_unsigned = 1;
    }
    if (mysql_stmt_bind_param(sel_, key_in_)) Die(mysql_stmt_error(sel_));
    // The metadata of the prepared SELECT decides the buffer of each result column: a MYSQL_TIME
    // for DATETIME, 256 bytes for text and a 64-bit integer for the rest, with the library
    // converting narrower integers. It is needed for this choice alone and freed afterwards.
    MYSQL_RES* meta = mysql_stmt_result_metadata(sel_);
    const unsigned nf = mysql_num_fields(meta);
    MYSQL_FIELD* f = mysql_fetch_fields(meta);
    for (unsigned i = 0; i < nf; ++i) {
      MYSQL_BIND& b = out_[i];
      std::memset(&b, 0, sizeof b);
      if (f[i].type == MYSQL_TYPE_DATETIME) {
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &out_times_[i];
      } else if (f[i].type == MYSQL_TYPE_VAR_STRING || f[i].type == MYSQL_TYPE_BLOB ||
                 f[i].type == MYSQL_TYPE_STRING) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = out_strs_[i].data();
        b.buffer_length = out_strs_[i].size();
      } else {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &out_ints_[i];
      }
      b.length = &out_lens_[i];
      b.is_null = reinterpret_cast<my_bool*>(&nulls_[i]);
    }
    mysql_free_result(meta);
    if (mysql_stmt_bind_result(sel_, out_.data())) Die(mysql_stmt_error(sel_));
  }

  void Lookup(uint32_t cluster, uint32_t quenlor) {
    // The parameters were bound to the addresses of key_, so storing new numbers is enough and no
    // new bind is needed.
    key_[0] = cluster;
    key_[1] = quenlor;
    if (mysql_stmt_execute(sel_)) Die(mysql_stmt_error(sel_));
    int rows = 0;
    int rc;
    while ((rc = mysql_stmt_fetch(sel_)) == 0 || rc == MYSQL_DATA_TRUNCATED) ++rows;
    mysql_stmt_free_result(sel_);
    if (rows != 1) Die("bare lookup found " + std::to_string(rows) + " rows");
  }

  MYSQL* m_ = nullptr;
  MYSQL_STMT *ins_ = nullptr, *upd_ = nullptr, *sel_ = nullptr;
  std::vector<sql::ColumnSchema> cols_;
  std::vector<long long> ints_;
  std::vector<char> nulls_;
  std::vector<unsigned long> lens_;
  std::vector<std::string> strs_;
  std::vector<MYSQL_TIME> times_;
  std::vector<MYSQL_BIND> binds_, out_;
  std::vector<MYSQL_TIME> out_times_;
  std::vector<std::string> out_strs_;
  std::vector<long long> out_ints_;
  unsigned long out_lens_[128] = {};
  long long key_[2] = {0, 0};
  MYSQL_BIND key_in_[2];
};

// Medians over the runs of each phase's rate and of the CPU time per operation.
void Report(const char* name, const std::vector<Phases>& runs, int n) {
  std::printf("%-14s insert %8.0f/s  update %8.0f/s  lookup %8.0f/s  all %8.0f ops/s  %6.1f us CPU/op\n", name,
              MedianOf(runs, [&](const Phases& p) { return n / p.insert; }),
              MedianOf(runs, [&](const Phases& p) { return n / p.update; }),
              MedianOf(runs, [&](const Phases& p) { return n / p.lookup; }),
              MedianOf(runs, [&](const Phases& p) { return 3.0 * n / p.total(); }),
              MedianOf(runs, [&](const Phases& p) { return 1e6 * p.cpu / (3.0 * n); }));
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 3;
  // atoi gives 0 for text that is not a number, so a mistyped argument ends here too.
  if (n <= 0 || pairs <= 0) Die("the row count and the number of pairs must be positive");
  auto& srv = sql::testing::MariaDBServer::Shared();
  std::string err;
  if (!srv.ResetDatabase("jorv2", &err)) Die(err);
  const sql::Options opts = srv.Options("jorv2");
  sql::Options one = opts;
  one.max_open = 1;  // one connection, like the bare side
  if (base::Error e = db::DBHandle.Open(one)) Die(e.Text());
  if (auto e = db::MigrateAll(db::DBHandle)) Die(e.Text());

  // The two sides in turn (record layer, Connector/C, ...) over a fresh table each time; the
  // ratios are the medians of the pairs' ratios.
  std::vector<Phases> layer, bare;
  std::vector<double> by_time, by_cpu;
  for (int round = 0; round < pairs; ++round) {
    // Both sides start from an empty table. The truncation also restarts the generated IDs and
    // removes the other side's rows, which would otherwise repeat the same lookup keys.
    if (base::Error e = db::DBHandle.Exec("TRUNCATE TABLE `instances`")) Die(e.Text());
    layer.push_back(RecordLayer(n));
    if (base::Error e = db::DBHandle.Exec("TRUNCATE TABLE `instances`")) Die(e.Text());
    Bare b(opts);
    bare.push_back(b.Run(n));
    // Time of the bare side over time of the layer equals the layer's rate over the bare rate, as
    // the work is the same. With 4 s bare and 5 s for the layer the ratio is 0.80, and a higher
    // value favours the layer.
    by_time.push_back(bare.back().total() / layer.back().total());
    by_cpu.push_back(bare.back().cpu / layer.back().cpu);
  }
  std::printf("%d instance rows, one connection each, medians of %d pairs; CPU time is this client's\n", n, pairs);
  Report("record layer", layer, n);
  Report("Connector/C", bare, n);
  std::printf("ratio (record layer / Connector/C) by rate %.2f, by CPU per op %.2f  (target >= 0.80)\n",
              Median(by_time), Median(by_cpu));

  // A start against the existing, populated schema of all tables.
  auto t0 = Clock::now();
  sql::MigrateReport rep;
  // The tables were created before the rounds, and `instances` still holds the rows of the last
  // Bare run. This therefore times the comparison with an existing schema, and the printed number
  // of changes shows whether something was altered.
  if (base::Error e = sql::Migrate(db::DBHandle, db::AllTables(), &rep)) Die(e.Text());
  double secs = Seconds(t0, Clock::now());
  std::printf("migration of the existing schema (%zu tables, %zu changes): %.3f s  (target < 1 s)\n",
              db::AllTables().size(), rep.statements.size(), secs);
  return 0;
}
