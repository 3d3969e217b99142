// The playbook stage of a recipe run. See ansible.hpp.
//
// Folders: T, the template's folder under recipe_folder/user_recipes_folder_name, holds the
// Ansible project; E, recipe_folder/executions/<prefix>_installed_recipe_<recipe ID>, receives
// the inventory, the host variables and the playbook's log. Both are mounted into the playbook
// container (T read-only), with a folder that holds only the run's cluster key pairs,
// read-only, as its /root/.ssh.
#include "models/recipes/ansible.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "base/crash_point.hpp"
#include "base/keyed_mutex.hpp"
#include "db/clusters/cluster.hpp"
#include "db/instances/instance.hpp"
#include "db/recipes/recipe.hpp"
#include "db/recipes/recipe_installed_template.hpp"
#include "models/recipes/recipe_state.hpp"
#include "docker/docker.hpp"
#include "models/templates/inside.hpp"
#include "models/templates/templates.hpp"
#include "os/files.hpp"
#include "os/process.hpp"
#include "peer/cluster_locks.hpp"

namespace models {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kEmptyTargets = "Quenlor Recipe table is empty. No Ansible folder structure will be created";
constexpr const char* kLogPathLine = "log_path = ../../execution/ansible.log";
// The labels of a playbook container: the server's recipe folder and the run's recipe row.
constexpr const char* kLabelFolder = "jorv.recipe-folder";
constexpr const char* kLabelRecipe = "jorv.recipe-id";

// The rows that name an execution: the first target's recipe and its installed-template copy.
struct Execution {
  db::Recipe recipe;
  db::RecipeInstalledTemplate tmpl;
  std::string T;  // template folder
  std::string E;  // execution folder
};

// T and E of a row pair; a prefix that is not one folder name is refused, since both paths
// (and the folder removal of a recipe deletion) are built from it.
base::Error BuildPaths(const confs::Configuration& conf, Execution& x) {
  const std::string& p = x.tmpl.RecipePrefix;
  if (!IsPathComponent(p) || !IsPathComponent(conf.UserRecipesFolderName))
    return "Recipe prefix \"" + p + "\" is not a folder name";
  x.T = conf.RecipeFolder + "/" + conf.UserRecipesFolderName + "/" + p;
  x.E = conf.RecipeFolder + "/executions/" + p + "_installed_recipe_" + std::to_string(x.recipe.ID);
  return {};
}

void SetStatus(app::Context& ctx, db::Recipe& r, RecipeState status) {
  SetRecipeState(r, status);
  // A failed status write does not stop the stage; it is in the log.
  if (auto err = db::updateFields(ctx.DB(), r, "recipe", {"Status"})) ctx.Log().Error(err.Text());
}

// Reads the two rows for the folder and configuration steps.
base::Result<Execution> LoadExecution(app::Context& ctx, const std::vector<quenlorRecipe>& targets) {
  if (targets.empty()) {
    ctx.Log().Error(kEmptyTargets, " ");
    return {{}, kEmptyTargets};
  }
  Execution x;
  auto [recipe, err] = db::GetRecipe(ctx.DB(), targets[0].RecipeID);
  if (err) {
    ctx.Log().Error(err.Text());
    return {{}, "Could not find recipe in DB"};
  }
  x.recipe = std::move(recipe);
  auto [tmpl, terr] = db::GetRecipeInstalledTemplate(ctx.DB(), x.recipe.TemplateID);
  if (terr) {
    ctx.Log().Error(terr.Text());
    return {{}, "Could not find recipeTemplate in DB"};
  }
  x.tmpl = std::move(tmpl);
  if (auto perr = BuildPaths(ctx.Conf(), x)) {
    ctx.Log().Error(perr.Text());
    return {{}, perr};
  }
  return {std::move(x), {}};
}

// A scalar of the inventory or of a host variables file as it stands when YAML reads it as the
// same plain word (names, numbers, booleans, paths, addresses), else double-quoted, so that no
// name or value can end its line, open a mapping or a flow collection, or start a comment.
std::string Scalar(const std::string& s) {
  bool plain = !s.empty();
  for (size_t i = 0; plain && i < s.size(); ++i) {
    unsigned char c = s[i];
    bool word = std::isalnum(c) || c == '_';
    plain = word || c == '/' || (i > 0 && (c == '.' || c == '-'));
  }
  if (plain) return s;
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The JSON text stored on an instance row: null for nothing, as the first run stored it.
std::string StoredGroups(const std::vector<std::string>& v) { return v.empty() ? "null" : json(v).dump(); }
std::string StoredVars(const std::map<std::string, std::string>& m) { return m.empty() ? "null" : json(m).dump(); }

// The lock of one template folder's ansible.cfg, by the folder's name.
std::mutex& AnsibleCfgLock(const std::string& prefix) {
  static auto& m = *new base::PerKey<std::string, std::mutex>;
  return m[prefix];
}

// A folder holding copies of the run's cluster key pairs only, removed with its owner.
class RunKeys {
 public:
  RunKeys() = default;
  RunKeys(const RunKeys&) = delete;
  RunKeys& operator=(const RunKeys&) = delete;
  ~RunKeys() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  base::Error Make(app::Context& ctx, const std::string& dir, const std::vector<quenlorRecipe>& targets) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (auto err = os::CreateIfNotExists(fs::path(dir).parent_path().string(), 0700)) return err;
    if (::mkdir(dir.c_str(), 0700) != 0) return os::SystemError("mkdir", dir, errno);
    dir_ = dir;
    std::set<uint32_t> seen;
    for (const auto& t : targets) {
      if (!seen.insert(t.ClusterID).second) continue;
      auto [cl, err] = db::GetCluster(ctx.DB(), t.ClusterID);
      if (err) return err;
      if (!IsPathComponent(cl.SSHKeyPairName)) {
        ctx.Log().Warn("Cluster ", t.ClusterID, " has no recipe key pair name");
        continue;
      }
      std::string src = ctx.Conf().HomeFolder + "/.ssh/" + cl.SSHKeyPairName;
      for (const char* ext : {"", ".pub"}) {
        std::string from = src + ext, to = dir + "/" + cl.SSHKeyPairName + ext;
        if (!os::FileExists(from)) {
          ctx.Log().Warn("The recipe key file ", from, " is missing");
          continue;
        }
        if (auto cerr = os::Copy(from, to)) return cerr;
        ::chmod(to.c_str(), ext[0] ? 0644 : 0600);
      }
    }
    return {};
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The Docker Engine client of the configured daemon. The configuration is read once at start
// and never changes, so every run and check reaches the same daemon without touching the
// process environment; an empty docker key falls back to the variable the process started with.
base::Result<docker::Settings> DockerSettings(const confs::Configuration& conf) {
  auto pick = [](const std::string& v, const char* env) {
    if (!v.empty()) return v;
    const char* e = std::getenv(env);
    return std::string(e ? e : "");
  };
  auto [s, err] = docker::ParseSettings(pick(conf.DockerHost, "DOCKER_HOST"),
                                        pick(conf.DockerCertPath, "DOCKER_CERT_PATH"),
                                        pick(conf.DockerTLSVerify, "DOCKER_TLS_VERIFY"),
                                        pick(conf.DockerAPIVersion, "DOCKER_API_VERSION"));
  if (err) return {{}, err};
  if (conf.DockerCallTimeoutSecs > 0) s.CallTimeout = std::chrono::seconds(conf.DockerCallTimeoutSecs);
  if (conf.MaxDockerAnswerMB > 0) s.MaxAnswerBytes = static_cast<size_t>(std::min<int64_t>(conf.MaxDockerAnswerMB, 1 << 20)) << 20;
  return {s, {}};
}

std::chrono::seconds PlaybookTimeout(const confs::Configuration& conf) {
  return std::chrono::seconds(conf.RecipeExecutionTimeoutSecs > 0 ? conf.RecipeExecutionTimeoutSecs : 2400);
}

// Keeps the container's output in the execution's log, then removes the container. A container
// whose output could not be read stays, so that its output is not lost.
void KeepLogsAndRemove(app::Context& ctx, const docker::Client& c, const std::string& id, const std::string& E) {
  auto [logs, err] = c.ContainerLogs(id);
  if (err) {
    ctx.Log().Error("Cannot read the output of container ", id, ", it is kept: ", err.Text());
    return;
  }
  std::string text = "---- container " + id.substr(0, 12) + " output ----\n" + logs;
  if (!text.ends_with('\n')) text += '\n';
  if (auto aerr = os::AppendToFile(text, E + "/ansible.log")) {
    ctx.Log().Error("Cannot keep the output of container ", id, ", it is kept: ", aerr.Text());
    return;
  }
  if (auto rerr = c.ContainerRemove(id, true)) ctx.Log().Error("Cannot remove container ", id, ": ", rerr.Text());
}

// The configuration with every top-level log path replaced by the execution's one, right after
// each "[defaults]" line (the section is added when missing). A final line end does not make an
// empty line of its own, so rewriting a file again leaves it as it is.
std::string WithExecutionLogPath(const std::string& text) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      if (start < text.size()) pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  std::string out;
  bool defaults = false;
  for (const auto& p : pieces) {
    if (p.starts_with("log_path=") || p.starts_with("log_path =")) continue;
    out += p + "\n";
    if (p == "[defaults]") {
      out += std::string(kLogPathLine) + "\n";
      defaults = true;
    }
  }
  if (!defaults) out += "[defaults]\n" + std::string(kLogPathLine) + "\n";
  return out;
}

}  // namespace

std::mutex& dockerMutex() {
  static auto& m = *new std::mutex;
  return m;
}

base::Result<Inventory> createInventory(app::Context& ctx, const std::vector<ApplicationInstanceInfo>& vms,
                                        uint32_t clusterID, bool reExec) {
  auto [cluster, cerr] = db::GetCluster(ctx.DB(), clusterID);
  if (cerr) return {{}, cerr};
  peer::InstancesLock lock(clusterID);
  Inventory inv;
  for (const auto& vm : vms) {
    auto [row, err] = db::GetInstanceByID(ctx.DB(), vm.ID);
    if (err) {
      ctx.Log().Error("Recipe: ", err.Text());
      return {{}, err};
    }
    std::string host = "instance-" + std::to_string(row.ID);
    if (!row.ReversedPort) return {{}, "Instance " + row.Name + " has no connection back to the server"};
    std::string& b = inv.HostBlocks;
    b += "    " + host + ":\n";
    b += "      ansible_host: localhost\n";
    b += "      ansible_connection: ssh\n";
    b += "      ansible_user: " + Scalar(vm.Username) + "\n";
    b += "      ansible_port: " + std::to_string(*row.ReversedPort) + "\n";
    b += "      ansible_ssh_private_key_file: " + Scalar("/root/.ssh/" + cluster.SSHKeyPairName) + "\n";
    // The VMs are new and reached through their own tunnels: there is no known host key to
    // check them against.
    b += "      ansible_ssh_extra_args: '-o stricthostkeychecking=no'\n";
    if (row.OSDistro == "windows") b += "      ansible_shell_type: cmd\n";
    b += "      \n";

    row.UserName = vm.Username;
    if (auto e = db::updateFields(ctx.DB(), row, "instance", {"UserName"})) ctx.Log().Error(e.Text());
    if (row.InventoryGroups.empty()) {
      row.InventoryGroups = StoredGroups(vm.InventoryGroups);
      if (auto e = db::updateFields(ctx.DB(), row, "instance", {"InventoryGroups"})) ctx.Log().Error(e.Text());
    }
    inv.Hosts.push_back(host);

    std::vector<std::string> groups;
    try {
      auto j = json::parse(row.InventoryGroups);
      if (!j.is_null()) groups = j.get<std::vector<std::string>>();
    } catch (const std::exception&) {
      return {{}, "Can not parse DB groupVars of instance :" + row.Name};
    }
    if (reExec) {
      for (const auto& g : vm.InventoryGroups)
        if (std::find(groups.begin(), groups.end(), g) == groups.end())
          return {{}, "Can not match all Groups for instance " + row.Name};
    }
    for (const auto& g : groups) {
      auto& members = inv.Groups[g];
      if (std::find(members.begin(), members.end(), host) == members.end()) members.push_back(host);
    }

    if (row.HostVars.empty()) {
      row.HostVars = StoredVars(vm.HostVars);
      if (auto e = db::updateFields(ctx.DB(), row, "instance", {"HostVars"})) ctx.Log().Error(e.Text());
    }
    std::map<std::string, std::string> vars;
    try {
      auto j = json::parse(row.HostVars);
      if (!j.is_null()) vars = j.get<std::map<std::string, std::string>>();
    } catch (const std::exception& e) {
      return {{}, std::string(e.what())};
    }
    if (reExec) {
      for (const auto& [k, v] : vm.HostVars) {
        auto it = vars.find(k);
        if (it == vars.end() || it->second != v) return {{}, "Can not match all Host vars for instance " + row.Name};
      }
    }
    std::string text = "---\n";
    for (const auto& [k, v] : vars) text += Scalar(k) + ": " + Scalar(v) + "\n";
    inv.HostVars[host] = std::move(text);
  }
  inv.HostBlocks += "\n";
  return {std::move(inv), {}};
}

base::Error CreateAnsibleFolderStructure(app::Context& ctx, const std::vector<quenlorRecipe>& targets) {
  auto [x, err] = LoadExecution(ctx, targets);
  if (err) return err;
  SetStatus(ctx, x.recipe, RecipeState::PreparingAnsibleFiles);

  std::string blocks;
  std::vector<std::string> hosts;
  std::map<std::string, std::vector<std::string>> groups;
  std::map<std::string, std::string> hostVars;
  for (const auto& t : targets) {
    auto [inv, ierr] = createInventory(ctx, t.Instances, t.ClusterID, t.ReExecRecipe && *t.ReExecRecipe);
    if (ierr) {
      ctx.Log().Error("Can not create Inventory. Error: ", ierr.Text());
      return errors::NewError(10113147, ierr.Text());
    }
    blocks += inv.HostBlocks;
    hosts.insert(hosts.end(), inv.Hosts.begin(), inv.Hosts.end());
    for (auto& [g, members] : inv.Groups) {
      auto& all = groups[g];
      for (auto& h : members)
        if (std::find(all.begin(), all.end(), h) == all.end()) all.push_back(h);
    }
    for (auto& [h, text] : inv.HostVars) hostVars[h] = std::move(text);
  }

  // Through the template folder: neither the inventory folder nor a link in it may lead the
  // copy (and the writes into E after it) out of the template.
  if (auto cerr = models::inside::CopyTree(x.T, "ansible/inventory", x.E)) {
    ctx.Log().Error("Can not copy files into inventory folder. Error: ", cerr.Text());
    return errors::NewError(10113149, cerr.Text());
  }

  std::string text = "---\n\nall:\n  hosts:\n" + blocks + "  children:\n    instances:\n      hosts:\n";
  for (const auto& h : hosts) text += "        " + h + ":\n";
  for (const auto& [g, members] : groups) {
    text += "    " + Scalar(g) + ":\n      hosts:\n";
    for (const auto& h : members) text += "        " + h + ":\n";
  }
  if (auto aerr = os::AppendToFile(text, x.E + "/hosts")) {
    ctx.Log().Error("Can not append to hosts file. Error: ", aerr.Text());
    return errors::NewError(10113150, aerr.Text());
  }

  for (const auto& [h, vars] : hostVars) {
    std::string dir = x.E + "/host_vars/" + h;
    if (auto merr = os::CreateIfNotExists(dir, 0755)) {
      ctx.Log().Error("Can not create host_vars directory. Error: ", merr.Text());
      return errors::NewError(10113150, merr.Text());
    }
    if (auto aerr = os::AppendToFile(vars, dir + "/main.yml")) {
      ctx.Log().Error("Can not append to host_vars file. Error: ", aerr.Text());
      return errors::NewError(10113150, aerr.Text());
    }
  }
  return {};
}

base::Error UpdateAnsibleConfiguration(app::Context& ctx, const std::vector<quenlorRecipe>& targets) {
  auto [x, err] = LoadExecution(ctx, targets);
  if (err) return err;
  SetStatus(ctx, x.recipe, RecipeState::PreparingAnsibleFiles);

  // Runs of one template rewrite the same file: one at a time, so none reads a half-written one.
  std::lock_guard<std::mutex> g(AnsibleCfgLock(x.tmpl.RecipePrefix));
  std::string path = x.T + "/ansible/ansible.cfg";
  if (!os::Exists(path)) {
    ctx.Log().Error(os::SystemError("stat", path, ENOENT));
    os::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::string text = "[defaults]\n" + std::string(kLogPathLine) + "\n";
    base::Error werr = fd.fd < 0 ? base::Error(os::SystemError("open", path, errno))
                                  : os::WriteAll(fd.fd, text.data(), text.size(), path);
    if (werr) {
      ctx.Log().Error(werr.Text());
      return "Could not write ansible.cfg file.";
    }
    return {};
  }
  auto [current, rerr] = os::ReadKeyfromFile(path);  // the whole file
  if (rerr) return errors::NewError(10113157, rerr.Text());
  std::string text = WithExecutionLogPath(current);
  os::Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd.fd < 0) return errors::NewError(10113157, os::SystemError("open", path, errno));
  if (auto werr = os::WriteAll(fd.fd, text.data(), text.size(), path)) return errors::NewError(10113157, werr.Text());
  return {};
}

base::Error StartContainer(app::Context& ctx, const std::vector<quenlorRecipe>& targets) {
  if (targets.empty()) {
    ctx.Log().Error("Quenlor Recipe table is empty. No Docker-Ansible will be run");
    return "Quenlor Recipe table is empty. No Docker-Ansible will be run";
  }
  Execution x;
  auto [recipe, err] = db::GetRecipe(ctx.DB(), targets[0].RecipeID);
  if (err) return "Recipe does not exists in DB. Id: " + std::to_string(targets[0].RecipeID);
  x.recipe = std::move(recipe);
  auto [tmpl, terr] = db::GetRecipeInstalledTemplate(ctx.DB(), x.recipe.TemplateID);
  if (terr) {
    ctx.Log().Error(terr.Text());
    return "Could not find recipeInstalledTemplate in DB";
  }
  x.tmpl = std::move(tmpl);
  if (auto perr = BuildPaths(ctx.Conf(), x)) {
    ctx.Log().Error(perr.Text());
    return perr;
  }

  // The container sees the run's own cluster key pairs only, never the server's .ssh folder.
  RunKeys keys;
  std::string keyDir = ctx.Conf().RecipeFolder + "/executions/.keys/" + x.tmpl.RecipePrefix + "_installed_recipe_" +
                       std::to_string(x.recipe.ID);
  if (auto kerr = keys.Make(ctx, keyDir, targets)) {
    ctx.Log().Error("Cannot prepare the recipe keys: ", kerr.Text());
    return kerr;
  }

  SetStatus(ctx, x.recipe, RecipeState::WaitingResourceAvailability);
  std::unique_lock<std::mutex> one(dockerMutex());
  SetStatus(ctx, x.recipe, RecipeState::InstallingApplications);

  auto [settings, serr] = DockerSettings(ctx.Conf());
  if (serr) {
    ctx.Log().Error(serr.Text());
    return serr;
  }
  docker::Client client(settings);

  docker::ContainerConfig cfg;
  cfg.Image = ctx.Conf().DockerContainerImage;
  cfg.Cmd = {"ansible-playbook", "-i", "../../execution/hosts", "./playbooks/main.yml"};
  cfg.WorkingDir = "/root/recipe/ansible";
  cfg.NetworkMode = "host";
  // The playbook reads its project and writes to the execution folder only: the template folder
  // is mounted read-only, so that a run can neither change the library's copy nor plant links in
  // it for the file routes to follow.
  cfg.Binds = {x.E + ":/root/execution", x.T + ":/root/recipe:ro"};
  // A bind of a missing source would make an empty folder in its place on the server.
  if (os::FileExists("/usr/local/bin/etcdctl")) cfg.Binds.push_back("/usr/local/bin/etcdctl:/usr/local/bin/etcdctl");
  cfg.Binds.push_back(keys.dir() + ":/root/.ssh:ro");
  // Found again after a restart of this server, so that no playbook runs on that no one waits for.
  cfg.Labels = {{kLabelFolder, ctx.Conf().RecipeFolder}, {kLabelRecipe, std::to_string(x.recipe.ID)}};

  auto [id, cerr] = client.ContainerCreate(cfg);
  if (cerr) {
    ctx.Log().Error(cerr.Text());
    return cerr;
  }
  ctx.Log().Info("Start container");
  if (auto start = client.ContainerStart(id)) {
    ctx.Log().Error(start.Text());
    // It never ran: there is no output to keep.
    if (auto rerr = client.ContainerRemove(id, true)) ctx.Log().Error("Cannot remove container ", id, ": ", rerr.Text());
    return start;
  }
  base::CrashPoint("recipes.container.started");
  ctx.Log().Info("Container Wait");
  auto limit = PlaybookTimeout(ctx.Conf());
  auto [w, werr] = client.ContainerWait(id, "not-running", limit);
  base::CrashPoint("recipes.container.ended");
  if (werr.As<docker::TimedOut>()) {
    ctx.Log().Error("Ansible playbook did not finish within ", limit.count(), " seconds: stopping its container");
    if (auto kerr = client.ContainerKill(id)) ctx.Log().Error(kerr.Text());
    // The kill ends it at once; the bounded wait only lets the engine record the end.
    client.ContainerWait(id, "not-running", settings.CallTimeout);
    KeepLogsAndRemove(ctx, client, id, x.E);
    return "Ansible playbook did not finish within " + std::to_string(limit.count()) + " seconds.";
  }
  if (werr) {
    ctx.Log().Error("Container finished with error: ", werr.Text());
    KeepLogsAndRemove(ctx, client, id, x.E);
    return werr;
  }
  KeepLogsAndRemove(ctx, client, id, x.E);
  if (w.StatusCode != 0) {
    ctx.Log().Error("Ansible playbook finished with error code : ", w.StatusCode);
    return "Failed to run Ansible playbook successfully.";
  }
  ctx.Log().Info("Container finished. Status channel reports: {StatusCode:", w.StatusCode, " Error:", w.Error, "}");
  return {};
}

namespace {

// The copies of cluster key pairs that runs cut short left in executions/.keys.
void removeCutShortKeys(app::Context& ctx) {
  const fs::path keys = ctx.Conf().RecipeFolder + "/executions/.keys";
  std::error_code ec;
  std::vector<fs::path> stale;
  for (auto it = fs::directory_iterator(keys, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto at = name.rfind("_installed_recipe_");
    uint32_t id = 0;
    try {
      if (at != std::string::npos) id = static_cast<uint32_t>(std::stoul(name.substr(at + 18)));
    } catch (...) {
    }
    if (!id || !runningHere(id)) stale.push_back(it->path());
  }
  for (const auto& p : stale) {
    ctx.Log().Info("Removing the recipe keys an earlier start left: ", p.string());
    fs::remove_all(p, ec);
    if (ec) ctx.Log().Error(os::SystemError("remove", p.string(), ec.value()));
  }
}

}  // namespace

void RemoveCutShortContainers(app::Context& ctx) {
  removeCutShortKeys(ctx);
  auto [settings, serr] = DockerSettings(ctx.Conf());
  if (serr) return;
  docker::Client client(settings);
  auto [found, lerr] = client.ContainerList({{kLabelFolder, ctx.Conf().RecipeFolder}});
  if (lerr) {
    // No engine, no container of ours: nothing to repair.
    ctx.Log().Info("The playbook containers of an earlier start are not looked for: ", lerr.Text());
    return;
  }
  for (const auto& c : found) {
    uint32_t recipeID = 0;
    try {
      recipeID = static_cast<uint32_t>(std::stoul(c.Labels.count(kLabelRecipe) ? c.Labels.at(kLabelRecipe) : ""));
    } catch (...) {
    }
    if (recipeID && runningHere(recipeID)) continue;
    ctx.Log().Error("The playbook container ", c.ID, " of recipe ", recipeID,
                    " was left by an earlier start of the server: it is stopped and removed");
    if (c.State == "running" || c.State == "paused") {
      if (auto kerr = client.ContainerKill(c.ID)) ctx.Log().Error(kerr.Text());
      client.ContainerWait(c.ID, "not-running", settings.CallTimeout);
    }
    // Its output goes where the run's own would have gone, when that folder can be named.
    Execution x;
    auto [recipe, rerr] = db::GetRecipe(ctx.DB(), recipeID);
    if (!rerr) {
      x.recipe = std::move(recipe);
      if (auto [tmpl, terr] = db::GetRecipeInstalledTemplate(ctx.DB(), x.recipe.TemplateID); !terr) {
        x.tmpl = std::move(tmpl);
        if (!BuildPaths(ctx.Conf(), x) && os::Exists(x.E)) {
          KeepLogsAndRemove(ctx, client, c.ID, x.E);
          continue;
        }
      }
    }
    if (auto rerr2 = client.ContainerRemove(c.ID, true)) ctx.Log().Error("Cannot remove container ", c.ID, ": ", rerr2.Text());
  }
}

base::Error ApplyRecipe(app::Context& ctx, const std::vector<quenlorRecipe>& targets) {
  if (auto err = CreateAnsibleFolderStructure(ctx, targets)) return err;
  if (auto err = UpdateAnsibleConfiguration(ctx, targets)) return err;
  return StartContainer(ctx, targets);
}

ExecutionStatus GetRecipeExecutionStatus(app::Context& ctx) {
  const auto& conf = ctx.Conf();
  int limit = conf.DockerCallTimeoutSecs > 0 ? static_cast<int>(conf.DockerCallTimeoutSecs) : 120;
  auto run = os::RunCommand({"docker", "-v"}, true, limit);
  if (run.err) {
    ctx.Log().Error("Cannot run Docker: ", run.err.Text());
    return {500, errors::NewError(10113153, "Docker is not installed.")};
  }
  auto [settings, serr] = DockerSettings(conf);
  if (serr) {
    ctx.Log().Error("Cannot get client opts. Err:", serr.Text());
    return {500, errors::NewError(10113154, "Failed to instantiate new Docker client.")};
  }
  docker::Client client(settings);
  auto [images, ierr] = client.ImageList(false);
  if (ierr) {
    ctx.Log().Error("Cannot get Image List. Err:", ierr.Text());
    return {500, errors::NewError(10113155, "Failed to retrieve Docker images")};
  }
  for (const auto& i : images)
    if (i.ID == conf.AlpineDockerImageId) return {200, std::nullopt};
  ctx.Log().Error("Image not found.");
  return {500, errors::NewError(10113156, "Docker image not found.")};
}

}  // namespace models
