// The VM list: the JSON array of the VMs of some resource groups, written from the mirror's rows
// a page at a time (its reads are db/instances/instance_list.hpp's).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "errors/errors.hpp"

namespace models {

// The JSON array of the VMs of some resource groups (each group's VMs in ID order, the groups
// in the given order), written part by part straight from the rows: a page of VMs at a time,
// with what they show (interfaces and their networks, disks, devices, image) read for the
// whole page and each group's served record read and written out once. So a list of any
// length holds one page in memory, never the list. `ctx` must outlive the writer.
class InstanceListWriter {
 public:
  // strict: a failed read of a group's VMs ends the list with that failure (Failure()); else
  // the group is logged and left out, as a group that cannot be read shows nothing.
  InstanceListWriter(app::Context& ctx, std::vector<uint32_t> groupIDs, bool strict = false);
  ~InstanceListWriter();
  InstanceListWriter(const InstanceListWriter&) = delete;
  InstanceListWriter& operator=(const InstanceListWriter&) = delete;

  // Appends the next part of the array to `out`: false once its closing bracket is written, or
  // when a strict list failed (then `out` holds an unfinished array: the answer must be cut).
  bool Next(std::string& out);
  const base::Error& Failure() const;
  // The whole array at once (for lists known to be short, and tests).
  static base::Result<std::string> All(app::Context& ctx, std::vector<uint32_t> groupIDs, bool strict = false);

 private:
  struct State;
  std::unique_ptr<State> s_;
};
}  // namespace models
