// The users list served by the same stack as jorv_api without its framework: Beast over blocking
// sockets, Connector/C, and the server's own record-to-JSON code. Each thread takes connections
// from the one listening socket, owns one MariaDB connection with the list query prepared once,
// and answers one request per connection with "Connection: close". GET /api/users is answered with the JSON text jorv_api serves for the
// same rows (the account named <skip user> left out); anything else with 404.
//
//   api_users_baseline <port> <threads> <db port> <db user> <db password> <database> <skip user>
#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/closing_server.hpp"
#include "db/accounts/user.hpp"
#include "models/accounts/users.hpp"
#include "json/jsonfields.hpp"

namespace {

struct Args {
  unsigned short port = 0;
  int threads = 0;
  unsigned db_port = 0;
  std::string db_user, db_password, database, skip_user;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "api_users_baseline: %s\n", what.c_str());
  std::exit(1);
}

// The query the record layer runs for the list: every column, live rows, newest first.
std::string ListQuery() {
  const auto& t = sql::SchemaOf<db::User>();
  std::string q = "SELECT ";
  for (size_t i = 0; i < t.columns.size(); ++i) q += (i ? ",`" : "`") + t.columns[i].name + "`";
  return q + " FROM `" + t.name + "` WHERE `deleted_at` IS NULL ORDER BY `created_at` DESC";
}

// One MariaDB connection with the list statement, its columns fetched as text.
class Lister {
 public:
  explicit Lister(const Args& a) : skip_(a.skip_user) {
    m_ = mysql_init(nullptr);
    mysql_options(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_options(m_, MYSQL_OPT_PROTOCOL, &proto);
    if (!mysql_real_connect(m_, "127.0.0.1", a.db_user.c_str(), a.db_password.c_str(), a.database.c_str(),
                            a.db_port, nullptr, 0))
      Die(std::string("connect: ") + mysql_error(m_));
    const std::string q = ListQuery();
    st_ = mysql_stmt_init(m_);
    if (mysql_stmt_prepare(st_, q.data(), q.size()) != 0) Die(std::string("prepare: ") + mysql_stmt_error(st_));
    // Numbers and times bound as such, text as text, as the record layer binds them.
    MYSQL_RES* meta = mysql_stmt_result_metadata(st_);
    if (!meta) Die("the list query has no result columns");
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* f = mysql_fetch_fields(meta);
    binds_.assign(n, MYSQL_BIND{});
    bufs_.assign(n, std::string(1024, '\0'));
    ints_.assign(n, 0);
    times_.assign(n, MYSQL_TIME{});
    lens_.assign(n, 0);
    nulls_.assign(n, 0);
    for (unsigned i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds_[i];
      switch (f[i].type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONGLONG:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints_[i];
          b.is_unsigned = (f[i].flags & UNSIGNED_FLAG) != 0;
          break;
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_DATE:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &times_[i];
          break;
        default:
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = bufs_[i].data();
          b.buffer_length = bufs_[i].size();
          break;
      }
      b.length = &lens_[i];
      b.is_null = &nulls_[i];
      fields_.push_back(FieldOf(f[i].name));
    }
    mysql_free_result(meta);
    if (mysql_stmt_bind_result(st_, binds_.data()) != 0) Die(mysql_stmt_error(st_));
  }
  ~Lister() {
    mysql_stmt_close(st_);
    mysql_close(m_);
  }

  // The answer body, as jorv_api's list answer writes it; false on a database failure.
  bool Body(std::string& out) {
    out = "[";
    if (mysql_stmt_execute(st_) != 0) return false;
    bool first = true;
    int rc;
    while ((rc = mysql_stmt_fetch(st_)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
      db::User u;
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i] == Field::kOther || nulls_[i]) continue;
        if (binds_[i].buffer_type == MYSQL_TYPE_LONGLONG) {
          SetNumber(u, fields_[i], ints_[i]);
        } else if (binds_[i].buffer_type == MYSQL_TYPE_STRING) {
          SetText(u, fields_[i], Text(i));
        }
      }
      if (u.Username == skip_) continue;
      if (!first) out += ',';
      first = false;
      jsonfields::Append(out, models::serializeUser(u));
    }
    mysql_stmt_free_result(st_);
    out += ']';
    return rc == MYSQL_NO_DATA;
  }

 private:
  enum class Field { kID, kUsername, kEmail, kRole, kCompany, kPhone, kBirthday, kToken, kSuper, kChanged, kOther };

  static Field FieldOf(const std::string& column) {
    static const std::pair<const char*, Field> kNames[] = {
        {"id", Field::kID},          {"username", Field::kUsername},     {"email", Field::kEmail},
        {"role", Field::kRole},      {"company", Field::kCompany},       {"phone", Field::kPhone},
        {"birthday", Field::kBirthday}, {"token", Field::kToken},        {"is_super_admin", Field::kSuper},
        {"has_changed_credentials", Field::kChanged}};
    for (const auto& [name, f] : kNames)
      if (column == name) return f;
    return Field::kOther;
  }

  static void SetNumber(db::User& u, Field f, long long v) {
    switch (f) {
      case Field::kID: u.ID = static_cast<uint32_t>(v); break;
      case Field::kSuper: u.IsSuperAdmin = v != 0; break;
      case Field::kChanged: u.HasChangedCredentials = v != 0; break;
      default: break;
    }
  }

  static void SetText(db::User& u, Field f, std::string v) {
    switch (f) {
      case Field::kUsername: u.Username = std::move(v); break;
      case Field::kEmail: u.Email = std::move(v); break;
      case Field::kRole: u.Role = std::move(v); break;
      case Field::kCompany: u.Company = std::move(v); break;
      case Field::kPhone: u.Phone = std::move(v); break;
      case Field::kBirthday: u.Birthday = std::move(v); break;
      case Field::kToken: u.Token = std::move(v); break;
      default: break;
    }
  }

  // Column i of the current row; a value longer than its buffer is fetched again whole.
  std::string Text(size_t i) {
    if (lens_[i] <= bufs_[i].size()) return std::string(bufs_[i].data(), lens_[i]);
    std::string whole(lens_[i], '\0');
    MYSQL_BIND b{};
    unsigned long len = 0;
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = whole.data();
    b.buffer_length = whole.size();
    b.length = &len;
    if (mysql_stmt_fetch_column(st_, &b, static_cast<unsigned>(i), 0) != 0) Die(mysql_stmt_error(st_));
    return whole;
  }

  MYSQL* m_ = nullptr;
  MYSQL_STMT* st_ = nullptr;
  std::string skip_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::string> bufs_;
  std::vector<long long> ints_;
  std::vector<MYSQL_TIME> times_;
  std::vector<unsigned long> lens_;
  std::vector<my_bool> nulls_;
  std::vector<Field> fields_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s port threads db_port db_user db_password database skip_user\n", argv[0]);
    return 2;
  }
  Args a;
  a.port = static_cast<unsigned short>(std::atoi(argv[1]));
  a.threads = std::atoi(argv[2]);
  a.db_port = static_cast<unsigned>(std::atoi(argv[3]));
  a.db_user = argv[4];
  a.db_password = argv[5];
  a.database = argv[6];
  a.skip_user = argv[7];
  if (a.port == 0 || a.threads <= 0) Die("port and threads must be positive");
  return bench::ServeClosing<Lister>(a.port, a.threads, "/api/users", [&a] { return Lister(a); });
}
