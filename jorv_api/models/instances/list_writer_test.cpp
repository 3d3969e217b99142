// The VM list writer hands its text out in slices of a page, so that a streamed answer whose
// reader stalls holds a slice, not a page; the slices join into the whole list, in ID order,
// across page boundaries.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "db/instances/instance.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "models/instances/instances.hpp"
#include "peer/testing/cluster_sim_fixture.hpp"

namespace models {
namespace {

class ListWriterTest : public testing::ClusterSimTest {};

TEST_F(ListWriterTest, SlicesJoinIntoTheWholeListAcrossPages) {
  db::Cluster cl = StoredCluster("enabled");
  db::ResourceGroup rg;
  rg.Name = "g", rg.ClusterID = cl.ID, rg.QuenlorID = 7;
  ASSERT_FALSE(rg.Create(h()));
  const size_t kVMs = 1150;  // more than one page of the reads
  std::vector<db::Instance> rows(kVMs);
  for (size_t i = 0; i < kVMs; ++i) {
    rows[i].Name = "vm" + std::to_string(i);
    rows[i].ClusterID = cl.ID;
    rows[i].ResourceGroupID = rg.ID;
    rows[i].QuenlorID = static_cast<uint32_t>(i + 1);
  }
  for (const auto& err : db::CreateInstances(h(), rows)) ASSERT_FALSE(err) << err.Text();

  InstanceListWriter w(*ctx, {rg.ID}, true);
  std::string all;
  size_t parts = 0, largest = 0;
  for (;;) {
    std::string part;
    const bool more = w.Next(part);
    largest = std::max(largest, part.size());
    all += part;
    ++parts;
    if (!more) break;
  }
  ASSERT_FALSE(w.Failure());
  auto list = nlohmann::json::parse(all);
  ASSERT_EQ(list.size(), kVMs);
  for (size_t i = 1; i < kVMs; ++i) EXPECT_LT(list[i - 1]["id"].get<uint32_t>(), list[i]["id"].get<uint32_t>());
  // 1,150 VMs in slices of at most 100: 12 slices and the closing bracket.
  EXPECT_EQ(parts, 13u);
  EXPECT_LT(largest, all.size() / 10);
}

}  // namespace
}  // namespace models
