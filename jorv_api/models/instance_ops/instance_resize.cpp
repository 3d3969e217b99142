/*
 * Offers flavors and datastores for resizing an instance and sends the resize itself. Each
 * operation starts with CheckInstance, and its lookups stay within the cluster found there.
 * Requests carry database IDs, which are exchanged for the controller's IDs before a call; what
 * the controller offers is matched back to database rows before it is served. The two offers
 * change nothing, and ResizeInstance leaves the database rows as they are.
 */
#include "models/instance_ops/instance_resize.hpp"

#include <cctype>

#include "models/storage/datastores.hpp"
#include "db/storage/datastore.hpp"
#include "db/storage/flavor.hpp"
#include "models/instance_ops/instance_checks.hpp"
#include "errors/errors.hpp"
#include "json/jsonfields.hpp"

namespace models {

namespace {


constexpr InstanceCheckCodes kFlavorChecks{10109367, 10109235, 10109368, 10109369, 10109370, 10109371};
constexpr InstanceCheckCodes kDatastoreChecks{10109374, 10109375, 10109376, 10109377, 10109378, 10109379};
// Given by position in the order of the InstanceCheckCodes fields; swapping two would report one
// refusal under the code of another.
constexpr InstanceCheckCodes kResizeChecks{10109234, 10109235, 10109236, 10109237, 10109238, 10109239};

// A query value as it travels in a URL: unreserved characters as they are, the rest as %XX
// (a blank as "+").
std::string QueryValue(std::string_view v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned char because std::isalnum must not get a negative value, and because the
  // shift below would otherwise give a negative index for bytes above 127.
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high four bits come first, then the low four: "/" is 0x2F, so the indexes 2 and 15
      // give "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The controller's datastore offer: the candidates of each extra disk.
struct QuenlorDatastoresInstance {
  std::vector<QuenlorDatastore> Disk1, Disk2;
  template <class V>
  void Fields(V& v) {
    // The JSON names here must match the controller's answer; the served object further down uses
    // the same two names.
    v("Disk1", Disk1, {.json = "extra_disk_1_dss"});
    v("Disk2", Disk2, {.json = "extra_disk_2_dss"});
  }
};

template <class T>
nlohmann::ordered_json AsJSON(const T& v) {
  // Writes the value with the server's own field writer and parses the text again, so the result
  // has the same field names as other served records and can be placed inside an ordered_json.
  std::string text;
  json::detail::AppendValue(text, v);
  return nlohmann::ordered_json::parse(text);
}

}  // namespace

// Builds the query from the fields that are set; flavor 7, VCPUs "2" and ExtraDisk2InGB "50" give
// "?flavor_id=7&vcpus=2&extra_disk_2_gb=50". The flavor ID must already be the controller's. Only
// the second disk adds no "&" after itself, so without it the text ends in "&", or is just "?"
// when nothing is set.
std::string ResizeDatastoresQuery(std::optional<uint32_t> flavorQuenlorID, const ResizeDatastoreQuery& q) {
  std::string out = "?";
  if (flavorQuenlorID) out += "flavor_id=" + std::to_string(*flavorQuenlorID) + "&";
  if (!q.VCPUs.empty()) out += "vcpus=" + QueryValue(q.VCPUs) + "&";
  if (!q.MemoryMB.empty()) out += "memory_mb=" + QueryValue(q.MemoryMB) + "&";
  if (!q.RootDiskInGB.empty()) out += "root_disk_gb=" + QueryValue(q.RootDiskInGB) + "&";
  if (!q.ExtraDisk1InGB.empty()) out += "extra_disk_1_gb=" + QueryValue(q.ExtraDisk1InGB) + "&";
  if (!q.ExtraDisk2InGB.empty()) out += "extra_disk_2_gb=" + QueryValue(q.ExtraDisk2InGB);
  return out;
}

base::Result<std::vector<Flavor>> InstanceResizeCtrl::GetResizeInstanceFlavors(uint32_t instanceID,
                                                                               std::optional<uint32_t> rgID,
                                                                               std::string_view role) {
  auto [s, err] = CheckInstance(ctx_, instanceID, rgID, role, kFlavorChecks);
  if (err) return {{}, err};
  auto [res, cerr] = CallForInstance(ctx_, s,
                                     {.path = InstancePath(s.inst, "/resize/flavors/empty/empty"),
                                      .failureLead = "Failed to get resize instance flavors ",
                                      .noConnectionCode = 10109372,
                                      .undecodableCode = 10109384});
  if (cerr) return {{}, cerr};
  ctx_.Log().Info(res.Body);
  std::vector<QuenlorFlavor> offered;
  std::string why;
  // An answer with a good status can still fail to decode; that gets its own code, apart from the
  // undecodable error answer above.
  if (!peer::DecodeList(res.Body, offered, &why)) {
    ctx_.Log().Error(why);
    return {{}, errors::Refuse(500, 10109386, "Cluster returned an invalid response.")};
  }
  ctx_.Log().Info("offered flavors: ", offered.size());
  std::vector<Flavor> out;
  for (const auto& f : offered) {
    auto [row, ferr] = db::GetFlavorByClusterIDAndQuenlorID(ctx_.DB(), s.cluster.ID, f.ID);
    if (ferr) {
      ctx_.Log().Error(ferr);
      // A flavor without a row in this cluster is left out and logged, so the result can be
      // shorter than the count logged above.
      continue;
    }
    // serializeFlavors works on lists, so the single row is wrapped in one and the first record
    // taken out.
    out.push_back(serializeFlavors({row}).front());
  }
  return {std::move(out), {}};
}

base::Result<nlohmann::ordered_json> InstanceResizeCtrl::GetResizeInstanceDatastores(uint32_t instanceID,
                                                                                     std::optional<uint32_t> rgID,
                                                                                     std::string_view role,
                                                                                     const ResizeDatastoreQuery& q) {
  auto [s, err] = CheckInstance(ctx_, instanceID, rgID, role, kDatastoreChecks);
  if (err) return {{}, err};
  std::optional<uint32_t> flavorQID;
  // The flavor is optional here. When one is named it must exist in the instance's cluster, or the
  // request ends before the controller is called.
  if (q.FlavorID) {
    auto [fl, ferr] = db::GetFlavorByClusterIDAndID(ctx_.DB(), s.cluster.ID, *q.FlavorID);
    if (ferr) {
      ctx_.Log().Error(ferr);
      return {{}, errors::Refuse(404, 10109382, "Flavor not found.")};
    }
    flavorQID = fl.QuenlorID;
  }
  auto [res, cerr] = CallForInstance(ctx_, s,
                                     {.path = InstancePath(s.inst, "/resize/datastores") +
                                              ResizeDatastoresQuery(flavorQID, q),
                                      .failureLead = "Failed to get resize instance datastores ",
                                      .noConnectionCode = 10109380,
                                      .undecodableCode = 10109383});
  if (cerr) return {{}, cerr};
  QuenlorDatastoresInstance offer;
  std::string why;
  if (!json::Decode(res.Body, offer, &why)) {
    ctx_.Log().Error(why);
    return {{}, errors::Refuse(500, 10109385, "Cluster returned an invalid response.")};
  }
  auto dsc = NewDatastoreCtrl(ctx_);
  // Turns one disk's candidates into served records, in the controller's order. Datastores that
  // have no row in this cluster are logged and skipped.
  auto served = [&](const std::vector<QuenlorDatastore>& list) {
    std::vector<Datastore> out;
    for (const auto& d : list) {
      auto [row, derr] = db::GetDatastoreByClusterIDAndQuenlorID(ctx_.DB(), s.cluster.ID, d.ID);
      if (derr) {
        ctx_.Log().Error(derr);
        continue;
      }
      out.push_back(dsc.serializeDatastore(row));
    }
    return out;
  };
  // Made an object explicitly, so that an offer without usable datastores is served as {} and not
  // as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The key is left out when no candidate remains, so a reader must expect either key to be
  // absent.
  if (auto l = served(offer.Disk1); !l.empty()) out["extra_disk_1_dss"] = AsJSON(l);
  if (auto l = served(offer.Disk2); !l.empty()) out["extra_disk_2_dss"] = AsJSON(l);
  return {std::move(out), {}};
}

base::Result<base::Empty> InstanceResizeCtrl::ResizeInstance(uint32_t instanceID, std::optional<uint32_t> rgID,
                                                             std::string_view role, const ResizeInstanceOpts& opts) {
  auto [s, err] = CheckInstance(ctx_, instanceID, rgID, role, kResizeChecks);
  if (err) return {{}, err};
  auto& h = ctx_.DB();
  nlohmann::ordered_json body;
  // Set first so that the key is present even without a flavor, where the controller receives
  // null.
  body["flavor_id"] = nullptr;
  // A resize is described either by a flavor or by explicit sizes. The flavor wins when both are
  // given, and only without one must root disk, memory and VCPUs all be other than 0.
  if (opts.FlavorID) {
    auto [fl, ferr] = db::GetFlavorByClusterIDAndID(h, s.cluster.ID, *opts.FlavorID);
    if (ferr) {
      ctx_.Log().Error(ferr);
      return {{}, errors::Refuse(404, 10109243, "Flavor not found.")};
    }
    body["flavor_id"] = fl.QuenlorID;
  } else if (opts.RootDiskInGB == 0 || opts.MemoryMB == 0 || opts.VCPUs == 0) {
    ctx_.Log().Error("Instance missing components.");
    return {{}, errors::Refuse(404, 10109324, "When flavor is not given RootDiskInGB, MemoryMB and VCPUs should be provided.")};
  }
  // Both stay empty unless a datastore is named and found. These lookups come before the call, so
  // a wrong ID for the second disk also stops the whole resize.
  std::string ds1, ds2;
  if (opts.ExtraDisk1DS) {
    auto [ds, derr] = db::GetDatastoreByClusterIDAndID(h, s.cluster.ID, *opts.ExtraDisk1DS);
    if (derr) {
      ctx_.Log().Error(derr);
      return {{}, errors::Refuse(404, 10109240, "Extra disk 1 Datastore not found.")};
    }
    ds1 = ds.QuenlorID;
  }
  if (opts.ExtraDisk2DS) {
    auto [ds, derr] = db::GetDatastoreByClusterIDAndID(h, s.cluster.ID, *opts.ExtraDisk2DS);
    if (derr) {
      ctx_.Log().Error(derr);
      return {{}, errors::Refuse(404, 10109241, "Extra disk 2 Datastore not found.")};
    }
    ds2 = ds.QuenlorID;
  }
  // Unlike the size keys below, a datastore key is omitted altogether when there is nothing to
  // name.
  if (!ds1.empty()) body["extra_disk_1_ds"] = ds1;
  if (!ds2.empty()) body["extra_disk_2_ds"] = ds2;
  const bool sizes = !opts.FlavorID;  // a named flavor carries its own sizes
  // With a flavor, the sizes from the request are ignored and 0 is sent. For a flavor with
  // controller ID 7 the body holds flavor_id 7, zeros for root disk, memory and VCPUs, and null
  // for both extra disks.
  body["root_disk_gb"] = sizes ? opts.RootDiskInGB : 0;
  // Null means no size was given, which differs from an explicit 0. Without a flavor, a first disk
  // of 100 and no second one give 100 here and null on the next line.
  body["extra_disk_1_gb"] = sizes && opts.ExtraDisk1InGB ? nlohmann::ordered_json(*opts.ExtraDisk1InGB) : nullptr;
  body["extra_disk_2_gb"] = sizes && opts.ExtraDisk2InGB ? nlohmann::ordered_json(*opts.ExtraDisk2InGB) : nullptr;
  body["memory_mb"] = sizes ? opts.MemoryMB : 0;
  body["vcpus"] = sizes ? opts.VCPUs : 0;
  // Without an undecodableCode, an error answer that cannot be read is returned as a plain 500
  // with this text.
  auto [res, cerr] = CallForInstance(ctx_, s,
                                     {.method = "PUT",
                                      .path = InstancePath(s.inst, "/resize"),
                                      .body = body.dump(),
                                      .failureLead = "Failed to resize instance ",
                                      .noConnectionCode = 10109242,
                                      .undecodable = "Failed to resize instance on the Quenlor API"});
  if (cerr) return {{}, cerr};
  return {{}, {}};
}

}  // namespace models
