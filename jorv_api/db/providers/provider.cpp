/*
 * Translates provider modes to and from their column texts and finds providers by ID, mode, name
 * or type. Lookups that take a ProviderMode turn it into text first, so the table below decides
 * what they match.
 */
#include "db/providers/provider.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "provider";

// Read in both directions, so a new mode needs just one entry here. Other is left out on purpose
// of the lookup: it has no single text.
constexpr std::pair<ProviderMode, std::string_view> kModeTexts[] = {
    {ProviderMode::Execution, "EXECUTION"},
    {ProviderMode::GeneralStorage, "GENERAL_STORAGE"},
    {ProviderMode::DBStorage, "DB_STORAGE"},
};
}  // namespace

ProviderMode ParseProviderMode(std::string_view text) {
  // The whole text must match, letter case included: "execution" and "STORAGE" both end up as
  // Other.
  for (const auto& [m, t] : kModeTexts)
    if (t == text) return m;
  return ProviderMode::Other;
}

std::string_view ProviderModeText(ProviderMode m) {
  for (const auto& [mode, t] : kModeTexts)
    if (mode == m) return t;
  return {};
}

base::Error Provider::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error Provider::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error Provider::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

base::Result<Provider> GetProvider(Handle& tx, uint32_t id) {
  return getOne<Provider>(tx, kWhat, "`id` = ?", {id});
}
base::Result<Provider> GetProviderByIDAndMode(Handle& tx, uint32_t id, ProviderMode mode) {
  // BINARY compares bytes instead of using the collation, in line with ParseProviderMode. Other is
  // bound as an empty text, so it does not find rows whose mode is some unknown text.
  return getOneL<Provider>(tx, kWhat, "`id` = ? AND `mode` = BINARY ?", {id, std::string(ProviderModeText(mode))});
}
base::Result<std::vector<Provider>> GetProvidersByMode(Handle& tx, ProviderMode spMode) {
  return getListL<Provider>(tx, "providers", "`mode` = BINARY ?", "", {std::string(ProviderModeText(spMode))});
}
base::Result<std::vector<Provider>> GetProvidersByNameAndMode(Handle& tx, const std::string& name,
                                                                        const std::string& mode) {
  return getListL<Provider>(tx, "providers", "`name` = ? AND `mode` = BINARY ?", "", {name, mode});
}
base::Result<std::vector<Provider>> GetProvidersByTypeAndMode(Handle& tx, const std::string& spMode,
                                                                        const std::string& spType) {
  // The type is bound first although the mode comes first in the signature. "STORAGE" becomes
  // "%STORAGE%" and matches GENERAL_STORAGE and DB_STORAGE but not EXECUTION; a % or _ in the
  // argument acts as a wildcard.
  return getListL<Provider>(tx, "providers", "`type` LIKE ? AND `mode` LIKE ?", "",
                            {"%" + spType + "%", "%" + spMode + "%"});
}

}  // namespace db
