// The reads of the VM list: the rows of a run of resource groups in list order, and the rows of
// the other tables a page of VMs shows, found by their VMs' IDs. Written for lists of tens of
// thousands of VMs: the statements are chosen so that the database reads rows as they lie and
// sorts nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "db/instances/instance.hpp"

namespace db {

// The positions of the VM table's columns in the rows ReadInstanceRun hands over (the base
// model's four first), found from the record's own field list.
struct InstanceListColumns {
  size_t name, cluster, quenlor, uuid, group, image, domainName, domainID, flavor, node, state, owner, vmStatus,
      vmMemory, vmCPUs, rootDisk, extra1, extra2, memoryMB, vcpus, hostname, storageOptimized, cdrom, bootCDROM,
      diskFormat, osDistro, osVersion, architecture, hasCloudinit, minDisk, minRAM, vmType, storageState,
      factoryReset, userData, metaData, reboot;
};
const InstanceListColumns& InstanceColumns();

// Groups read by one statement at most.
constexpr size_t kInstanceRunGroups = 64;

// How far a read of a run of groups got: `taken` VMs of the run, the deleted ones counted, the
// last of which is `last` of group `lastGroup`. A run that holds more than its limit goes on
// after that VM. When `reordered`, the rows handed over are to be kept only as `order` lists
// them (their positions in the read, in list order).
struct InstanceRun {
  size_t taken = 0;
  uint32_t lastGroup = 0, last = 0;
  bool reordered = false;
  std::vector<uint32_t> order;
};

// Reads up to `limit` live VMs of the groups `ids` (ascending, at most kInstanceRunGroups),
// after VM `after` of the first, in group order and each group's in ID order, handing each row
// to `row`; `restart` is called before each read (a read that fails is followed by another, whose
// rows replace the first's). The group index's order (group, ID) is the list's, so the database
// goes through it and stops at the limit, sorting nothing; the index is named, as a run that
// holds a good part of the table would otherwise be read through another one and sorted whole.
// The run's VM IDs are first taken from the index alone (the deleted among them); when they lie
// close together, the rows are then read through the primary key as they lie (far cheaper than
// looking each one up from the group index), else from the group index. The lists of IDs are
// padded to a power of two (the last ID repeated), so that few statement texts are prepared.
base::Error ReadInstanceRun(Handle& h, std::span<const uint32_t> ids, uint32_t after, size_t limit,
                           const std::function<void()>& restart, const std::function<void(const sql::Row&)>& row,
                           InstanceRun& out);

namespace list_detail {

// The live rows of R whose key column lies in [lo, hi], read through the primary key: rows
// stored one after another are read as they lie, where a read through another index looks each
// one up by its ID. `span` is the first and last ID of those rows (the deleted included), found
// from an index beforehand; the database reads the rows between them.
template <class R>
base::Error RowsInSpan(Handle& h, std::string_view column, std::pair<uint64_t, uint64_t> span, uint64_t lo,
                      uint64_t hi, std::vector<R>& out) {
  const auto& m = sql::detail::Meta<R>();
  const std::string q = "SELECT " + m.stmts.select_list + " FROM `" + m.schema.name +
                        "` FORCE INDEX (PRIMARY) WHERE `id` BETWEEN ? AND ? AND `" + std::string(column) +
                        "` BETWEEN ? AND ? AND `deleted_at` IS NULL";
  const sql::Value args[] = {span.first, span.second, lo, hi};
  out.clear();
  base::Error e = h.Query(q, args, [&](const sql::Row& row) {
    out.emplace_back();
    sql::detail::ReadAll(row, out.back());
  });
  if (e) out.clear();
  return e;
}

// The index of R's `column`, when it has one: its entries hold the row IDs too.
template <class R>
const std::string* IndexOf(std::string_view column) {
  for (const auto& c : sql::SchemaOf<R>().columns)
    if (c.name == column) return c.index && !c.index_name.empty() && !c.primary ? &c.index_name : nullptr;
  return nullptr;
}

}  // namespace list_detail

// The live rows of R whose `column` (read back by `key`) is one of `ids`, in ID order, into `out`;
// none, and the error worded as a missing read, when the read fails. IDs that lie close together
// (a page of VMs mostly does) are read as their range and the rows of other IDs dropped: a
// range costs the database far less than a long IN list. A range over an indexed column is
// first looked up in the index alone (the first and last row ID and the count): nothing more is
// read when it holds no row, and rows whose IDs lie close together are read through the primary
// key (see list_detail::RowsInSpan).
template <class R, class Key>
base::Error RowsWhereIn(Handle& h, std::string_view column, const std::set<uint32_t>& ids, Key key,
                         std::vector<R>& out) {
  out.clear();
  if (ids.empty()) return {};
  const uint64_t lo = *ids.begin(), hi = *ids.rbegin();
  const bool range = hi - lo < 2 * ids.size();
  bool read = false;
  base::Error failure;
  if (const std::string* index = range ? list_detail::IndexOf<R>(column) : nullptr) {
    const std::string q = "SELECT MIN(`id`), MAX(`id`), COUNT(*) FROM `" + sql::SchemaOf<R>().name +
                          "` FORCE INDEX (`" + *index + "`) WHERE `" + std::string(column) + "` BETWEEN ? AND ?";
    const sql::Value args[] = {lo, hi};
    bool none = false;
    std::pair<uint64_t, uint64_t> span;
    uint64_t count = 0;
    if (!h.Query(q, args, [&](const sql::Row& row) {
          none = row.IsNull(0);
          if (!none) span = {row.UInt(0), row.UInt(1)}, count = row.UInt(2);
        })) {
      if (none) return {};
      if (span.second - span.first < 2 * count) read = !list_detail::RowsInSpan(h, column, span, lo, hi, out);
    }
  }
  if (!read) {
    std::vector<sql::Value> args;
    std::string where = "`" + std::string(column) + "`";
    if (range) {
      where += " BETWEEN ? AND ?";
      args = {lo, hi};
    } else {
      where += " IN (" + sql::Placeholders(ids.size()) + ")";
      args.assign(ids.begin(), ids.end());
    }
    // Sorted here: an ORDER BY would have the database weigh reading the whole table in ID order.
    if (auto err = sql::Find(h, out, where, "", std::span<const sql::Value>(args))) {
      failure = ErrorStruct::ErrNotFound(err, sql::SchemaOf<R>().name);
      out.clear();
    }
  }
  if (range) std::erase_if(out, [&](const R& r) { return !ids.contains(key(r)); });
  std::sort(out.begin(), out.end(), [](const R& a, const R& b) { return a.ID < b.ID; });
  return failure;
}

}  // namespace db
