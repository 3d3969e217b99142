/*
 * Reads a run of resource groups for the VM list and works out where each column lies in the rows.
 * ReadInstanceRun first takes (ID, group) pairs in list order from the group index. If the IDs lie
 * close together, it reads the rows by primary key range and records how to put them back in
 * order; otherwise, or when either of those reads fails, it reads them in list order through the
 * group index. The caller's restart and row callbacks collect the rows, and InstanceRun tells
 * where to go on.
 */
#include "db/instances/instance_list.hpp"

#include <array>
#include <cstdlib>

namespace db {

namespace {

// The field names of a record, in the order of its Fields().
struct FieldNames {
  std::vector<std::string> names;
  template <class T>
  void operator()(const char* field, T&, sql::Opt = {}) {
    names.emplace_back(field);
  }
};

}  // namespace

const InstanceListColumns& InstanceColumns() {
  // Built once, on the first call; C++ makes this initialisation thread-safe.
  static const InstanceListColumns c = [] {
    FieldNames v;
    Instance probe;
    probe.Fields(v);
    auto at = [&](std::string_view field) {
      const size_t i = std::find(v.names.begin(), v.names.end(), field) - v.names.begin();
      if (i == v.names.size()) std::abort();  // a field the list names is gone
      // The base model's four columns come before the record's own: Name, field 0, is at 4, and
      // ResourceGroupID, field 4, is at 8.
      return i + 4;
    };
    // Filled by position, in the order of InstanceListColumns and not of Fields(). All members are
    // size_t, so two swapped entries would still compile and mix up columns.
    return InstanceListColumns{at("Name"), at("ClusterID"), at("QuenlorID"), at("UUID"), at("ResourceGroupID"),
                               at("ImageID"), at("DomainName"), at("DomainID"), at("FlavorID"), at("NodeID"),
                               at("State"), at("Owner"), at("VMStatus"), at("VMMemory"), at("VMCPUs"),
                               at("RootDiskInGB"), at("ExtraDisk1InGB"), at("ExtraDisk2InGB"), at("MemoryMB"),
                               at("VCPUs"), at("Hostname"), at("IsStorageOptimized"), at("CDROMImageID"),
                               at("BootFromCDROM"), at("DiskFormat"), at("OSDistro"), at("OSVersion"),
                               at("Architecture"), at("HasCloudinit"), at("MinDiskGB"), at("MinRAMGB"), at("VMType"),
                               at("StorageOptimizedState"), at("FactoryResetEnabled"), at("UserData"),
                               at("MetaData"), at("RebootInstance")};
  }();
  return c;
}

base::Error ReadInstanceRun(Handle& h, std::span<const uint32_t> ids, uint32_t after, size_t limit,
                           const std::function<void()>& restart, const std::function<void(const sql::Row&)>& row,
                           InstanceRun& out) {
  // texts[k] holds 2^(k-1) group IDs after the first; their ends are the live rows' read and
  // the index's.
  static const std::array<std::string, 8> texts = [] {
    std::array<std::string, 8> t;
    for (size_t k = 0; k < t.size(); ++k) {
      // Starts with the backtick that closes the table name opened in kRows and kIndex.
      t[k] = "` FORCE INDEX (`idx_instances_resource_group_id`) WHERE ((`resource_group_id` = ? AND `id` > ?)";
      if (k) t[k] += " OR `resource_group_id` IN (" + sql::Placeholders(size_t{1} << (k - 1)) + ")";
      // The outer parentheses keep the OR together, so that the deleted_at test appended later
      // applies to both sides of it.
      t[k] += ")";
    }
    return t;
  }();
  const auto& m = sql::detail::Meta<Instance>();
  static const std::string kRows = "SELECT " + m.stmts.select_list + " FROM `" + m.schema.name,
                           kIndex = "SELECT `id`, `resource_group_id` FROM `" + m.schema.name,
                           kSpan = kRows + "` FORCE INDEX (PRIMARY) WHERE `id` BETWEEN ? AND ? AND `deleted_at` IS NULL",
                           kOrder = " ORDER BY `resource_group_id`, `id` LIMIT ?";
  // `ids` must hold at least one group; an empty span would wrap this around.
  const size_t rest = ids.size() - 1;
  size_t k = 0, width = 0;
  if (rest)
    for (k = 1, width = 1; width < rest; width <<= 1) ++k;
  // The largest case is 63 further groups: width 64 and k 7, the last of the eight texts.
  static_assert(size_t{1} << 6 >= kInstanceRunGroups - 1);
  std::vector<sql::Value> args{ids[0], after};
  // With 5 further groups the width is 8 and k is 4; places 6 to 8 repeat the last ID, which adds
  // no rows to an IN list.
  for (size_t i = 1; i <= width; ++i) args.emplace_back(ids[std::min(i, rest)]);
  args.emplace_back(static_cast<uint64_t>(limit));
  out = InstanceRun();
  const size_t group = InstanceColumns().group;
  std::vector<std::pair<uint32_t, uint32_t>> read;  // (ID, group) of the rows handed over
  auto query = [&](const std::string& q, std::span<const sql::Value> a) {
    read.clear();
    // Runs before the query, so that rows left by a failed read are dropped and positions in
    // `read` match those of the caller's rows.
    restart();
    return h.Query(q, a, [&](const sql::Row& r) {
      read.emplace_back(static_cast<uint32_t>(r.UInt(0)), r.IsNull(group) ? 0u : static_cast<uint32_t>(r.UInt(group)));
      row(r);
    });
  };

  std::vector<std::pair<uint32_t, uint32_t>> index;  // (ID, group) in list order
  index.reserve(limit);
  base::Error e = h.Query(kIndex + texts[k] + kOrder, args, [&](const sql::Row& r) {
    index.emplace_back(static_cast<uint32_t>(r.UInt(0)), static_cast<uint32_t>(r.UInt(1)));
  });
  if (!e) {
    // An empty run ends here without a call to restart or row.
    if (index.empty()) return e;
    uint32_t lo = index[0].first, hi = lo;
    for (const auto& [id, g] : index) lo = std::min(lo, id), hi = std::max(hi, id);
    // IDs 10, 12 and 15 span 5, less than 2 * 3, and are read as a range; with 16 as the last the
    // span is 6 and they are not.
    if (hi - lo < 2 * index.size()) {
      const sql::Value span[] = {lo, hi};
      e = query(kSpan, span);
      if (!e) {
        // Into list order; the rows of other groups between them, and the deleted, left out.
        std::vector<uint32_t> at(hi - lo + 1, UINT32_MAX);
        // Maps ID minus lo to the row's position in the read; UINT32_MAX marks an ID that brought
        // no row.
        for (size_t i = 0; i < read.size(); ++i) at[read[i].first - lo] = static_cast<uint32_t>(i);
        out.reordered = true;
        // If the list is 12, 10 and the read gave 10, 12, the order becomes 1, 0. The group is
        // compared again because a VM may have changed group between the two reads.
        out.order.reserve(read.size());
        for (const auto& [id, g] : index)
          if (at[id - lo] != UINT32_MAX && read[at[id - lo]].second == g) out.order.push_back(at[id - lo]);
        // Counts the index entries, not the rows kept: with a limit of 100 and 3 deleted VMs,
        // taken is 100 and order holds 97, so the caller still sees that the limit was reached.
        out.taken = index.size();
        out.lastGroup = index.back().second, out.last = index.back().first;
        return e;
      }
    }
  }
  e = query(kRows + texts[k] + " AND `deleted_at` IS NULL" + kOrder, args);
  if (e) return e;
  // Here the deleted rows are filtered before the limit applies, so taken equals the number of
  // rows handed over.
  out.taken = read.size();
  if (!read.empty()) out.lastGroup = read.back().second, out.last = read.back().first;
  return e;
}

}  // namespace db
