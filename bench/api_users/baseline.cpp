// The users list served without jorv_api's framework or its JSON writer: Beast over blocking
// sockets, Connector/C, and RapidJSON writing each row straight from the fetched column buffers
// (no record, no per-field copy). Each thread takes connections from the one listening socket,
// owns one MariaDB connection with the list query prepared once, and answers one request per
// connection with "Connection: close". GET /api/users is answered with the JSON text jorv_api
// serves for the same rows (the account named <skip user> left out); anything else with 404.
// RapidJSON writes controls as \u00XX with capital hex digits where jorv_api writes small ones;
// the benchmark's rows hold none, and the driver checks that the bodies are the same bytes.
//
//   api_users_baseline <port> <threads> <db port> <db user> <db password> <database> <skip user>
#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <strings.h>
#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "../common/closing_server.hpp"
#include "../common/column_types.hpp"
#include "db/accounts/user.hpp"
#include "models/accounts/users.hpp"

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
      if (bench::IntegerColumn(f[i])) {
        bench::BindInteger(b, f[i], &ints_[i]);
      } else switch (f[i].type) {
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
      const Field field = FieldOf(f[i].name);
      if (field != Field::kOther) col_[static_cast<int>(field)] = i;
    }
    mysql_free_result(meta);
    if (mysql_stmt_bind_result(st_, binds_.data()) != 0) Die(mysql_stmt_error(st_));
    for (unsigned c : col_)
      if (c == kNone) Die("the users table lacks a column the list writes");
    // The page lists the model serves by role, taken once.
    db::User probe;
    probe.Role = "admin";
    admin_pages_ = models::serializeUser(probe).PageAccess;
    probe.Role = "user";
    user_pages_ = models::serializeUser(probe).PageAccess;
  }
  ~Lister() {
    mysql_stmt_close(st_);
    mysql_close(m_);
  }

  // The answer body, as jorv_api's list answer writes it; false on a database failure.
  bool Body(std::string& out) {
    if (mysql_stmt_execute(st_) != 0) return false;
    buf_.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> w(buf_);
    w.StartArray();
    int rc;
    while ((rc = mysql_stmt_fetch(st_)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
      if (Text(col_[static_cast<int>(Field::kUsername)]) == skip_) continue;
      w.StartObject();
      w.Key("id");
      w.Uint(static_cast<unsigned>(Number(Field::kID)));
      StringField(w, "username", Field::kUsername);
      w.Key("password");
      w.String("", 0);
      StringField(w, "email", Field::kEmail);
      StringField(w, "role", Field::kRole);
      StringField(w, "company", Field::kCompany);
      StringField(w, "phone", Field::kPhone);
      StringField(w, "birthday", Field::kBirthday);
      w.Key("page_access");
      w.StartArray();
      for (const auto& page : IsAdmin(Text(col_[static_cast<int>(Field::kRole)])) ? admin_pages_ : user_pages_)
        w.String(page.data(), static_cast<rapidjson::SizeType>(page.size()));
      w.EndArray();
      w.Key("is_super_admin");
      w.Bool(Number(Field::kSuper) != 0);
      w.Key("has_changed_credentials");
      w.Bool(Number(Field::kChanged) != 0);
      StringField(w, "token", Field::kToken);
      w.Key("RequestID");
      w.String("", 0);
      w.EndObject();
    }
    mysql_stmt_free_result(st_);
    w.EndArray();
    out.assign(buf_.GetString(), buf_.GetSize());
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

  // The model's rule: the role "admin", in any letter case, sees the administrator's pages.
  static bool IsAdmin(std::string_view role) {
    return role.size() == 5 && strncasecmp(role.data(), "admin", 5) == 0;
  }

  long long Number(Field f) const {
    const unsigned i = col_[static_cast<int>(f)];
    return nulls_[i] ? 0 : ints_[i];
  }

  // Column i of the current row, in its fetch buffer; a value longer than the buffer is fetched
  // again whole into a scratch string.
  std::string_view Text(unsigned i) {
    if (nulls_[i]) return {};
    if (lens_[i] <= bufs_[i].size()) return {bufs_[i].data(), lens_[i]};
    std::string& whole = long_[i];
    whole.assign(lens_[i], '\0');
    MYSQL_BIND b{};
    unsigned long len = 0;
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = whole.data();
    b.buffer_length = whole.size();
    b.length = &len;
    if (mysql_stmt_fetch_column(st_, &b, i, 0) != 0) Die(mysql_stmt_error(st_));
    return whole;
  }

  void StringField(rapidjson::Writer<rapidjson::StringBuffer>& w, const char* key, Field f) {
    w.Key(key);
    const std::string_view v = Text(col_[static_cast<int>(f)]);
    w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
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
  static constexpr unsigned kNone = ~0u;
  unsigned col_[static_cast<int>(Field::kOther)] = {kNone, kNone, kNone, kNone, kNone,
                                                    kNone, kNone, kNone, kNone, kNone};
  std::map<unsigned, std::string> long_;
  rapidjson::StringBuffer buf_;
  std::vector<std::string> admin_pages_, user_pages_;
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
