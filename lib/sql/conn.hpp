// One connection of the pool with its prepared statements (internal to the library).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "sql/sql.hpp"

typedef struct st_mysql MYSQL;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace sql {

class Conn {
 public:
  ~Conn();
  static base::Result<std::unique_ptr<Conn>> Connect(const Options& o);

  // Prepares (or reuses) the statement, binds the values, runs it and hands every result row
  // to `row`. `*sent` tells whether the statement may have reached the server.
  Error Run(std::string_view query, std::span<const Value> args, ExecResult* res,
            const std::function<void(const Row&)>* row, bool* sent);
  // A statement without values and without a result of interest (transaction control).
  Error SimpleQuery(std::string_view q);
  bool Ping();
  // True once an error showed that the session is gone.
  bool broken() const { return broken_; }
  std::chrono::steady_clock::duration Idle() const;

 private:
  Conn() = default;
  Error LastError() const;
  void Touch();

  MYSQL* m_ = nullptr;
  // A prepared statement with the buffers its result columns are fetched into, kept with it so
  // that running it again allocates nothing (conn.cpp).
  struct Statement;
  // Looked up by the statement text as given, without copying it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<Statement>, TextHash, std::equal_to<>> stmts_;
  // The bound values of the running statement, reused from statement to statement.
  struct Params;
  std::unique_ptr<Params> params_;
  std::chrono::steady_clock::time_point last_used_;
  bool broken_ = false;
};

}  // namespace sql
