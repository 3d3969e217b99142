/*
 * Drives the port draw, the create and the removal against a simulated cluster controller, and
 * checks the requests it received, the error codes returned and the ports left on the instance
 * rows. The fixture prepares an enabled cluster with a public key file and a run of two VMs; the
 * tests then narrow the port range or set the simulator's state to force one outcome.
 * Configuration and held ports are global to the process, so both have to be put back after use.
 */
#include "models/instances/recipe_ssh.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/test_clock.hpp"
#include "peer/testing/cluster_sim_fixture.hpp"
#include "db/instances/instance.hpp"
#include "errors/errors.hpp"

namespace models {
namespace {

class RecipeSSHTest : public peer::testing::ClusterSimTest {
 protected:
  void SetUp() override {
    ClusterSimTest::SetUp();
    saved = confs::Conf;
    confs::Conf.CreateInstanceJORVConnectionRetriesPer10Secs = 2;
    // Replaces the ten second pause between polls, so that the create that times out gets through
    // its three polls without waiting.
    clock.pause = [](std::chrono::milliseconds) {};
    cl = StoredCluster("enabled");
    cl.SSHKeyPairName = "recipes";
    ASSERT_FALSE(db::updateFields(h(), cl, "cluster", {"SSHKeyPairName"}));
    std::filesystem::create_directories(confs::Conf.HomeFolder + "/.ssh");
    std::ofstream(confs::Conf.HomeFolder + "/.ssh/recipes.pub") << "ssh-ed25519 AAAA recipes\n";
    a = VM(30), b = VM(31);
    run = {cl.ID, {{a.ID, "ubuntu"}, {b.ID, "centos"}}};
  }
  void TearDown() override {
    confs::Conf = saved;
    ClusterSimTest::TearDown();
  }
  db::Instance VM(uint32_t quenlorID) {
    db::Instance i;
    i.Name = "vm" + std::to_string(quenlorID), i.ClusterID = cl.ID, i.QuenlorID = quenlorID;
    // EXPECT and not ASSERT: GoogleTest's ASSERT macros return without a value, which doesn't
    // compile in a function that returns one.
    EXPECT_FALSE(i.Create(h()));
    return i;
  }
  std::optional<uint32_t> Port(uint32_t id) {
    // Reads the row afresh, since the members a and b are copies that don't follow what the tested
    // calls store.
    auto [row, err] = db::GetInstanceByID(h(), id);
    EXPECT_FALSE(err);
    return row.ReversedPort;
  }
  static int64_t Code(const base::Error& e) {
    const auto* j = errors::AsJson(e);
    // An error that carries no JSON code gives 0, so a comparison with an expected code fails
    // cleanly and no null is read.
    return j ? j->ErrorCode : 0;
  }
  void Range(int64_t lo, int64_t hi) {
    confs::Conf.MinRecipeSSHTunnelPort = lo;
    confs::Conf.MaxRecipeSSHTunnelPort = hi;
  }

  app::TestClock clock;
  confs::Configuration saved;
  db::Cluster cl;
  db::Instance a, b;
  RecipeTunnelRun run;
};

TEST_F(RecipeSSHTest, EveryVMIsConnectedOnAPortOfItsOwn) {
  auto res = createTunnelFromVMsToJorv(*ctx, run);
  ASSERT_FALSE(res.err) << res.err.Text();
  auto posted = json::parse(sim().Calls("api/instances_jorv_connections", "POST")[0]["body"].get<std::string>());
  EXPECT_EQ(posted["public_key"], "ssh-ed25519 AAAA recipes\n");
  ASSERT_EQ(posted["instance_info"].size(), 2u);
  EXPECT_EQ(posted["instance_info"][0]["instance_id"], 30);
  EXPECT_EQ(posted["instance_info"][1]["user_name"], "centos");
  ASSERT_EQ(res.value.size(), 2u);
  EXPECT_EQ(res.value[0].InstanceID, 30u);
  EXPECT_EQ(res.value[1].Username, "centos");
  auto pa = Port(a.ID), pb = Port(b.ID);
  ASSERT_TRUE(pa && pb);
  EXPECT_NE(*pa, *pb);
  EXPECT_EQ(*pa, posted["instance_info"][0]["port"].get<uint32_t>());
  EXPECT_GE(*pa, 15000u);
  EXPECT_LT(*pa, 16000u);

  // A removal clears the port; a refused removal keeps it.
  ASSERT_FALSE(DeleteTunnelFromVMToJORV(*ctx, a.ID).err);
  EXPECT_FALSE(Port(a.ID));
  EXPECT_EQ(sim().Calls("api/instances/30/jorv_connection", "DELETE").size(), 1u);
  auto refused = DeleteTunnelFromVMToJORV(*ctx, a.ID);  // the simulator has no connection left
  EXPECT_EQ(refused.err.Status(), 500);
  EXPECT_EQ(Code(refused.err), 10109122);
  EXPECT_EQ(Port(b.ID), pb);
}

TEST_F(RecipeSSHTest, PortDrawsAvoidHeldPortsAndEndWhenTheRangeIsFull) {
  Range(15000, 15004);
  // 15000 held by a VM of any cluster, 15001 would clash with the server's port, 15002 drawn
  // by the caller: only 15003 is left.
  a.ReversedPort = 15000;
  ASSERT_FALSE(db::updateFields(h(), a, "instance", {"ReversedPort"}));
  confs::Conf.ServerPort = 15001 + static_cast<int64_t>(confs::Conf.ClusterSecureExposePortOffset);
  // The draw is random, so a single right answer could be luck. Each round releases 15003, or the
  // next one would find no port.
  for (int i = 0; i < 20; ++i) {
    auto p = reserveSSHTunnelPort(*ctx, {15002});
    ASSERT_FALSE(p.err) << p.err.Text();
    EXPECT_EQ(p.value, 15003u);
    ReleaseSSHTunnelPort(p.value);
  }
  // A port drawn by a create that is still running is not drawn again by another.
  auto held = reserveSSHTunnelPort(*ctx, {15002});
  ASSERT_FALSE(held.err);
  // 15003 is now held and 15002 is no longer passed as picked, which leaves 15002 as the one free
  // port; the draw after this finds nothing.
  auto full = reserveSSHTunnelPort(*ctx, {});
  ASSERT_FALSE(full.err) << full.err.Text();
  EXPECT_EQ(full.value, 15002u);
  auto none = reserveSSHTunnelPort(*ctx, {});
  ASSERT_TRUE(none.err);
  EXPECT_EQ(Code(none.err), 10109414);
  // Without these releases both ports would stay held for later tests in the same process.
  ReleaseSSHTunnelPort(held.value);
  ReleaseSSHTunnelPort(full.value);

  // A run needing more ports than the range has fails before asking the controller.
  Range(15000, 15001);
  // Takes 15000 off the row again; while stored there it counts as taken, and already the first
  // VM's draw would fail.
  a.ReversedPort.reset();
  ASSERT_FALSE(db::updateFields(h(), a, "instance", {"ReversedPort"}));
  confs::Conf.ServerPort = 8999;
  // VM 30 draws 15000, the one port of the range, and VM 31 finds none, so the create returns
  // before its POST.
  auto res = createTunnelFromVMsToJorv(*ctx, run);
  EXPECT_EQ(Code(res.err), 10109414);
  EXPECT_TRUE(sim().Calls("api/instances_jorv_connections").empty());
}

TEST_F(RecipeSSHTest, AFailedCreateClearsThePortsItStored) {
  // Two ports for two VMs: whichever VM 30 gets, the listed entries name it; VM 31 never
  // appears, so the create times out after VM 30's port was stored.
  Range(15010, 15012);
  sim().SetState({{"jorv_connections_hold", true},
                  {"jorv_connections", json::array({
                                           {{"instance_id", 30}, {"reserved_port", 15010}, {"error", ""}},
                                           {{"instance_id", 30}, {"reserved_port", 15011}, {"error", ""}},
                                       })}});
  // Only the entry with VM 30's own port matches, so each poll counts one VM of two. The first
  // poll stores the port, and the clean-up after the third clears it.
  auto res = createTunnelFromVMsToJorv(*ctx, run);
  EXPECT_EQ(Code(res.err), 10109403);
  EXPECT_EQ(res.err.Text().find("Failed to connect all recipe Instance with the JORV VM.") != std::string::npos, true);
  EXPECT_EQ(sim().Calls("api/instances_jorv_connections", "GET").size(), 3u);  // retries + 1
  EXPECT_FALSE(Port(a.ID));
  EXPECT_FALSE(Port(b.ID));

  // An entry with an error ends the create at once, with the entry's text.
  sim().Reset();
  sim().SetState({{"jorv_connection_error", "key refused"}});
  // Needs both ports of the range again, so it can get as far as polling only because the failed
  // create let go of them.
  res = createTunnelFromVMsToJorv(*ctx, run);
  EXPECT_EQ(Code(res.err), 10109400);
  EXPECT_NE(res.err.Text().find("key refused"), std::string::npos);
  EXPECT_EQ(sim().Calls("api/instances_jorv_connections", "GET").size(), 1u);
  EXPECT_FALSE(Port(a.ID));
}

TEST_F(RecipeSSHTest, RefusalsBeforeAndAtTheController) {
  std::filesystem::remove(confs::Conf.HomeFolder + "/.ssh/recipes.pub");
  EXPECT_EQ(Code(createTunnelFromVMsToJorv(*ctx, run).err), 10109396);
  EXPECT_TRUE(sim().Calls().empty());
  std::ofstream(confs::Conf.HomeFolder + "/.ssh/recipes.pub") << "k";

  sim().Fault({{"kind", "error"},
               {"path", "api/instances_jorv_connections"},
               {"method", "POST"},
               {"status", 400},
               {"body", {{"code", 12}, {"message", "bad\nkey"}, {"errors", json::array()}}}});
  auto res = createTunnelFromVMsToJorv(*ctx, run);
  // The controller's code 12 is raised by an offset of 11000000, and the line break in its message
  // becomes a blank.
  EXPECT_EQ(Code(res.err), 11000012);
  EXPECT_EQ(errors::AsJson(res.err)->Message, "bad key");

  // Both calls read the cluster row themselves, so changing the table is enough and the fixture's
  // older copy in cl doesn't matter.
  Exec("UPDATE clusters SET status='disabled'");
  EXPECT_EQ(Code(createTunnelFromVMsToJorv(*ctx, run).err), 10109398);
  EXPECT_EQ(Code(DeleteTunnelFromVMToJORV(*ctx, a.ID).err), 10109394);
}

}  // namespace
}  // namespace models
