// The bring-up of a cluster built on AWS, run as a job after the build has answered: the manager
// VM, the storage VMs and the controller through their consoles, the controller's networks and
// racks, its health, the tunnel, the disks, registration and the default datastores.
//
// Every wait is a number of tries that its setting counts in minutes, one minute apart on the
// context's clock (none after the last try), so that a setting of 1 is a single try.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/jobs.hpp"
#include "app/mode.hpp"
#include "base/crash_point.hpp"
#include "db/storage/disk.hpp"
#include "json/jsonfields.hpp"
#include "models/clusters/cluster_delete.hpp"
#include "models/clusters/cluster_keys.hpp"
#include "models/clusters/cluster_probe.hpp"
#include "models/aws_clusters/aws_build.hpp"
#include "models/aws_clusters/aws_bringup.hpp"
#include "peer/aws/aws_ctrl.hpp"
#include "peer/aws/net_utils.hpp"
#include "models/storage/datastores.hpp"
#include "models/storage/disks.hpp"
#include "mycrypto/random.hpp"

namespace fs = std::filesystem;

namespace models {

namespace {

// The manager VM daemon's node list, at the port the pre-flight held its corald.conf to.
std::string managerDaemonURL() { return "http://localhost:" + std::to_string(kManagerDaemonPort) + "/zkNode"; }

constexpr const char* kFailedTitle = "Failed to create AWS cluster";
constexpr const char* kUser = "ubuntu";

// A text that may stand unquoted in a command line of the manager VM or the controller.
bool plainWord(const std::string& s) {
  return !s.empty() && s.front() != '-' && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':';
  });
}

// Makes a text one literal shell argument. A quote inside closes the string, adds an escaped quote
// and opens the string again, so it's becomes 'it'\''s'.
std::string singleQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Up to n tries of the check, one minute apart.
bool triesMinuteApart(app::Context& ctx, int64_t n, const std::function<bool(int64_t)>& check) {
  // With n = 3 there are at most three checks and two pauses. With n of 0 or less the check never
  // runs and the answer is false. The check is given the number of the try, counted from 0.
  for (int64_t i = 0; i < n; ++i) {
    if (check(i)) return true;
    if (i + 1 < n) ctx.Clock().Pause(std::chrono::minutes(1));
  }
  return false;
}

// One step's failure: its error, which the sequence turns into the step's status.
struct StepError {
  // Goes to the log only; the alarm that Run raises uses the fixed text of its step table. A step
  // that succeeds returns nullopt in place of this type.
  std::string text;
};

// Carries one bring-up through its steps. The steps share the manager VM's address, the cluster
// configuration and the caller's BringUp, and they rely on each other's results, so they must run
// in the order of the table in Run.
class bringUp {
 public:
  // The cluster configuration is built once, from the instances as they are at this moment. The
  // public address that prepareManagerVM finds later reaches the commands through managerIP_
  // instead.
  bringUp(app::Context& ctx, BringUp& b) : ctx_(ctx), b_(b), ssh_(ctx), conf_(ctx.Conf()) {
    cc_ = generateClusterConf(b_.manager, b_.nodes);
  }

  void Run();

 private:
  // ---- waits and commands ----
  void pauseSecs(int64_t s) { ctx_.Clock().Pause(std::chrono::seconds(std::max<int64_t>(0, s))); }
  // Runs a command line on the manager VM; the error when it did not exit with 0.
  base::Result<std::string> run(const std::string& cmd) {
    return ssh_.ExecuteRemote(managerIP_, kUser, conf_.JorvPrivateKeyPath, cmd);
  }
  // For checks that need only the exit status. In a pipe that is the status of the last command,
  // so a line ending in "| grep x" is true exactly when x was in the output.
  bool ok(const std::string& cmd) { return !run(cmd).err; }
  // A command for the controller, sent over SSH from the manager VM as root. The controller's
  // host key is recorded at the first contact and checked at every later one. The answer is
  // the command's output alone: ssh's own notices (such as the new host key at the first
  // contact) would come before the JSON the callers decode.
  base::Result<std::string> onController(const std::string& cmd) {
    // The command is quoted so that the manager VM's shell passes it on whole and the controller's
    // shell is the one to split it. BatchMode makes ssh fail where it would otherwise wait for a
    // password. Since ssh exits with the remote command's status, the error covers both a lost
    // connection and a failed command. This works once prepareController has put the manager VM's
    // key on the controller.
    return run("ssh -o BatchMode=yes -o LogLevel=ERROR -o StrictHostKeyChecking=accept-new -o ConnectTimeout=" +
               std::to_string(std::max<int64_t>(1, conf_.DefaultTimeout)) + " root@" + cc_.ControllerPrivateIP + " " +
               singleQuoted(cmd));
  }
  bool controllerAlive() { return ssh_.HostIsAlive(managerIP_, cc_.ControllerPrivateIP, kUser, conf_.JorvPrivateKeyPath); }
  // Gives the start of a console command, to which the callers add the read or write options. The
  // MAC stands unquoted, so it has to pass plainWord first. The path is relative to the login
  // folder.
  std::string rawctl(const std::string& mac) { return "sudo orvella/dkutils/rawctl --eoip --zkmac " + mac; }
  bool tries(int64_t n, const std::function<bool(int64_t)>& check) { return triesMinuteApart(ctx_, n, check); }

  // ---- steps ----
  std::optional<StepError> prepareManagerVM();
  std::optional<StepError> prepareStorageNodes();
  std::optional<StepError> prepareController();
  std::optional<StepError> prepareNetworks();
  std::optional<StepError> prepareRacks();
  std::optional<StepError> waitClusterOK();
  std::optional<StepError> reverseTunnelFromController();
  std::optional<StepError> waitDiskExistence();

  app::Context& ctx_;
  BringUp& b_;
  peer::NetUtils ssh_;
  const confs::Configuration& conf_;
  clusterConf cc_;
  // Empty until prepareManagerVM has found the address; every command of the later steps is sent
  // to it.
  std::string managerIP_;
};

// The per-build copies of the files that differ between clusters, in a folder of their own so
// that concurrent builds never copy each other's.
struct BuildFiles {
  fs::path dir;
  ~BuildFiles() {
    std::error_code ec;
    // Runs on every way out of the step, so the copy of the frame key does not stay on the server
    // after a failure. The error code overload is used because a destructor must not throw.
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// The daemon's configuration of this cluster's manager VM: the server's file, which holds the
// segment's frame key, with the region's interface. The copy is readable by the server only, as
// the VM's copy made from it is by its owner only.
base::Error writeDaemonConf(app::Context& ctx, const fs::path& src, const fs::path& dst, const std::string& iface) {
  std::error_code ec;
  {
    // The file is made empty and closed, then narrowed to its owner, and only then filled: the key
    // never lies in a file that others may read.
    std::ofstream made(dst, std::ios::trunc);
    if (!made) return base::Error("cannot write " + dst.string());
  }
  fs::permissions(dst, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) return base::Error("cannot protect " + dst.string() + ": " + ec.message());
  fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Error("cannot copy " + src.string() + ": " + ec.message());
  // Copying may carry over the mode of the source file, so the mode is set a second time.
  fs::permissions(dst, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) return base::Error("cannot protect " + dst.string() + ": " + ec.message());
  // Has to come after the copy, which would overwrite the interface with the one in the server's
  // file.
  return updateBindInterface(ctx, iface, dst.string());
}

// Finds the VM's public address, waits for SSH, sends the tools and configuration, and starts the
// daemon and its helper scripts. Nothing can be run on the VM before managerIP_ is set here.
std::optional<StepError> bringUp::prepareManagerVM() {
  const StepError failed{"Error Creating ManagerVM"};
  auto [ec2, err] = peer::NewEC2Ctrl(ctx_, b_.request.Region, b_.request.ExecutionProviderID.value_or(0));
  if (err) {
    ctx_.Log().Error(err);
    return StepError{err.Text()};
  }
  const std::string confText = ManagerConfText(cc_);
  // The address may not be there yet when the instance has just been made. A lookup error, a
  // missing instance and an empty address all count as a failed try and are asked for again.
  bool found = tries(conf_.ManagementAlivenessTimeoutMins, [&](int64_t) {
    auto [inst, ierr] = ec2.GetInstanceInfo(b_.manager.instance_id);
    if (ierr) ctx_.Log().Error(ierr);
    if (ierr || !inst || inst->public_ip_address.empty()) return false;
    b_.manager.public_ip_address = inst->public_ip_address;
    return true;
  });
  if (!found) {
    ctx_.Log().Error("Error Creating ManagerVM");
    return failed;
  }
  managerIP_ = b_.manager.public_ip_address;
  ctx_.Log().Info("managerVM IP:", managerIP_, " key: ", conf_.JorvPrivateKeyPath);
  // A fresh VM has a fresh host key: whatever an earlier holder of the address left in the
  // known hosts goes, and the new key is recorded at the first contact.
  ssh_.ForgetHost(managerIP_);
  // The connection and "ls" waits (1 s and 2 s apart) end after management_aliveness_timeout_mins
  // at the latest.
  const int64_t secs = std::max<int64_t>(1, conf_.ManagementAlivenessTimeoutMins) * 60;
  // Both limits are held to the time allowed. A setting of 5 minutes gives 300 seconds, so at most
  // 300 connection attempts at 1 s apart and 150 command attempts at 2 s apart, however high the
  // configured numbers are.
  ssh_.connectAttempts = std::min(secs, std::max<int64_t>(1, conf_.SSHConnectAttempts));
  ssh_.commandAttempts = std::min(secs / 2, std::max<int64_t>(1, conf_.SSHCommandAttempts));
  base::Error werr = ssh_.WaitSSHToComeUp(managerIP_, kUser, conf_.JorvPrivateKeyPath);
  // Cleared before the result is looked at, so that the limits apply to this wait alone.
  ssh_.connectAttempts.reset();
  ssh_.commandAttempts.reset();
  if (werr) return StepError{werr.Text()};
  const std::string folder = conf_.ManagerVMPath + "orvella/dkutils";
  if (auto [_, merr] = run("mkdir -p " + folder); merr) return StepError{merr.Text()};

  ctx_.Log().Info("Copying files to managerVM...");
  const fs::path shipped = fs::path(ManagerUtilsFolder(conf_));
  BuildFiles files;
  // The random tail keeps two runs for the same cluster row apart as well.
  files.dir = shipped / ("build-" + std::to_string(b_.row.ID) + "-" + mycrypto::RandStringBytesRmndr(8));
  std::error_code ec;
  fs::create_directories(files.dir, ec);
  if (ec) return StepError{"cannot make " + files.dir.string() + ": " + ec.message()};
  const std::string iface = b_.request.Region == "ap-east-1" ? "ens5" : "eth0";
  if (base::Error cerr = writeDaemonConf(ctx_, shipped / "corald.conf", files.dir / "corald.conf", iface)) {
    ctx_.Log().Error(cerr);
    return StepError{cerr.Text()};
  }
  std::vector<fs::path> copies;
  for (const auto& name : ManagerUtilsFiles(conf_)) {
    // The daemon's configuration is the one listed file that differs between clusters, so it is
    // taken from the build folder and the others from the shipped one.
    copies.push_back(name == "corald.conf" ? files.dir / name : shipped / name);
  }
  ctx_.Log().Info("manager_conf.json: ", confText);
  {
    std::ofstream out(files.dir / "manager_conf.json", std::ios::trunc);
    out << confText;
    if (!out) return StepError{"cannot write manager_conf.json"};
  }
  copies.push_back(files.dir / "manager_conf.json");
  // The later steps need every one of these files: a copy that fails ends the step.
  for (const auto& f : copies) {
    // Only the file name is kept, so the files from both source folders end up side by side in one
    // folder on the VM.
    if (auto [_, serr] = ssh_.SendFile(managerIP_, kUser, f.string(), folder + "/" + f.filename().string(),
                                       conf_.JorvPrivateKeyPath);
        serr) {
      return StepError{"Failed to copy " + f.filename().string() + ": " + serr.Text()};
    }
  }
  ctx_.Log().Info("Finished...");
  // From here on the results of the commands are dropped and the step no longer fails; whether the
  // daemon answers is found out by prepareStorageNodes. The old key pair is removed first because
  // ssh-keygen asks before it overwrites a file, and nobody is there to answer.
  ctx_.Log().Info("Creating manager VM ssh key...");
  (void)run("rm -f .ssh/id_rsa*");
  (void)run("ssh-keygen -q -t rsa -f .ssh/id_rsa -N \"\"");
  (void)run("sudo ip link set dev eth0 mtu 9001");
  ctx_.Log().Info("Starting corald...");
  (void)run("cd orvella/dkutils/; sudo ./corald -C ./corald.conf");
  ctx_.Log().Info("Starting add DKs script...");
  (void)run("cd orvella/dkutils/; nohup sudo ./add_dk.py > /dev/null 2>&1 &");
  if (conf_.AWSDebug) {
    ctx_.Log().Info("Starting DK logs script because AWS Debug is enabled...");
    for (const auto& n : cc_.Nodes) {
      // Log collection is a debugging aid, so a node with an unusable MAC is passed over here;
      // prepareStorageNodes ends the bring-up for the same MAC.
      if (!plainWord(n.DKNodeMac)) continue;
      ctx_.Log().Info("Starting DK Logs for Node " + n.DKNodeMac);
      (void)run("cd orvella/dkutils/; nohup sudo ./get_logs.sh " + n.DKNodeMac + " > /dev/null 2>&1 &");
    }
  }
  // The daemon has been started from the copy in orvella/dkutils. This second copy, under
  // /coral/etc, loses every line that contains use_eoip.
  ctx_.Log().Info("Fixing corald.conf...");
  (void)run("sudo mkdir -p /coral/etc; sudo cp orvella/dkutils/corald.conf /coral/etc/; sudo sed -i \"/use_eoip/d\" "
            "/coral/etc/corald.conf");
  return std::nullopt;
}

// Waits for the manager VM's daemon, then takes the storage VMs one after another through their
// consoles: log in, format, mark the primary, reboot. The single wait for the reboots comes after
// the last node.
std::optional<StepError> bringUp::prepareStorageNodes() {
  const StepError failed{"Error Creating DK Nodes"};
  const std::string daemon = "curl -X GET " + managerDaemonURL();
  ctx_.Log().Info("Checking if corald is up...");
  (void)run(daemon);
  if (!tries(conf_.PowerOnControllerAlivenessTimeoutMins, [&](int64_t) {
        // Comes before each request, the first included, and is added to the minute between tries.
        pauseSecs(1);
        return ok(daemon);
      })) {
    ctx_.Log().Error("Error Creating DK Nodes");
    return failed;
  }
  for (const auto& n : cc_.Nodes) {
    ctx_.Log().Info("DKNode: " + n.DKID + " zkmac: " + n.DKNodeMac + "...");
    if (!plainWord(n.DKNodeMac)) return failed;
    const std::string r = rawctl(n.DKNodeMac);
    // What is written to the console is taken as typed input, so the login prompt has to be on the
    // screen before the user name is sent. The number of tries applies to each node separately.
    if (!tries(conf_.CreateNodeTimeoutMins, [&](int64_t i) {
          ctx_.Log().Info("Waiting for the storage VM login prompt, try ", i);
          return ok(r + " --zkcons-read -d 1 | grep 'orvella-sn login:'");
        })) {
      ctx_.Log().Error("Error Creating DK Nodes");
      return failed;
    }
    // The \n is a real line break inside the shell's double quotes and acts as the Enter key after
    // the user name.
    if (auto [_, e] = run(r + " --zkcons-write -d 1 -m \"root\n\""); e) {
      ctx_.Log().Error(e);
      return StepError{"Error Initializing SNs"};
    }
    ctx_.Log().Info("Formatting the storage of ", n.DKNodeMac);
    // The scripts are the site's: what they say on a failure is what the operator needs.
    if (auto [out, e] = run("cd orvella/dkutils; ./format_sn.sh " + n.DKNodeMac); e) ctx_.Log().Error(e, ": ", out);
    // A failure of this script, as of the formatting one, is logged and the node is still
    // rebooted; only a failed console write ends the step.
    if (n.DKNodeType == "primary") {
      if (auto [out, e] = run("cd orvella/dkutils; ./sn_set_primary.sh " + n.DKNodeMac); e) {
        ctx_.Log().Error(e, ": ", out);
      }
    }
    ctx_.Log().Info("Rebooting storage VMs...");
    if (auto [_, e] = run(r + " --zkcons-write -d 1 -m \"reboot\n\""); e) {
      ctx_.Log().Error(e);
      return StepError{"Error Initializing SNs"};
    }
  }
  // One pause serves all nodes, since none of the reboots was waited for in the loop.
  pauseSecs(conf_.DefaultNodeRebootTimeout);
  return std::nullopt;
}

// Brings the controller up by way of the primary node and gives the manager VM root access to it.
// Until the key is in place the console is the only way in, so the keys are set up by typing into
// it.
std::optional<StepError> bringUp::prepareController() {
  const StepError notAlive{"Controller is Not Alive"};
  // Points into cc_.Nodes, which stays unchanged while the step runs. If more than one node is
  // marked primary, the first one counts.
  const dkNodeConf* primary = nullptr;
  for (const auto& n : cc_.Nodes)
    if (n.DKNodeType == "primary") {
      primary = &n;
      break;
    }
  // These words go unquoted into the command lines below. The controller's address is checked here
  // for the later steps as well: the ping, onController and the tunnel request use it without a
  // check of their own.
  if (!primary || !plainWord(primary->DKID) || !plainWord(primary->DKNodeMac) || !plainWord(cc_.ControllerPrivateIP)) {
    ctx_.Log().Error("The cluster has no primary node with a controller address");
    return notAlive;
  }
  const std::string daemon = "curl -X GET " + managerDaemonURL();
  ctx_.Log().Info("Checking the daemon: ", daemon);
  if (!tries(conf_.PowerOnControllerAlivenessTimeoutMins, [&](int64_t) { return ok(daemon); })) {
    ctx_.Log().Error("Controller is Not Alive");
    return notAlive;
  }
  const std::string hostCtrl = "curl -X PUT -d host_ctrl=1 " + managerDaemonURL() + "/" + primary->DKID;
  ctx_.Log().Info(hostCtrl);
  // A refusal is only logged, because the wait that follows shows whether the controller came
  // online.
  if (auto [_, e] = run(hostCtrl); e) ctx_.Log().Error(e);
  ctx_.Log().Info("Wait for the controller to become online: " + cc_.ControllerPrivateIP + "...");
  if (!tries(conf_.PowerOnControllerAlivenessTimeoutMins, [&](int64_t) { return controllerAlive(); })) {
    ctx_.Log().Error("Controller is Not Alive");
    return notAlive;
  }
  ctx_.Log().Info("Controller is online");
  const std::string r = rawctl(primary->DKNodeMac);
  // Being reachable is not enough: the next two commands are typed into the console, so a root
  // prompt must be there to receive them.
  if (!WaitControllerPrompt(ctx_, conf_.PowerOnControllerAlivenessTimeoutMins,
                            [&] { return ok(r + " --zkcons-read -d 2 | grep root@controller"); })) {
    return notAlive;
  }
  const std::string moveKeys = r + " --zkcons-write -d 2 -m \"mv /root/temp_ssh_files /root/.ssh\n\"";
  ctx_.Log().Info(moveKeys);
  if (auto [_, e] = run(moveKeys); e) {
    ctx_.Log().Error(e);
    return notAlive;
  }
  // The backticks stand in double quotes, so the manager VM's shell replaces them with its own
  // public key before the line is sent. The ">>" reaches the controller as text and is carried out
  // there. The folder moved into place just above must exist by then, and from here on
  // onController can log in.
  const std::string trust = r + " --zkcons-write -d 2 -m \"echo `cat .ssh/id_rsa.pub` >> .ssh/authorized_keys\n\"";
  ctx_.Log().Info(trust);
  if (auto [_, e] = run(trust); e) {
    ctx_.Log().Error(e);
    return notAlive;
  }
  return std::nullopt;
}

// Marks the controller's virtual networks that belong to the primary node's additional interfaces
// as external. An edit that fails is logged and the next interface is tried.
std::optional<StepError> bringUp::prepareNetworks() {
  ctx_.Log().Info("Wait for controller to be up...");
  if (!tries(conf_.PowerOnControllerAlivenessTimeoutMins,
             [&](int64_t) { return ok("ping -c 3 -W 1 " + cc_.ControllerPrivateIP); })) {
    return StepError{"Controller is Not Alive"};
  }
  if (!tries(conf_.OsdIsUpTimeoutMins, [&](int64_t) { return controllerAlive(); })) return StepError{"OSD is down"};
  auto [out, err] = onController("osd get_networks --json");
  ctx_.Log().Info("osd get_networks: ", out);
  if (err) {
    ctx_.Log().Error(err);
    return StepError{err.Text()};
  }
  nlohmann::json nets;
  try {
    // Both a missing "data" and one that is not a list end the step here, so the search below can
    // rely on a list.
    nets = nlohmann::json::parse(out).at("data");
    if (!nets.is_array()) throw std::runtime_error("\"data\" is not a list");
  } catch (const std::exception& e) {
    ctx_.Log().Error("Could not decode the controller's networks: ", e.what());
    return StepError{e.what()};
  }
  // The interfaces are known only from the AWS instances, so the primary is looked up again by its
  // tag instead of in cc_.Nodes.
  const aws::Instance* primary = nullptr;
  for (const auto& n : b_.nodes) {
    for (const auto& [k, v] : n.tags)
      if (k == "DKNodeType" && v == "primary") primary = &n;
    if (primary) break;
  }
  if (!primary) return std::nullopt;
  for (const auto& ni : primary->network_interfaces) {
    // Interfaces with device index 0 to 3 are left alone; the first one handled is 4.
    if (ni.device_index <= 3) continue;
    const std::string index = std::to_string(ni.device_index);
    std::optional<int64_t> id;
    for (const auto& n : nets) {
      // Each field's type is tested before it is read, because a wrong type would throw and no
      // handler surrounds this loop. The vnet_id is text, so it is compared with the index as
      // text. When several networks match, the last one is used.
      if (n.is_object() && n.contains("virtual") && n["virtual"].is_boolean() && n["virtual"].get<bool>() &&
          n.contains("vnet_id") && n["vnet_id"].is_string() && n["vnet_id"].get<std::string>() == index &&
          n.contains("id") && n["id"].is_number_integer())
        id = n["id"].get<int64_t>();
    }
    // An interface no virtual network stands for has nothing to edit.
    if (!id) {
      ctx_.Log().Error("No virtual network of the controller for interface ", index);
      continue;
    }
    // Interface 4 with network ID 7 gives "osd edit_network --id=7 --name=ENA_NIC_4 --physicals=4
    // --is_external".
    auto [eout, eerr] = onController("osd edit_network --id=" + std::to_string(*id) + " --name=ENA_NIC_" + index +
                                     " --physicals=" + index + " --is_external");
    ctx_.Log().Info("osd edit_network: ", eout);
    if (eerr) ctx_.Log().Error(eerr);
  }
  return std::nullopt;
}

// Makes a rack for each availability zone and then puts every node's chassis in the rack of its
// zone. Only the AWS client and an unreachable controller can end the step; a zone or node that
// cannot be handled is logged and passed over.
std::optional<StepError> bringUp::prepareRacks() {
  auto [ec2, err] = peer::NewEC2Ctrl(ctx_, b_.request.Region, b_.request.ExecutionProviderID.value_or(0));
  if (err) return StepError{err.Text()};
  auto [zones, zerr] = ec2.GetRegionAvailabilityZones(b_.request.Region);
  if (zerr) ctx_.Log().Error(zerr);
  if (!tries(conf_.OsdIsUpTimeoutMins, [&](int64_t) { return controllerAlive(); })) return StepError{"OSD is down"};
  struct Rack {
    int64_t id = 0;
    // The position given out last in this rack, 0 while it is empty.
    int64_t placed = 0;
  };
  std::map<std::string, Rack> racks;
  for (const auto& z : zones) {
    if (!plainWord(z.zone_name)) {
      ctx_.Log().Error("Zone name not usable in a command: ", z.zone_name);
      continue;
    }
    const std::string cmd = "osd create_rack --json --name=" + z.zone_name + " --units=4 --order=1";
    auto [out, cerr] = onController(cmd);
    ctx_.Log().Info(cmd, ": ", out);
    if (cerr) {
      ctx_.Log().Error(cerr);
      continue;
    }
    try {
      auto d = nlohmann::json::parse(out).at("data");
      for (auto it = d.begin(); it != d.end(); ++it) {
        std::string k = it.key();
        // The key is compared in lower case, so "id", "ID" and "Id" are all accepted.
        std::transform(k.begin(), k.end(), k.begin(), ::tolower);
        if (k == "id" && it->is_number_integer()) racks[z.zone_name].id = it->get<int64_t>();
      }
      ctx_.Log().Info("Rack ID: ", racks[z.zone_name].id);
    } catch (const std::exception& e) {
      ctx_.Log().Error("Could not decode the rack: ", e.what());
    }
  }
  for (const auto& n : cc_.Nodes) {
    auto [out, gerr] = onController("osd get_nodes --json");
    if (gerr) ctx_.Log().Error(gerr);
    // Stays empty when the request fails, the answer cannot be decoded or the node is not listed;
    // plainWord then refuses it below and the node is passed over.
    std::string chassis;
    try {
      // The parsed answer must outlive the loop over its list.
      const nlohmann::json answer = nlohmann::json::parse(out);
      for (const auto& e : answer.at("data"))
        if (e.is_object() && e.value("id", "") == n.DKID) chassis = e.value("chassis_id", "");
    } catch (const std::exception& e) {
      ctx_.Log().Error("Could not decode the nodes: ", e.what());
    }
    auto rack = racks.find(n.ProviderAvailabilityZone);
    if (rack == racks.end()) {
      ctx_.Log().Error("No rack for the zone ", n.ProviderAvailabilityZone, " of node ", n.DKID);
      continue;
    }
    // The chassis ID comes from the controller: it must be one word before it reaches a shell.
    if (!plainWord(chassis)) {
      ctx_.Log().Error("No usable chassis ID for node ", n.DKID);
      continue;
    }
    // Raised only once the node has both a rack and a chassis, so skipped nodes leave no gap.
    // Positions start at 1: three nodes of one zone get 1, 2 and 3.
    rack->second.placed++;
    auto [eout, eerr] = onController("osd edit_chassis --id=" + chassis + " --rack_id=" +
                                     std::to_string(rack->second.id) +
                                     " --position=" + std::to_string(rack->second.placed));
    ctx_.Log().Info("osd edit_chassis: ", eout);
    if (eerr) ctx_.Log().Error(eerr);
  }
  return std::nullopt;
}

// Checks from the outside in: the controller answers, its API process runs, and the controller
// reaches each storage node. The first check that runs out of tries ends the step.
std::optional<StepError> bringUp::waitClusterOK() {
  ctx_.Log().Info("Checking if cluster is OK");
  ctx_.Log().Info("Waiting Controller to become active...");
  if (!tries(conf_.PowerOnControllerAlivenessTimeoutMins, [&](int64_t) { return controllerAlive(); }))
    return StepError{"Controller is Not Alive"};
  ctx_.Log().Info("Checking ssh from manager VM...");
  bool api = false;
  // Here the setting is just a number of tries, at least one, with DefaultTimeout seconds after
  // each failed one instead of a minute.
  for (int64_t i = 0; i < std::max<int64_t>(1, conf_.PowerOnControllerAlivenessTimeoutMins) && !api; ++i) {
    // pgrep exits with an error when no such process exists, so no output has to be read.
    api = !onController("pgrep quenlor-api").err;
    if (!api) pauseSecs(conf_.DefaultTimeout);
  }
  if (!api) return StepError{"Controller is Not Alive"};
  ctx_.Log().Info("Checking Node Connectivity...");
  for (const auto& n : cc_.Nodes) {
    // The ping is run on the controller, since it is the controller that must reach the node. An
    // unusable address fails at once, without any try.
    if (!plainWord(n.StorageNodeIP) ||
        !tries(conf_.NodeAlivenessTimeoutMins,
               [&](int64_t) { return !onController("ping -c 3 -W 1 " + n.StorageNodeIP).err; })) {
      return StepError{"Error Creating DK Nodes"};
    }
  }
  return std::nullopt;
}

// Tells the controller which address and port of the server to use, authorizes the public key it
// answers with, and stores all three in the cluster's row. The request is sent from the manager VM
// to the controller's private address.
std::optional<StepError> bringUp::reverseTunnelFromController() {
  auto [host, herr] = clusterCtrl(ctx_).GetClustersHostInfo();
  if (herr) {
    ctx_.Log().Error(herr);
    return StepError{herr.Text()};
  }
  ctx_.Log().Info("Host info: ", host.IP, ":", host.Port);
  if (!plainWord(host.IP)) return StepError{"the server's address is not usable: " + host.IP};
  // Built as JSON and then quoted for the shell as a whole, so neither layer can be broken by a
  // character in the values.
  nlohmann::json body = {{"ip", host.IP}, {"port", host.Port}};
  const std::string cmd = "curl -s -X POST http://" + cc_.ControllerPrivateIP +
                          "/api/jorv2 -H \"Content-Type: application/json\" -d " + singleQuoted(body.dump()) +
                          " 2>/dev/null";
  ctx_.Log().Info("Tunnel request: ", cmd);
  auto [out, err] = run(cmd);
  if (err) {
    ctx_.Log().Error(err);
    return StepError{err.Text()};
  }
  ctx_.Log().Info("Tunnel answer: ", out);
  std::string key;
  try {
    // A missing "public_key" or one that is not text throws just as broken JSON does, and ends the
    // step before anything is authorized.
    key = nlohmann::json::parse(out).at("public_key").get<std::string>();
  } catch (const std::exception& e) {
    ctx_.Log().Error("Could not decode the tunnel answer: ", e.what());
    return StepError{e.what()};
  }
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  // The key lets its holder into the server: it must be one well-formed key line.
  auto [_, kerr] = addPublicKeyToAuthorizedKeys(ctx_, key);
  if (kerr) {
    ctx_.Log().Error(kerr);
    return StepError{kerr.Text()};
  }
  b_.row.IP = host.IP;
  b_.row.Port = host.Port;
  b_.row.PublicKey = key;
  // Only these columns are named for the update; the key has already been authorized by the time
  // they are stored.
  if (base::Error uerr = db::updateFields(ctx_.DB(), b_.row, "clusters", {"IP", "Port", "PublicKey"})) {
    ctx_.Log().Error(uerr);
    return StepError{uerr.Text()};
  }
  return std::nullopt;
}

}  // namespace

// Works out how many disks the controller should show, from the first node's type and volumes
// alone. waitDiskExistence takes the result as the number to wait for.
base::Result<int64_t> AWSNumberOfVMDisks(app::Context& ctx, const Cluster& req, const std::vector<VMNodeType>& nodes) {
  ctx.Log().Info("Checking AWS number of disks");
  if (nodes.empty()) return {0, base::Error("no node")};
  auto [ec2, err] = peer::NewEC2Ctrl(ctx, req.Region, req.ExecutionProviderID.value_or(0));
  if (err) {
    ctx.Log().Error(err);
    return {0, err};
  }
  auto [types, terr] = ec2.GetEc2().DescribeInstanceTypes({nodes.front().VMType});
  if (terr) {
    ctx.Log().Error("aws instanceTypes  err  : ", terr.Text());
    return {0, errors::NewError(10100164, "Invalid node type. Failed to get the Storage Nodes.")};
  }
  int64_t n = 0;
  // One instance disk of the type is left out of the count. A type with 4 of them and a node with
  // 2 volumes gives 3 + 2 = 5; a type without instance disks adds nothing, not -1.
  for (const auto& t : types)
    if (t.instance_storage_disks > 0) n += t.instance_storage_disks - 1;
  ctx.Log().Info("number of EBS Volumes:", nodes.front().Volumes.size());
  return {n + static_cast<int64_t>(nodes.front().Volumes.size()), {}};
}

namespace {

std::optional<StepError> bringUp::waitDiskExistence() {
  auto [expected, eerr] = AWSNumberOfVMDisks(ctx_, b_.request, b_.nodeTypes);
  // Without the expected count the disks seen could be a part of them only.
  if (eerr) return StepError{eerr.Text()};
  // A vanished row must stop the tries at once, which the check can do only by returning true.
  // This variable tells that ending apart from disks that were really found.
  std::optional<StepError> rowGone;
  bool seen = tries(conf_.AWSClusterExistDiskTimeoutMins, [&](int64_t i) {
    ctx_.Log().Info("Checking if disks appear: ", i);
    auto [row, rerr] = db::GetCluster(ctx_.DB(), b_.row.ID);
    if (rerr) {
      ctx_.Log().Error("Cluster " + b_.row.Name + " does not exist");
      rowGone = StepError{"Cluster " + b_.row.Name + " does not exist in DB"};
      return true;
    }
    auto [disks, derr] = diskCtrl(ctx_).getDisksFromAPI(row, false);
    if (derr) ctx_.Log().Error(derr);
    const int64_t d = static_cast<int64_t>(disks.size());
    ctx_.Log().Info("Found disks : ", d, " number of NVME and EBS disks:", expected);
    // No disks at all always means another try, even when the expected number is 0.
    if (d == 0) return false;
    if (expected > 0) return d >= expected;
    // Without a number to compare with, the first disk seen starts a fixed wait for the rest: a
    // setting of 2 gives 120 seconds. After it the disks are taken as complete.
    pauseSecs(conf_.AWSClusterAllDiskSReadyTimeoutMins * 60);
    return true;
  });
  if (rowGone) return rowGone;
  if (!seen) {
    ctx_.Log().Error("Reached timeout while trying to find disks");
    return StepError{"Reached timeout while trying to find disks"};
  }
  return std::nullopt;
}

// Waits until the cluster is enabled and then makes up to two datastores from its disks. It runs
// as a job of its own after Run has gone on, so it has its own copy of the cluster, of which it
// uses the ID to read the row afresh on each try.
void createDefaultDatastores(app::Context& ctx, db::Cluster cluster) {
  ctx.Log().Info("Creating default datastores for AWS cluster.");
  const auto& conf = ctx.Conf();
  const int64_t n = std::max<int64_t>(1, conf.AWSClusterBecomesEnabledTimeoutMins);
  for (int64_t i = 0; i < n; ++i) {
    // The pause stands at the head of the loop so that every "continue" below gets it, while the
    // first try starts at once.
    if (i > 0) ctx.Clock().Pause(std::chrono::minutes(1));
    auto [row, rerr] = db::GetCluster(ctx.DB(), cluster.ID);
    if (rerr) {
      ctx.Log().Error(rerr);
      ctx.Log().Error("Cluster " + std::to_string(cluster.ID) + " not found.");
      continue;
    }
    UpdateClusters(ctx, row);
    // The state is judged on a row read after the update, not on the one that was passed to it.
    auto again = db::GetCluster(ctx.DB(), cluster.ID);
    if (again.err || again.value.State() != db::ClusterStatus::Enabled) continue;
    row = again.value;
    diskCtrl(ctx).UpdateDisksForCluster(row);
    auto [disks, derr] = db::GetInitialisedDisksByClusterID(ctx.DB(), row.ID);
    if (derr) ctx.Log().Error(derr);
    QuenlorDatastoreOpts ebs{"persistent", {}, "", 1, true, std::nullopt};
    QuenlorDatastoreOpts nvme{"non-persistent", {}, "", 1, false, std::nullopt};
    // EBS volumes show their volume ID as serial number, so "vol0abc" goes to the persistent
    // datastore and every other serial to the non-persistent one.
    for (const auto& d : disks) (d.SerialNumber.rfind("vol", 0) == 0 ? ebs : nvme).Disks.push_back(d.QuenlorID);
    datastoreCtrl ds(ctx);
    // A kind without disks gets no datastore, and a failure with this one does not keep the other
    // from being made.
    if (!ebs.Disks.empty()) {
      if (auto [_, e] = ds.AddClusterQuenlorDatastore(row.ID, ebs); e) {
        ctx.Log().Error(e);
        ctx.Log().Error("Could not create default persistent datastore with parameters: ", json::Dump(ebs));
      }
    }
    if (!nvme.Disks.empty()) {
      if (auto [_, e] = ds.AddClusterQuenlorDatastore(row.ID, nvme); e) {
        ctx.Log().Error(e);
        ctx.Log().Error("Could not create default non-persistent datastore with parameters: ", json::Dump(nvme));
      }
    }
    // Creation is attempted once: after the first pass with an enabled cluster the job ends, even
    // if a datastore could not be made.
    return;
  }
  ctx.Log().Error("AWS Cluster " + std::to_string(cluster.ID) + " did not become enabled after " + std::to_string(n) +
                  " minutes. Could not create Default Datastores.");
}

// Works through the step table and stops at the first failure, then starts the datastore job,
// removes a manager VM that is no longer needed, refreshes the row and makes the cluster's SSH
// keys.
void bringUp::Run() {
  using S = db::AWSClusterStatus;
  struct Step {
    std::optional<S> running;  // none: the status stays
    S failStatus;
    const char* logText;
    // When null, the alarm carries logText.
    const char* alertText;
    const char* done;
    std::optional<StepError> (bringUp::*fn)();
    const char* point;  // the crash point after the step
  };
  // The order is one of dependence: the first step sets the address all commands go to, the third
  // opens the way for onController, and the racks need the controller online. Steps without a
  // running status leave the cluster at CompletingClusterCreation.
  const Step steps[] = {
      {S::PreparingManagerVM, S::ErrorCreatingManagerVM, "Prepare manager VM step finished with error.", nullptr,
       "Finished preparing Manager VM", &bringUp::prepareManagerVM, "aws.bringup.manager_vm"},
      {S::PreparingStorageNodes, S::ErrorCreatingDKNodes, "Prepare storage nodes step finished with error.", nullptr,
       "Finished preparing Storage VMs", &bringUp::prepareStorageNodes, "aws.bringup.storage_nodes"},
      {S::PreparingController, S::ControllerNotAlive, "Prepare controller step finished with error.", nullptr,
       "Finished preparing controller VM", &bringUp::prepareController, "aws.bringup.controller"},
      {S::CompletingClusterCreation, S::ErrorPreparingNetworks, "Prepare networks step finished with error.", nullptr,
       "Finished preparing networks", &bringUp::prepareNetworks, "aws.bringup.networks"},
      {std::nullopt, S::ErrorPreparingRacks, "Prepare Racks step finished with error.", nullptr,
       "Finished preparing racks", &bringUp::prepareRacks, "aws.bringup.racks"},
      {std::nullopt, S::ErrorCheckingHealth, "Wait cluster OK step finished with error.",
       "Wait cluster to be ready step finished with error.", "Finished preparing the cluster", &bringUp::waitClusterOK,
       "aws.bringup.health"},
      {std::nullopt, S::ErrorCreatingReverseTunnel, "Reverse tunnel step finished with error.", nullptr,
       "Finished the reverse tunnel", &bringUp::reverseTunnelFromController, "aws.bringup.tunnel"},
      {std::nullopt, S::ErrorDisksExistence, "Wait Disk Existence step finished with error.", nullptr,
       "Finished waiting for the disks", &bringUp::waitDiskExistence, "aws.bringup.disks"},
  };
  for (const auto& s : steps) {
    if (s.running) updateClusterStatus(ctx_, b_.row, *s.running);
    // A failure sets the step's status and raises an alarm, but nothing is torn down here: the VMs
    // stay as the step left them.
    if (auto err = (this->*s.fn)()) {
      ctx_.Log().Error(err->text);
      ctx_.Log().Error(s.logText);
      updateClusterStatus(ctx_, b_.row, s.failStatus);
      CreateClusterAlarmEntry(ctx_.DB(), s.alertText ? s.alertText : s.logText, "Failure", kFailedTitle, b_.row.ID);
      return;
    }
    ctx_.Log().Info(s.done);
    base::CrashPoint(s.point);
  }
  // Copied for the job, which can still be running when this object and the caller's BringUp are
  // gone.
  db::Cluster row = b_.row;
  if (!app::StartJob(ctx_, [row](app::Context& job, std::stop_token) { createDefaultDatastores(job, row); })) {
    ctx_.Log().Error("The default datastores of cluster ", row.ID, " could not be started");
  }
  // A single-node cluster gives up its manager VM now that no step needs to send commands through
  // it; with more nodes it stays. A failed removal is only logged.
  if (b_.nodes.size() == 1) {
    if (conf_.AWSDebug) {
      ctx_.Log().Info("Leaving manager VM because AWS Debug is enabled");
    } else {
      ctx_.Log().Info("Removing manager VM node");
      auto [ec2, err] = peer::NewEC2Ctrl(ctx_, b_.request.Region, b_.request.ExecutionProviderID.value_or(0));
      if (err) {
        ctx_.Log().Error(err);
      } else if (base::Error derr = ec2.DeleteInstances({b_.manager.instance_id}, std::to_string(b_.row.ID), b_.uuid)) {
        ctx_.Log().Error(derr);
      }
    }
  }
  UpdateClusters(ctx_, b_.row);
  // Picks up what UpdateClusters changed, so that the state tested at the end is current. If the
  // read fails, the row held so far is used.
  auto [row2, rerr] = db::GetCluster(ctx_.DB(), b_.row.ID);
  if (!rerr) b_.row = row2;
  if (base::Error kerr = CreateSSHKeyPair(ctx_, b_.row)) {
    ctx_.Log().Error(kerr);
    ctx_.Log().Error("Failed to create SSH key pair for cluster.");
    updateClusterStatus(ctx_, b_.row, db::AWSClusterStatus::ErrorCreatingSSHPairKeys);
    CreateClusterAlarmEntry(ctx_.DB(), "Failed to create SSH key pair for cluster.", "Failure", kFailedTitle, b_.row.ID);
    return;
  }
  // Announced only now that the cluster has come up, not when its AWS objects existed.
  if (b_.row.State() == db::ClusterStatus::Enabled) {
    CreateClusterAlarmEntry(ctx_.DB(), "New " + b_.row.Name + " AWS Cluster is now available", "Success",
                            "AWS cluster is created", b_.row.ID);
  }
}

}  // namespace

bool WaitControllerPrompt(app::Context& ctx, int64_t retries, const std::function<bool()>& shown) {
  // There is one try more than the setting says: 10 gives 11 checks with 10 pauses between them,
  // and 0 or less still gives one check.
  return triesMinuteApart(ctx, std::max<int64_t>(0, retries) + 1, [&](int64_t) { return shown(); });
}

void RunBringUp(app::Context& ctx, BringUp b) {
  // The mark goes before Locked mode ends, so a caller that sees the server unlocked can delete the cluster.
  app::LockedMode locked;
  // Locals are destroyed in reverse order: first the mark taken over from b, then this one, then
  // the lock. Left inside b, the earlier mark would last as long as the parameter, which can
  // outlive the lock. This mark is set before the other is taken over, so the cluster is never
  // without one in between.
  BringUpMark running(b.row.ID);
  std::shared_ptr<BringUpMark> building = std::move(b.building);
  bringUp(ctx, b).Run();
}

}  // namespace models
