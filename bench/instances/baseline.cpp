// The VM list of one cluster served by the same stack as jorv_api without its framework: Beast
// over blocking sockets (bench/common/closing_server.hpp) and Connector/C, with a writer of its
// own: RapidJSON's Writer straight over the statements' bound result buffers (no record, no
// copied text per field), into its buffer kept per thread and reserved at the largest body's size
// (then copied once into the answer). Each request runs
// four prepared statements (the cluster, its networks, its live interfaces kept on the client
// side, its live VMs streamed), where jorv_api reads page by page. The served resource groups
// are given as a file (group ID, tab, its JSON, one a line) and read once at start, each kept as
// its JSON text; the groups, their cores, networks, datastores and flavors are therefore not read
// per request, which favours the baseline by the dozen reads jorv_api spends on them per list.
// It writes what the benchmark's VMs hold (no image, disks or devices: those keys are written as
// a VM without them has them) and escapes as RapidJSON does (controls as \u00XX in upper case).
//
//   instances_baseline <port> <threads> <db port> <db user> <db password> <database> <cluster id> <groups file>
#include <mysql.h>

#define RAPIDJSON_SSE2
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>


#include "../common/closing_server.hpp"
#include "db/clusters/cluster.hpp"
#include "db/instances/instance.hpp"
#include "db/instances/instance_interface.hpp"
#include "db/resource_groups/network.hpp"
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

// RapidJSON's own buffer: its strings are scanned for escapes 16 bytes at a time (SSE2).
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// One prepared statement with one unsigned parameter over named columns: integer columns bound
// as 64-bit numbers, the rest as text in a buffer of their own (a longer value is fetched whole
// into its own room).
class Statement {
 public:
  Statement(MYSQL* m, const std::string& table, const std::vector<std::string>& columns, std::string_view where) {
    std::string q = "SELECT ";
    for (size_t i = 0; i < columns.size(); ++i) q += (i ? ",`" : "`") + columns[i] + "`";
    q += " FROM `" + table + "` WHERE " + std::string(where);
    st_ = mysql_stmt_init(m);
    if (mysql_stmt_prepare(st_, q.data(), q.size()) != 0) Die("prepare: " + std::string(mysql_stmt_error(st_)));
    MYSQL_RES* meta = mysql_stmt_result_metadata(st_);
    if (!meta) Die("no result columns: " + q);
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* f = mysql_fetch_fields(meta);
    binds_.assign(n, MYSQL_BIND{});
    bufs_.assign(n, std::string(256, '\0'));
    long_.assign(n, std::string());
    lens_.assign(n, 0);
    nulls_.assign(n, 0);
    ints_.assign(n, 0);
    text_.assign(n, true);
    for (unsigned i = 0; i < n; ++i) {
      switch (f[i].type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONGLONG:
          text_[i] = false;
          binds_[i].buffer_type = MYSQL_TYPE_LONGLONG;
          binds_[i].buffer = &ints_[i];
          binds_[i].is_unsigned = (f[i].flags & UNSIGNED_FLAG) != 0;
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
  ~Statement() { mysql_stmt_close(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Runs the statement with `arg`; its rows are then kept on the client when `store` (where
  // Seek goes back to a row; such rows are fetched up to Rows(), never past the last, after
  // which the library answers none).
  bool Run(unsigned arg, bool store = false) {
    arg_ = arg;
    stored_ = store;
    if (mysql_stmt_execute(st_) != 0) return false;
    return !store || mysql_stmt_store_result(st_) == 0;
  }
  uint64_t Rows() { return mysql_stmt_num_rows(st_); }
  // The next row into the buffers: false at the end (`failed` tells a failure from it).
  bool Fetch() {
    const int rc = mysql_stmt_fetch(st_);
    if (rc == MYSQL_NO_DATA) return done_ = true, false;
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return failed_ = true, false;
    for (size_t i = 0; i < binds_.size(); ++i) {
      if (!text_[i] || nulls_[i] || lens_[i] <= bufs_[i].size()) continue;
      long_[i].resize(lens_[i]);
      MYSQL_BIND b{};
      unsigned long len = 0;
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = long_[i].data();
      b.buffer_length = long_[i].size();
      b.length = &len;
      if (mysql_stmt_fetch_column(st_, &b, static_cast<unsigned>(i), 0) != 0) return failed_ = true, false;
    }
    return true;
  }
  bool Ended() {
    mysql_stmt_free_result(st_);
    const bool ok = (done_ || stored_) && !failed_;
    done_ = failed_ = false;
    return ok;
  }
  MYSQL_ROW_OFFSET Tell() { return mysql_stmt_row_tell(st_); }
  void Seek(MYSQL_ROW_OFFSET at) { mysql_stmt_row_seek(st_, at); }

  bool Null(size_t i) const { return nulls_[i] != 0; }
  long long Int(size_t i) const { return ints_[i]; }
  std::string_view Text(size_t i) const {
    return lens_[i] > bufs_[i].size() ? std::string_view(long_[i]) : std::string_view(bufs_[i].data(), lens_[i]);
  }
  void String(Writer& w, size_t i) const {
    const std::string_view t = Text(i);
    w.String(t.data(), static_cast<rapidjson::SizeType>(t.size()));
  }

 private:
  MYSQL_STMT* st_ = nullptr;
  MYSQL_BIND param_{};
  unsigned arg_ = 0;
  bool done_ = false, failed_ = false, stored_ = false;
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::string> bufs_, long_;
  std::vector<long long> ints_;
  std::vector<bool> text_;
  std::vector<unsigned long> lens_;
  std::vector<my_bool> nulls_;
};

template <auto M>
std::string Col() {
  return sql::ColumnOf<M>();
}

// The VM columns in the order they are written (the columns after `kServed` are read, not written
// in that place).
enum VM : size_t {
  kName, kID, kQuenlorID, kUUID, kGroup, kDomainName, kDomainID, kFlavorID, kNode, kState, kOwner, kVMStatus,
  kVMMemory, kVMCPUs, kRootDisk, kExtra1, kExtra2, kMemoryMB, kVCPUs, kHostname, kStorageOptimized, kCDROM,
  kBootCDROM, kDiskFormat, kOSDistro, kOSVersion, kArchitecture, kHasCloudinit, kMinDisk, kMinRAM, kVMType,
  kStorageState, kFactoryReset, kUserData, kMetaData, kReboot
};
enum Nic : size_t { nInstance, nID, nName, nNetwork, nIP, nAssociated, nMAC, nCanAssociate, nCluster };
enum Net : size_t { wID, wName, wHidden, wCluster };

struct Network {
  std::string name;
  bool hidden = false;
  uint32_t cluster = 0;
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
    using I = db::Instance;
    vms_.emplace(m_, I::kTable,
                 std::vector<std::string>{
                     Col<&I::Name>(), "id", Col<&I::QuenlorID>(), Col<&I::UUID>(), Col<&I::ResourceGroupID>(),
                     Col<&I::DomainName>(), Col<&I::DomainID>(), Col<&I::FlavorID>(), Col<&I::NodeID>(),
                     Col<&I::State>(), Col<&I::Owner>(), Col<&I::VMStatus>(), Col<&I::VMMemory>(),
                     Col<&I::VMCPUs>(), Col<&I::RootDiskInGB>(), Col<&I::ExtraDisk1InGB>(),
                     Col<&I::ExtraDisk2InGB>(), Col<&I::MemoryMB>(), Col<&I::VCPUs>(), Col<&I::Hostname>(),
                     Col<&I::IsStorageOptimized>(), Col<&I::CDROMImageID>(), Col<&I::BootFromCDROM>(),
                     Col<&I::DiskFormat>(), Col<&I::OSDistro>(), Col<&I::OSVersion>(), Col<&I::Architecture>(),
                     Col<&I::HasCloudinit>(), Col<&I::MinDiskGB>(), Col<&I::MinRAMGB>(), Col<&I::VMType>(),
                     Col<&I::StorageOptimizedState>(), Col<&I::FactoryResetEnabled>(), Col<&I::UserData>(),
                     Col<&I::MetaData>(), Col<&I::RebootInstance>()},
                 "`cluster_id` = ? AND `deleted_at` IS NULL ORDER BY `resource_group_id`, `id`");
    using F = db::InstanceInterface;
    nics_.emplace(m_, F::kTable,
                  std::vector<std::string>{Col<&F::InstanceID>(), "id", Col<&F::Name>(), Col<&F::NetworkID>(),
                                           Col<&F::IP>(), Col<&F::AssociatedIP>(), Col<&F::MAC>(),
                                           Col<&F::CanBeAssociated>(), Col<&F::ClusterID>()},
                  "`cluster_id` = ? AND `deleted_at` IS NULL ORDER BY `instance_id`, `id`");
    using N = db::Network;
    nets_.emplace(m_, N::kTable,
                  std::vector<std::string>{"id", Col<&N::Name>(), Col<&N::IsHidden>(), Col<&N::ClusterID>()},
                  "`deleted_at` IS NULL AND `cluster_id` = ?");
    cluster_.emplace(m_, db::Cluster::kTable,
                     std::vector<std::string>{Col<&db::Cluster::GeneralStorageProviderID>()},
                     "`deleted_at` IS NULL AND `id` = ?");
  }
  ~Lister() {
    vms_.reset();
    nics_.reset();
    nets_.reset();
    cluster_.reset();
    mysql_close(m_);
  }

  bool Body(std::string& out) {
    std::optional<long long> provider;
    if (!cluster_->Run(a_.cluster)) return false;
    while (cluster_->Fetch())
      if (!cluster_->Null(0)) provider = cluster_->Int(0);
    if (!cluster_->Ended()) return false;
    nets.clear();
    if (!nets_->Run(a_.cluster)) return false;
    while (nets_->Fetch())
      nets[static_cast<uint32_t>(nets_->Int(wID))] = {std::string(nets_->Text(wName)), nets_->Int(wHidden) != 0,
                                                      static_cast<uint32_t>(nets_->Int(wCluster))};
    if (!nets_->Ended()) return false;

    // The interfaces stay on the client; where each VM's first one lies is noted.
    Statement& n = *nics_;
    if (!n.Run(a_.cluster, true)) return false;
    firstNic.clear();
    const uint64_t nicRows = n.Rows();
    for (uint64_t r = 0; r < nicRows; ++r) {
      const MYSQL_ROW_OFFSET at = n.Tell();
      if (!n.Fetch()) break;
      firstNic.try_emplace(static_cast<uint32_t>(n.Int(nInstance)), std::pair(at, r));
    }

    Statement& v = *vms_;
    if (!v.Run(a_.cluster)) {
      n.Ended();
      return false;
    }
    buf_.Clear();  // keeps its room, reserved at the size of the largest body so far
    buf_.Reserve(last_);
    Writer w(buf_);
    w.StartArray();
    while (v.Fetch()) {
      const uint32_t id = static_cast<uint32_t>(v.Int(kID));
      auto g = a_.groups.find(static_cast<uint32_t>(v.Int(kGroup)));
      w.StartObject();
      w.Key("name"), v.String(w, kName);
      w.Key("id"), w.Uint(id);
      w.Key("quenlor_id"), w.Uint64(v.Int(kQuenlorID));
      w.Key("uuid"), v.String(w, kUUID);
      w.Key("resource_group_id"), w.Uint64(v.Int(kGroup));
      w.Key("resource_group");
      if (g == a_.groups.end()) {
        w.Null();
      } else {
        // The Writer's RawValue copies byte by byte: the group's text (most of a VM's) is put in
        // at once after it.
        w.RawValue("", 0, rapidjson::kObjectType);
        std::memcpy(buf_.Push(g->second.size()), g->second.data(), g->second.size());
      }
      w.Key("domain_name"), v.String(w, kDomainName);
      w.Key("domain_id"), v.String(w, kDomainID);
      w.Key("flavor_id"), w.Uint64(v.Int(kFlavorID));
      w.Key("node"), w.Uint64(v.Int(kNode));
      w.Key("state"), v.String(w, kState);
      w.Key("owner"), v.String(w, kOwner);
      w.Key("vm_status"), v.String(w, kVMStatus);
      w.Key("vm_memory_mb"), w.Int64(v.Int(kVMMemory));
      w.Key("vm_cpus"), w.Int64(v.Int(kVMCPUs));
      w.Key("root_disk_gb"), w.Int64(v.Int(kRootDisk));
      w.Key("extra_disk_1_gb"), w.Int64(v.Int(kExtra1));
      w.Key("extra_disk_2_gb"), w.Int64(v.Int(kExtra2));
      w.Key("memor=memory_mb"), w.Int64(v.Int(kMemoryMB));
      w.Key("vcpus"), w.Int64(v.Int(kVCPUs));
      w.Key("hostname"), v.String(w, kHostname);
      w.Key("networks");
      auto first = firstNic.find(id);
      if (first == firstNic.end()) {
        w.Null();
      } else {
        n.Seek(first->second.first);
        w.StartArray();
        for (uint64_t r = first->second.second; r < nicRows && n.Fetch() && static_cast<uint32_t>(n.Int(nInstance)) == id; ++r)
          Interface(w, n);
        w.EndArray();
      }
      w.Key("pci_devs"), w.Null();
      w.Key("plt_devs"), w.Null();
      w.Key("is_storage_optimized"), w.Bool(v.Int(kStorageOptimized) != 0);
      if (!v.Null(kCDROM)) w.Key("cd_rom_image_id"), w.Uint64(v.Int(kCDROM));
      if (!v.Null(kBootCDROM)) w.Key("boot_from_cd_rom"), w.Bool(v.Int(kBootCDROM) != 0);
      w.Key("disk_format"), v.String(w, kDiskFormat);
      w.Key("os_distro"), v.String(w, kOSDistro);
      w.Key("os_version"), v.String(w, kOSVersion);
      w.Key("architecture"), v.String(w, kArchitecture);
      w.Key("has_cloudinit"), w.Bool(v.Int(kHasCloudinit) != 0);
      w.Key("min_disk_gb"), w.Int64(v.Int(kMinDisk));
      w.Key("min_ram_gb"), w.Int64(v.Int(kMinRAM));
      w.Key("vm_type"), v.String(w, kVMType);
      w.Key("storage_optimized_state"), v.String(w, kStorageState);
      w.Key("general_storage_provider_id");
      if (provider)
        w.Uint64(*provider);
      else
        w.Null();
      w.Key("factory_reset_enabled"), w.Bool(v.Int(kFactoryReset) != 0);
      w.Key("cloudinit");
      w.StartObject();
      w.Key("userdata"), v.String(w, kUserData);
      w.Key("metadata"), v.String(w, kMetaData);
      w.Key("reboot_instance"), w.Bool(v.Int(kReboot) != 0);
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
    out.assign(buf_.GetString(), buf_.GetSize());
    const bool ok = v.Ended() & n.Ended();
    last_ = std::max(last_, out.size());
    return ok;
  }

 private:
  // An interface as a VM shows it: its network's name and whether it is hidden, by its address.
  void Interface(Writer& w, const Statement& n) {
    const std::string_view ip = n.Text(nIP);
    auto net = nets.find(static_cast<uint32_t>(n.Int(nNetwork)));
    const Network* byID = net == nets.end() ? nullptr : &net->second;
    const Network* ofCluster =
        byID && byID->cluster == static_cast<uint32_t>(n.Int(nCluster)) ? byID : nullptr;
    std::string_view name = n.Text(nName);
    bool hidden = true;
    if (ip.starts_with("11.1.")) {
      name = "VNC Network";
    } else if (ip.starts_with("12.1.")) {
      name = "Cloud-Init Network";
    } else {
      if (ofCluster) name = ofCluster->name, hidden = ofCluster->hidden;
      if (ip.empty()) name = "Cloud-Init Network";
    }
    if (byID) hidden = byID->hidden;
    w.StartObject();
    w.Key("id"), w.Uint64(n.Int(nID));
    w.Key("name"), n.String(w, nName);
    w.Key("network_name"), w.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    w.Key("is_hidden"), w.Bool(hidden);
    w.Key("network_id"), w.Uint64(n.Int(nNetwork));
    w.Key("ip"), n.String(w, nIP);
    w.Key("associated_ip"), n.String(w, nAssociated);
    w.Key("mac"), n.String(w, nMAC);
    w.Key("can_be_associated"), w.Bool(n.Int(nCanAssociate) != 0);
    w.EndObject();
  }

  const Args& a_;
  MYSQL* m_ = nullptr;
  std::optional<Statement> vms_, nics_, nets_, cluster_;
  std::unordered_map<uint32_t, Network> nets;
  std::unordered_map<uint32_t, std::pair<MYSQL_ROW_OFFSET, uint64_t>> firstNic;  // where, which row
  rapidjson::StringBuffer buf_;
  size_t last_ = 0;  // the largest body so far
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
    // Read once at start, so written as jorv_api writes a group's record.
    std::string text;
    json::detail::AppendValue(text, nlohmann::ordered_json::parse(line.substr(tab + 1)));
    a.groups[static_cast<uint32_t>(std::stoul(line.substr(0, tab)))] = std::move(text);
  }
  return bench::ServeClosing<Lister>(a.port, a.threads, "/api/instances", [&a] { return Lister(a); });
}
