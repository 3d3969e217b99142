// Clusters, their locations, nodes, storages, cores, repositories, support sessions and infos,
// and the health, statistics and alert records, against a real MariaDB.
#include <gtest/gtest.h>

#include <thread>

#include "confs/confs.hpp"
#include "db/clusters/alert.hpp"
#include "db/clusters/cluster.hpp"
#include "db/clusters/cluster_health_status.hpp"
#include "db/clusters/clusters_location.hpp"
#include "db/clusters/core.hpp"
#include "db/db_test_fixture.hpp"
#include "db/clusters/info.hpp"
#include "db/clusters/jorv_health_status.hpp"
#include "db/clusters/node.hpp"
#include "db/clusters/repo.hpp"
#include "db/clusters/stat.hpp"
#include "db/clusters/storage.hpp"
#include "db/appliance/support_session.hpp"
#include "mycrypto/mycrypto.hpp"
#include "mycrypto/test_keys.hpp"

namespace db {
namespace {

using namespace testing;

// Repository secrets are sealed under a key pair of the test's own.
class ClusterRecords : public DBTest {
 protected:
  // One key pair serves every test of the suite, so a value sealed in a test can be opened again
  // under the same keys.
  static void SetUpTestSuite() { keys_ = new mycrypto::testing::KeyPair(); }
  static void TearDownTestSuite() { delete keys_; }
  // The configuration must be saved before UseKeys changes it, or TearDown would put the test's
  // key paths back instead of the earlier ones.
  void SetUp() override {
    DBTest::SetUp();
    saved_ = confs::Conf;
    UseKeys(*keys_);
  }
  // Runs even when a fatal assertion ends a test early, so key paths changed midway through a test
  // do not reach the next one.
  void TearDown() override { confs::Conf = saved_; }
  static void UseKeys(const mycrypto::testing::KeyPair& k) {
    confs::Conf.PublicKeyForEncryption = k.publicPath.string();
    confs::Conf.PrivateKeyForDecryption = k.privatePath.string();
  }
  // The stored password and token of a repos row, as the database holds them.
  std::pair<std::string, std::string> Stored(uint32_t id) {
    // Plain SQL goes round the Repo getters, which would hand back the opened secrets. Both
    // strings stay empty if no row has this ID.
    std::pair<std::string, std::string> out;
    base::Error e = DBHandle.Query("SELECT `password`, `token` FROM `repos` WHERE `id` = ?", {id},
                                  [&](const sql::Row& r) { out = {r.String(0), r.String(1)}; });
    EXPECT_FALSE(e) << e.Text();
    return out;
  }
  static mycrypto::testing::KeyPair* keys_;
  confs::Configuration saved_;
};
mycrypto::testing::KeyPair* ClusterRecords::keys_ = nullptr;

// Covers cluster lookups by each kind of key, the newest-first list, and the life of a location
// from create to delete.
TEST_F(ClusterRecords, ClustersAndLocations) {
  auto cluster = [](const char* name, const char* status, uint32_t port, std::optional<uint32_t> gsp) {
    Cluster c;
    c.Name = name, c.Status = status, c.Port = port, c.GeneralStorageProviderID = gsp;
    // The length is needed because the key holds a zero byte: 8 bytes of "ssh-rsa ", 3 escaped
    // bytes and 7 of " binary" make 18. Without it the string would end after the first 8.
    c.PublicKey = std::string("ssh-rsa \x00\x01\xff binary", 18);
    EXPECT_FALSE(c.Create(DBHandle));
    return c;
  };
  Cluster a = cluster("a", "enabled", 7001, 3);
  // More than a second apart, a sorts as older even if times are kept in whole seconds. b and c
  // may share a time, so only the last place in the list is checked below.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Cluster b = cluster("b", "disabled", 7002, {});
  Cluster c = cluster("c", "enabled", 7003, 3);
  c.ExecutionProviderID = 8;
  ASSERT_FALSE(c.Update(h()));
  // A miss gives a default record beside the error, so the name is empty rather than left over
  // from another row.
  auto [missing, err] = GetCluster(h(), 999);
  EXPECT_EQ(err.Text(), "DB: Could not find clusters: record not found");
  EXPECT_EQ(missing.Name, "");
  EXPECT_EQ(GetCluster(h(), a.ID).value.PublicKey, a.PublicKey);
  // Each entry holds a label, what the getter found and the IDs expected. a and c share a status
  // and a storage provider, b differs in both, so a filter that is ignored shows up as an extra
  // ID.
  Check({
      {"by port", One(GetClusterByPort(h(), 7002)), {b.ID}},
      {"by status", Set(GetClustersByStatus(h(), ClusterStatus::Enabled)), {a.ID, c.ID}},
      {"by storage provider", Set(GetClustersByGeneralStorageProvider(h(), 3)), {a.ID, c.ID}},
      {"by execution provider", Set(GetClustersByExecutionProvider(h(), 8)), {c.ID}},
  });
  auto [all, e2] = GetClusters(h());
  // Fatal on purpose: back() on an empty vector is undefined.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all.back().ID, a.ID);  // newest first

  ClustersLocation l;
  l.ClusterID = a.ID, l.City = "Zürich", l.Lat = 47.3769, l.Lng = 8.5417;
  ASSERT_FALSE(l.Create(h()));
  auto [loc, e3] = GetClusterLocationByClusterID(h(), a.ID);
  ASSERT_FALSE(e3);
  EXPECT_EQ(loc.City, "Zürich");
  // Compared exactly, so the coordinate must come back without rounding.
  EXPECT_EQ(loc.Lat, 47.3769);
  ASSERT_FALSE(DeleteLocationByCluster(h(), a.ID));
  EXPECT_EQ(GetClusterLocationByClusterID(h(), a.ID).err.Text(),
            "DB: Could not find clusters_location: record not found");
}

TEST_F(ClusterRecords, NodesStoragesCoresRepos) {
  // Saves through Update with an ID of 0, which inserts; the ID is read from the returned record.
  auto node = [](uint32_t cluster, const char* q, uint32_t blade, const char* group) {
    Node n;
    n.ClusterID = cluster, n.QuenlorID = q, n.BladeID = blade, n.DKGroupID = group;
    n.TotalMemory = 1ULL << 40;  // a TiB in bytes
    auto [saved, err] = n.Update(DBHandle);
    EXPECT_FALSE(err) << err.Text();
    return saved;
  };
  // n1 and n3 share controller ID, blade and group and differ only in cluster, so a lookup that
  // forgot the cluster could return the wrong one.
  Node n1 = node(1, "node-a", 1, "g1");
  Node n2 = node(1, "node-b", 2, "g2");
  Node n3 = node(2, "node-a", 1, "g1");
  const std::string nf = "DB: Could not find node: record not found";
  // A fourth element is the expected error text. n3 belongs to cluster 2, so asking for its ID
  // within cluster 1 must miss although the row exists.
  Check({
      {"by cluster", Set(GetNodesByCluster(h(), 1)), {n1.ID, n2.ID}},
      {"by id", One(GetNodeByID(h(), n3.ID)), {n3.ID}},
      {"cluster+id", One(GetNodeByClusterIDAndID(h(), 1, n3.ID)), {}, nf},
      {"cluster+group", One(GetNodeByClusterIDAndZKGroupID(h(), 1, "g2")), {n2.ID}},
      {"quenlor+cluster", One(GetNodeByQuenlorIDAndClusterID(h(), "node-a", 2)), {n3.ID}},
      {"cluster+blade", One(GetNodeByClusterIDAndBladeID(h(), 1, 2)), {n2.ID}},
      {"cluster+blade none", One(GetNodeByClusterIDAndBladeID(h(), 1, 3)), {}, nf},
  });
  // Two nodes carry "node-a" and this lookup names no cluster, so either one is a correct answer.
  auto anyA = One(GetNodeByQuenlorID(h(), "node-a"));
  EXPECT_TRUE(anyA.ids == std::vector<uint32_t>{n1.ID} || anyA.ids == std::vector<uint32_t>{n3.ID});
  // The low 32 bits of 2^40 are all zero, so a column or conversion of 32 bits would give 0 here.
  EXPECT_EQ(GetNodeByID(h(), n1.ID).value.TotalMemory, 1ULL << 40);

  Storage s1, s2, s3;
  s1.NodeID = n1.ID, s1.StorageID = "st-1", s1.ClusterID = 1;
  s2.NodeID = n1.ID, s2.StorageID = "st-1", s2.ClusterID = 1;  // a duplicate the mirror removes
  s3.NodeID = n2.ID, s3.StorageID = "st-2", s3.ClusterID = 1;
  for (auto* s : {&s1, &s2, &s3}) ASSERT_FALSE(s->Create(h()));

  auto core = [](uint32_t cluster, const char* q, std::optional<uint32_t> node, std::optional<uint32_t> rg) {
    Core c;
    c.ClusterID = cluster, c.QuenlorID = q, c.NodeID = node, c.ResourceGroupID = rg;
    return Saved(c);
  };
  // The first three cores share a node and differ in their group: none, 0 and 7. c4 repeats the
  // controller ID "c-0" in another cluster.
  Core c1 = core(1, "c-0", n1.ID, {});
  Core c2 = core(1, "c-1", n1.ID, 0u);  // held by resource group 0: still not available
  Core c3 = core(1, "c-2", n1.ID, 7u);
  Core c4 = core(2, "c-0", {}, {});
  // Only c1 counts as available, since absence of a group is tested and not the value 0; c2 is in
  // every cluster and node list but not in that one.
  Check({
      {"storages of node", Set(GetStoragesByNode(h(), n1.ID)), {s1.ID, s2.ID}},
      {"node+storage id", Set(GetStoragesByNodeAndStorageID(h(), n1.ID, "st-1")), {s1.ID, s2.ID}},
      {"core by id", One(GetCore(h(), c4.ID)), {c4.ID}},
      {"cores of cluster", Set(GetCoresByClusterID(h(), 1)), {c1.ID, c2.ID, c3.ID}},
      {"cores of rg", Set(GetCoresByResourceGroupID(h(), 7)), {c3.ID}},
      {"core id+rg", One(GetCoreByIDAndResourceGroupID(h(), c3.ID, 7)), {c3.ID}},
      {"core id+other rg", One(GetCoreByIDAndResourceGroupID(h(), c3.ID, 8)), {},
       "DB: Could not find cores: record not found"},
      {"core cluster+quenlor", One(GetCoreByClusterIDAndQuenlorID(h(), 2, "c-0")), {c4.ID}},
      {"cores of node", Set(GetCoresByClusterIDAndNodeID(h(), 1, n1.ID)), {c1.ID, c2.ID, c3.ID}},
      {"available cores", Set(GetAvailableCoresByClusterIDAndNode(h(), 1, n1.ID)), {c1.ID}},
  });

  Repo r1, r2;
  // The long password checks that a secret of 400 characters returns in full; the shared
  // controller ID 4 checks that the cluster is part of the lookup.
  r1.ClusterID = 1, r1.QuenlorID = 4, r1.Password = std::string(400, 'p');
  r2.ClusterID = 2, r2.QuenlorID = 4;
  r1 = Saved(r1), r2 = Saved(r2);
  Check({
      {"repo cluster+quenlor", One(GetRepoByClusterIDAndQuenlorID(h(), 2, 4)), {r2.ID}},
      {"repo cluster+id", One(GetRepoByClusterIDAndID(h(), 1, r1.ID)), {r1.ID}},
      {"repos", Set(GetReposByClusterID(h(), 1)), {r1.ID}},
  });
  EXPECT_EQ(GetRepoByClusterIDAndID(h(), 1, r1.ID).value.Password.size(), 400u);

  // The braced list is built before the loop starts, so all four deletes run before the first
  // result is checked.
  for (auto err : {DeleteNodesByCluster(h(), 1), DeleteStoragesByCluster(h(), 1), DeleteCoresByCluster(h(), 1),
                   DeleteReposByCluster(h(), 1)})
    ASSERT_FALSE(err);
  // The storages are looked up by node but were removed by cluster, which works because each
  // carries its ClusterID. c4 shows that the deletes stop at cluster 1.
  Check({
      {"nodes gone", Set(GetNodesByCluster(h(), 1)), {}},
      {"storages gone", Set(GetStoragesByNode(h(), n1.ID)), {}},
      {"cores gone", Set(GetCoresByClusterID(h(), 1)), {}},
      {"repos gone", Set(GetReposByClusterID(h(), 1)), {}},
      {"other cluster kept", Set(GetCoresByClusterID(h(), 2)), {c4.ID}},
  });
}

// The steps build on one another: r and its row are reused throughout, and pw keeps the first
// sealed password for a later comparison.
TEST_F(ClusterRecords, RepoSecretsAreSealedAtRest) {
  Repo r;
  r.ClusterID = 1, r.QuenlorID = 7, r.Username = "reg-user", r.Password = "hunter2";
  // 605 bytes in all: 600 letters, a space and one character of four UTF-8 bytes, so both length
  // and non-ASCII content are tried.
  r.Token = std::string(600, 'k') + " \xF0\x9F\x94\x91";  // longer than one RSA block
  ASSERT_FALSE(r.Create(h()));
  EXPECT_EQ(r.Password, "hunter2") << "the caller's record keeps the plain value";
  auto [pw, tok] = Stored(r.ID);
  EXPECT_TRUE(mycrypto::IsSealed(pw)) << pw;
  EXPECT_TRUE(mycrypto::IsSealed(tok));
  EXPECT_EQ(pw.find("hunter2"), std::string::npos);

  // The username is fixed at "reg-user", which lets later calls also prove that a column outside
  // an update was left alone.
  auto check = [&](const char* name, const Repo& got, const std::string& password, const std::string& token) {
    EXPECT_EQ(got.Password, password) << name;
    EXPECT_EQ(got.Token, token) << name;
    EXPECT_EQ(got.Username, "reg-user") << name;
  };
  // Each of the three read paths has to open the secrets itself, so each is checked.
  check("by id", GetRepoByClusterIDAndID(h(), 1, r.ID).value, "hunter2", r.Token);
  check("by controller id", GetRepoByClusterIDAndQuenlorID(h(), 1, 7).value, "hunter2", r.Token);
  check("list", GetReposByClusterID(h(), 1).value.at(0), "hunter2", r.Token);

  // A full save seals anew; an emptied secret is stored empty.
  r.Password = "changed", r.Token = "";
  ASSERT_FALSE(r.Update(h()));
  EXPECT_NE(Stored(r.ID).first, pw);
  EXPECT_EQ(Stored(r.ID).second, "");
  check("after update", GetRepoByClusterIDAndID(h(), 1, r.ID).value, "changed", "");
  // A column-subset update seals what it writes and leaves the other columns as stored.
  r.Password = "subset", r.Username = "not written";
  // Only Password is named, so "not written" must stay out of the row; the check below still
  // expects "reg-user".
  ASSERT_FALSE(r.UpdateFields(h(), {"Password"}));
  EXPECT_EQ(r.Password, "subset");
  EXPECT_TRUE(mycrypto::IsSealed(Stored(r.ID).first));
  check("after subset update", GetRepoByClusterIDAndID(h(), 1, r.ID).value, "subset", "");
  // Brings the record back in line with its row, which never took the other username.
  r.Username = "reg-user";

  // Rows stored in plain before secrets were sealed read as they stand.
  Exec("INSERT INTO `repos` (`created_at`, `updated_at`, `cluster_id`, `quenlor_id`, `username`, `password`, "
       "`token`) VALUES (NOW(), NOW(), 1, 8, 'reg-user', 'old-plain', 'old-token')");
  check("plain row", GetRepoByClusterIDAndQuenlorID(h(), 1, 8).value, "old-plain", "old-token");

  // Under another key pair the rows stay readable, their sealed secrets empty.
  mycrypto::testing::KeyPair other;
  // Both paths now point at a pair that did not seal the row with controller ID 7.
  UseKeys(other);
  auto [list, err] = GetReposByClusterID(h(), 1);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(list.size(), 2u);
  // Row 7 loses its password "subset"; its token was already stored empty by the full save above.
  // Row 8 was never sealed, so the key change does not touch it.
  for (const auto& x : list) check("other key", x, x.QuenlorID == 7 ? "" : "old-plain", x.QuenlorID == 7 ? "" : "old-token");

  // Without a public key nothing is written, rather than a secret in the clear.
  confs::Conf.PublicKeyForEncryption = (keys_->dir / "missing.pem").string();
  Repo n;
  n.ClusterID = 3, n.QuenlorID = 1, n.Password = "secret";
  EXPECT_EQ(n.Create(h()).Text(), "DB: Could not create repo: No RSA public key found");
  // The failed create must leave no row behind, not even one with an empty password.
  EXPECT_EQ(GetReposByClusterID(h(), 3).value.size(), 0u);
  r.Password = "again";
  // The same refusal applies to a row that already exists.
  EXPECT_EQ(r.Update(h()).Text(), "DB: Could not update repo: No RSA public key found");
  // A repository without secrets needs no key.
  Repo open;
  open.ClusterID = 3, open.QuenlorID = 2, open.Username = "anonymous";
  EXPECT_FALSE(open.Create(h()));
}

TEST_F(ClusterRecords, SupportSessionsAndInfos) {
  SupportSession s;
  s.ClusterID = 4;
  s.Port = 2222;
  // Thirty hours back, so a save that stamped the current time would show in the comparison below.
  s.CreatedAt = sql::Now() - std::chrono::hours(30);
  ASSERT_FALSE(s.Update(h()));  // ID 0: inserted
  ASSERT_NE(s.ID, 0u);
  s.State = "open";
  // The first save filled in the ID, so this one changes the same row; the equal ID read back
  // confirms it.
  ASSERT_FALSE(s.Update(h()));
  auto [back, err] = GetSupportSessionByClusterID(h(), 4);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(back.ID, s.ID);
  EXPECT_EQ(back.State, "open");
  EXPECT_EQ(back.CreatedAt, s.CreatedAt);  // kept as given
  EXPECT_TRUE(back.UpdatedAt);
  ASSERT_FALSE(DeleteSupportSessionsByClusterID(h(), 4));
  EXPECT_EQ(GetSupportSessionByClusterID(h(), 4).err.Text(),
            "DB: Could not find support session: record not found");
  // Starts at -1 so that a callback that never ran is not taken for a count of 0. The raw count
  // has no filter for soft-deleted rows, so 0 means the session is really gone.
  int64_t rows = -1;
  ASSERT_FALSE(DBHandle.Query("SELECT COUNT(*) FROM support_sessions", {}, [&](const sql::Row& r) { rows = r.Int(0); }));
  EXPECT_EQ(rows, 0);

  Info i;
  i.Name = "UUID";
  i.Value = "8c3f";
  ASSERT_FALSE(i.Create(h()));
  EXPECT_EQ(GetInfoValueByName(h(), "UUID").value.Value, "8c3f");
  ASSERT_FALSE(i.Delete(h()));
  EXPECT_EQ(GetInfoValueByName(h(), "UUID").err.Text(), "DB: Could not find info: record not found");
}

TEST_F(ClusterRecords, AlertsStatsAndHealth) {
  Alert imported;
  imported.ClusterID = 2, imported.QuenlorID = 41, imported.Level = "Warning";
  // Alerts keep a CreatedAt they are given, unlike clusters, whose Create overwrites it.
  imported.CreatedAt = sql::Now() - std::chrono::hours(48);
  ASSERT_FALSE(imported.Create(h()));
  Alert other;
  other.ClusterID = 2, other.QuenlorID = 17;
  ASSERT_FALSE(other.Create(h()));
  // Returns no error to check, so the entry is verified through the list; it belongs to no cluster
  // and shows ClusterID 0.
  CreateAlarmEntry(h(), "disk full", "Failure", "Cluster", "Disk");
  auto [alerts, e1] = GetAllAlerts(h());
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0].ID, imported.ID);  // its own older time sorts first
  EXPECT_EQ(alerts[0].CreatedAt, imported.CreatedAt);
  EXPECT_EQ(alerts[2].Description, "disk full");
  EXPECT_EQ(alerts[2].ClusterID, 0u);
  // 41 was inserted before 17, so returning the latest alert's ID instead of the highest would
  // fail.
  EXPECT_EQ(GetMaximumQuenlorIDOfCluster(h(), 2), 41u);
  EXPECT_EQ(GetMaximumQuenlorIDOfCluster(h(), 3), 0u);
  ASSERT_FALSE(DeleteAlerts(h(), {imported.ID, other.ID}));
  // An empty list must succeed and delete nothing; the count below confirms that one of the three
  // alerts remains.
  ASSERT_FALSE(DeleteAlerts(h(), {}));
  int64_t rows = -1;
  ASSERT_FALSE(DBHandle.Query("SELECT COUNT(*) FROM alerts", {}, [&](const sql::Row& r) { rows = r.Int(0); }));
  EXPECT_EQ(rows, 1);  // gone for good

  Stat s1, s2;
  // 2^40 needs more than 32 bits, and 1.5 is exact in binary, so both can be compared for
  // equality.
  s1.StorageReads = 1LL << 40, s1.DataSend = 1.5;
  ASSERT_FALSE(s1.Create(h()));
  ASSERT_FALSE(s2.Create(h()));
  ASSERT_FALSE(s2.Delete(h()));
  auto [stats, e2] = GetAllStats(h());
  // s2 was deleted, so only s1 may be listed.
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].StorageReads, 1LL << 40);
  EXPECT_EQ(stats[0].DataSend, 1.5);

  ClusterHealthStatus ch;
  ch.ClusterID = 5;
  ch.ClusterHealth = R"({"nodes":[{"name":"n1","ok":true}]})";
  ASSERT_FALSE(ch.Create(h()));
  EXPECT_EQ(GetClusterHealthStatusByClusterID(h(), 5).value.ClusterHealth, ch.ClusterHealth);
  EXPECT_EQ(Set(GetAllClusterHealthStatus(h())).ids, std::vector<uint32_t>{ch.ID});
  ASSERT_FALSE(DeleteClusterHealthStatusByCluster(h(), 5));
  EXPECT_EQ(GetClusterHealthStatusByClusterID(h(), 5).err.Text(),
            "DB: Could not find cluster health status: record not found");

  JorvHealthStatus j;
  j.Name = "tessik";
  j.Value = R"({"active":true})";
  ASSERT_FALSE(j.Create(h()));
  EXPECT_EQ(GetJorvServicesHealthStatusByName(h(), "tessik").value.Value, j.Value);
  EXPECT_EQ(GetJorvServicesHealthStatusByName(h(), "nginx").err.Text(),
            "DB: Could not find JORV Services Status by name: record not found");
  JorvHealthStatus bad;
  bad.Name = "x";
  bad.Value = "not json";
  base::Error e = bad.Create(h());
  ASSERT_TRUE(e);
  // rfind with position 0 matches only at the start, so the fixed prefix is checked and the rest
  // of the message is left open.
  EXPECT_EQ(e.Text().rfind("DB: Could not create jorv_health_status : ", 0), 0u) << e.Text();

  // The maximum hides a failing database behind 0.
  Exec("DROP TABLE alerts");
  // Comes last because the table is dropped for good. A result of 0 can thus mean no alerts or a
  // failed query.
  EXPECT_EQ(GetMaximumQuenlorIDOfCluster(h(), 2), 0u);
}

}  // namespace
}  // namespace db
