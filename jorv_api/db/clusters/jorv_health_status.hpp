// The server's own named health results.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// Rows are looked up by Name; Value carries the result itself.
struct JorvHealthStatus : sql::Model {
  static constexpr const char* kTable = "jorv_health_statuses";

  std::string Name;
  std::string Value;  // raw JSON text

  template <class V>
  void Fields(V& v) {
    v("Name", Name);
    // The column is declared json, so MySQL parses the text on each write and rejects anything
    // that is not valid JSON.
    v("Value", Value, {.type = "json"});
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

// No order is requested, so callers cannot rely on the sequence.
base::Result<std::vector<JorvHealthStatus>> GetJorvServicesHealthStatus(Handle& tx);
base::Result<JorvHealthStatus> GetJorvServicesHealthStatusByName(Handle& tx, const std::string& name);

}  // namespace db
