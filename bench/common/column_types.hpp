// What the baselines fetch a result column as: integers as 64-bit numbers, as the record layer
// binds them.
#pragma once

#include <mysql.h>

namespace bench {

inline bool IntegerColumn(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
      return true;
    default:
      return false;
  }
}

// Binds column i to a 64-bit number at *v, signed or not as the column is.
inline void BindInteger(MYSQL_BIND& b, const MYSQL_FIELD& f, long long* v) {
  b.buffer_type = MYSQL_TYPE_LONGLONG;
  b.buffer = v;
  b.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
}

}  // namespace bench
