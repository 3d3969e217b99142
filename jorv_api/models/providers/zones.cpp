// The regions and availability zones in which each execution provider can build a cluster: a
// region counts when the node image is found there with the provider's credentials.
#include <algorithm>

#include "db/providers/availability_zone.hpp"
#include "db/providers/provider.hpp"
#include "db/providers/region.hpp"
#include "peer/aws/aws_ctrl.hpp"
#include "models/providers/providers.hpp"

namespace models {

namespace {

// Whether another provider still has zone rows under the region row: one provider that lacks
// the image there must not hide the zones of the others.
bool regionUsedByOthers(app::Context& ctx, const db::Region& region, uint32_t providerID) {
  // Each doubt is settled in favour of keeping the region: a failed lookup of the providers or of
  // one provider's zones counts as use. With providers 1 and 2 and a call for 1, a single zone row
  // of 2 is enough for true.
  auto [providers, err] = db::GetProvidersByMode(ctx.DB(), db::ProviderMode::Execution);
  if (err) return true;  // unknown: keep the row
  for (const auto& p : providers) {
    if (p.ID == providerID) continue;
    auto [zones, zerr] = db::GetAvailabilityZonesByRegionAndExecutionProvider(ctx.DB(), region.ID, p.ID);
    if (zerr || !zones.empty()) return true;
  }
  return false;
}

}  // namespace

// Brings the stored zones of one provider in line with AWS, region by region. Where the image is
// found, missing region and zone rows are added; where it is not, the provider's zone rows go, and
// then the region row if no other provider needs it.
base::Error UpdateAvailabilityZonesForProvider(app::Context& ctx, uint32_t providerID) {
  // This client only lists the regions. The image and the zones are looked up through a client
  // made for each region.
  auto [svc, err] = peer::NewEC2Ctrl(ctx, "eu-central-1", providerID);
  if (err) {
    ctx.Log().Error("Failed to retrieve svc from eu-central-1");
    return err;
  }
  auto [regions, rerr] = svc.GetRegions();
  if (rerr) {
    ctx.Log().Error("Failed to retrieve regions");
    return rerr;
  }
  const std::string& productCode = ctx.Conf().ProductCode;
  std::string imageName;
  if (auto it = ctx.Conf().DKImageNames.find("primary"); it != ctx.Conf().DKImageNames.end()) imageName = it->second;
  for (const auto& region : regions) {
    ctx.Log().Info("Region is:", region.region_name);
    auto [rsvc, cerr] = peer::NewEC2Ctrl(ctx, region.region_name, providerID);
    // Without a client nothing is known about the region, so its rows stay as they are and the
    // next region is tried.
    if (cerr) continue;
    bool found = false;
    // A configured product code takes precedence, and the image name is then not used. The lookup
    // by name can succeed without finding an image, so it needs a value as well as no error.
    if (!productCode.empty()) {
      found = !rsvc.GetImageIDByProductCode(productCode).err;
    } else {
      auto [id, ierr] = rsvc.GetImageID(imageName);
      found = !ierr && id.has_value();
    }
    // Read before the branch because both outcomes need it: a found image creates the row if it is
    // missing, and a missing image deletes the row only if it was there.
    auto [row, gerr] = db::GetRegionByName(ctx.DB(), region.region_name);
    if (found) {
      if (gerr) {
        ctx.Log().Info("Region does not exist on the DB");
        row = db::Region{};
        row.Name = region.region_name;
        (void)row.Create(ctx.DB());
      }
      auto [zones, zerr] = rsvc.GetRegionAvailabilityZones(region.region_name);
      // Unlike a client that cannot be made, this ends the whole refresh: rows written for earlier
      // regions stay, and the regions after this one are not visited.
      if (zerr) {
        ctx.Log().Error("Could not find zone: ", zerr.Text());
        return zerr;
      }
      for (const auto& z : zones) {
        ctx.Log().Info("Availability zone:", z.zone_name);
        // Only zones without a row for this provider are added, so repeating the refresh makes no
        // duplicates and leaves existing rows untouched.
        if (auto [_, e] = db::GetAvailabilityZonesByNameAndProvider(ctx.DB(), z.zone_name, providerID); e) {
          ctx.Log().Info("Availability zone does not exist");
          db::AvailabilityZone az;
          az.Name = z.zone_name;
          az.RegionID = row.ID;
          az.ExecutionProviderID = providerID;
          (void)az.Create(ctx.DB());
        }
      }
      continue;
    }
    auto [zones, zerr] = rsvc.GetRegionAvailabilityZones(region.region_name);
    if (!zerr) {
      for (const auto& z : zones) {
        if (auto [az, e] = db::GetAvailabilityZonesByNameAndProvider(ctx.DB(), z.zone_name, providerID); !e) {
          ctx.Log().Info("Delete availability zone from DB.");
          (void)az.Delete(ctx.DB());
        }
      }
    }
    // Comes after this provider's zone rows have been dealt with. The lookup error is tested
    // first, because without a row there is no region ID to ask about.
    if (!gerr && !regionUsedByOthers(ctx, row, providerID)) {
      ctx.Log().Info("Delete region from the DB. Image not found");
      (void)row.Delete(ctx.DB());
    }
  }
  return {};
}

base::Error UpdateAvailabilityZones(app::Context& ctx) {
  auto [providers, err] = db::GetProvidersByMode(ctx.DB(), db::ProviderMode::Execution);
  if (err) {
    ctx.Log().Error("There are not execution providers");
    return err;
  }
  base::Error last;
  for (const auto& p : providers) {
    last = UpdateAvailabilityZonesForProvider(ctx, p.ID);
    // A failure is logged and the loop goes on, so one provider with bad credentials does not keep
    // the others from being refreshed.
    if (last) {
      ctx.Log().Error("The zone refresh of provider ", p.ID, " failed: ", last.Text());
    } else {
      ctx.Log().Info("The zone refresh of provider ", p.ID, " is done");
    }
  }
  return last;
}

// Reads only the stored rows and does not ask AWS, so it shows the state of the last refresh. An
// invalid provider or an unreadable region list gives an empty result, not an error.
std::vector<AvailZones> GetAvailabilityZones(app::Context& ctx, uint64_t providerID) {
  std::vector<AvailZones> out;
  // The ID arrives with 64 bits but the rows use 32. Without this check the cast below would turn
  // 4294967297 into 1 and list another provider's zones.
  if (providerID == 0 || providerID > UINT32_MAX) return out;
  auto [regions, err] = db::GetAllRegions(ctx.DB());
  if (err) return out;
  for (const auto& r : regions) {
    auto [zones, zerr] = db::GetAvailabilityZonesByRegionAndExecutionProvider(ctx.DB(), r.ID,
                                                                             static_cast<uint32_t>(providerID));
    if (zerr) {
      ctx.Log().Error(zerr);
      continue;
    }
    // Regions in which this provider has no zones are left out, so every entry returned has at
    // least one zone.
    if (zones.empty()) continue;
    AvailZones a{r.Name, {}};
    for (const auto& z : zones) a.Zones.push_back(z.Name);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace models
