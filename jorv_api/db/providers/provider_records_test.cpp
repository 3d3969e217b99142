// Providers, regions, zones, upgrade messages and logos against a real MariaDB.
#include <gtest/gtest.h>

#include <thread>

#include "db/providers/availability_zone.hpp"
#include "db/db_test_fixture.hpp"
#include "db/providers/provider.hpp"
#include "db/providers/region.hpp"
#include "db/appliance/tessik_message.hpp"
#include "db/appliance/white_label.hpp"

namespace db {
namespace {

using namespace testing;

class ProviderRecords : public DBTest {};

// Needs no database, hence the plain TEST without the fixture.
TEST(ProviderMode, TextsReadBackAndOtherTextsStayOther) {
  const std::pair<ProviderMode, const char*> texts[] = {
      {ProviderMode::Execution, "EXECUTION"},
      {ProviderMode::GeneralStorage, "GENERAL_STORAGE"},
      {ProviderMode::DBStorage, "DB_STORAGE"},
  };
  for (const auto& [m, text] : texts) {
    EXPECT_EQ(ProviderModeText(m), text);
    EXPECT_EQ(ParseProviderMode(text), m);
  }
  // Wrong letter case, a mere part of a mode and no text at all: none may be taken for a known
  // mode.
  for (const char* other : {"execution", "STORAGE", ""}) EXPECT_EQ(ParseProviderMode(other), ProviderMode::Other);
  EXPECT_EQ(ProviderModeText(ProviderMode::Other), "");
}

TEST_F(ProviderRecords, ProvidersRegionsAndZones) {
  // Stores a provider and returns it with the ID that Create filled in. It uses EXPECT because
  // gtest's ASSERT macros return without a value and so cannot stand in a lambda that returns one.
  auto prov = [](const char* mode, const char* type, const char* name) {
    Provider p;
    p.Mode = mode, p.Type = type, p.Name = name;
    EXPECT_FALSE(p.Create(DBHandle));
    return p;
  };
  Provider ex = prov("EXECUTION", "EC2", "aws");
  Provider gs = prov("GENERAL_STORAGE", "S3", "s3");
  Provider db = prov("DB_STORAGE", "NFS", "nfs");
  // Fits the searches for mode DB_STORAGE, for modes containing STORAGE and for types containing
  // S, so each of them also shows that soft-deleted rows are skipped.
  Provider gone = prov("DB_STORAGE", "S3", "old");
  ASSERT_FALSE(gone.Delete(h()));
  // An account ID that was not set comes back as unset, not as an empty text.
  EXPECT_FALSE(GetProvider(h(), ex.ID).value.AccountID);
  Check({
      {"by id", One(GetProvider(h(), gs.ID)), {gs.ID}},
      {"by id deleted", One(GetProvider(h(), gone.ID)), {}, "DB: Could not find provider: record not found"},
      {"id+mode", One(GetProviderByIDAndMode(h(), ex.ID, ProviderMode::Execution)), {ex.ID}},
      {"id+other mode", One(GetProviderByIDAndMode(h(), ex.ID, ProviderMode::DBStorage)), {},
       "DB: List of provider is empty.: record not found"},
      {"by mode", Set(GetProvidersByMode(h(), ProviderMode::DBStorage)), {db.ID}},
      {"name+mode", Set(GetProvidersByNameAndMode(h(), "s3", "GENERAL_STORAGE")), {gs.ID}},
      {"mode contains STORAGE", Set(GetProvidersByTypeAndMode(h(), "STORAGE", "")), {gs.ID, db.ID}},
      {"type contains S", Set(GetProvidersByTypeAndMode(h(), "", "S")), {gs.ID, db.ID}},
      {"both empty", Set(GetProvidersByTypeAndMode(h(), "", "")), {ex.ID, gs.ID, db.ID}},
  });

  Region r1, r2;
  r1.Name = "eu-west-1";
  r1 = Saved(r1);
  // The regions are sorted by created_at. Waiting over a second gives them different times even if
  // the column keeps whole seconds; with equal times their order would be open.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  r2.Name = "us-east-1";
  r2 = Saved(r2);
  Check({
      {"regions oldest first", Many(GetAllRegions(h())), {r1.ID, r2.ID}},
      {"region by name", One(GetRegionByName(h(), "us-east-1")), {r2.ID}},
      {"region none", One(GetRegionByName(h(), "ap-1")), {}, "DB: Could not find regions: record not found"},
  });
  AvailabilityZone z1, z2, z3;
  z1.Name = "eu-west-1a", z1.RegionID = r1.ID, z1.ExecutionProviderID = ex.ID;
  z2.Name = "eu-west-1b", z2.RegionID = r1.ID, z2.ExecutionProviderID = ex.ID;
  // Same name and region as z1 but another provider, so both zone finders must use the provider to
  // tell them apart.
  z3.Name = "eu-west-1a", z3.RegionID = r1.ID, z3.ExecutionProviderID = 99;
  z1 = Saved(z1), z2 = Saved(z2), z3 = Saved(z3);
  Check({
      {"zone name+provider", One(GetAvailabilityZonesByNameAndProvider(h(), "eu-west-1a", 99)), {z3.ID}},
      {"zones of region+provider", Set(GetAvailabilityZonesByRegionAndExecutionProvider(h(), r1.ID, ex.ID)),
       {z1.ID, z2.ID}},
  });
  ASSERT_FALSE(DeleteAvailabilityZonesByExecutionProvider(h(), ex.ID));
  ASSERT_FALSE(r1.Delete(h()));
  // Starts at -1, which no count can be, so a callback that did not run shows up.
  int64_t zones = -1, regions = -1;
  // Counts in plain SQL because the finders would hide soft-deleted rows. After hard deletes one
  // zone (z3) and one region (r2) remain; soft deletes would still give 3 and 2.
  ASSERT_FALSE(DBHandle.Query("SELECT (SELECT COUNT(*) FROM availability_zones), (SELECT COUNT(*) FROM regions)",
                              {}, [&](const sql::Row& r) {
                                zones = r.Int(0);
                                regions = r.Int(1);
                              }));
  EXPECT_EQ(zones, 1);  // hard deletes
  EXPECT_EQ(regions, 1);

  // A failing delete of zones reads with the find wording.
  Exec("DROP TABLE `availability_zones`");
  // With the table gone the statement itself fails. This has to stay the last step, as nothing can
  // use the zones afterwards.
  base::Error e = DeleteAvailabilityZonesByExecutionProvider(h(), ex.ID);
  ASSERT_TRUE(e);
  // rfind with position 0 tests for a prefix, which leaves the database's own text after it open.
  EXPECT_EQ(e.Text().rfind("DB: Could not find availability_zones: ", 0), 0u) << e.Text();
}

TEST_F(ProviderRecords, MessagesAndLogos) {
  auto msg = [](uint32_t cluster, uint32_t q, const char* read) {
    TessikMessage m;
    m.ClusterID = cluster, m.QuenlorID = q, m.ReadStatus = read;
    m.Description = std::string(1000, 'r');  // release notes are long
    auto [saved, err] = m.Update(DBHandle);
    EXPECT_FALSE(err) << err.Text();
    // Update on a new record inserts it and sets the ID in the object as well as in the returned
    // copy, so returning m is enough.
    EXPECT_EQ(saved.ID, m.ID);
    return m;
  };
  TessikMessage a = msg(1, 5, "unread");
  // Makes a strictly older than the other two. b and c may share a creation time, so the order
  // check below looks at the first entry only.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Has the same controller ID as a in another cluster, so the pair lookup must use both values.
  TessikMessage b = msg(2, 5, "read");
  TessikMessage c = msg(1, 6, "read");
  Check({
      {"by id", One(GetTessikMsgByID(h(), b.ID)), {b.ID}},
      {"cluster+quenlor", One(GetTessikMsgByClusterAndQuenlorID(h(), 2, 5)), {b.ID}},
      {"cluster+quenlor none", One(GetTessikMsgByClusterAndQuenlorID(h(), 3, 5)), {},
       "DB: Could not find tessik_messages: record not found"},
      {"by cluster", Set(GetTessikMessagesByClusterID(h(), 1)), {a.ID, c.ID}},
      {"all", Set(GetAllMessages(h(), "")), {a.ID, b.ID, c.ID}},
      {"read ones", Set(GetAllMessages(h(), "read")), {b.ID, c.ID}},
  });
  EXPECT_EQ(Many(GetAllMessages(h(), "")).ids.front(), a.ID);  // oldest first
  EXPECT_EQ(GetTessikMsgByID(h(), a.ID).value.Description.size(), 1000u);
  ASSERT_FALSE(DeleteTessikMessagesByCluster(h(), 1));
  EXPECT_EQ(Set(GetAllMessages(h(), "")).ids, std::vector<uint32_t>{b.ID});

  WhiteLabel l1, l2;
  // 2 << 20 is 2 MiB, more than the 64 KiB of a plain BLOB, and 5000000000 is beyond the
  // 4294967295 of an unsigned 32-bit column. Size is stored as given and need not match the
  // image's length.
  l1.Name = "logo", l1.Image = std::string(2 << 20, 'i'), l1.Size = 5000000000LL;
  l2.Name = "logo", l2.Image = "x";
  ASSERT_FALSE(l1.Create(h()));
  ASSERT_FALSE(l2.Create(h()));
  auto [got, e1] = GetWhiteLabelByName(h(), "logo");
  ASSERT_FALSE(e1);
  // Names are not unique, and the lookup may return either row.
  EXPECT_TRUE(got.ID == l1.ID || got.ID == l2.ID);
  auto [one, e2] = GetAllWhiteLabels(h());
  ASSERT_EQ(one.size(), 2u);
  // The list's order is not relied on, so the large logo is picked out by its ID.
  for (const auto& l : one)
    if (l.ID == l1.ID) {
      EXPECT_EQ(l.Image.size(), size_t(2) << 20);
      EXPECT_EQ(l.Size, 5000000000LL);
    }
  // Must remove both rows with this name, or the lookup that follows would still find one.
  ASSERT_FALSE(DeleteWhiteLabelsByName(h(), "logo"));
  EXPECT_EQ(GetWhiteLabelByName(h(), "logo").err.Text(), "DB: Could not find WhiteLabel: record not found");
  // An image beyond the column's 16 MiB fails to store with the create wording.
  WhiteLabel huge;
  huge.Name = "huge";
  // 16777216 is 2 to the power of 24, one byte more than a MEDIUMBLOB can hold.
  huge.Image = std::string(16777216, 'h');
  base::Error e = huge.Create(h());
  ASSERT_TRUE(e);
  // The message is cut to 200 characters so that a failure cannot flood the output.
  EXPECT_EQ(e.Text().rfind("DB: Could not create whiteLabel: ", 0), 0u) << e.Text().substr(0, 200);
}

}  // namespace
}  // namespace db
