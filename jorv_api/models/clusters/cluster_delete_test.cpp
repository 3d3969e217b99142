// The parts of a cluster deletion that reach other subsystems: which are asked for, with the
// cluster's lock given up around the provider detach, and an AWS teardown that a repeated
// delete does not start twice.
#include "models/clusters/cluster_delete.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "models/clusters/cluster_lifecycle.hpp"
#include "peer/testing/cluster_sim_fixture.hpp"
#include "peer/controller_call.hpp"

namespace models {
namespace {

class Delete : public peer::testing::ClusterSimTest {
 protected:
  void SetUp() override {
    ClusterSimTest::SetUp();
    TeardownHooks() = {};
  }
  void TearDown() override {
    WaitClusterTasks();
    TeardownHooks() = {};
    ClusterSimTest::TearDown();
  }
};

TEST_F(Delete, OnlyAnEnabledClusterHasItsProviderDetachedAndItsSessionsRemoved) {
  struct Case {
    const char* status;
    bool provider;
    int detached, sessions;
  } cases[] = {
      {"enabled", true, 1, 1},
      {"enabled", false, 0, 1},
      {"disabled", true, 0, 0},
      {"Migrating", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.provider ? " with provider" : ""));
    int detached = 0, sessions = 0;
    TeardownHooks().deassignProvider = [&](app::Context&, uint32_t provider, uint32_t id) {
      EXPECT_EQ(provider, 5u);
      auto* mu = &peer::ClusterMutex(id);  // the deletion gave up the cluster's lock for the call
      EXPECT_TRUE(mu->try_lock());
      mu->unlock();
      ++detached;
      return base::Error("detach failed");  // logged; the deletion goes on
    };
    TeardownHooks().removeJorv2Session = [&](app::Context&, uint32_t port) {
      EXPECT_EQ(port, sim().port);
      ++sessions;
      return base::Error();
    };
    auto cl = StoredCluster(c.status);
    if (c.provider) {
      cl.GeneralStorageProviderID = 5;
      ASSERT_FALSE(cl.Update(h()));
    }
    auto [ok, err] = DeleteCluster(*ctx, cl.ID);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(detached, c.detached);
    EXPECT_EQ(sessions, c.sessions);
    EXPECT_TRUE(db::GetCluster(h(), cl.ID).err);
  }
}

TEST_F(Delete, ARepeatedDeleteDoesNotStartASecondTeardown) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int started = 0;
  TeardownHooks().deleteAWSCluster = [&](app::Context&, const std::string& uuid, uint32_t provider,
                                         const std::string& region, db::Cluster row) {
    EXPECT_FALSE(uuid.empty());
    EXPECT_EQ(provider, 3u);
    EXPECT_EQ(region, "eu-1");
    EXPECT_EQ(row.Status, "Deleting Cluster");
    std::unique_lock<std::mutex> g(mu);
    ++started;
    cv.wait(g, [&] { return release; });
  };
  auto cl = StoredCluster("enabled");
  cl.Host = "aws", cl.ExecutionProviderID = 3, cl.Region = "eu-1";
  ASSERT_FALSE(cl.Update(h()));

  EXPECT_FALSE(DeleteCluster(*ctx, cl.ID).err);
  auto [again, err] = DeleteCluster(*ctx, cl.ID);
  EXPECT_EQ(err.Status(), 409);
  EXPECT_EQ(errors::ErrorBody({err}), R"({"code":10100109,"message":"Cluster deletion cannot proceed.","errors":[]})");
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  WaitClusterTasks();
  EXPECT_EQ(started, 1);
  // The teardown ended without deleting the row (a failed one): a new delete may try again.
  EXPECT_FALSE(DeleteCluster(*ctx, cl.ID).err);
  WaitClusterTasks();
  EXPECT_EQ(started, 2);
}

}  // namespace
}  // namespace models
