#include "db/clusters/repo.hpp"

#include "mycrypto/mycrypto.hpp"
#include "log/uxlog.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "repo";

// Writes the record with its secrets sealed, under the write's own wording when they cannot be
// sealed (nothing is stored then). The caller's record keeps its plain values.
template <class Write>
base::Error writeSealed(Repo& r, Wording wording, Write write) {
  auto [password, perr] = mycrypto::SealWithConfiguredKey(r.Password);
  if (perr) return wording(base::Error(perr.Text()), kWhat);
  auto [token, terr] = mycrypto::SealWithConfiguredKey(r.Token);
  if (terr) return wording(base::Error(terr.Text()), kWhat);
  std::string plainPassword = std::exchange(r.Password, std::move(password));
  std::string plainToken = std::exchange(r.Token, std::move(token));
  base::Error err = write();
  r.Password = std::move(plainPassword);
  r.Token = std::move(plainToken);
  return err;
}

// Opens the secrets of rows just read; values stored in plain before sealing are taken as they
// stand. The private key is read once per read, and only when some value is sealed. A secret
// that cannot be opened (the key pair was replaced) is logged and read as empty, so the row
// stays usable and the next mirror of the cluster's repositories stores it afresh.
void openSecrets(Repo* rows, size_t n) {
  bool any = false;
  for (size_t i = 0; i < n && !any; ++i) any = mycrypto::IsSealed(rows[i].Password) || mycrypto::IsSealed(rows[i].Token);
  if (!any) return;
  auto [key, kerr] = mycrypto::ReadConfiguredPrivateKey();
  for (size_t i = 0; i < n; ++i) {
    for (std::string* secret : {&rows[i].Password, &rows[i].Token}) {
      if (!mycrypto::IsSealed(*secret)) continue;
      if (kerr) {
        secret->clear();
        continue;
      }
      auto [plain, err] = mycrypto::Open(*secret, key);
      if (err) uxlog::Error("The secrets of repo ", rows[i].ID, " cannot be opened: ", err.Text());
      *secret = std::move(plain);
    }
  }
  if (kerr) uxlog::Error("The secrets of repos cannot be opened: ", kerr.Text());
}

base::Result<Repo> opened(base::Result<Repo> r) {
  if (!r.err) openSecrets(&r.value, 1);
  return r;
}
}  // namespace

base::Error Repo::Create(Handle& tx) {
  return writeSealed(*this, &ErrorStruct::ErrCreate, [&] { return createRow(tx, *this, kWhat); });
}
base::Error Repo::Update(Handle& tx) {
  return writeSealed(*this, &ErrorStruct::ErrUpdate, [&] { return saveRow(tx, *this, kWhat); });
}
base::Error Repo::UpdateFields(Handle& tx, std::initializer_list<std::string_view> fields) {
  return writeSealed(*this, &ErrorStruct::ErrUpdate,
                     [&] { return ErrorStruct::ErrUpdate(sql::Update(tx, *this, fields), kWhat); });
}
base::Error Repo::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

base::Result<Repo> GetRepoByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id) {
  return opened(getOne<Repo>(tx, kWhat, "`cluster_id` = ? AND `id` = ?", {clusterID, id}));
}
base::Result<Repo> GetRepoByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID, uint32_t quenlorID) {
  return opened(FindByClusterAndControllerID<Repo>(tx, clusterID, quenlorID, kWhat));
}
base::Error DeleteReposByCluster(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<Repo>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}
base::Result<std::vector<Repo>> GetReposByClusterID(Handle& tx, uint32_t clusterID) {
  auto r = FindByCluster<Repo>(tx, clusterID, kWhat);
  openSecrets(r.value.data(), r.value.size());
  return r;
}

}  // namespace db
