// Column and table naming, data sources and statement texts: no database needed.
#include <gtest/gtest.h>

#include "sql/sql.hpp"

namespace sql {
namespace {

// ColumnName works in two steps, and the expected names follow from them: VCPUs is first folded to
// VCpus and then split into v_cpus, while CIDR holds ID in its middle, becomes CIdR and ends as
// c_id_r. Capitals outside the list stay together, as MGT does in is_mgt. A changed result would
// make Migrate add a new column beside the stored one.
TEST(Naming, ColumnNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"QuenlorID", "quenlor_id"},
      {"VMCPUs", "vm_cpus"},
      {"VCPUs", "v_cpus"},
      {"CommittedVCPUs", "committed_v_cpus"},
      {"CIDR", "c_id_r"},
      {"RootDiskInGB", "root_disk_in_gb"},
      {"ExtraDisk1InGB", "extra_disk1_in_gb"},
      {"Time12H", "time12_h"},
      {"UUID", "uuid"},
      {"JobUUID", "job_uuid"},
      {"OSDistro", "os_distro"},
      {"HasDBMetadata", "has_db_metadata"},
      {"OrphanVDisks", "orphan_v_disks"},
      {"ZKGroupID", "zk_group_id"},
      {"DKGroupID", "dk_group_id"},
      {"CDROMImageID", "cdrom_image_id"},
      {"AdminUILink", "admin_ui_link"},
      {"DNSIPs", "dns_ips"},
      {"DHCPServerIP", "dhcp_server_ip"},
      {"IPVersion", "ip_version"},
      {"SSHKeyPairName", "ssh_key_pair_name"},
      {"URL", "url"},
      {"PCIModel", "pci_model"},
      {"PLTAddr", "plt_addr"},
      {"VM", "vm"},
      {"IsMGT", "is_mgt"},
      {"NATForwarding", "nat_forwarding"},
      {"IsCPUPinningEnabled", "is_cpu_pinning_enabled"},
      {"HTTPSPort", "http_s_port"},  // HTTP comes before HTTPS among the initialisms
      {"Name", "name"},
      {"A", "a"},
      {"x", "x"},
  };
  for (auto [field, column] : cases) EXPECT_EQ(ColumnName(field), column) << field;
}

// Covers the branches of TableName: a final status gains es, another final s is left alone, y
// after a consonant becomes ies (policies), y after a vowel only gains s (keys), and the rest gain
// s.
TEST(Naming, TableNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"User", "users"},
      {"Permissions", "permissions"},
      {"MoveStatus", "move_statuses"},
      {"JorvHealthStatus", "jorv_health_statuses"},
      {"AvailabilityZone", "availability_zones"},
      {"RecipeTemplateRepos", "recipe_template_repos"},
      {"Info", "infos"},
      {"DHCPSubnet", "dhcp_subnets"},
      {"PciDev", "pci_devs"},
      {"ClustersLocation", "clusters_locations"},
      {"Policy", "policies"},
      {"Key", "keys"},
  };
  for (auto [record, table] : cases) EXPECT_EQ(TableName(record), table) << record;
}

// In the second source the password holds a colon, an @ and a slash, and p%41ss must come back
// undecoded. That works because the parser cuts at the last slash, then the last @, then the first
// colon. A source that names no port yields 0.
TEST(DataSource, ParsesCredentialsVerbatim) {
  struct Case {
    const char* dsn;
    const char* user;
    const char* password;
    const char* database;
    const char* charset;
    const char* host;
    unsigned port;
  } cases[] = {
      {"jorv:secret@/jorv2?charset=utf8&parseTime=True&loc=Local", "jorv", "secret", "jorv2", "utf8mb4",
       "127.0.0.1", 0},
      {"jorv:p%41ss:w@rd/x@/jorv2", "jorv", "p%41ss:w@rd/x", "jorv2", "utf8mb4", "127.0.0.1", 0},
      {"u:@tcp(10.0.0.1:3307)/db?charset=latin1", "u", "", "db", "latin1", "10.0.0.1", 3307},
      {"u@/db", "u", "", "db", "utf8mb4", "127.0.0.1", 0},
  };
  for (const auto& c : cases) {
    auto [o, err] = ParseDSN(c.dsn);
    // Ends the test at the first source that does not parse, since comparing its options would
    // tell nothing.
    ASSERT_FALSE(err) << c.dsn << ": " << err.Text();
    EXPECT_EQ(o.user, c.user) << c.dsn;
    EXPECT_EQ(o.password, c.password) << c.dsn;
    EXPECT_EQ(o.database, c.database) << c.dsn;
    EXPECT_EQ(o.charset, c.charset) << c.dsn;
    EXPECT_EQ(o.host, c.host) << c.dsn;
    EXPECT_EQ(o.port, c.port) << c.dsn;
  }
  // The first text has no slash at all; in the second the address "bad" lacks the parentheses of
  // tcp(...) or unix(...).
  EXPECT_TRUE(ParseDSN("no-slash-here").err);
  EXPECT_TRUE(ParseDSN("u:p@bad/db").err);
}

// Its fields take different paths through the schema: a named unique index, an index with a
// derived name, an optional value, an explicit type and an explicit column name.
struct Sample : Model {
  static constexpr const char* kTable = "samples";
  std::string Name;
  uint32_t ClusterID = 0;
  std::optional<uint32_t> NodeID;
  int64_t Size = 0;
  std::string Body;
  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.index_name = "idx_sample_name", .unique = true});
    v("ClusterID", ClusterID, {.index = true});
    v("NodeID", NodeID);
    v("Size", Size, {.type = "bigint"});
    v("Body", Body, {.column = "payload", .type = "mediumtext"});
  }
};

TEST(Records, SchemaAndStatements) {
  const TableSchema& t = SchemaOf<Sample>();
  EXPECT_EQ(t.name, "samples");
  std::vector<std::string> names, types;
  for (const auto& c : t.columns) {
    names.push_back(c.name);
    types.push_back(c.type);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"id", "created_at", "updated_at", "deleted_at", "name",
                                             "cluster_id", "node_id", "size", "payload"}));
  EXPECT_EQ(types, (std::vector<std::string>{"int unsigned", "datetime", "datetime", "datetime",
                                             "varchar(255)", "int unsigned", "int unsigned", "bigint",
                                             "mediumtext"}));
  // The four base columns take positions 0 to 3, so 3 is deleted_at and the record's own fields
  // start at 4. An index without a given name is built from the table and column names.
  EXPECT_EQ(t.columns[3].index_name, "idx_samples_deleted_at");
  EXPECT_EQ(t.columns[4].index_name, "idx_sample_name");
  EXPECT_TRUE(t.columns[4].unique);
  EXPECT_EQ(t.columns[5].index_name, "idx_samples_cluster_id");
  EXPECT_FALSE(t.columns[6].index);

  const auto& s = detail::Meta<Sample>().stmts;
  EXPECT_EQ(s.update,
            "UPDATE `samples` SET `created_at`=?,`updated_at`=?,`deleted_at`=?,`name`=?,`cluster_id`=?,"
            "`node_id`=?,`size`=?,`payload`=? WHERE `id` = ? AND `deleted_at` IS NULL");
  // With live_only true and a limit of 1, both the deleted_at condition and the LIMIT must appear,
  // and the caller's condition must be in parentheses.
  EXPECT_EQ(detail::SelectSQL(t, s, "`name` = ?", "`id` ASC", true, 1),
            "SELECT `id`,`created_at`,`updated_at`,`deleted_at`,`name`,`cluster_id`,`node_id`,`size`,"
            "`payload` FROM `samples` WHERE (`name` = ?) AND `deleted_at` IS NULL ORDER BY `id` ASC LIMIT 1");
  EXPECT_EQ(detail::DeleteWhereSQL(t, "`cluster_id` = ?", false),
            "UPDATE `samples` SET `deleted_at`=? WHERE (`cluster_id` = ?) AND `deleted_at` IS NULL");
  // Without the C++ escapes, 50%_a\b must become 50\%\_a\\b.
  EXPECT_EQ(EscapeLike("50%_a\\b"), "50\\%\\_a\\\\b");
}

}  // namespace
}  // namespace sql
