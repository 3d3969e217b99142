// Cloud and storage credentials.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// What a provider serves: the AWS account clusters are built in, the storage a cluster keeps
// its backups in, the bucket of the server's database backups. Any other text reads as Other
// and keeps its text.
enum class ProviderMode {
  Execution,
  GeneralStorage,
  DBStorage,
  Other,
};
ProviderMode ParseProviderMode(std::string_view text);
// The column's text of a mode; empty for Other.
std::string_view ProviderModeText(ProviderMode m);

struct Provider : sql::Model {
  static constexpr const char* kTable = "providers";

  std::string Mode;  // "EXECUTION", "GENERAL_STORAGE", "DB_STORAGE"
  std::string Type;  // "EC2", "S3", "NFS"
  std::string State;
  std::string Region;
  std::string Name;
  std::optional<std::string> AccountID;
  std::string Details;  // JSON object; the secret key in it is encrypted by the provider code

  template <class V>
  void Fields(V& v) {
    v("Mode", Mode, {.index = true});
    v("Type", Type, {.index = true});
    v("State", State);
    v("Region", Region);
    v("Name", Name);
    v("AccountID", AccountID);
    v("Details", Details, {.type = "text"});
  }

  ProviderMode ModeOf() const { return ParseProviderMode(Mode); }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Result<Provider> GetProvider(Handle& tx, uint32_t id);
// Fails with "DB: List of provider is empty.: record not found" when no provider has both.
base::Result<Provider> GetProviderByIDAndMode(Handle& tx, uint32_t id, ProviderMode mode);
base::Result<std::vector<Provider>> GetProvidersByMode(Handle& tx, ProviderMode spMode);
base::Result<std::vector<Provider>> GetProvidersByNameAndMode(Handle& tx, const std::string& name,
                                                                        const std::string& mode);
// "type" contains spType and "mode" contains spMode (an empty text matches every row).
base::Result<std::vector<Provider>> GetProvidersByTypeAndMode(Handle& tx, const std::string& spMode,
                                                                        const std::string& spType);

}  // namespace db
