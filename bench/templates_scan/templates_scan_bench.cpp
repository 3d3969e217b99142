// The folder scan of a large template (models::recipeCtrl::updateDBRecipeTemplateFiles) beside
// the plainest fast way to write the same rows: prepared multi-row INSERTs of bare Connector/C,
// IDs given by the client, in one transaction, then read back. The scan also walks the folder
// on disk and reads the template's rows first; the baseline does neither. In pairs of runs on a
// private MariaDB that flushes its log at every commit; prints medians, CPU time per row and the
// load average at start and end. Exit status 2 when a rescan with nothing changed moved a row.
//
//   templates_scan_bench [files, default 20000] [pairs, default 5]
#include <mysql.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "confs/confs.hpp"
#include "db/all_tables.hpp"
#include "models/templates/templates.hpp"
#include "sql/testing/mariadb_server.hpp"
#include "../common/cpu_time.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr size_t kBatch = 128;  // rows per INSERT of the baseline, as the record layer's largest
// With the default 20000 files each folder gets 400.
constexpr int kFolders = 50;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "templates scan bench: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// The template folder: metadata, and the files spread over kFolders folders of "ansible".
void MakeFolder(const std::string& root, int files) {
  fs::remove_all(root);
  fs::create_directories(root + "/metadata");
  std::ofstream(root + "/metadata/big_1.json") << "{}";
  for (int d = 0; d < kFolders; ++d) fs::create_directories(root + "/ansible/d" + std::to_string(d));
  // The temporary stream creates an empty file and closes it at the end of the statement, so no
  // handles pile up.
  for (int i = 0; i < files; ++i) std::ofstream(root + "/ansible/d" + std::to_string(i % kFolders) + "/f" + std::to_string(i));
}

// One row to insert by the baseline. RunBaseline binds the strings in place, so the vector of rows
// must outlive its statements.
struct Row {
  uint32_t id;
  std::string name, path;
  bool dir;
  uint32_t parent;  // 0: none
};

// The rows a scan of the folder makes, with IDs given in walk order.
std::vector<Row> RowsOf(const std::string& base, const std::string& root) {
  std::vector<Row> rows;
  std::map<std::string, uint32_t> ids;
  rows.push_back({1, "big_1", "/big_1", true, 0});
  ids[root] = 1;
  // The iterator reports a folder before it descends into it, so the parent's ID is already in ids
  // when a child looks it up. The root itself is not reported, which is why its row is added by
  // hand above.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string p = it->path().string();
    const uint32_t id = static_cast<uint32_t>(rows.size() + 1);
    rows.push_back({id, it->path().filename().string(), p.substr(base.size()), it->is_directory(),
                    ids[it->path().parent_path().string()]});
    if (it->is_directory()) ids[p] = id;
  }
  return rows;
}

struct Baseline {
  double secs = 0, cpu = 0;
};

// Connecting, emptying the table and taking the timestamp happen before the clock starts;
// preparing, inserting, committing and reading back are inside it. Emptying is required, as the
// IDs are fixed numbers from 1 and would collide with existing rows.
Baseline RunBaseline(const sql::Options& o, const std::vector<Row>& rows, uint32_t templateID) {
  MYSQL* m = mysql_init(nullptr);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned proto = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(), o.database.c_str(), o.port, nullptr,
                          0))
    Die(mysql_error(m));
  auto exec = [&](const char* q) {
    if (mysql_query(m, q)) Die(std::string(q) + ": " + mysql_error(m));
  };
  exec("DELETE FROM `recipe_template_files`");
  const char* cols = "`id`,`created_at`,`updated_at`,`template_id`,`name`,`path`,`is_dir`,`parent_dir_id`";
  constexpr size_t kWidth = 8;
  std::map<size_t, MYSQL_STMT*> stmts;
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lens;
  std::vector<long long> ints;
  MYSQL_TIME now{};
  {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    now.year = tm.tm_year + 1900, now.month = tm.tm_mon + 1, now.day = tm.tm_mday;
    now.hour = tm.tm_hour, now.minute = tm.tm_min, now.second = tm.tm_sec;
    now.time_type = MYSQL_TIMESTAMP_DATETIME;
  }
  const double c0 = CpuSeconds();
  auto t0 = Clock::now();
  // A single transaction means one log flush at COMMIT instead of one per INSERT, which matters on
  // a server that flushes at every commit.
  exec("START TRANSACTION");
  for (size_t from = 0; from < rows.size(); from += kBatch) {
    const size_t n = std::min(kBatch, rows.size() - from);
    // Statements are kept by row count, because the number of placeholders depends on it. 20054
    // rows make 156 batches of 128 and a last one of 86, so two statements are prepared. A new
    // size starts as a null pointer, and the reference stores the prepared statement in the map.
    MYSQL_STMT*& st = stmts[n];
    if (!st) {
      std::string q = std::string("INSERT INTO `recipe_template_files` (") + cols + ") VALUES ";
      for (size_t i = 0; i < n; ++i) q += i ? ",(?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?)";
      st = mysql_stmt_init(m);
      if (mysql_stmt_prepare(st, q.data(), q.size())) Die(mysql_stmt_error(st));
    }
    // All three vectors get their full size before the lambdas take addresses inside them. Growing
    // them in the loop below would leave earlier binds pointing at freed memory.
    binds.assign(n * kWidth, MYSQL_BIND{});
    lens.assign(n * kWidth, 0);
    ints.assign(n * kWidth, 0);
    for (size_t i = 0; i < n; ++i) {
      const Row& r = rows[from + i];
      MYSQL_BIND* b = &binds[i * kWidth];
      // The value is stored in ints so that it has an address until the statement runs. With null
      // set, the type alone makes the server store NULL and the number is ignored.
      auto integer = [&](size_t k, long long v, bool null = false) {
        ints[i * kWidth + k] = v;
        b[k].buffer_type = null ? MYSQL_TYPE_NULL : MYSQL_TYPE_LONGLONG;
        b[k].buffer = &ints[i * kWidth + k];
      };
      auto text = [&](size_t k, const std::string& s) {
        lens[i * kWidth + k] = s.size();
        b[k].buffer_type = MYSQL_TYPE_STRING;
        b[k].buffer = const_cast<char*>(s.data());
        b[k].buffer_length = s.size();
        b[k].length = &lens[i * kWidth + k];
      };
      integer(0, r.id);
      b[1].buffer_type = b[2].buffer_type = MYSQL_TYPE_DATETIME;
      b[1].buffer = b[2].buffer = &now;
      integer(3, templateID);
      text(4, r.name);
      text(5, r.path);
      integer(6, r.dir);
      // Parent 0 marks the root row and is written as NULL.
      integer(7, r.parent, r.parent == 0);
    }
    if (mysql_stmt_bind_param(st, binds.data()) || mysql_stmt_execute(st)) Die(mysql_stmt_error(st));
  }
  exec("COMMIT");
  // Storing the result pulls all rows to the client, so the read is part of the measured time. The
  // table was emptied first, so the count must equal the rows just written.
  exec("SELECT * FROM `recipe_template_files`");
  MYSQL_RES* res = mysql_store_result(m);
  if (!res || mysql_num_rows(res) != rows.size()) Die("the baseline read back another row count");
  mysql_free_result(res);
  Baseline out{Seconds(t0), CpuSeconds() - c0};
  for (auto& [n, st] : stmts) mysql_stmt_close(st);
  mysql_close(m);
  return out;
}

// Maps each path to its row ID. Two rows with the same path would collapse into one entry, which
// the size check after the first scan would notice.
std::map<std::string, uint32_t> IDs(uint32_t templateID) {
  std::map<std::string, uint32_t> out;
  auto rows = db::GetRecipeTemplateFilesByTemplateID(db::DBHandle, templateID);
  if (rows.err) Die(rows.err.Text());
  for (const auto& r : rows.value) out[r.Path] = r.ID;
  return out;
}

void Discard(uxlog::Level, std::string_view) {}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (files <= 0 || pairs <= 0) Die("the file count and the number of pairs must be positive");
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/templates_scan_bench_XXXXXX";
  if (!mkdtemp(dir)) Die("no temporary folder");
  // Log lines of the scan are dropped, so writing them does not enter the timings.
  uxlog::SetSinkForTest(&Discard);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load average at start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  sql::testing::MariaDBServer srv;
  // Set before Start, so that the server comes up with this setting.
  srv.SetDurable(true);
  std::string err;
  if (!srv.Start(&err)) Die("MariaDB: " + err);
  if (!srv.ResetDatabase("jorv2", &err)) Die(err);
  if (base::Error e = db::DBHandle.Open(srv.Options("jorv2"))) Die(e.Text());
  if (auto e = db::MigrateAll(db::DBHandle)) Die(e.Text());
  // These two settings, the "/user" of base and the "big_1" of both root and t.Prefix describe one
  // folder. They have to agree, or the scan would look at another place than MakeFolder fills.
  confs::Conf.RecipeFolder = std::string(dir) + "/recipes";
  confs::Conf.UserRecipesFolderName = "user";
  const std::string base = confs::Conf.RecipeFolder + "/user";
  const std::string root = base + "/big_1";
  MakeFolder(root, files);
  // Built once and used in each round, since MakeFolder recreates the same set of paths.
  const std::vector<Row> rows = RowsOf(base, root);
  db::RecipeTemplate t;
  t.Name = "Big";
  t.Prefix = "big_1";
  t.CreatedBy = "admin";
  if (auto e = t.Create(db::DBHandle)) Die(e.Text());
  app::Context ctx(uxlog::RequestLog("bench", "admin"), db::DBHandle, confs::Conf);
  auto rc = models::NewRecipeCtrl(ctx);

  std::vector<double> first, again, changed, baseline, ratio, cpuScan, cpuBase;
  bool moved = false;
  for (int i = 0; i < pairs; ++i) {
    MakeFolder(root, files);
    // After the first round the table holds the baseline's rows, which carry this template's ID as
    // well. Without the deletion the first scan would find them and have less to write.
    if (auto e = db::DeleteRecipeTemplateFilesByTemplateID(db::DBHandle, t.ID)) Die(e.Text());
    double c0 = CpuSeconds();
    auto t0 = Clock::now();
    if (auto e = rc.updateDBRecipeTemplateFiles(t)) Die(e.Text());
    first.push_back(Seconds(t0));
    cpuScan.push_back(1e6 * (CpuSeconds() - c0) / static_cast<double>(rows.size()));
    auto before = IDs(t.ID);
    if (before.size() != rows.size()) Die("the scan made " + std::to_string(before.size()) + " rows");
    t0 = Clock::now();
    if (auto e = rc.updateDBRecipeTemplateFiles(t)) Die(e.Text());
    again.push_back(Seconds(t0));
    // Compares whole maps, so a path that was added, lost or given another ID counts as moved.
    // Once set, the flag stays set for later rounds. The query runs after the rescan's time has
    // been taken.
    moved = moved || IDs(t.ID) != before;
    // Removes one file in a hundred, 200 of 20000. As 100 is a multiple of kFolders, they all lie
    // in d0.
    for (int k = 0; k < files; k += 100) fs::remove(root + "/ansible/d" + std::to_string(k % kFolders) + "/f" + std::to_string(k));
    t0 = Clock::now();
    if (auto e = rc.updateDBRecipeTemplateFiles(t)) Die(e.Text());
    changed.push_back(Seconds(t0));
    Baseline b = RunBaseline(srv.Options("jorv2"), rows, t.ID);
    baseline.push_back(b.secs);
    cpuBase.push_back(1e6 * b.cpu / static_cast<double>(rows.size()));
    // Above 1 the scan is faster than the baseline: 0.3 s for the baseline and 0.6 s for the scan
    // give 0.50.
    ratio.push_back(b.secs / first.back());
    std::printf("pair %d: first scan %.3f s, rescan %.3f s, rescan after 1%% removed %.3f s, baseline %.3f s, "
                "ratio %.2f\n",
                i + 1, first.back(), again.back(), changed.back(), b.secs, ratio.back());
  }
  std::printf("%zu rows (%d files in %d folders); MariaDB flushes its log at every commit\n", rows.size(), files,
              kFolders);
  std::printf("medians of %d pairs:\n", pairs);
  std::printf("  first scan   %.3f s   %.1f us CPU/row (this process)\n", Median(first), Median(cpuScan));
  std::printf("  rescan       %.3f s   (nothing changed; rows moved: %s)\n", Median(again), moved ? "yes" : "no");
  std::printf("  rescan after 1%% of the files were removed  %.3f s\n", Median(changed));
  std::printf("  baseline     %.3f s   %.1f us CPU/row (this process)\n", Median(baseline), Median(cpuBase));
  std::printf("  ratio baseline / first scan %.2f  (target >= 0.30)\n", Median(ratio));
  getloadavg(load, 3);
  std::printf("load average at end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  fs::remove_all(dir);
  return moved ? 2 : 0;
}
