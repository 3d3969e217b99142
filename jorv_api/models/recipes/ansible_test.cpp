/*
 * Drives the playbook stage against a test database and a temporary folder tree, then judges it by
 * the rows, files, locks and containers it leaves behind. One fixture lays out a home folder with
 * keys, a template and a cluster, and its tests run the folder and configuration steps, which need
 * no engine. A second fixture builds on it, points the settings at a shared container engine and
 * runs the whole stage, where the first word of the template's playbook tells the test image how
 * to behave. The settings are one global that fixtures and tests overwrite, so the saved copy has
 * to be put back after each test.
 */
#include "models/recipes/ansible.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "db/clusters/cluster.hpp"
#include "db/db_test_fixture.hpp"
#include "db/instances/instance.hpp"
#include "db/recipes/recipe.hpp"
#include "db/recipes/recipe_installed_template.hpp"
#include "docker/testing_engine.hpp"
#include "os/test_folder.hpp"
#include "peer/cluster_locks.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string Read(const std::string& path) { return os::testing::ReadFile(path); }

// Continues the search behind the inserted text, so a replacement that itself contains `from` is
// not replaced again. `from` must not be empty: an empty search matches at every position and the
// loop would not end.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Replaces the content of an existing file, since opening without an append flag truncates it.
// Tests rely on this to swap the playbook or the configuration between runs.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The message of an error: the JSON body's for a coded one.
std::string Message(const base::Error& e) { return errors::AsJson(e) ? errors::AsJson(e)->Message : e.Text(); }

// Finds testdata through the path this source had when it was compiled, so the source tree must
// still be at that place when the tests run.
std::string Golden(const std::string& name) {
  return Read((fs::path(__FILE__).parent_path() / "testdata" / name).string());
}

// Waits (bounded) until the condition holds; false when it never did.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  // The steady clock keeps the limit right when the system time is changed during the wait.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline: the condition may have come true during the final sleep.
  return cond();
}

// Each test gets its own cluster, key files and template. The helpers below make rows in that
// cluster and build targets from them, so a test states just what differs from the usual case.
class Playbook : public db::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Must be taken before the first change to the global settings, because TearDown writes this
    // copy back.
    saved = confs::Conf;
    confs::Conf.HomeFolder = dir / "home";
    confs::Conf.RecipeFolder = dir / "recipes";
    confs::Conf.UserRecipesFolderName = "user";
    ctx = std::make_unique<app::Context>(uxlog::RequestLog("req-test", "admin"), db::DBHandle, confs::Conf);

    cluster.Name = "c1";
    cluster.Status = "enabled";
    ASSERT_FALSE(cluster.Create(h()));
    // The key pair's name contains the row's ID, which is known only after Create; hence the
    // separate update of that one column.
    cluster.SSHKeyPairName = "id_rsa_recipes_cluster_id_" + std::to_string(cluster.ID);
    ASSERT_FALSE(db::updateFields(h(), cluster, "cluster", {"SSHKeyPairName"}));
    Write(confs::Conf.HomeFolder + "/.ssh/" + cluster.SSHKeyPairName, "PRIVATE");
    Write(confs::Conf.HomeFolder + "/.ssh/" + cluster.SSHKeyPairName + ".pub", "PUBLIC");
    // Lies in the same folder as the cluster's pair on purpose: tests check that this key is
    // neither copied into an execution, overwritten, nor visible inside the container.
    Write(confs::Conf.HomeFolder + "/.ssh/manager_vm.pem", "SERVER KEY");

    T = confs::Conf.RecipeFolder + "/user/app_1";
    Write(T + "/ansible/inventory/hosts", "# the template's own\n");
    Write(T + "/ansible/inventory/group_vars/all.yml", "x: 1\n");
    Write(T + "/ansible/playbooks/main.yml", "exit 0\n");
    // Holds two log_path lines: the one at the start of a line is to be replaced, the indented one
    // has to survive unchanged.
    Write(T + "/ansible/ansible.cfg", "[defaults]\nlog_path=/var/log/mine.log\nforks = 5\n  log_path = indented\n");
  }
  // GoogleTest calls this even when SetUp failed or skipped the test, so changed settings don't
  // leak into the next test.
  void TearDown() override { confs::Conf = saved; }

  db::Instance instance(const std::string& name, uint32_t port, const std::string& os = "linux") {
    db::Instance i;
    i.Name = name;
    i.ClusterID = cluster.ID;
    i.ReversedPort = port;
    i.OSDistro = os;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not compile in
    // a function that returns one.
    EXPECT_FALSE(i.Create(h()));
    return i;
  }
  // A recipe row on an installed-template copy of the given prefix.
  db::Recipe recipe(const std::string& prefix = "app_1") {
    // The template row comes first since the recipe row refers to its ID. The prefix is stored on
    // the template row, and the stage has to get from the recipe row to it to find its folders.
    db::RecipeInstalledTemplate t;
    t.Name = "App";
    t.RecipePrefix = prefix;
    EXPECT_FALSE(t.Create(h()));
    db::Recipe r;
    r.TemplateID = t.ID;
    // The starting status; a row still showing it after a run was not touched by the stage.
    r.Status = "BUILD";
    r.ClusterID = cluster.ID;
    EXPECT_FALSE(r.Create(h()));
    return r;
  }
  // The execution folder expected for a row: prefix "app_1" and row 5 give
  // "executions/app_1_installed_recipe_5" under the recipe folder.
  std::string E(const db::Recipe& r, const std::string& prefix = "app_1") {
    return confs::Conf.RecipeFolder + "/executions/" + prefix + "_installed_recipe_" + std::to_string(r.ID);
  }
  // Reads the row again, because the stage writes to the database and the caller's `r` keeps its
  // old status.
  std::string status(const db::Recipe& r) { return db::GetRecipe(h(), r.ID).value.Status; }

  // Leaves ReExecRecipe unset; the test of reruns sets it itself. The cluster is the fixture's, so
  // a target on another cluster must overwrite ClusterID afterwards.
  models::quenlorRecipe target(const db::Recipe& r, std::vector<models::ApplicationInstanceInfo> vms) {
    models::quenlorRecipe t;
    t.ID = "q";
    t.Name = "App";
    t.ClusterID = cluster.ID;
    t.RecipeID = r.ID;
    t.Instances = std::move(vms);
    return t;
  }

  os::testing::TempDir dir;
  confs::Configuration saved;
  std::unique_ptr<app::Context> ctx;
  db::Cluster cluster;
  // The template's folder under the user recipes, set in SetUp; tests rewrite its playbook and
  // configuration to steer a run.
  std::string T;
};

TEST_F(Playbook, WritesTheInventoryHostVarsAndStoresWhatTheFirstRunAsked) {
  auto web = instance("web-vm", 15001);
  auto win = instance("win-vm", 15002, "windows");
  auto r = recipe();
  // The braces give, among others, the groups, the host variables and the user name. The motd
  // value contains a colon followed by a space and a line break, both of which would change the
  // meaning of unquoted YAML.
  models::ApplicationInstanceInfo a{web.ID, "q1", {}, {"web", "db"}, {{"port", "8080"}, {"motd", "hi: there\n- x"}}, "ubuntu", 0};
  models::ApplicationInstanceInfo b{win.ID, "q2", {}, {"db", "bad group: x"}, {}, "Administrator", 0};
  ASSERT_FALSE(models::CreateAnsibleFolderStructure(*ctx, {target(r, {a, b})}));
  EXPECT_EQ(status(r), "PREPARING ANSIBLE FILES");

  // Row IDs differ from run to run, so the golden file has fixed names that are exchanged for the
  // real ones here. The slash in "/KEY" limits the last exchange to the end of a path.
  std::string golden = ReplaceAll(ReplaceAll(ReplaceAll(Golden("hosts.golden"), "instance-A", "instance-" + std::to_string(web.ID)),
                                             "instance-B", "instance-" + std::to_string(win.ID)),
                                  "/KEY", "/" + cluster.SSHKeyPairName);
  // The generated inventory is appended to the template's own hosts file, whose line stays in
  // front.
  EXPECT_EQ(Read(E(r) + "/hosts"), "# the template's own\n" + golden);
  EXPECT_EQ(Read(E(r) + "/group_vars/all.yml"), "x: 1\n");
  // Variables come out in key order, motd before port, although port was given first. Only the
  // value that needs it is quoted, with its line break written as an escape.
  EXPECT_EQ(Read(E(r) + "/host_vars/instance-" + std::to_string(web.ID) + "/main.yml"),
            "---\nmotd: \"hi: there\\n- x\"\nport: 8080\n");
  EXPECT_EQ(Read(E(r) + "/host_vars/instance-" + std::to_string(win.ID) + "/main.yml"), "---\n");

  // The first run stores what was asked on the instance row as JSON; later runs read it from
  // there.
  auto row = db::GetInstanceByID(h(), web.ID).value;
  EXPECT_EQ(row.UserName, "ubuntu");
  EXPECT_EQ(row.InventoryGroups, R"(["web","db"])");
  EXPECT_EQ(row.HostVars, R"({"motd":"hi: there\n- x","port":"8080"})");
  // An instance asked without variables gets the JSON text null, not an empty object.
  EXPECT_EQ(db::GetInstanceByID(h(), win.ID).value.HostVars, "null");
}

TEST_F(Playbook, TargetsOnTwoClustersShareOneExecutionNamedAfterTheFirst) {
  db::Cluster other;
  other.Name = "c2";
  other.Status = "enabled";
  ASSERT_FALSE(other.Create(h()));
  other.SSHKeyPairName = "id_rsa_recipes_cluster_id_" + std::to_string(other.ID);
  ASSERT_FALSE(db::updateFields(h(), other, "cluster", {"SSHKeyPairName"}));
  auto a = instance("a", 15020);
  db::Instance b;
  b.Name = "b";
  b.ClusterID = other.ID;
  b.ReversedPort = 15021;
  ASSERT_FALSE(b.Create(h()));
  auto r1 = recipe();
  auto r2 = recipe();
  auto t1 = target(r1, {{a.ID, "q", {}, {"web"}, {}, "u1", 0}});
  auto t2 = target(r2, {{b.ID, "q", {}, {"web", "db"}, {}, "u2", 0}});
  // Has to match the cluster of instance b, as the target helper filled in the fixture's cluster.
  t2.ClusterID = other.ID;
  ASSERT_FALSE(models::CreateAnsibleFolderStructure(*ctx, {t1, t2}));
  std::string A = "instance-" + std::to_string(a.ID), B = "instance-" + std::to_string(b.ID);
  std::string hosts = Read(E(r1) + "/hosts");
  // The key path is the one inside the container, and it belongs to the second target's own
  // cluster.
  EXPECT_NE(hosts.find("/root/.ssh/" + other.SSHKeyPairName + "\n"), std::string::npos) << hosts;
  // The first target's host blocks close with one empty line, and the second target's host follows
  // at the same indentation.
  EXPECT_NE(hosts.find("      \n\n    " + B + ":\n"), std::string::npos) << hosts;
  // Groups are merged over the targets, not repeated for each: web lists A and then B, db only B.
  // The group of all instances comes first, then the others in alphabetical order.
  EXPECT_TRUE(hosts.ends_with("  children:\n    instances:\n      hosts:\n        " + A + ":\n        " + B +
                              ":\n    db:\n      hosts:\n        " + B + ":\n    web:\n      hosts:\n        " + A +
                              ":\n        " + B + ":\n"))
      << hosts;
  EXPECT_FALSE(fs::exists(E(r2)));
  // Only the first target's row receives the stage's status; the second keeps the one it was
  // created with.
  EXPECT_EQ(status(r2), "BUILD");
}

TEST_F(Playbook, ALaterRunUsesTheStoredGroupsAndVarsAndARerunMustAskASubset) {
  auto vm = instance("vm", 15003);
  vm.InventoryGroups = R"(["web","db"])";
  vm.HostVars = R"({"port":"8080","extra":"1"})";
  ASSERT_FALSE(db::updateFields(h(), vm, "instance", {"InventoryGroups", "HostVars"}));
  struct Case {
    const char* name;
    std::vector<std::string> groups;
    std::map<std::string, std::string> vars;
    bool reExec;
    std::string err;
  };
  // Stored are the groups web and db, with port 8080 and extra 1. A run that is no rerun may ask
  // for anything, and the stored values are used instead. A rerun may ask for less, such as db
  // alone, but "cache" is not among the stored groups and port 9090 differs from 8080, so both are
  // refused.
  const Case cases[] = {
      {"first run of another template", {"other"}, {{"port", "1"}}, false, ""},
      {"rerun asking a subset", {"db"}, {{"port", "8080"}}, true, ""},
      {"rerun asking a new group", {"web", "cache"}, {}, true, "Can not match all Groups for instance vm"},
      {"rerun asking another value", {}, {{"port", "9090"}}, true, "Can not match all Host vars for instance vm"},
  };
  for (const auto& c : cases) {
    // A new row for each case gives each its own execution folder, while the instance row is
    // shared. Had the first case stored its own request, the checks of the second would fail.
    auto r = recipe();
    auto t = target(r, {{vm.ID, "q", {}, c.groups, c.vars, "root", 0}});
    t.ReExecRecipe = std::make_shared<bool>(c.reExec);
    auto err = models::CreateAnsibleFolderStructure(*ctx, {t});
    EXPECT_EQ(Message(err), c.err) << c.name;
    if (!c.err.empty()) {
      ASSERT_TRUE(errors::AsJson(err)) << c.name;
      EXPECT_EQ(errors::AsJson(err)->ErrorCode, 10113147) << c.name;
      continue;
    }
    std::string hosts = Read(E(r) + "/hosts");
    EXPECT_NE(hosts.find("    web:\n      hosts:\n        instance-" + std::to_string(vm.ID)), std::string::npos) << c.name;
    EXPECT_EQ(hosts.find("other"), std::string::npos) << c.name;
    // Both stored variables are written, also extra, which no case asks for.
    EXPECT_EQ(Read(E(r) + "/host_vars/instance-" + std::to_string(vm.ID) + "/main.yml"), "---\nextra: 1\nport: 8080\n")
        << c.name;
  }
}

TEST_F(Playbook, FolderStepFailures) {
  auto vm = instance("vm", 15004);
  auto noPort = instance("np", 0);
  // The helper always sets a port, so it is cleared here and the column updated to have a row with
  // no port at all.
  noPort.ReversedPort.reset();
  ASSERT_FALSE(db::updateFields(h(), noPort, "instance", {"ReversedPort"}));
  auto bad = instance("bad", 15005);
  bad.InventoryGroups = "{not json";
  ASSERT_FALSE(db::updateFields(h(), bad, "instance", {"InventoryGroups"}));
  auto r = recipe();
  auto escaping = recipe("../../etc");
  auto noInventory = recipe("app_2");
  // Creates the template's ansible folder without an inventory in it, so the failure comes from
  // copying and not from a missing template.
  fs::create_directories(confs::Conf.RecipeFolder + "/user/app_2/ansible");
  models::quenlorRecipe missing;
  missing.RecipeID = 999999;

  struct Case {
    const char* name;
    std::vector<models::quenlorRecipe> targets;
    std::string err;
    int64_t code;
  };
  // Code 0 stands for a plain error without a JSON body. An empty text means that only the code is
  // compared, not the wording.
  const Case cases[] = {
      {"no targets", {}, "Quenlor Recipe table is empty. No Ansible folder structure will be created", 0},
      {"no recipe row", {missing}, "Could not find recipe in DB", 0},
      {"prefix leaving the folders", {target(escaping, {})}, "Recipe prefix \"../../etc\" is not a folder name", 0},
      {"no such instance", {target(r, {{424242, "", {}, {}, {}, "u", 0}})}, "", 10113147},
      {"no tunnel port", {target(r, {{noPort.ID, "", {}, {}, {}, "u", 0}})}, "Instance np has no connection back to the server", 10113147},
      {"stored groups unreadable", {target(r, {{bad.ID, "", {}, {}, {}, "u", 0}})}, "Can not parse DB groupVars of instance :bad", 10113147},
      {"template without inventory", {target(noInventory, {{vm.ID, "", {}, {}, {}, "u", 0}})}, "", 10113149},
  };
  for (const auto& c : cases) {
    auto err = models::CreateAnsibleFolderStructure(*ctx, c.targets);
    ASSERT_TRUE(err) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(Message(err), c.err) << c.name;
    }
    EXPECT_EQ(errors::AsJson(err) ? errors::AsJson(err)->ErrorCode : 0, c.code) << c.name << ": " << err.Text();
  }
  EXPECT_FALSE(fs::exists(confs::Conf.RecipeFolder + "/etc"));
  // The instance lock is free again after every failure.
  EXPECT_TRUE(peer::updateClusterInstancesMx(cluster.ID).try_lock());
  // Gives back the lock that the try_lock above has just taken.
  peer::updateClusterInstancesMx(cluster.ID).unlock();
}

TEST_F(Playbook, TheInventoryCopyNeverLeavesTheTemplate) {
  auto vm = instance("vm", 15006);
  const std::string ssh = confs::Conf.HomeFolder + "/.ssh";
  struct Case {
    const char* name;
    const char* inventory;  // what ansible/inventory is: a link to this, "" for a folder
    const char* hosts;      // what inventory/hosts is: a link to this, "" for a file
    bool copied;
  };
  const std::string key = ssh + "/manager_vm.pem";
  // A relative link is resolved from the folder that holds it. From the template's ansible folder,
  // four steps up pass app_N, user and recipes and reach the temporary folder, where home/.ssh
  // lies. The link to ../playbooks/main.yml stays inside the template but leaves the inventory,
  // and is refused as well.
  const Case cases[] = {
      {"inventory a link to the key folder", ssh.c_str(), "", false},
      {"inventory a link climbing out", "../../../../home/.ssh", "", false},
      {"hosts a link to a key", "", key.c_str(), false},
      {"hosts a link out of the inventory", "", "../playbooks/main.yml", false},
      {"inventory a link inside", "inv", "", true},
      {"hosts a link inside", "", "group_vars/all.yml", true},
  };
  // Prefixes start at app_11, clear of the app_1 template made in SetUp, and each case gets a
  // template of its own.
  int n = 10;
  for (const auto& c : cases) {
    const std::string prefix = "app_" + std::to_string(++n);
    const std::string t = confs::Conf.RecipeFolder + "/user/" + prefix + "/ansible";
    Write(t + "/playbooks/main.yml", "exit 0\n");
    // When inventory is to be a link, the real files go into the sibling folder inv, leaving the
    // name inventory free for the link.
    const std::string inv = t + (*c.inventory ? "/inv" : "/inventory");
    Write(inv + "/group_vars/all.yml", "x: 1\n");
    if (*c.inventory) fs::create_symlink(c.inventory, t + "/inventory");
    if (*c.hosts) fs::create_symlink(c.hosts, inv + "/hosts");
    if (!*c.hosts) Write(inv + "/hosts", "# hosts\n");
    auto r = recipe(prefix);
    auto err = models::CreateAnsibleFolderStructure(*ctx, {target(r, {{vm.ID, "", {}, {}, {}, "u", 0}})});
    // Generated hosts are appended to the copied file, so following a link to the key would have
    // changed the key itself.
    EXPECT_EQ(Read(key), "SERVER KEY") << c.name;
    EXPECT_FALSE(fs::exists(E(r, prefix) + "/manager_vm.pem")) << c.name;
    if (!c.copied) {
      EXPECT_TRUE(err) << c.name;
      EXPECT_EQ(errors::AsJson(err) ? errors::AsJson(err)->ErrorCode : 0, 10113149) << c.name << ": " << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    // Compares only the first five characters: where hosts is a link to group_vars/all.yml, the
    // generated blocks land in that copied file, behind its "x: 1" line.
    EXPECT_EQ(Read(E(r, prefix) + "/group_vars/all.yml").substr(0, 5), "x: 1\n") << c.name;
    EXPECT_NE(Read(E(r, prefix) + "/hosts").find("instance-" + std::to_string(vm.ID)), std::string::npos) << c.name;
    // The link is copied as a link with the same relative text, so it points into the copy and not
    // back at the template.
    if (*c.hosts) EXPECT_EQ(fs::read_symlink(E(r, prefix) + "/hosts"), c.hosts) << c.name;
    // Writing through the copied link must leave the template's own file as it was, or each run
    // would add its hosts to the template.
    EXPECT_EQ(Read(inv + "/group_vars/all.yml"), "x: 1\n") << c.name;
  }
}

TEST_F(Playbook, AnsibleCfgPointsAtTheExecutionLogAndDoesNotGrow) {
  auto r = recipe();
  std::string cfg = T + "/ansible/ansible.cfg";
  ::chmod(cfg.c_str(), 0640);
  const std::string want = "[defaults]\nlog_path = ../../execution/ansible.log\nforks = 5\n  log_path = indented\n";
  // The second and third run start from a file already changed, and have to give the same text
  // again.
  for (int run = 0; run < 3; ++run) {
    ASSERT_FALSE(models::UpdateAnsibleConfiguration(*ctx, {target(r, {})}));
    EXPECT_EQ(Read(cfg), want) << "run " << run;
  }
  struct stat st;
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  // The mask drops the file type bits. The mode set above has to survive the rewriting.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // No [defaults] section and no line break at the end: the step has to end the last line first,
  // or the new section header would be glued to "True".
  Write(cfg, "[ssh_connection]\npipelining = True");
  ASSERT_FALSE(models::UpdateAnsibleConfiguration(*ctx, {target(r, {})}));
  EXPECT_EQ(Read(cfg), "[ssh_connection]\npipelining = True\n[defaults]\nlog_path = ../../execution/ansible.log\n");

  // Without a configuration file the step creates one with just the section and the log path.
  fs::remove(cfg);
  ASSERT_FALSE(models::UpdateAnsibleConfiguration(*ctx, {target(r, {})}));
  EXPECT_EQ(Read(cfg), "[defaults]\nlog_path = ../../execution/ansible.log\n");
  EXPECT_EQ(status(r), "PREPARING ANSIBLE FILES");

  // Runs of one template at the same time leave one log path line.
  std::vector<std::thread> runs;
  // Each thread has a context of its own, while the configuration file and the recipe row are
  // shared by all four.
  for (int i = 0; i < 4; ++i) runs.emplace_back([&] {
    app::Context c(uxlog::RequestLog("req-t", "admin"), db::DBHandle, confs::Conf);
    EXPECT_FALSE(models::UpdateAnsibleConfiguration(c, {target(r, {})}));
  });
  for (auto& t : runs) t.join();
  EXPECT_EQ(Read(cfg), "[defaults]\nlog_path = ../../execution/ansible.log\n");
}

// Adds a container engine to the fixture, for tests that run the playbook in a container. Without
// podman they are skipped rather than failed.
class PlaybookRun : public Playbook {
 protected:
  void SetUp() override {
    // Goes first, as it saves the global settings that are changed below; the inherited TearDown
    // restores them.
    Playbook::SetUp();
    if (!docker::testing::Engine::Installed())
      GTEST_SKIP() << "podman is not installed: ./dev deps installs podman, runc and busybox-static";
    auto& eng = docker::testing::Engine::Shared();
    ASSERT_TRUE(eng.error.empty()) << eng.error;
    confs::Conf.DockerHost = eng.host;
    confs::Conf.DockerContainerImage = eng.image;
    confs::Conf.AlpineDockerImageId = eng.image_id;
  }
  // Lists stopped containers too, so one that ended but was not removed is noticed. The engine is
  // shared between tests, so callers compare with a list taken before the run instead of expecting
  // none.
  std::vector<std::string> containers() {
    std::string out;
    EXPECT_TRUE(docker::testing::Engine::Shared().Podman("ps -a -q --no-trunc", &out)) << out;
    std::vector<std::string> ids;
    std::istringstream in(out);
    for (std::string id; in >> id;) ids.push_back(id);
    return ids;
  }
};

TEST_F(PlaybookRun, RunsThePlaybookWithTheRunsKeyOnlyAndKeepsItsOutput) {
  auto vm = instance("vm", 15010);
  auto r = recipe();
  auto before = containers();
  ASSERT_FALSE(models::ApplyRecipe(*ctx, {target(r, {{vm.ID, "q", {}, {"web"}, {{"a", "b"}}, "ubuntu", 0}})}));
  EXPECT_EQ(status(r), "INSTALLING_APPLICATIONS");
  std::string e = E(r);
  // The playbook starts in /root/recipe/ansible, from where ../../execution/hosts is
  // /root/execution/hosts. The log path in the Ansible configuration is relative to the same
  // place.
  EXPECT_EQ(Read(e + "/standin.args"), "-i ../../execution/hosts ./playbooks/main.yml\n/root/recipe/ansible\n");
  EXPECT_EQ(Read(e + "/standin.hosts"), Read(e + "/hosts"));
  // The container sees just the pair of the run's cluster, read-only, although the home folder
  // also holds the server's key.
  EXPECT_EQ(Read(e + "/standin.ssh"),
            cluster.SSHKeyPairName + "\n" + cluster.SSHKeyPairName + ".pub\nread-only\n");
  EXPECT_EQ(Read(e + "/standin.recipe"), "read-only\n");
  std::string log = Read(e + "/ansible.log");
  // The playbook's own log comes first, written through the configured log path; the container's
  // output follows behind the separator line.
  EXPECT_TRUE(log.starts_with("standin playbook ran\n---- container ")) << log;
  EXPECT_NE(log.find("standin stdout: -i ../../execution/hosts ./playbooks/main.yml\n"), std::string::npos) << log;
  EXPECT_NE(log.find("standin stderr\n"), std::string::npos) << log;
  // The container is gone, and so is the run's key folder.
  EXPECT_EQ(containers(), before);
  // The run's copy of the key pair has its own folder, named like the execution, and must not
  // outlive the run.
  EXPECT_FALSE(fs::exists(confs::Conf.RecipeFolder + "/executions/.keys/app_1_installed_recipe_" + std::to_string(r.ID)));
}

TEST_F(PlaybookRun, AFailingOrHungPlaybookFailsTheRunAndLeavesNoContainer) {
  auto vm = instance("vm", 15011);
  // Short enough for the "hang" playbook to reach the limit quickly; the expected message contains
  // this number.
  confs::Conf.RecipeExecutionTimeoutSecs = 2;
  auto before = containers();
  struct Case {
    const char* playbook;
    std::string err;
  };
  for (const Case& c : {Case{"exit 2", "Failed to run Ansible playbook successfully."},
                        Case{"hang", "Ansible playbook did not finish within 2 seconds."}}) {
    Write(T + "/ansible/playbooks/main.yml", std::string(c.playbook) + "\n");
    auto r = recipe();
    auto err = models::ApplyRecipe(*ctx, {target(r, {{vm.ID, "q", {}, {}, {}, "ubuntu", 0}})});
    EXPECT_EQ(err.Text(), c.err) << c.playbook;
    // The output is kept for failed and timed-out runs as well, as it is what explains the
    // failure.
    EXPECT_NE(Read(E(r) + "/ansible.log").find("standin stdout"), std::string::npos) << c.playbook;
    EXPECT_EQ(containers(), before) << c.playbook;
    // The lock is free for the next run.
    EXPECT_TRUE(models::dockerMutex().try_lock()) << c.playbook;
    // Releases what try_lock took; otherwise the next run in this loop would wait for the lock
    // forever.
    models::dockerMutex().unlock();
  }
  // An image the engine lacks: the engine's refusal, and the lock is free again.
  confs::Conf.DockerContainerImage = "localhost/none:none";
  // The playbook is still "hang" here, but the engine refuses the image, so the run ends with the
  // engine's message and not with the time limit.
  auto r = recipe();
  auto err = models::ApplyRecipe(*ctx, {target(r, {{vm.ID, "q", {}, {}, {}, "ubuntu", 0}})});
  EXPECT_TRUE(err.Text().starts_with("Error response from daemon: ")) << err.Text();
  EXPECT_TRUE(models::dockerMutex().try_lock());
  models::dockerMutex().unlock();
}

TEST_F(PlaybookRun, OneContainerAtATime) {
  auto vm1 = instance("vm1", 15012);
  auto vm2 = instance("vm2", 15013);
  // This playbook keeps its container running until a file standin.go appears in the execution
  // folder, which lets the test decide when each run ends.
  Write(T + "/ansible/playbooks/main.yml", "wait\n");
  auto r1 = recipe();
  auto r2 = recipe();
  auto run = [&](const db::Recipe& r, uint32_t vm) {
    // The row and the instance ID are captured by value, because the thread goes on after this
    // lambda's parameters are gone.
    return std::async(std::launch::async, [&, r, vm] {
      app::Context c(uxlog::RequestLog("req-t", "admin"), db::DBHandle, confs::Conf);
      return models::ApplyRecipe(c, {target(r, {{vm, "q", {}, {}, {}, "ubuntu", 0}})}).Text();
    });
  };
  auto first = run(r1, vm1.ID);
  // The second run may start only once the first is inside its container; otherwise either could
  // take the lock first.
  ASSERT_TRUE(Eventually([&] { return fs::exists(E(r1) + "/standin.args"); })) << status(r1);
  auto second = run(r2, vm2.ID);
  ASSERT_TRUE(Eventually([&] { return status(r2) == "WAITING_RESOUCE_AVAILABILITY"; })) << status(r2);
  // The second waits while the first container runs: its playbook has not started.
  EXPECT_EQ(status(r1), "INSTALLING_APPLICATIONS");
  EXPECT_FALSE(fs::exists(E(r2) + "/standin.args"));
  // Has to precede get(), which blocks until the run has ended.
  Write(E(r1) + "/standin.go", "");
  EXPECT_EQ(first.get(), "");
  ASSERT_TRUE(Eventually([&] { return fs::exists(E(r2) + "/standin.args"); })) << status(r2);
  Write(E(r2) + "/standin.go", "");
  EXPECT_EQ(second.get(), "");
}

TEST_F(PlaybookRun, ReadinessCheck) {
  auto& eng = docker::testing::Engine::Shared();
  struct Case {
    const char* name;
    std::function<void(confs::Configuration&)> set;
    int status;
    int64_t code;
  };
  // The cases with a wrong ID show that the whole text is compared: 64 zeros after the prefix are
  // well formed but name another image, and substr(7) cuts off just the seven characters of
  // "sha256:". An image mismatch, an unreachable engine and an unknown kind of address each have
  // their own code.
  const Case cases[] = {
      {"ready", [](auto&) {}, 200, 0},
      {"fixed API version", [](auto& c) { c.DockerAPIVersion = "1.40"; }, 200, 0},
      {"image of another ID", [](auto& c) { c.AlpineDockerImageId = "sha256:" + std::string(64, '0'); }, 500, 10113156},
      {"ID without its sha256: prefix", [&](auto& c) { c.AlpineDockerImageId = eng.image_id.substr(7); }, 500, 10113156},
      {"no engine at the address", [&](auto& c) { c.DockerHost = "unix://" + dir.path.string() + "/none.sock"; }, 500, 10113155},
      {"an address of no known kind", [](auto& c) { c.DockerHost = "ssh://host"; }, 500, 10113154},
  };
  for (const auto& c : cases) {
    // Each case changes a copy, so no setting carries over to the next one.
    confs::Configuration conf = confs::Conf;
    c.set(conf);
    app::Context cx(uxlog::RequestLog("req-t", "admin"), db::DBHandle, conf);
    auto st = models::GetRecipeExecutionStatus(cx);
    EXPECT_EQ(st.status, c.status) << c.name;
    // A ready answer has no error body, which counts as code 0.
    EXPECT_EQ(st.err && errors::AsJson(*st.err) ? errors::AsJson(*st.err)->ErrorCode : 0, c.code) << c.name;
  }
}

}  // namespace
