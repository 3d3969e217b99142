// The parts of an AWS build that need no AWS: the manager VM's description of the cluster
// (against a golden file), the daemon's interface line, and the volumes' block devices.
#include "models/aws_clusters/aws_build.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "confs/confs.hpp"
#include "db/db.hpp"

namespace fs = std::filesystem;

namespace {

aws::InstanceNetworkInterface nic(long long index, const std::string& mac, const std::string& ip,
                                  const std::string& desc, const std::string& pub = "") {
  aws::InstanceNetworkInterface n;
  n.device_index = index;
  n.mac_address = mac;
  n.private_ip_address = ip;
  n.description = desc;
  n.public_ip = pub;
  return n;
}

// A node with the default fifteen interfaces, listed out of index order as AWS may list them.
aws::Instance node(const std::string& type, int last, const std::string& zone, bool withEIP) {
  aws::Instance i;
  i.tags = {{"Name", "DKNode_c"}, {"DKNodeType", "stale"}, {"DKNodeType", type}};
  i.availability_zone = zone;
  const char* desc[15] = {"DK Mgt", "Openstack PUB", "DK Mgt", "DK Mgt"};
  for (int k = 14; k >= 0; --k) {
    char mac[18];
    snprintf(mac, sizeof mac, "0a:1b:2c:3d:%02x:%02x", last, k == 0 ? 0x5f : k);
    i.network_interfaces.push_back(nic(k, mac, "172.37." + std::to_string(last) + "." + std::to_string(10 + k),
                                       desc[k] ? desc[k] : "External NIC", k == 1 && withEIP ? "3.120.0.7" : ""));
  }
  return i;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path here() { return fs::path(__FILE__).parent_path(); }

TEST(ManagerConf, MatchesTheGoldenFile) {
  aws::Instance manager;
  manager.network_interfaces = {nic(0, "06:aa:bb:cc:dd:ee", "172.37.0.4", "")};
  auto conf = models::generateClusterConf(manager, {node("primary", 0x4e, "eu-central-1a", true),
                                                    node("secondary", 0x4f, "eu-central-1b", false)});
  EXPECT_EQ(models::ManagerConfText(conf), slurp(here() / "testdata" / "manager_conf.json"));
  // The example of a node whose device-0 MAC is 0a:1b:2c:3d:4e:5f.
  EXPECT_EQ(conf.Nodes[0].DKNodeMac, "0a1b2c3d4e5f");
  EXPECT_EQ(conf.Nodes[0].DKID, "2c3d4e5f");
  EXPECT_EQ(conf.Nodes[0].StorageNodeIP, "7.78.95.1");
  EXPECT_EQ(conf.Nodes[0].DKMacs,
            (std::vector<std::string>{"0a:1b:2c:3d:4e:5f", "0a:1b:2c:3d:4e:02", "0a:1b:2c:3d:4e:03"}));
}

TEST(ManagerConf, NoPrimaryNoManagerInterface) {
  auto conf = models::generateClusterConf(aws::Instance{}, {node("secondary", 1, "z", true)});
  EXPECT_EQ(conf.ControllerPrivateIP, "");
  EXPECT_EQ(conf.ControllerPublicIP, "");
  EXPECT_EQ(conf.ManagerMac, "");
  EXPECT_EQ(conf.Nodes[0].DKNodeType, "secondary");
}

TEST(BindInterface, EveryFormOfTheKeyIsRewritten) {
  fs::path f = fs::temp_directory_path() / ("jorv-bind-" + std::to_string(getpid()));
  std::ofstream(f) << "# corald\nbind_interface=eth9\n   bind_interface = ens3  \nbind_interfaces=x\n"
                      "channel_id=7\nbind_interface\n";
  confs::Configuration conf;
  sql::DB db;
  app::Context ctx(uxlog::RequestLog("t", ""), db, conf);
  ASSERT_FALSE(models::updateBindInterface(ctx, "ens5", f.string()));
  EXPECT_EQ(slurp(f), "# corald\nbind_interface=ens5\nbind_interface=ens5\nbind_interfaces=x\nchannel_id=7\n"
                      "bind_interface\n");
  fs::remove(f);
  EXPECT_TRUE(models::updateBindInterface(ctx, "ens5", f.string()));
  EXPECT_FALSE(fs::exists(f));  // a file that cannot be read is left alone
}

// The manager VM files: a folder with every file, whose corald.conf is the case's text.
TEST(ManagerUtils, TheDaemonFileIsRefusedWhereCoraldOrRawctlWouldRefuseIt) {
  const fs::path top = fs::temp_directory_path() / ("jorv-utils-" + std::to_string(getpid()));
  confs::Configuration conf;
  conf.ScriptsPath = top.string();
  const fs::path dir = models::ManagerUtilsFolder(conf);
  fs::create_directories(dir);
  for (const auto& name : models::ManagerUtilsFiles(conf)) std::ofstream(dir / name) << "x\n";
  const std::string k25(25, 'k');
  struct Case {
    std::string text;
    std::string error;  // empty: usable
  } cases[] = {
      {"bind_interface=eth0\nhmac_key=" + k25 + "\n", ""},
      {"# c\n; c\n\n  bind_interface = eth0\nhmac_key = \"a key with blanks\"\nuse_eoip=1\n", ""},
      // As a build sends it: the interface line rewritten, the last line ended.
      {"bind_interface = an-interface-name-too-long # note\nhmac_key=k\nchannel_id = 7", ""},
      {"bind_interface=eth0\nhmac_key=" + k25 + "k\n", "line 2: Incorrect hmac_key value (at most 25 characters)"},
      {"bind_interface=eth0\nhmac_key=\"" + k25 + "k\"\n", "line 2: Incorrect hmac_key value"},
      {"bind_interface=eth0\nhmac_key=\"\"\n", "hmac_key of corald.conf is not set"},
      {"bind_interface=eth0\nhmac_key=old\nhmac_key=\"\"\n", "hmac_key of corald.conf is not set"},
      {"hmac_key=abc\n", "no bind_interface line"},
      {"bind_interface=eth0\nhmac_key=secret2 # the key\n", "line 2: Broken config line (corald"},
      {"bind_interface=eth0\n  # hmac_key=secret3\nhmac_key=abc\n", "line 2: Broken config line"},
      {"bind_interface=eth0\n" + std::string(1100, 's') + "\n", "line 2: Config line too long"},
      // What the daemon refuses: keys it does not know, values out of range.
      {"bind_interface=eth0\nhmac_keys=secret1\nhmac_key=k\n", "line 2: Unknown config option `hmac_keys' (corald"},
      {"hmac_key=k\nbind_interface=eth0\nPid_file = /secret\n", "line 3: Unknown config option `Pid_file'"},
      {"hmac_key=k\nbind_interface=eth0\napi_port = 0\n", "line 3: Incorrect api_port value (allowed: 1 to 65535)"},
      {"hmac_key=k\nbind_interface=eth0\n\nstats_interval = -1\n", "line 4: Incorrect stats_interval value"},
      {"hmac_key=k\nbind_interface=eth0\nchannel_id = 70000\n", "line 3: Incorrect channel_id value"},
      {"hmac_key=k\nbind_interface=eth0\nuse_eoip = 2\n", "line 3: Incorrect use_eoip value"},
      {"hmac_key=k\nbind_interface=eth0\nsyslog_facility = secret\n", "line 3: Incorrect syslog_facility value"},
      {"hmac_key=k\nbind_interface=eth0\napi_ip = secret.secret.secret\n", "line 3: Incorrect api_ip value"},
      // The bring-up asks the daemon at its default port.
      {"hmac_key=k\nbind_interface=eth0\napi_port = 8001\n", "api_port must be 8000"},
      // What rawctl refuses in the system copy (every line but those of use_eoip): the daemon's
      // other keys, even at their defaults.
      {"hmac_key=k\nbind_interface=eth0\n# use_eoip below\nuse_eoip=1\napi_port = 8000\n",
       "line 5: Unknown config option `api_port' (rawctl"},
      {"hmac_key=k\nsyslog_ident = secret\nbind_interface=eth0\n", "line 2: Unknown config option `syslog_ident'"},
      // ... and the key its frames need, the daemon's.
      {"bind_interface=eth0\nhmac_key=\"secret use_eoip\"\n", "does not keep corald's hmac_key"},
      {"bind_interface=eth0\nhmac_key=secret4\nhmac_key=\"secret use_eoip\"\n", "does not keep corald's hmac_key"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "corald.conf", std::ios::trunc) << c.text;
    base::Error err = models::CheckManagerUtils(conf);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.text << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << c.text;
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find(dir.string()), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find("secret"), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find(k25), std::string::npos) << err.Text();
  }
  // The file the repository ships waits for the operator's key.
  fs::copy_file(here() / ".." / ".." / ".." / "scripts" / "manager_utils" / "corald.conf", dir / "corald.conf",
                fs::copy_options::overwrite_existing);
  base::Error shipped = models::CheckManagerUtils(conf);
  EXPECT_TRUE(shipped && shipped.Text().find("hmac_key of corald.conf is not set") != std::string::npos);
  // and, once it is set, serves a build.
  std::string text = slurp(dir / "corald.conf");
  ASSERT_NE(text.find("hmac_key=\"\"\n"), std::string::npos);
  std::ofstream(dir / "corald.conf", std::ios::trunc) << text.replace(text.find("hmac_key=\"\"\n"), 12, "hmac_key=k\n");
  EXPECT_FALSE(models::CheckManagerUtils(conf));
  // Missing files are named, in the order of the copies; get_logs.sh only with aws_debug.
  fs::remove(dir / "corald");
  fs::remove(dir / "format_sn.sh");
  std::string brief;
  EXPECT_TRUE(models::CheckManagerUtils(conf, &brief));
  EXPECT_EQ(brief, "missing manager VM files: corald, format_sn.sh");
  conf.AWSDebug = true;
  EXPECT_TRUE(models::CheckManagerUtils(conf, &brief));
  EXPECT_EQ(brief, "missing manager VM files: corald, format_sn.sh, get_logs.sh");
  fs::remove_all(top);
}

TEST(EBSBlockDevice, DeviceLettersSizesAndIOPS) {
  confs::Configuration conf;  // io1 50 and io2 500 IOPS a GiB, at most 3000; gp3 3000
  struct Case {
    models::EBSVolume vol;
    size_t index;
    std::string device;
    std::optional<long long> iops;
    bool deleted;
  } cases[] = {
      {{"gp3", 100, std::nullopt}, 0, "/dev/sdf", 3000, true},
      {{"io1", 100, false}, 1, "/dev/sdg", 3000, false},
      {{"io2", 4, true}, 2, "/dev/sdh", 2000, true},
      {{"io1", 10, std::nullopt}, 3, "/dev/sdi", 500, true},
      {{"gp2", 10, std::nullopt}, 4, "/dev/sdj", std::nullopt, true},
      {{"st1", 500, std::nullopt}, models::kMaxNodeVolumes - 1, "/dev/sdz", 3000, true},
  };
  for (const auto& c : cases) {
    auto m = models::EBSBlockDevice(conf, c.vol, c.index);
    EXPECT_EQ(m.device_name, c.device);
    ASSERT_TRUE(m.ebs);
    EXPECT_EQ(m.ebs->volume_size, static_cast<long long>(c.vol.Size));
    EXPECT_EQ(m.ebs->volume_type, c.vol.EBSType);
    EXPECT_EQ(m.ebs->iops, c.iops) << c.device;
    EXPECT_EQ(m.ebs->delete_on_termination, c.deleted);
  }
}

}  // namespace
