// Fixture of the cluster-operation tests: a fresh database, one simulated controller for the
// whole suite (reset before every test), a context whose connector logs in to it from a
// folder of its own, and helpers to store clusters and read rows back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "db/clusters/cluster.hpp"
#include "db/db_test_fixture.hpp"
#include "db/clusters/node.hpp"
#include "db/clusters/storage.hpp"
#include "peer/testing/quenlor_sim.hpp"

namespace peer::testing {

class ClusterSimTest : public db::testing::DBTest {
 protected:
  using json = nlohmann::json;

  static void SetUpTestSuite() {
    UseSimCredentials();
    sim_ = new QuenlorSim();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    DBTest::SetUp();
    sim().Reset();
    char t[] = "/tmp/cluster_sim_test_XXXXXX";
    dir_ = mkdtemp(t);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);  // the connector's session files
    confs::Conf.HomeFolder = dir_;
    confs::Conf.AuthorizedKeysFile = dir_ + "/authorized_keys";
    confs::Conf.ScriptsPath = dir_ + "/scripts";
    ctx = std::make_unique<app::Context>(uxlog::RequestLog("req-test", "admin"), db::DBHandle, confs::Conf);
  }
  void TearDown() override {
    ctx.reset();
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  QuenlorSim& sim() { return *sim_; }

  // A cluster row on the simulator's port (or another port).
  db::Cluster StoredCluster(const std::string& status, const std::string& name = "c1", uint32_t port = 0) {
    db::Cluster c;
    c.Name = name, c.Status = status, c.Port = port ? port : static_cast<uint32_t>(sim().port);
    c.Host = "orvella";
    EXPECT_FALSE(c.Create(h()));
    return c;
  }
  db::Cluster Reread(uint32_t id) {
    auto [c, err] = db::GetCluster(h(), id);
    EXPECT_FALSE(err) << err.Text();
    return c;
  }
  std::vector<db::Node> Nodes(uint32_t clusterID) {
    auto [rows, err] = db::GetNodesByCluster(h(), clusterID);
    return rows;
  }
  std::vector<db::Storage> Storages(uint32_t nodeID) {
    auto [rows, err] = db::GetStoragesByNode(h(), nodeID);
    return rows;
  }
  // A node entry as the controller reports it.
  static json NodeEntry(const std::string& id, const std::string& group, const std::string& type = "primary") {
    return {{"id", id},           {"blade_id", 1},          {"chassis_id", "ch-" + id},
            {"total_cores", 16},  {"cluster_id", 99},       {"used_cores", 2},
            {"total_memory", 64}, {"avail_memory", 10},     {"zkgroup_id", group},
            {"vms", 3},           {"type", type},           {"state", "ACTIVE"},
            {"virtual_memory", 16}, {"committed_memory", 8}, {"committed_vcpus", 4},
            {"virtual_cores", 32}, {"reserved_cores", 1},   {"zelkova_version", "2.1"},
            {"mac_address", "02:00:00:00:00:" + id.substr(id.size() - 1)},
            {"quenlor_ip", "10.0.0." + id.substr(id.size() - 1)},
            {"contains_controller", type == "primary"}};
  }
  static json StorageEntry(const std::string& id, uint32_t total, uint32_t used) {
    return {{"id", id}, {"total_mb", total}, {"used_mb", used}, {"state", "ready"}};
  }

  std::unique_ptr<app::Context> ctx;

 private:
  static inline QuenlorSim* sim_ = nullptr;
  std::string dir_;
  std::filesystem::path old_;
};

}  // namespace peer::testing
