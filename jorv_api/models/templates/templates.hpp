// The recipe template library: templates kept as folders under `recipe_folder` and as rows
// (template, rights, logo, file tree), with the operations of the REST routes, the upload hooks
// and the repository sync. Every operation runs on a recipeCtrl made for one request, upload
// hook or scheduler tick.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/accounts/role.hpp"
#include "db/templates/recipe_template.hpp"
#include "db/templates/recipe_template_file.hpp"
#include "db/templates/recipe_template_image.hpp"
#include "db/templates/recipe_template_permission.hpp"
#include "db/templates/recipe_template_repos.hpp"
#include "errors/errors.hpp"
#include "models/templates/archive_check.hpp"

namespace models {

struct RepoSync;  // one running repository sync (repos.cpp)

using Json = nlohmann::ordered_json;

// The body of the edit (PUT /recipes/templates/{id}).
struct EditRecipeTemplateOpts {
  std::string RecipeName;
  std::string Version;
  std::string Description;
  std::string Category;
  std::optional<bool> Hide;
  std::string Image;
  int64_t Size = 0;
  std::string Dimensions;
  std::string Encoding;

  template <class V>
  void Fields(V& v) {
    v("RecipeName", RecipeName);
    v("Version", Version);
    v("Description", Description);
    v("Category", Category);
    v("Hide", Hide);
    v("Image", Image);
    v("Size", Size);
    v("Dimensions", Dimensions);
    v("Encoding", Encoding);
  }
};

// The body of a clone and of a new template; also the archive upload's metadata.
struct CreateRecipeTemplateOpts {
  std::string RecipeName;
  std::string Version;
  std::string Description;
  std::string Category;
  bool Hide = false;
  std::string Image;
  int64_t Size = 0;
  std::string Dimensions;
  std::string Encoding;

  template <class V>
  void Fields(V& v) {
    v("RecipeName", RecipeName);
    v("Version", Version);
    v("Description", Description);
    v("Category", Category);
    v("Hide", Hide);
    v("Image", Image);
    v("Size", Size);
    v("Dimensions", Dimensions);
    v("Encoding", Encoding);
  }
};

// A logo as clients send it: a data URL and the details they report.
struct RecipeImage {
  std::string Image;
  int64_t Size = 0;
  std::string Dimensions;
  std::string Encoding;

  template <class V>
  void Fields(V& v) {
    v("Image", Image);
    v("Size", Size);
    v("Dimensions", Dimensions);
    v("Encoding", Encoding);
  }
};

// One role's rights on one template, served and taken by the rights edits.
struct RecipeTemplatePermissions {
  uint32_t ID = 0;
  uint32_t TemplateID = 0;
  std::string Role;
  bool Read = false;
  bool Write = false;
  bool Exec = false;
  bool Clone = false;
  bool Export = false;
  bool HideUnhide = false;
  bool Remove = false;

  template <class V>
  void Fields(V& v) {
    v("ID", ID);
    v("TemplateID", TemplateID);
    v("Role", Role);
    v("Read", Read);
    v("Write", Write);
    v("Exec", Exec);
    v("Clone", Clone);
    v("Export", Export);
    v("HideUnhide", HideUnhide);
    v("Remove", Remove);
  }
};

struct AddRecipeTemplateRepo {
  std::string Name;
  std::string URL;

  template <class V>
  void Fields(V& v) {
    v("Name", Name);
    v("URL", URL, {.json = "url"});
  }
};

struct CreateRecipeTemplateFile {
  std::string Filename;
  bool IsDir = false;
  std::optional<int64_t> ParentFolderID;

  template <class V>
  void Fields(V& v) {
    v("Filename", Filename);
    v("IsDir", IsDir);
    v("ParentFolderID", ParentFolderID);
  }
};

struct UpdateRecipeTemplateFile {
  std::optional<std::string> Content;
  std::optional<std::string> Filename;

  template <class V>
  void Fields(V& v) {
    v("Content", Content);
    v("Filename", Filename);
  }
};

// The copy suffixes of proposed clone names, in the order they are tried.
const std::vector<std::string>& CopySuffixes();
// The base name of a template name: at most one copy suffix taken off its end.
std::string CloneBaseName(const std::string& name);
// The first free name of the base name followed by a copy suffix; the base name when all are taken.
std::string ProposeCloneName(const std::string& name, const std::function<bool(const std::string&)>& taken);
// year_month_day-hour_minute_second of the local time, without leading zeros.
std::string DateTimeSuffix(std::time_t t);
// One path component: not empty, no "/", neither "." nor "..", no control character (a NUL
// would cut the name where the system reads it, a line break splits a URL's request line).
bool IsPathComponent(const std::string& name);
// A byte below 0x20, or DEL.
bool HasControlCharacter(std::string_view text);

// The lock of one template's changes, by its ID; made on first use and never removed.
std::mutex& TemplateLock(uint32_t templateID);

// What an operation of this process is making or removing: template names ("name:" + name)
// and entries of owner folders (their paths). A second operation on a claimed key is refused,
// and the start-up repair leaves claimed entries alone. Claims every key, or none.
class Claim {
 public:
  explicit Claim(std::vector<std::string> keys);
  ~Claim();
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  bool ok() const { return ok_; }

 private:
  std::vector<std::string> keys_;
  bool ok_ = false;
};
std::string NameClaim(const std::string& templateName);

// Entries of owner folders that the library makes for a while: an archive's unpack folder, a
// single-file upload on its way, a template folder being removed, an export's archive.
std::string UnpackEntry(const std::string& uploadID);
std::string UploadFileEntry(const std::string& uploadID);
std::string RemovingEntry(const std::string& prefix);
// The part of an export archive's name ("<prefix>.tar.gz.<token>-<n>") that tells this
// process's archives from those a crash left.
const std::string& ExportRunToken();

// The start-up repair of what a crash cut short: in every owner folder, the library's own
// temporary entries go (a template folder that was being removed comes back when its template
// row is still there); in the user folder, a folder that is no template's goes; every local
// template's file rows are matched to its folder again.
void RepairRecipeTemplatesAfterJorvRestart(app::Context& ctx);

class recipeCtrl {
 public:
  explicit recipeCtrl(app::Context& ctx) : ctx_(ctx) {}

  // The store (list, get, delete).
  base::Result<Json> GetRecipeTemplates(const std::string& role);
  base::Result<Json> GetRecipeTemplate(uint32_t id, const std::string& role);
  base::Result<base::Empty> DeleteRecipeTemplate(uint32_t id, const std::string& role);

  // Edit, hide, unhide.
  base::Result<Json> EditRecipeTemplate(uint32_t id, const std::string& role, const EditRecipeTemplateOpts& o);
  base::Result<base::Empty> HideRecipeTemplate(uint32_t id, const std::string& role, bool hide);

  // Clones, new templates, proposed names, export.
  base::Result<Json> GetCloneRecipeTemplateProposedName(uint32_t id, const std::string& role);
  base::Result<Json> CloneRecipeTemplate(uint32_t id, const std::string& role, const CreateRecipeTemplateOpts& o);
  base::Result<Json> CreateRecipeTemplate(const std::string& role, const CreateRecipeTemplateOpts& o);
  base::Result<db::RecipeTemplate> cloneARecipeTemplate(const std::string& role, const db::RecipeTemplate& src,
                                                        const std::string& name, const std::string& version,
                                                        const std::string& description,
                                                        const std::string& category, bool hide);
  // The path of an archive made for this export alone; the caller sends and removes it, and
  // the name it is sent under.
  struct ExportedArchive {
    std::string path;
    std::string name;
  };
  base::Result<ExportedArchive> ExportRecipeTemplate(uint32_t id, const std::string& role);

  // Logo.
  base::Result<Json> UploadRecipeImage(const RecipeImage& img, uint32_t id, const std::string& role);
  base::Result<base::Empty> DeleteRecipeImage(uint32_t id, const std::string& role);

  // Rights.
  base::Result<Json> GetRecipeTemplatesPermissions(const std::string& role);
  base::Result<Json> GetRecipeTemplatePermissions(uint32_t id, const std::string& role);
  base::Result<base::Empty> EditRecipeTemplatePermissions(uint32_t id, const std::string& role,
                                                          const RecipeTemplatePermissions& p);
  base::Result<base::Empty> EditRecipeTemplatesPermissions(const std::string& role,
                                                           const std::vector<RecipeTemplatePermissions>& list);
  void addRecipeTemplatesDefaultPermissions(const db::RecipeTemplate& t);
  void addRecipeTemplateDefaultPermissionsForRole(const db::RecipeTemplate& t, const std::string& role);
  void addRecipeTemplatesDefaultPermissionsForRole(const db::Role& role);
  void removeRecipeTemplatesDefaultPermissionsForRole(const db::Role& role);

  // Resources file. The edit and the content update answer 200 with a warning or 204: a
  // present warning is the error to answer with 200.
  base::Result<Json> GetRecipeResources(uint32_t id, const std::string& role);
  base::Result<base::Empty> EditRecipeResources(uint32_t id, const std::string& body, const std::string& role);
  // The result is null when the file is valid, else the error body to answer with 422.
  base::Result<Json> ValidateRecipeResources(uint32_t id, const std::string& role);
  base::Result<Json> getResourcesFromFile(const std::string& path);
  // The text of a file; one inside a template folder is read through that folder only.
  base::Result<std::string> readTemplateText(const std::string& path);

  // Files.
  base::Result<Json> GetRcpTemplateFile(uint32_t id, uint32_t fileID, const std::string& role);
  base::Result<base::Empty> DeleteRcpTemplateFile(uint32_t id, uint32_t fileID, const std::string& role);
  base::Result<base::Empty> CreateRcpTemplateFile(uint32_t id, const CreateRecipeTemplateFile& f,
                                                  const std::string& role);
  base::Result<Json> SyncRcpTemplateFiles(uint32_t id, const std::string& role);
  base::Result<base::Empty> EditRcpTemplateFile(uint32_t id, uint32_t fileID, const UpdateRecipeTemplateFile& f,
                                                const std::string& role);
  base::Result<base::Empty> RenameRcpTemplateFile(uint32_t id, uint32_t fileID, const UpdateRecipeTemplateFile& f,
                                                  const std::string& role);
  // A present value is the warning to answer with 200; none: 204.
  base::Result<std::optional<base::Error>> UpdateContentRcpTemplateFile(uint32_t id, uint32_t fileID,
                                                                         const UpdateRecipeTemplateFile& f,
                                                                         const std::string& role);

  // Upload hooks: a refusal carries the status it is answered with and its plain text.
  base::Error RecipeTemplatePreUpload(const std::string& fileName, const std::string& role,
                                       const CreateRecipeTemplateOpts& o);
  base::Error RecipeTemplatePreFinishUpload(const std::string& uploadID, const std::string& fileName,
                                             const std::string& role, const CreateRecipeTemplateOpts& o);
  base::Error RecipeTemplateFilePreUpload(uint32_t templateID, const std::string& name, int64_t parentID,
                                           const std::string& role);
  base::Error RecipeTemplateFilePreFinishUpload(const std::string& uploadID, uint32_t templateID,
                                                 const std::string& name, int64_t parentID,
                                                 const std::string& role);
  void cleanupUploadedRecipeTemplateFiles(const std::string& uploadID, const std::string& folder);

  // Repositories and their sync.
  base::Result<base::Empty> AddDefaultRecipeTemplateRepo();
  base::Result<Json> GetRecipesRepositories();
  base::Result<base::Empty> AddRecipesRepository(const std::string& name, const std::string& url);
  base::Result<base::Empty> RemoveRecipesRepository(uint32_t id);
  base::Result<base::Empty> EnableRecipesRepository(uint32_t id);
  base::Result<base::Empty> DisableRecipesRepository(uint32_t id);
  // Starts a sync of every enabled repository whose sync is not running. A request (the update
  // route) makes a running one run once more when it ends; a scheduler tick skips it.
  base::Result<base::Empty> UpdateRecipeTemplates(bool fromTick = false);
  // One whole sync of one repository on the calling thread; it ends early at a stop request
  // (the repository disabled, the server stopping) or when its time is up.
  base::Result<base::Empty> UpdateRecipeTemplatesFromRepo(uint32_t repoID, std::stop_token stop = {});
  base::Error downloadRecipeTemplatesFiles(RepoSync& run);
  base::Error updateLocalRecipeTemplates(RepoSync& run);
  base::Error updateRepoRecipeTemplateFiles(db::RecipeTemplate& t, RepoSync& run);
  // The text of prefix + ".hash" without the white space around it, fetched once per sync.
  base::Result<std::string> fetchChecksum(RepoSync& run, const std::string& prefix);
  // Start-up: what syncs that ended with the process left behind (their download folders, and
  // repository templates whose unpack did not finish) is removed.
  void repairRepositorySyncs();
  base::Error removeRepositoryTemplates(uint32_t repoID);

  // Shared helpers.
  base::Result<std::string> getRecipeTemplateRepoName(const db::RecipeTemplate& t);
  // The template's folder, checked to be one component below its owner folder.
  base::Result<std::string> templateFolder(const db::RecipeTemplate& t);
  base::Error updateDBRecipeTemplateFiles(const db::RecipeTemplate& t);
  base::Error storeRecipeTemplateImage(const std::string& path, uint32_t templateID);
  void removeRecipeTemplateFiles(const db::RecipeTemplate& t);
  void removeRecipeTemplate(const db::RecipeTemplate& t);
  Json initializeRecipeTemplate(const db::RecipeTemplate& t, const db::RecipeTemplateImage* img,
                                const db::RecipeTemplatePermission* perm, const db::RecipeTemplateRepos* repo,
                                const std::string& role, bool withFiles);
  Json getRecipeTemplateFilesByParentID(uint32_t templateID, std::optional<uint32_t> parent);

  // Removes the rows of a template (rights, logo, files, the template row); the first failure.
  base::Error removeRecipeTemplateRows(const db::RecipeTemplate& t);

  // While it lives, every statement of this controller runs in one database transaction,
  // rolled back unless Commit is called. Inside another one it adds nothing: the outer one
  // commits.
  class Transaction {
   public:
    explicit Transaction(recipeCtrl& rc) : rc_(rc), outer_(rc.tx_) {}
    ~Transaction() { rc_.tx_ = outer_; }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    base::Error Begin();
    base::Error Commit();

   private:
    recipeCtrl& rc_;
    sql::Handle* outer_;
    std::unique_ptr<sql::Tx> tx_;
  };

  // The first read of a served record's parts (logo, rights, repository, files) that failed
  // otherwise than by finding no row, with status 500; none while every read held. A caller
  // serving a record answers this failure instead.
  const base::Error& ReadFailure() const { return readFailure_; }

  // Replaceable for tests: the clock of the date-time suffixes.
  std::time_t (*now)() = [] { return std::time(nullptr); };

 private:
  const uxlog::RequestLog& log() const { return ctx_.Log(); }
  sql::Handle& h() const { return tx_ ? *tx_ : static_cast<sql::Handle&>(ctx_.DB()); }
  const confs::Configuration& conf() const { return ctx_.Conf(); }
  std::string userFolder() const;
  // The role's rights row on the template, or an error when it has none.
  base::Result<db::RecipeTemplatePermission> rights(uint32_t id, const std::string& role);
  Json servedRecord(const db::RecipeTemplate& t, const std::string& role, bool withImage, bool withFiles);
  void noteReadFailure(const base::Error& err);
  std::optional<base::Error> validateResources(const db::RecipeTemplate& t, const std::string& role, int& status);

  app::Context& ctx_;
  sql::Handle* tx_ = nullptr;  // the open Transaction's, when there is one
  base::Error readFailure_;
};

recipeCtrl NewRecipeCtrl(app::Context& ctx);

// Whether a repository's name and URL can be used: the name is one path component other than
// the user templates' folder, the URL an absolute http or https URL.
bool RepoRequestUsable(const std::string& name, const std::string& url, const std::string& userFolderName);

// CheckArchive: models/templates/archive_check.hpp.

// The dimensions of a PNG, JPEG or GIF from its header ("640X480"); of an SVG from its root's
// width and height. An SVG holding script is refused.
base::Result<std::string> RasterDimensions(const std::string& bytes);
base::Result<std::string> SvgDimensions(const std::string& bytes);
// Whether SVG text holds script (a script element or an on... attribute), or is not XML.
bool SvgHasScript(const std::string& bytes);

}  // namespace models
