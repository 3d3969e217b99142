// The parts of a cluster deletion that reach other subsystems, against a simulated controller and
// a simulated AWS: which calls reach the controller for which provider, with the cluster's lock
// given up around the provider detach, the session removal the appliance installs, and an AWS
// teardown that a repeated delete does not start twice.
#include "models/clusters/cluster_delete.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "db/clusters/alert.hpp"
#include "db/clusters/aws_status.hpp"
#include "db/providers/provider.hpp"
#include "models/clusters/cluster_lifecycle.hpp"
#include "models/clusters/info.hpp"
#include "peer/testing/aws_provider.hpp"
#include "peer/controller_call.hpp"
#include "peer/testing/aws_sim.hpp"
#include "peer/testing/bounded_call.hpp"
#include "peer/testing/cluster_sim_fixture.hpp"

namespace models {
namespace {

using Json = nlohmann::json;

class Delete : public peer::testing::ClusterSimTest {
 protected:
  void SetUp() override {
    ClusterSimTest::SetUp();
    SetJorv2SessionRemover({});
  }
  void TearDown() override {
    WaitClusterTasks();
    SetJorv2SessionRemover({});
    unsetenv("AWS_ENDPOINT_URL");
    ClusterSimTest::TearDown();
  }
  uint32_t StoredProvider(db::ProviderMode mode, const std::string& type, const Json& details) {
    db::Provider p;
    p.Mode = db::ProviderModeText(mode), p.Type = type, p.Name = type + "-provider", p.Region = "eu-central-1";
    p.Details = details.dump();
    EXPECT_FALSE(p.Create(h()));
    return p.ID;
  }
  // The detach alerts written for the cluster, as (provider ID, level).
  std::vector<std::pair<std::string, std::string>> DetachAlerts(uint32_t clusterID) {
    auto [rows, err] = db::GetAllAlerts(h());
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& a : rows)
      if (a.ClusterID == clusterID && a.SubType == "Detach General Storage Provider") out.emplace_back(a.ObjectID, a.Level);
    return out;
  }
};

TEST_F(Delete, OnlyAnEnabledClusterHasItsProviderDetachedAndItsSessionsRemoved) {
  const uint32_t provider = StoredProvider(db::ProviderMode::GeneralStorage, "S3", {{"bucket", "b"}});
  const std::string providerID = std::to_string(provider);
  struct Case {
    const char* status;
    bool provider;
    bool attached;  // the controller holds a provider; else it refuses the detach
    int detached, sessions;
    const char* alert;  // the detach alert's level; null: none
  } cases[] = {
      {"enabled", true, true, 1, 1, "Success"},
      {"enabled", true, false, 1, 1, "Failure"},  // logged; the deletion goes on
      {"enabled", false, true, 0, 1, nullptr},
      {"disabled", true, true, 0, 0, nullptr},
      {"Migrating", true, true, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.provider ? " with provider" : "") + (c.attached ? " attached" : ""));
    sim().ForgetCalls();
    sim().SetState({{"attached_provider", c.attached ? Json{{"id", 41}, {"type", "S3"}, {"details", Json::object()}} : Json()}});
    std::vector<uint32_t> sessionPorts;
    SetJorv2SessionRemover([&](app::Context&, uint32_t port) {
      sessionPorts.push_back(port);
      return base::Error();
    });
    auto cl = StoredCluster(c.status);
    if (c.provider) {
      cl.GeneralStorageProviderID = provider, cl.QuenlorGeneralStorageProviderID = 41;
      ASSERT_FALSE(cl.Update(h()));
    }
    // The detach takes the cluster's lock itself before it calls the controller: a deletion
    // that kept the lock would wait for itself, and the call arriving shows it gave it up.
    auto [ok, err] = peer::testing::Bounded([&] { return DeleteCluster(*ctx, cl.ID); },
                                            "the deletion kept the cluster's lock for the detach");
    EXPECT_FALSE(err) << err.Text();
    auto detaches = sim().Calls("api/storage_provider", "DELETE");
    EXPECT_EQ(detaches.size(), static_cast<size_t>(c.detached));
    for (const auto& call : detaches) EXPECT_EQ(call["request_id"], "req-test");
    auto alerts = DetachAlerts(cl.ID);
    if (c.alert) {
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_EQ(alerts[0].first, providerID);
      EXPECT_EQ(alerts[0].second, c.alert);
    } else {
      EXPECT_TRUE(alerts.empty());
    }
    if (c.attached) EXPECT_EQ(sim().State()["attached_provider"].is_null(), c.detached == 1);
    EXPECT_EQ(sessionPorts, std::vector<uint32_t>(c.sessions, static_cast<uint32_t>(sim().port)));
    EXPECT_TRUE(db::GetCluster(h(), cl.ID).err);
  }
}

TEST_F(Delete, WithoutAnInstalledSessionRemoverTheDeletionGoesOn) {
  auto cl = StoredCluster("enabled");
  EXPECT_FALSE(DeleteCluster(*ctx, cl.ID).err);
  EXPECT_TRUE(db::GetCluster(h(), cl.ID).err);
}

// With a simulated AWS beside the controller (started, like the controller, before the fixture
// moves into its folder); each test stores its provider with peer::testing::SimProvider.
class AwsDelete : public Delete {
 protected:
  static void SetUpTestSuite() {
    Delete::SetUpTestSuite();
    aws_ = new peer::testing::AwsSim();
  }
  static void TearDownTestSuite() {
    delete aws_;
    aws_ = nullptr;
    Delete::TearDownTestSuite();
  }
  void SetUp() override {
    Delete::SetUp();
    ASSERT_GT(aws().port, 0);
    aws().Control("POST", "reset");
    // A terminated instance is gone at the next look: the teardown never waits.
    aws().Control("PUT", "settings", {{"terminate_describes", 0}, {"pending_describes", 0}});
  }
  peer::testing::AwsSim& aws() { return *aws_; }

 private:
  static inline peer::testing::AwsSim* aws_ = nullptr;
};

TEST_F(AwsDelete, ARepeatedDeleteDoesNotStartASecondTeardown) {
  auto& aws = this->aws();
  peer::testing::SimProvider simProvider(aws, confs::Conf, db::DBHandle);
  const uint32_t provider = simProvider.ID;
  auto cl = StoredCluster("enabled");
  cl.Host = "aws", cl.ExecutionProviderID = provider, cl.Region = "eu-west-1";
  ASSERT_FALSE(cl.Update(h()));
  // The first teardown is held in its first call to AWS, which then fails.
  aws.Control("POST", "faults",
              {{"action", "DescribeAddresses"}, {"code", "UnauthorizedOperation"}, {"status", 403}, {"hold", true}});

  EXPECT_FALSE(DeleteCluster(*ctx, cl.ID).err);
  auto [again, err] = DeleteCluster(*ctx, cl.ID);
  EXPECT_EQ(err.Status(), 409);
  EXPECT_EQ(errors::ErrorBody({err}), R"({"code":10100109,"message":"Cluster deletion cannot proceed.","errors":[]})");
  aws.Control("POST", "release");
  WaitClusterTasks();

  // One teardown: with the provider's credentials, in the cluster's region, for this server's
  // cluster.
  auto [uuid, uerr] = NewInfoCtrl(*ctx).GetJORVUUIDDB();
  ASSERT_FALSE(uerr);
  Json first = aws.Control("GET", "log?action=DescribeAddresses");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["access_key"], aws.key);
  EXPECT_EQ(first[0]["region"], "eu-west-1");
  std::vector<std::string> values;
  for (const auto& [k, v] : first[0]["params"].items()) values.push_back(v.get<std::string>());
  EXPECT_NE(std::find(values.begin(), values.end(), uuid), values.end()) << first[0]["params"].dump();
  EXPECT_NE(std::find(values.begin(), values.end(), std::to_string(cl.ID)), values.end());
  // The failed teardown left the row with its failure: a new delete may try again.
  EXPECT_EQ(Reread(cl.ID).Status, db::AWSClusterStatusText(db::AWSClusterStatus::ErrorDeletingPublicIPs));
  EXPECT_FALSE(DeleteCluster(*ctx, cl.ID).err);
  WaitClusterTasks();
  EXPECT_EQ(aws.Control("GET", "log?action=DescribeAddresses").size(), 2u);
  EXPECT_TRUE(db::GetCluster(h(), cl.ID).err);  // this one went through
}

}  // namespace
}  // namespace models
