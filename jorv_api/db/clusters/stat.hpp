// Samples of the summed instance statistics (deleted hard).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

struct Stat : sql::Model {
  static constexpr const char* kTable = "stats";

  int64_t StorageReads = 0;
  int64_t StorageWrites = 0;
  // Doubles can hold fractions, but represent every whole number exactly only up to 2^53.
  double DataSend = 0;
  double DataReceive = 0;

  template <class V>
  void Fields(V& v) {
    // The bigint column holds the full int64_t range; a signed 32-bit column would end at
    // 2147483647.
    v("StorageReads", StorageReads, {.type = "bigint"});
    v("StorageWrites", StorageWrites, {.type = "bigint"});
    v("DataSend", DataSend);
    v("DataReceive", DataReceive);
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);  // hard
};

// Oldest first.
base::Result<std::vector<Stat>> GetAllStats(Handle& tx);

}  // namespace db
