// The resources file of a template: its shape, reading, replacing and the validation rules.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "db/storage/image.hpp"
#include "models/templates/inside.hpp"
#include "models/templates/refusal.hpp"
#include "models/templates/resources_shape.hpp"
#include "models/templates/templates.hpp"
#include "os/files.hpp"

namespace models {

namespace {

using templates_detail::refuse;

// Whether addr lies inside the subnet; an address that cannot be parsed lies outside.
struct Subnet {
  // Set by parseCIDR to AF_INET or AF_INET6; the 0 it starts with equals neither, so an unfilled
  // Subnet matches no address in inSubnet.
  int family = 0;
  // Held in network byte order as inet_pton writes it, leading bits first: IPv4 uses the first 4
  // bytes, IPv6 all 16.
  unsigned char addr[16] = {};
  // The prefix length, 0 to 32 for IPv4 and 0 to 128 for IPv6; parseCIDR enforces the range that
  // inSubnet's byte indexing relies on.
  int bits = 0;
};

bool parseCIDR(const std::string& cidr, Subnet& out, std::string& why) {
  auto slash = cidr.find('/');
  if (slash == std::string::npos) {
    why = "invalid CIDR address: " + cidr;
    return false;
  }
  std::string ip = cidr.substr(0, slash), len = cidr.substr(slash + 1);
  int family = ip.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  int maxBits = family == AF_INET ? 32 : 128;
  // The tests run left to right and guard std::stoi, which throws on empty or non-numeric text and
  // on overflow. A leading zero is refused, so /0 passes and /08 does not; /33 fails for IPv4 but
  // passes for IPv6.
  if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos ||
      (len.size() > 1 && len[0] == '0') || std::stoi(len) > maxBits ||
      inet_pton(family, ip.c_str(), out.addr) != 1) {
    why = "invalid CIDR address: " + cidr;
    return false;
  }
  out.family = family;
  out.bits = std::stoi(len);
  return true;
}

bool inSubnet(const Subnet& n, const std::string& addr) {
  unsigned char a[16] = {};
  int fam = addr.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (inet_pton(fam, addr.c_str(), a) != 1) return false;
  if (fam != n.family) {
    // An IPv4 address in an IPv4-mapped IPv6 subnet, or the reverse, is not compared.
    return false;
  }
  int full = n.bits / 8, rest = n.bits % 8;
  if (std::memcmp(a, n.addr, full) != 0) return false;
  // With rest 0 the next byte must stay untouched: for /128, full is 16, one past the end of the
  // array. A /0 compares nothing and so contains any address of its family.
  if (rest) {
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    if ((a[full] & mask) != (n.addr[full] & mask)) return false;
  }
  return true;
}

// Expects the template's own folder without a trailing slash. EditRecipeResources spells out the
// same relative name for its write, so the two must change together.
std::string resourcesPath(const std::string& folder, const std::string& prefix) {
  return folder + "/metadata/" + prefix + ".json";
}

}  // namespace

// A file of a template folder is read only through that folder (no link out of it); any other
// path as it stands.
base::Result<std::string> recipeCtrl::readTemplateText(const std::string& path) {
  std::string root, rel;
  if (inside::Split(conf().RecipeFolder, path, root, rel)) return inside::ReadFile(root, rel);
  return os::ReadKeyfromFile(path);
}

// Returns the rebuilt record, not the raw JSON, so callers may index the shape's keys without
// testing for them, apart from the ones the shape may leave out. Read, syntax and shape errors
// come back through the same err, which is why the callers try readTemplateText first.
base::Result<Json> recipeCtrl::getResourcesFromFile(const std::string& path) {
  auto text = readTemplateText(path);
  if (text.err) {
    log().Error(text.err.Text());
    return {{}, text.err};
  }
  Json in = resources::ParseText(text.value);
  std::string why;
  Json out;
  // A discarded value fills why, and the short circuit in the next condition then keeps it away
  // from Normalize.
  if (in.is_discarded()) why = "json: the file is not valid JSON";
  if (!why.empty() || !resources::Normalize(in, out, why)) {
    log().Error(why);
    return {{}, base::Error(why)};
  }
  return {out, {}};
}

// Checks in the order template, read right, folder, file, content, so a role without the right
// learns nothing about the state of the file.
base::Result<Json> recipeCtrl::GetRecipeResources(uint32_t id, const std::string& role) {
  auto t = db::GetRecipeTemplate(h(), id);
  // This test has to come before the general one: a failed database read is a 500, while other
  // lookup errors count as a missing row and become 404.
  if (db::ReadFailed(t.err)) return {{}, t.err.WithStatus(500)};
  if (t.err) return {{}, refuse(log(), 404, 10113263, "Recipe not found.", t.err.Text())};
  auto p = rights(id, role);
  if (db::ReadFailed(p.err)) return {{}, p.err.WithStatus(500)};
  if (p.err || !p.value.Read) {
    return {{}, refuse(log(), 403, 10113170, "You are not allowed to access Recipe Template for view.")};
  }
  auto dir = templateFolder(t.value);
  if (dir.err) return {{}, refuse(log(), 500, 10113190, "Recipe template repository not found.", dir.err.Text())};
  std::string path = resourcesPath(dir.value, t.value.Prefix);
  // Read here to tell an unreadable file, answered with 500, from one whose content does not
  // parse, answered with 422; getResourcesFromFile then reads the file again for the record.
  auto text = readTemplateText(path);
  if (text.err) return {{}, refuse(log(), 500, 10113106, "Failed to open resources file.", text.err.Text())};
  auto r = getResourcesFromFile(path);
  if (r.err) return {{}, refuse(log(), 422, 10113109, "Failed to parse resources file.", r.err.Text())};
  log().Info("datastores: " + r.value["infrastructure"]["datastores"].dump());
  return r;
}

// Returns nothing when the rules hold, otherwise the error, with status telling its kind: 500 and
// 403 mean the rules were never run, 422 means bad content or broken rules. Both callers branch on
// that 422, so each early return must set status.
std::optional<base::Error> recipeCtrl::validateResources(const db::RecipeTemplate& t, const std::string& role,
                                                          int& status) {
  auto dir = templateFolder(t);
  if (dir.err) {
    status = 500;
    return refuse(log(), 500, 10113190, "Recipe template repository not found.", dir.err.Text());
  }
  auto p = rights(t.ID, role);
  if (db::ReadFailed(p.err)) {
    status = 500;
    return p.err.WithStatus(500);
  }
  if (p.err || !p.value.Read) {
    status = 403;
    return refuse(log(), 403, 10113170, "You are not allowed to access Recipe Template for view.");
  }
  std::string path = resourcesPath(dir.value, t.Prefix);
  if (auto text = readTemplateText(path); text.err) {
    log().Error(text.err.Text());
    status = 500;
    return refuse(log(), 500, 10113106, "Failed to open resources file.");
  }
  auto r = getResourcesFromFile(path);
  // Set ahead of the parse because both remaining ways to fail, bad content and broken rules, are
  // 422; an empty list of field errors turns it into 200 at the end.
  status = 422;
  if (r.err) return errors::NewError(10113109, "Failed to parse resources file.");
  // Looking up a missing key through a const Json reference is undefined, so these lookups depend
  // on Normalize having written the keys. Objects missing from the file are present here, filled
  // with zero values.
  const Json& infra = r.value["infrastructure"];
  log().Info("datastores: " + infra["datastores"].dump());
  std::vector<errors::FieldError> fe;
  const Json& rg = infra["resource_group"];
  std::string rgName = rg["name"];
  // The shape keeps a missing core count as null, so an explicit 0 counts as filled in and passes.
  if (rg["cpu_overcommit"] == true && rg["cpu_overcommit_cores"].is_null()) {
    fe.push_back({10113131, "CPU overcommit cores are not defined", "Resource Group",
                  rgName + " cpu_overcommit is enabled. CPUOvercommitCores should be filled."});
  }
  const Json& ft = rg["fault_tolerance"];
  // contains is needed because the shape drops automated_failover when it is null. An explicit
  // false is kept and satisfies the rule.
  if (ft["is_enabled"] == true && !ft.contains("automated_failover")) {
    fe.push_back({10113132, "Fault Tolerance/ automated failover parameter is not defined", "Resource Group",
                  rgName + " Fault Tolerance HA is enabled, AutomatedFailover should be filled"});
  }
  if (infra["networks"].is_array()) {
    for (const auto& n : infra["networks"]) {
      std::string name = n["name"], cidr = n["cidr"], why;
      Subnet sn;
      // A cidr that does not parse, including the empty text of a missing key, is logged and the
      // network's address rules are skipped; it adds no field error.
      if (!parseCIDR(cidr, sn, why)) {
        log().Info("ParseCIDR error is : " + why);
        continue;
      }
      struct Rule {
        const char* key;
        int64_t code;
        const char* msg;
        std::string detail;
      };
      // Built anew for each network because the details carry its name and cidr; the keys must be
      // text fields of the network shape.
      Rule rules[] = {
          {"dhcp_server_ip", 10113133, "DHCP SERVER IP is not inside subnet range",
           name + " DHCP server IP is not in  " + cidr + " subnet"},
          {"start_ip", 10113134, "Start IP is not inside subnet range", name + " Start IP is not in " + cidr + " subnet"},
          {"end_ip", 10113135, "End IP is not inside subnet range", name + " End IP is not in " + cidr + " subnet"},
          {"routable_ip", 10113136, "Routable IP is not inside subnet range",
           name + " rootableIP IP is not in  " + cidr + " subnet"},
          {"gateway", 10113137, "Gateway IP is not inside subnet range",
           name + " gateway IP is not in " + cidr + " subnet"},
      };
      for (const auto& rule : rules) {
        std::string v = n[rule.key];
        if (!v.empty() && !inSubnet(sn, v)) fe.push_back({rule.code, rule.msg, "Network", rule.detail});
      }
    }
  }
  const Json& vms = r.value["configuration"]["instances"];
  if (vms.is_array()) {
    for (const auto& vm : vms) {
      auto img = db::GetImageByNameWithFallback(h(), vm["name"], vm["distro"], vm["version"], vm["vm_type"]);
      // Without an image there are no minimums to compare with, and the instance's extra disk
      // rules are skipped along with them.
      if (img.err) continue;
      log().Info("Found image " + img.value.Name);
      std::string in = vm["instance_name"];
      int64_t memory = vm["memory"], root = vm["root_disk_size"], e1 = vm["extra_disk_1_size"],
              e2 = vm["extra_disk_2_size"];
      // The numbers are compared as stored, without converting units, so the file and the image
      // row must use the same ones. Equal values pass.
      if (memory < img.value.MinRAM) {
        fe.push_back({10113138, "Instance memory is less than template memory required", "Instance",
                      "Instance " + in + " memory should be greater/equal than " + std::to_string(img.value.MinRAM)});
      }
      if (root < img.value.MinDisk) {
        fe.push_back({10113139, "Instance root disk size is less than template memory required", "Instance",
                      "Instance " + in + " root disk should be greater/equal than " + std::to_string(img.value.MinDisk)});
      }
      if (e1 != 0 && vm["extra_disk_1_datastore"] == "") {
        fe.push_back({10113140, "Instance extra disk 1 datastore name is not empry", "Instance",
                      "Instance " + in + " extra disk 1 datastore should be filled"});
      }
      // The key is spelled as in the resources shape; this lookup and the shape must keep the same
      // spelling, as the const lookup needs the key to exist.
      if (e2 != 0 && vm["extra_disk_2_datastrore"] == "") {
        fe.push_back({10113141, "Instance extra disk 2 datastore name is not empry", "Instance",
                      "Instance " + in + " extra disk 2 datastore should be filled"});
      }
    }
  }
  if (fe.empty()) {
    status = 200;
    return std::nullopt;
  }
  // status is still 422 here, and the error carries the whole list, so one answer reports the
  // broken rules of all sections together.
  return errors::NewError(fe, 10113142, base::Error("Invalid recipe config file"));
}

// Three outcomes: a JSON null when the rules hold, the error body as a value when status is 422,
// and an err for the refusals that kept the rules from running.
base::Result<Json> recipeCtrl::ValidateRecipeResources(uint32_t id, const std::string& role) {
  auto t = db::GetRecipeTemplate(h(), id);
  if (db::ReadFailed(t.err)) return {{}, t.err.WithStatus(500)};
  if (t.err) return {{}, refuse(log(), 404, 10113264, "Recipe not found.", t.err.Text())};
  int status = 200;
  auto v = validateResources(t.value, role, status);
  if (!v) return {Json(nullptr), {}};
  if (status != 422) return {{}, *v};
  // Broken rules are the result, answered with 422.
  return {Json::parse(errors::ErrorBody({*v})), {}};
}

// Replaces the whole file with the normalized record, so unknown keys in the body are lost and
// missing ones are written as zero values. The rules run after the write, on the file as read
// back: a 422 from them means the new content is already stored.
base::Result<base::Empty> recipeCtrl::EditRecipeResources(uint32_t id, const std::string& body,
                                                          const std::string& role) {
  Json in = resources::ParseText(body);
  Json rec;
  std::string why;
  // is_object matters because Normalize reads a bare null as a missing record and would accept it,
  // replacing the file with zero values.
  if (in.is_discarded() || !in.is_object() || !resources::Normalize(in, rec, why)) {
    return {{}, refuse(log(), 400, 10113108, "Invalid Request data provided.", why.empty() ? "invalid JSON" : why)};
  }
  auto t = db::GetRecipeTemplate(h(), id);
  if (t.err) return {{}, refuse(log(), 404, 10113110, "Could not find Recipe's resources.", t.err.Text())};
  auto p = rights(id, role);
  if (p.err || !p.value.Write) {
    return {{}, refuse(log(), 403, 10113171, "You are not allowed to access Recipe Template for write.")};
  }
  auto dir = templateFolder(t.value);
  if (dir.err) return {{}, refuse(log(), 500, 10113190, "Recipe template repository not found.", dir.err.Text())};
  // The replace handler swaps invalid UTF-8 for the replacement character, where the default
  // handler would throw.
  std::string text = rec.dump(1, ' ', false, Json::error_handler_t::replace);
  std::string path = resourcesPath(dir.value, t.value.Prefix);
  {
    // The same lock as the file operations, so a content update and this edit never interleave.
    std::lock_guard<std::mutex> g(TemplateLock(id));
    base::Error err = inside::WriteFile(dir.value, "metadata/" + t.value.Prefix + ".json", text, 0644);
    if (err) return {{}, refuse(log(), 500, 10113112, "Error while updating resource's file.", err.Text())};
  }
  t.value.Update(h());
  int status = 200;
  auto v = validateResources(t.value, role, status);
  if (!v) return {{}, {}};
  if (status == 422) return {{}, v->WithStatus(422)};
  // The validation's own refusal: its status, no body.
  return {{}, base::Error("").WithStatus(status)};
}

}  // namespace models
