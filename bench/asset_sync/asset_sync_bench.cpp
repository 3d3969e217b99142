// One full asset sync (models::UpdateClusterAssets) of a simulated cluster with 50 nodes, 400
// storages and 2,000 cores on a private MariaDB that flushes its log at every commit (the
// durable default): the first sync inserts every row, the second finds nothing changed. Beside
// it, in pairs of runs, the baseline writes the rows the first sync left into an empty copy of
// the schema the plainest fast way: multi-row INSERTs (bare Connector/C prepared statements,
// up to kBatch rows each) in one transaction, then reads every table back. The baseline makes
// no controller calls: the sync's calls are timed apart, by sending the same requests again
// through the connector alone, and the ratio compares the baseline with the sync less its
// calls. Prints the load average at start and end, both syncs' times, the rows the second one
// wrote (the server's table statistics) and the tables they are in, the baseline's time, the
// median ratios and CPU time per row, whole and less the CPU the calls take when sent again
// alone (the baseline makes no call). The simulator is a child process; its CPU is not counted
// on either side.
//
//   asset_sync_bench [pairs, default 5]
#include <mysql.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "confs/confs.hpp"
#include "db/all_tables.hpp"
#include "db/clusters/cluster.hpp"
#include "models/scheduler/scheduler.hpp"
#include "peer/testing/quenlor_sim.hpp"
#include "wiring.hpp"
#include "sql/testing/mariadb_server.hpp"
#include "peer/connection.hpp"
#include "../common/cpu_time.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kNodes = 50, kStoragesPerNode = 8, kCoresPerNode = 40;
constexpr size_t kBatch = 200;  // rows per INSERT of the baseline

// Globals, so that a run that gives up (std::exit) still stops the simulator and the database.
std::unique_ptr<peer::testing::QuenlorSim> sim;
std::unique_ptr<sql::testing::MariaDBServer> mariadb;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "asset sync bench: %s\n", what.c_str());
  std::exit(1);
}

// The controller's state: every node in a zkgroup of its own with its storages and cores.
Json SimState() {
  Json nodes = Json::array(), storages = Json::object(), cores = Json::array();
  for (int i = 0; i < kNodes; ++i) {
    const std::string id = "node-" + std::to_string(i), group = "zkg-" + std::to_string(i);
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i / 256, i % 256);
    nodes.push_back({{"id", id}, {"blade_id", i}, {"chassis_id", "ch-" + std::to_string(i / 10)},
                     {"total_cores", kCoresPerNode}, {"cluster_id", 0}, {"used_cores", 0}, {"total_memory", 65536},
                     {"avail_memory", 60000}, {"zkgroup_id", group}, {"Storages", Json::array()},
                     {"IsReserved", false}, {"vms", 0}, {"type", i == 0 ? "primary" : "secondary"},
                     {"state", "ready"}, {"virtual_memory", 4096}, {"committed_memory", 0},
                     {"committed_vcpus", 0}, {"virtual_cores", 2 * kCoresPerNode}, {"reserved_cores", 0},
                     {"zelkova_version", "1.0.0"}, {"mac_address", mac},
                     {"quenlor_ip", "10.0." + std::to_string(i / 200) + "." + std::to_string(10 + i % 200)},
                     {"contains_controller", i == 0}});
    Json disks = Json::array();
    for (int s = 0; s < kStoragesPerNode; ++s)
      disks.push_back({{"id", "st-" + std::to_string(i) + "-" + std::to_string(s)}, {"total_mb", 100000},
                       {"used_mb", 1000 + s}, {"state", "ready"}});
    storages[group] = disks;
    for (int c = 0; c < kCoresPerNode; ++c)
      cores.push_back({{"id", "zkg_" + id + "_" + std::to_string(c)}, {"number", c},
                       {"socket_id", std::to_string(c / 20)}, {"node_id", id}, {"zkgroup_id", group},
                       {"resource_group_id", 0}});
  }
  return {{"nodes", nodes}, {"storages", storages}, {"cores", cores}};
}

// A Connector/C connection of its own, for the counters, the copies and the baseline.
class Conn {
 public:
  explicit Conn(const sql::Options& o) {
    m_ = mysql_init(nullptr);
    mysql_options(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_options(m_, MYSQL_OPT_PROTOCOL, &proto);
    if (!mysql_real_connect(m_, o.host.c_str(), o.user.c_str(), o.password.c_str(), o.database.c_str(), o.port,
                            nullptr, 0))
      Die(mysql_error(m_));
  }
  ~Conn() { mysql_close(m_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Exec(const std::string& q) {
    if (mysql_real_query(m_, q.data(), q.size())) Die(q + ": " + mysql_error(m_));
  }
  // Every row of a text-protocol query; NULL as a missing value.
  struct Rows {
    std::vector<std::string> names;
    std::vector<std::vector<std::optional<std::string>>> rows;
  };
  Rows Query(const std::string& q) {
    Exec(q);
    MYSQL_RES* res = mysql_store_result(m_);
    if (!res) Die(q + ": no result");
    Rows out;
    const unsigned nf = mysql_num_fields(res);
    MYSQL_FIELD* f = mysql_fetch_fields(res);
    for (unsigned i = 0; i < nf; ++i) out.names.emplace_back(f[i].name);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* len = mysql_fetch_lengths(res);
      auto& r = out.rows.emplace_back();
      for (unsigned i = 0; i < nf; ++i)
        r.push_back(row[i] ? std::optional<std::string>(std::string(row[i], len[i])) : std::nullopt);
    }
    mysql_free_result(res);
    return out;
  }
  std::map<std::string, long long> Status() {
    std::map<std::string, long long> s;
    for (const auto& r : Query("SHOW GLOBAL STATUS").rows) s[*r[0]] = std::atoll(r[1].value_or("0").c_str());
    return s;
  }
  MYSQL* get() { return m_; }

 private:
  MYSQL* m_ = nullptr;
};

long long Delta(const std::map<std::string, long long>& a, const std::map<std::string, long long>& b,
                const char* k) {
  auto x = a.find(k), y = b.find(k);
  if (x == a.end() || y == b.end()) Die(std::string("the server has no status counter ") + k);
  return y->second - x->second;
}

// Rows written per table of `schema` since the last call: the server's table statistics count
// a row each time one is inserted, deleted or updated to a different value.
std::map<std::string, long long> RowsChanged(Conn& c, const std::string& schema) {
  std::map<std::string, long long> out;
  for (const auto& r : c.Query("SELECT TABLE_NAME, ROWS_CHANGED FROM information_schema.TABLE_STATISTICS "
                               "WHERE TABLE_SCHEMA = '" + schema + "' AND ROWS_CHANGED > 0").rows)
    out[*r[0]] = std::atoll(r[1]->c_str());
  c.Exec("FLUSH TABLE_STATISTICS");
  return out;
}

long long Sum(const std::map<std::string, long long>& m) {
  long long n = 0;
  for (const auto& [k, v] : m) n += v;
  return n;
}

struct Sync {
  double first = 0, second = 0, cpu_first = 0;
  size_t calls_first = 0;  // controller calls the first sync made
  double calls_secs = 0;   // the same calls sent again through the connector alone
  double calls_cpu = 0;    // this process's CPU time over them
  long long written_second = 0, statements_second = 0, commits_first = 0, rows_first = 0;
  long long inserts_first = 0, others_first = 0;  // the first sync's statements
  std::map<std::string, long long> changed;  // rows the second sync wrote, by table
  std::map<std::string, Conn::Rows> rows;  // what the first sync left, by table
};

// The recorded calls sent again, in their order, through the connector of `ctx`: what the sync
// spends waiting for the controller (and the connector's own work), without its database work.
// `cpu`: this process's CPU time over them (the connector's and the kernel's share of a sync).
double TimeCalls(app::Context& ctx, const Json& calls, unsigned port, double* cpu) {
  auto conn = peer::NewQuenlorConnectCtrl(ctx);
  const double c0 = CpuSeconds();
  auto t0 = Clock::now();
  for (const auto& c : calls) {
    std::string path = c.value("path", "");
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    if (const std::string q = c.value("query", ""); !q.empty()) path += "?" + q;
    const std::string method = c.value("method", "GET"), body = c.value("body", "");
    auto req = conn->HttpRequestRetry(method, path, port,
                                      body.empty() ? std::nullopt : std::optional<std::string>(body));
    auto [res, err] = conn->GetResponseRetry(req, port);
    // A refusal is an answer too: the sync met it the same way (a call the simulator does not
    // know, say), and it costs the same round trip.
    if (err || !res) Die("the call " + method + " " + path + " got no answer when sent again");
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  *cpu = CpuSeconds() - c0;
  return secs;
}

double Timed(app::Context& ctx, const db::Cluster& cl, double* cpu) {
  const double c0 = CpuSeconds();
  auto t0 = Clock::now();
  if (!models::UpdateClusterAssets(ctx, cl)) Die("the sync did not run");
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (cpu) *cpu = CpuSeconds() - c0;
  return s;
}

Sync RunSync(sql::testing::MariaDBServer& srv, peer::testing::QuenlorSim& sim) {
  std::string err;
  db::DBHandle.Close();
  if (!srv.ResetDatabase("jorv2", &err)) Die(err);
  if (base::Error e = db::DBHandle.Open(srv.Options("jorv2"))) Die(e.Text());
  if (auto e = db::MigrateAll(db::DBHandle)) Die(e.Text());
  sim.Reset();
  sim.SetState(SimState());
  db::Cluster cl;
  cl.Name = "bench", cl.Status = "enabled", cl.Port = static_cast<uint32_t>(sim.port);
  if (auto e = cl.Create(db::DBHandle)) Die(e.Text());

  // A cluster met for the first time has no controller session yet; the one the previous pair
  // left is one the simulator's reset forgot, and its refusal would add the connector's retry
  // pause to this pair's first sync.
  std::filesystem::remove(peer::CacheFileName(sim.port));
  app::Context ctx = app::Context::Job("asset-sync-bench");
  ctx.UseController(peer::NewQuenlorConnectCtrl(ctx));
  Conn c(srv.Options("jorv2"));
  Sync s;
  c.Exec("SET GLOBAL userstat = 1");
  RowsChanged(c, "jorv2");
  auto s0 = c.Status();
  sim.ForgetCalls();
  s.first = Timed(ctx, cl, &s.cpu_first);
  const Json calls = sim.Calls();
  s.calls_first = calls.size();
  auto s1 = c.Status();
  s.rows_first = Sum(RowsChanged(c, "jorv2"));
  auto s2 = c.Status();
  s.second = Timed(ctx, cl, nullptr);
  auto s3 = c.Status();
  s.changed = RowsChanged(c, "jorv2");
  s.written_second = Sum(s.changed);
  s.commits_first = Delta(s0, s1, "Com_commit");
  s.inserts_first = Delta(s0, s1, "Com_insert");
  s.others_first = Delta(s0, s1, "Com_stmt_execute") - s.inserts_first;
  s.statements_second = Delta(s2, s3, "Com_insert") + Delta(s2, s3, "Com_update") + Delta(s2, s3, "Com_delete");
  s.calls_secs = TimeCalls(ctx, calls, sim.port, &s.calls_cpu);
  for (const sql::TableSchema* t : db::AllTables()) {
    if (t->name == db::Cluster::kTable) continue;  // set up here, not by the sync
    auto r = c.Query("SELECT * FROM `" + t->name + "`");
    if (!r.rows.empty()) s.rows[t->name] = std::move(r);
  }
  return s;
}

struct Baseline {
  double secs = 0, cpu = 0;
  long long rows = 0;
};

// The first sync's rows inserted in one transaction, kBatch rows per prepared multi-row INSERT
// (one statement per table and batch size, prepared once), then every table read back with a
// prepared SELECT.
Baseline RunBaseline(sql::testing::MariaDBServer& srv, const std::map<std::string, Conn::Rows>& data) {
  std::string err;
  if (!srv.ResetDatabase("jorv2_bare", &err)) Die(err);
  {
    sql::DB d;
    if (base::Error e = d.Open(srv.Options("jorv2_bare"))) Die(e.Text());
    if (auto e = db::MigrateAll(d)) Die(e.Text());
  }
  Conn c(srv.Options("jorv2_bare"));
  long long total = 0;
  for (const auto& [t, r] : data) total += static_cast<long long>(r.rows.size());
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lens;
  const double c0 = CpuSeconds();
  auto t0 = Clock::now();
  c.Exec("START TRANSACTION");
  for (const auto& [t, r] : data) {
    std::string cols, marks;
    for (const auto& n : r.names) {
      cols += (cols.empty() ? "`" : ",`") + n + "`";
      marks += marks.empty() ? "?" : ",?";
    }
    const size_t width = r.names.size();
    std::map<size_t, MYSQL_STMT*> stmts;  // by rows per statement
    for (size_t from = 0; from < r.rows.size(); from += kBatch) {
      const size_t n = std::min(kBatch, r.rows.size() - from);
      MYSQL_STMT*& st = stmts[n];
      if (!st) {
        std::string q = "INSERT INTO `" + t + "` (" + cols + ") VALUES ";
        for (size_t i = 0; i < n; ++i) q += (i ? ",(" : "(") + marks + ")";
        st = mysql_stmt_init(c.get());
        if (mysql_stmt_prepare(st, q.data(), q.size())) Die(mysql_stmt_error(st));
      }
      binds.assign(n * width, MYSQL_BIND{});
      lens.assign(n * width, 0);
      for (size_t i = 0; i < n; ++i) {
        const auto& row = r.rows[from + i];
        for (size_t k = 0; k < width; ++k) {
          MYSQL_BIND& b = binds[i * width + k];
          if (!row[k]) {
            b.buffer_type = MYSQL_TYPE_NULL;
            continue;
          }
          lens[i * width + k] = row[k]->size();
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = const_cast<char*>(row[k]->data());
          b.buffer_length = lens[i * width + k];
          b.length = &lens[i * width + k];
        }
      }
      if (mysql_stmt_bind_param(st, binds.data()) || mysql_stmt_execute(st)) Die(mysql_stmt_error(st));
    }
    for (auto& [n, st] : stmts) mysql_stmt_close(st);
  }
  c.Exec("COMMIT");
  Baseline b;
  for (const auto& [t, r] : data) {
    const std::string q = "SELECT * FROM `" + t + "`";
    MYSQL_STMT* st = mysql_stmt_init(c.get());
    if (mysql_stmt_prepare(st, q.data(), q.size()) || mysql_stmt_execute(st)) Die(mysql_stmt_error(st));
    // Rows come to the client whole, as a text-protocol read would; columns stay unbound.
    if (mysql_stmt_store_result(st)) Die(mysql_stmt_error(st));
    b.rows += static_cast<long long>(mysql_stmt_num_rows(st));
    mysql_stmt_close(st);
  }
  b.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  b.cpu = CpuSeconds() - c0;
  if (b.rows != total) Die("the baseline read back " + std::to_string(b.rows) + " of " + std::to_string(total));
  return b;
}

void Discard(uxlog::Level, std::string_view) {}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (pairs <= 0) Die("the number of pairs must be positive");
  // The connector keeps its session files in the working folder.
  char dir[] = "/tmp/asset_sync_bench_XXXXXX";
  if (!mkdtemp(dir)) Die("no temporary folder");
  std::filesystem::current_path(dir);
  uxlog::SetSinkForTest(&Discard);  // the sync's lines are formatted, not printed
  peer::testing::UseSimCredentials();
  wiring::Parts();  // the pulls of the sync, under the names it runs them by
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load average at start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  mariadb = std::make_unique<sql::testing::MariaDBServer>();
  auto& srv = *mariadb;
  srv.SetDurable(true);
  {
    std::string err;
    if (!srv.Start(&err)) Die("MariaDB: " + err);
  }
  try {
    sim = std::make_unique<peer::testing::QuenlorSim>();
  } catch (const std::exception& e) {
    Die(e.what());
  }

  std::vector<double> first, second, base, ratio, ratio_whole, calls, cpu_sync, cpu_base, cpu_rows, cpu_calls;
  Sync last;
  long long baseRows = 0;
  for (int i = 0; i < pairs; ++i) {
    last = RunSync(srv, *sim);
    const Baseline b = RunBaseline(srv, last.rows);
    baseRows = b.rows;
    first.push_back(last.first);
    second.push_back(last.second);
    base.push_back(b.secs);
    calls.push_back(last.calls_secs);
    ratio.push_back(b.secs / std::max(1e-6, last.first - last.calls_secs));
    ratio_whole.push_back(b.secs / last.first);
    cpu_sync.push_back(1e6 * last.cpu_first / static_cast<double>(b.rows));
    cpu_base.push_back(1e6 * b.cpu / static_cast<double>(b.rows));
    cpu_calls.push_back(1e6 * last.calls_cpu / static_cast<double>(b.rows));
    cpu_rows.push_back(1e6 * (last.cpu_first - last.calls_cpu) / static_cast<double>(b.rows));
    std::printf("pair %d: first sync %.3f s (controller calls %.3f s of it), second %.3f s (%lld rows written), "
                "baseline %.3f s, ratio %.2f\n",
                i + 1, last.first, last.calls_secs, last.second, last.written_second, b.secs, ratio.back());
  }
  std::printf("%d nodes, %d storages, %d cores; rows the first sync wrote: %lld in %zu tables",
              kNodes, kNodes * kStoragesPerNode, kNodes * kCoresPerNode, last.rows_first, last.rows.size());
  std::printf("; commits: %lld (0: autocommit); controller calls: %zu\n", last.commits_first, last.calls_first);
  long long baseInserts = 0;
  for (const auto& [t, r] : last.rows) baseInserts += static_cast<long long>((r.rows.size() + kBatch - 1) / kBatch);
  std::printf("statements of the first sync: %lld inserts and %lld others; of the baseline: %lld multi-row inserts "
              "(%lld rows) in one transaction and %zu reads\n",
              last.inserts_first, last.others_first, baseInserts, baseRows, last.rows.size());
  std::printf("MariaDB flushes its log at every commit (innodb_flush_log_at_trx_commit=1, fsync)\n");
  std::printf("medians of %d pairs:\n", pairs);
  std::printf("  first sync   %.3f s   %.1f us CPU/row (this process), %.1f times the baseline's\n", Median(first),
              Median(cpu_sync), Median(cpu_sync) / std::max(1e-9, Median(cpu_base)));
  std::printf("  its controller calls sent alone  %.3f s   %.1f us CPU/row of the sync's rows\n", Median(calls),
              Median(cpu_calls));
  std::printf("  first sync less its calls' CPU   %.1f us CPU/row, %.1f times the baseline's (target <= 3)\n",
              Median(cpu_rows), Median(cpu_rows) / std::max(1e-9, Median(cpu_base)));
  std::printf("  second sync  %.3f s   rows written %lld, write statements %lld\n", Median(second),
              last.written_second, last.statements_second);
  std::printf("  baseline     %.3f s   %.1f us CPU/row (this process)\n", Median(base), Median(cpu_base));
  std::printf("  ratio baseline / (first sync - its calls) %.2f  (target >= 0.50); baseline / whole first sync %.2f\n",
              Median(ratio), Median(ratio_whole));
  std::string changed;
  for (const auto& [t, n] : last.changed) changed += " " + t + " (" + std::to_string(n) + ")";
  std::printf("  tables the second sync wrote to:%s\n", changed.empty() ? " none" : changed.c_str());
  getloadavg(load, 3);
  std::printf("load average at end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return last.written_second == 0 ? 0 : 2;
}
