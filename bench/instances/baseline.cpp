// The VM list of one cluster served by the same stack as jorv_api without its framework: Beast
// over blocking sockets (bench/common/closing_server.hpp), Connector/C, the server's own record
// reading and VM JSON writing (models::ServedFields, models::ServeInterface,
// models::AppendInstanceJSON). Each request runs four prepared statements (the cluster, its live
// VMs, their interfaces, the networks), where jorv_api reads page by page. The served resource
// groups are given as a file (group ID, tab, its JSON, one a line) and read once at start, each
// kept as its JSON text as jorv_api writes it once per list; the groups, their cores, networks,
// datastores and flavors are therefore not read per request, which favours the baseline by the
// dozen reads jorv_api spends on them per list.
//
//   instances_baseline <port> <threads> <db port> <db user> <db password> <database> <cluster id> <groups file>
#include <mysql.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../common/closing_server.hpp"
#include "../common/column_types.hpp"
#include "db/clusters/cluster.hpp"
#include "db/instances/instance.hpp"
#include "db/instances/instance_interface.hpp"
#include "db/resource_groups/network.hpp"
#include "models/instances/instances.hpp"
#include "json/jsonfields.hpp"

namespace {

struct Args {
  unsigned short port = 0;
  int threads = 0;
  unsigned db_port = 0;
  std::string db_user, db_password, database;
  unsigned cluster = 0;
  std::map<uint32_t, std::string> groups;  // each group's served record as JSON text
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "instances_baseline: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
std::string Select(std::string_view where) {
  const auto& t = sql::SchemaOf<R>();
  std::string q = "SELECT ";
  for (size_t i = 0; i < t.columns.size(); ++i) q += (i ? ",`" : "`") + t.columns[i].name + "`";
  return q + " FROM `" + t.name + "` WHERE " + std::string(where);
}

// One prepared statement with one unsigned parameter; integer columns are fetched as 64-bit
// numbers, floating ones as doubles, the rest as text, and read into records through the record
// layer's own column reading.
class Statement : public sql::Row {
 public:
  Statement(MYSQL* m, const std::string& q) {
    st_ = mysql_stmt_init(m);
    if (mysql_stmt_prepare(st_, q.data(), q.size()) != 0) Die("prepare: " + std::string(mysql_stmt_error(st_)));
    MYSQL_RES* meta = mysql_stmt_result_metadata(st_);
    if (!meta) Die("no result columns: " + q);
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* f = mysql_fetch_fields(meta);
    binds_.assign(n, MYSQL_BIND{});
    bufs_.assign(n, std::string(256, '\0'));
    lens_.assign(n, 0);
    nulls_.assign(n, 0);
    ints_.assign(n, 0);
    doubles_.assign(n, 0);
    kinds_.assign(n, Kind::kText);
    for (unsigned i = 0; i < n; ++i) {
      if (bench::IntegerColumn(f[i])) {
        kinds_[i] = Kind::kInt;
        bench::BindInteger(binds_[i], f[i], &ints_[i]);
      } else switch (f[i].type) {
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
          kinds_[i] = Kind::kDouble;
          binds_[i].buffer_type = MYSQL_TYPE_DOUBLE;
          binds_[i].buffer = &doubles_[i];
          break;
        default:
          binds_[i].buffer_type = MYSQL_TYPE_STRING;
          binds_[i].buffer = bufs_[i].data();
          binds_[i].buffer_length = bufs_[i].size();
          break;
      }
      binds_[i].length = &lens_[i];
      binds_[i].is_null = &nulls_[i];
    }
    mysql_free_result(meta);
    if (mysql_stmt_bind_result(st_, binds_.data()) != 0) Die(mysql_stmt_error(st_));
    param_.buffer_type = MYSQL_TYPE_LONG;
    param_.buffer = &arg_;
    param_.is_unsigned = true;
    if (mysql_stmt_bind_param(st_, &param_) != 0) Die(mysql_stmt_error(st_));
  }
  ~Statement() override { mysql_stmt_close(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Every row of the statement run with `arg`, read into records; false on a database failure.
  template <class R>
  bool All(unsigned arg, std::vector<R>& out) {
    arg_ = arg;
    if (mysql_stmt_execute(st_) != 0) return false;
    int rc;
    while ((rc = mysql_stmt_fetch(st_)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
      Refetch();
      sql::detail::ReadAll(*this, out.emplace_back());
    }
    mysql_stmt_free_result(st_);
    return rc == MYSQL_NO_DATA;
  }

  size_t size() const override { return binds_.size(); }
  bool IsNull(size_t i) const override { return nulls_[i] != 0; }
  int64_t Int(size_t i) const override { return Number<int64_t>(i); }
  uint64_t UInt(size_t i) const override { return Number<uint64_t>(i); }
  double Double(size_t i) const override {
    if (kinds_[i] == Kind::kDouble) return doubles_[i];
    if (kinds_[i] == Kind::kInt) return static_cast<double>(ints_[i]);
    return std::strtod(String(i).c_str(), nullptr);
  }
  std::string String(size_t i) const override {
    std::string out;
    StringInto(i, out);
    return out;
  }
  void StringInto(size_t i, std::string& out) const override {
    if (kinds_[i] == Kind::kInt) {
      char buf[24];
      auto end = binds_[i].is_unsigned
                     ? std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(ints_[i])).ptr
                     : std::to_chars(buf, buf + sizeof buf, ints_[i]).ptr;
      out.assign(buf, end);
    } else if (kinds_[i] == Kind::kDouble) {
      out = std::to_string(doubles_[i]);
    } else if (long_[i]) {
      out = *long_[i];
    } else {
      out.assign(bufs_[i].data(), lens_[i]);
    }
  }
  sql::Time GetTime(size_t) const override { return {}; }  // no time is served

 private:
  enum class Kind { kText, kInt, kDouble };

  template <class T>
  T Number(size_t i) const {
    if (kinds_[i] == Kind::kInt) return static_cast<T>(ints_[i]);
    if (kinds_[i] == Kind::kDouble) return static_cast<T>(doubles_[i]);
    T v{};
    std::from_chars(bufs_[i].data(), bufs_[i].data() + lens_[i], v);
    return v;
  }

  // Values longer than their buffer, fetched again whole.
  void Refetch() {
    long_.assign(binds_.size(), std::nullopt);
    for (size_t i = 0; i < binds_.size(); ++i) {
      if (kinds_[i] != Kind::kText || nulls_[i] || lens_[i] <= bufs_[i].size()) continue;
      std::string whole(lens_[i], '\0');
      MYSQL_BIND b{};
      unsigned long len = 0;
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = whole.data();
      b.buffer_length = whole.size();
      b.length = &len;
      if (mysql_stmt_fetch_column(st_, &b, static_cast<unsigned>(i), 0) != 0) Die(mysql_stmt_error(st_));
      long_[i] = std::move(whole);
    }
  }

  MYSQL_STMT* st_ = nullptr;
  MYSQL_BIND param_{};
  unsigned arg_ = 0;
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::string> bufs_;
  std::vector<long long> ints_;
  std::vector<double> doubles_;
  std::vector<Kind> kinds_;
  std::vector<unsigned long> lens_;
  std::vector<my_bool> nulls_;
  std::vector<std::optional<std::string>> long_;
};

class Lister {
 public:
  explicit Lister(const Args& a) : a_(a) {
    m_ = mysql_init(nullptr);
    mysql_options(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_options(m_, MYSQL_OPT_PROTOCOL, &proto);
    if (!mysql_real_connect(m_, "127.0.0.1", a.db_user.c_str(), a.db_password.c_str(), a.database.c_str(),
                            a.db_port, nullptr, 0))
      Die(std::string("connect: ") + mysql_error(m_));
    vms_.emplace(m_, Select<db::Instance>("`cluster_id` = ? AND `deleted_at` IS NULL ORDER BY `resource_group_id`, `id`"));
    nics_.emplace(m_, Select<db::InstanceInterface>("`cluster_id` = ? AND `deleted_at` IS NULL ORDER BY `instance_id`, `id`"));
    nets_.emplace(m_, Select<db::Network>("`deleted_at` IS NULL AND `cluster_id` = ?"));
    cluster_.emplace(m_, Select<db::Cluster>("`deleted_at` IS NULL AND `id` = ?"));
  }
  ~Lister() {
    vms_.reset();
    nics_.reset();
    nets_.reset();
    cluster_.reset();
    mysql_close(m_);
  }

  bool Body(std::string& out) {
    std::vector<db::Cluster> cl;
    std::vector<db::Instance> vms;
    std::vector<db::InstanceInterface> nics;
    std::vector<db::Network> nets;
    if (!cluster_->All(a_.cluster, cl) || !vms_->All(a_.cluster, vms) || !nics_->All(a_.cluster, nics) ||
        !nets_->All(a_.cluster, nets))
      return false;
    std::map<uint32_t, const db::Network*> netByID;
    for (const auto& n : nets) netByID[n.ID] = &n;
    std::optional<uint32_t> provider;
    if (!cl.empty()) provider = cl[0].GeneralStorageProviderID;
    static const std::string kNoGroup = "null";
    out = "[";
    size_t k = 0;
    for (size_t v = 0; v < vms.size(); ++v) {
      const db::Instance& row = vms[v];
      models::Instance i = models::ServedFields(row);
      auto g = a_.groups.find(row.ResourceGroupID);
      const std::string& group = g == a_.groups.end() ? kNoGroup : g->second;
      i.GeneralStorageProviderID = provider;
      while (k < nics.size() && nics[k].InstanceID < row.ID) ++k;
      if (k < nics.size() && nics[k].InstanceID == row.ID) {
        std::vector<models::InstanceInterface> served;
        for (; k < nics.size() && nics[k].InstanceID == row.ID; ++k) {
          auto n = netByID.find(nics[k].NetworkID);
          const db::Network* net = n == netByID.end() ? nullptr : n->second;
          served.push_back(models::ServeInterface(nics[k], net, net));
        }
        i.Networks = std::move(served);
      }
      if (v) out += ',';
      models::AppendInstanceJSON(out, i, group);
    }
    out += ']';
    return true;
  }

 private:
  const Args& a_;
  MYSQL* m_ = nullptr;
  std::optional<Statement> vms_, nics_, nets_, cluster_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: %s port threads db_port db_user db_password database cluster_id groups_file\n",
                 argv[0]);
    return 2;
  }
  Args a;
  a.port = static_cast<unsigned short>(std::atoi(argv[1]));
  a.threads = std::atoi(argv[2]);
  a.db_port = static_cast<unsigned>(std::atoi(argv[3]));
  a.db_user = argv[4];
  a.db_password = argv[5];
  a.database = argv[6];
  a.cluster = static_cast<unsigned>(std::atoi(argv[7]));
  if (a.port == 0 || a.threads <= 0) Die("port and threads must be positive");
  std::ifstream groups(argv[8]);
  for (std::string line; std::getline(groups, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string text;
    jsonfields::detail::AppendValue(text, nlohmann::ordered_json::parse(line.substr(tab + 1)));
    a.groups[static_cast<uint32_t>(std::stoul(line.substr(0, tab)))] = std::move(text);
  }
  return bench::ServeClosing<Lister>(a.port, a.threads, "/api/instances", [&a] { return Lister(a); });
}
