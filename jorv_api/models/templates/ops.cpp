// Edits, hiding, logos, clones, new templates, proposed names, exports and per-role rights.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>

#include "base/base64.hpp"
#include "base/crash_point.hpp"
#include "images/content.hpp"
#include "models/templates/inside.hpp"
#include "models/templates/refusal.hpp"
#include "models/templates/templates.hpp"
#include "os/files.hpp"
#include "os/process.hpp"
#include "db/accounts/role.hpp"

namespace models {

namespace {

using templates_detail::refuse;

// Stricter than IsPathComponent about dots and backslashes: "a..b" is refused here though it is a
// valid path component. A clone's folder name starts with this name, so a separator in it would
// change the path.
bool unusableName(const std::string& n) {
  return n.empty() || n.find('/') != std::string::npos || n.find('\\') != std::string::npos ||
         n.find("..") != std::string::npos;
}

}  // namespace

// ---- edit, hide, unhide ----

base::Result<Json> recipeCtrl::EditRecipeTemplate(uint32_t id, const std::string& role,
                                                  const EditRecipeTemplateOpts& o) {
  // Held for the whole edit, including the call to UploadRecipeImage below. That method must
  // therefore not take TemplateLock for the same template: a std::mutex locked twice by one thread
  // is undefined behaviour, in practice a deadlock.
  std::lock_guard<std::mutex> g(TemplateLock(id));
  auto t = db::GetRecipeTemplate(h(), id);
  if (t.err) return {{}, refuse(log(), 404, 10113255, "Recipe Template not found.", t.err.Text())};
  auto p = rights(id, role);
  if (p.err || !p.value.Write) {
    return {{}, refuse(log(), 403, 10113256, "You are not allowed to write the recipe template.",
                       "No write permission for role: " + role + ".")};
  }
  if (o.RecipeName.empty()) {
    return {{}, refuse(log(), 400, 10113257, "Invalid name field provided.", "New recipe name can not be empty")};
  }
  // An unchanged name is not looked up, since the search would find this very template and refuse
  // the edit.
  if (o.RecipeName != t.value.Name) {
    if (auto other = db::GetRecipeTemplateByName(h(), o.RecipeName); other.ok()) {
      return {{}, refuse(log(), 409, 10113258, "Name is already in use by another recipe template.",
                         "Recipe name " + o.RecipeName + " already in use.")};
    }
  }
  // The flag changes only when the caller sent one and the role may hide. A flag from a role
  // without that right is ignored, and the rest of the edit still goes through.
  if (p.value.HideUnhide && o.Hide) t.value.IsHidden = *o.Hide;
  t.value.Name = o.RecipeName;
  t.value.Version = o.Version;
  t.value.Description = o.Description;
  t.value.Category = o.Category;
  if (base::Error err = t.value.Update(h())) {
    log().Error(err.Text());
    return {{}, errors::NewError(10113255, "Could not save the recipe template.").WithStatus(500)};
  }
  // An empty Image means no logo: the logo's row is dropped. A caller that wants to keep the logo
  // has to send it again with every edit.
  if (o.Image.empty()) {
    if (base::Error e = db::DeleteRecipeTemplateImageByTemplateID(h(), id)) log().Error(e.Text());
  } else {
    auto up = UploadRecipeImage(RecipeImage{o.Image, o.Size, o.Dimensions, o.Encoding}, id, role);
    if (up.err) return {{}, up.err};
  }
  return {servedRecord(t.value, role, true, true), {}};
}

base::Result<base::Empty> recipeCtrl::HideRecipeTemplate(uint32_t id, const std::string& role, bool hide) {
  auto t = db::GetRecipeTemplate(h(), id);
  if (t.err) {
    // Hiding and unhiding share this method but report different codes, so every refusal picks its
    // code by the direction asked for.
    return {{}, refuse(log(), 404, hide ? 10113240 : 10113242, "Recipe Template not found.", t.err.Text())};
  }
  auto p = rights(id, role);
  if (p.err || !p.value.HideUnhide) {
    return {{}, hide ? refuse(log(), 403, 10113241, "You are not allowed to hide the recipe template.",
                              "No hide permission for role: " + role + ".")
                     : refuse(log(), 403, 10113243, "You are not allowed to unhide the recipe template.",
                              "No unhide permission for role: " + role + ".")};
  }
  std::lock_guard<std::mutex> g(TemplateLock(id));
  // The row is read again under the lock: an edit may have saved a new name or version since the
  // first read, and writing the earlier record back would undo it.
  auto again = db::GetRecipeTemplate(h(), id);
  if (again.err) {
    return {{}, refuse(log(), 404, hide ? 10113240 : 10113242, "Recipe Template not found.", again.err.Text())};
  }
  again.value.IsHidden = hide;
  if (base::Error e = again.value.Update(h())) log().Error(e.Text());
  return {{}, {}};
}

// ---- logo ----

base::Result<Json> recipeCtrl::UploadRecipeImage(const RecipeImage& img, uint32_t id, const std::string& role) {
  // No lock is taken here, because EditRecipeTemplate calls this method while it holds the
  // template's lock.
  auto t = db::GetRecipeTemplate(h(), id);
  if (t.err) return {{}, refuse(log(), 404, 10129106, "Recipe Image not found.", "Recipe template does not exist.")};
  auto p = rights(id, role);
  if (p.err || !p.value.Write) {
    return {{}, refuse(log(), 403, 10129114, "You are not allowed to access Recipe Template for write.")};
  }
  // The limit counts the text as sent, before decoding. Base64 turns 3 bytes into 4 characters, so
  // a limit of 400 KB leaves room for a picture of just under 300 KB, the data URL's lead taking
  // the rest.
  if (static_cast<int64_t>(img.Image.size()) > conf().MaxRecipeTemplateImageSizeKB * 1024) {
    return {{}, refuse(log(), 422, 10129116, "Failed to upload recipe template image. Image too big.")};
  }
  std::string rest = img.Image;
  if (rest.starts_with("data:image/")) rest = rest.substr(11);
  auto semi = rest.find(';');
  // The type is what stands between "data:image/" (11 characters) and the first semicolon:
  // "data:image/png;base64,AAAA" gives "png". The lead itself may be missing, but the semicolon
  // may not.
  std::string type = semi == std::string::npos ? "" : rest.substr(0, semi);
  // The log gets the exact reason, while the client gets the same code, text and status 422 for
  // every kind of bad picture.
  auto invalid = [&](const std::string& line) {
    log().Info(line);
    return errors::NewError(10129112, "Image provided is invalid").WithStatus(422);
  };
  if (semi == std::string::npos) return {{}, invalid("Create new recipe failed due to invalid image extension: " + rest)};
  log().Info("image type: " + type);
  // The type becomes the extension of a file name, so separators and ".." are barred. The length
  // range runs from "png" with 3 characters to "svg+xml" with 7.
  if (type.size() < 3 || type.size() > 7 || type.find('/') != std::string::npos ||
      type.find('\\') != std::string::npos || type.find("..") != std::string::npos) {
    return {{}, invalid("Create new recipe failed due to invalid image extension: " + type)};
  }
  std::string encoded = img.Image;
  std::string lead = "data:image/" + type + ";base64,";
  // The lead is cut only in this exact form. With anything more between the type and the data,
  // such as a charset, the whole text goes to the decoder.
  if (encoded.starts_with(lead)) encoded = encoded.substr(lead.size());
  auto bytes = base::Base64Decode(encoded);
  if (!bytes) return {{}, invalid("Create new recipe failed to decode : illegal base64 data")};
  // Logos leave the server as data URLs inside JSON: the bytes must be the picture the type
  // names, and an SVG must be drawing only.
  if (auto cerr = images::CheckContent(images::KindOf(type), *bytes)) {
    return {{}, invalid("Create new recipe failed: the image is refused: " + cerr.Text())};
  }
  // The prefix comes from the stored row and is used twice below, as the template's folder and as
  // the start of the logo's file name, so it must be a single path component.
  if (!IsPathComponent(t.value.Prefix)) {
    return {{}, refuse(log(), 500, 10129117, "Could not save image.", "unusable template prefix")};
  }
  std::string name = t.value.Prefix + "." + type;
  // The file is written before the row is touched, so a failed write leaves the stored logo record
  // as it was. The write goes through inside, so a metadata folder that is a link out of the
  // template is refused.
  if (base::Error err = inside::WriteFile(userFolder() + "/" + t.value.Prefix, "metadata/" + name,
                                          *bytes, 0644)) {
    return {{}, refuse(log(), 500, 10129117, "Could not save image.", "Create new recipe failed to decode : " + err.Text())};
  }
  auto row = db::GetRecipeTemplateImageByTemplateID(h(), id);
  // A template's existing logo row is reused. A fresh record has no ID, and that is what chooses
  // Create over Update below.
  db::RecipeTemplateImage im = row.ok() ? row.value : db::RecipeTemplateImage{};
  im.TemplateID = id;
  im.ImageName = name;
  im.Dimensions = img.Dimensions;
  im.Size = img.Size;
  im.Encoding = img.Encoding;
  if (base::Error e = im.ID ? im.Update(h()) : im.Create(h())) {
    return {{}, refuse(log(), 500, 10129117, "Could not save image.", e.Text())};
  }
  return {servedRecord(t.value, role, true, false), {}};
}

base::Result<base::Empty> recipeCtrl::DeleteRecipeImage(uint32_t id, const std::string& role) {
  auto t = db::GetRecipeTemplate(h(), id);
  if (t.err) return {{}, refuse(log(), 404, 10129109, "Recipe Image not found.", "Recipe template does not exist.")};
  auto p = rights(id, role);
  if (p.err || !p.value.Write) {
    return {{}, refuse(log(), 403, 10129115, "You are not allowed to access Recipe Template for write.")};
  }
  auto row = db::GetRecipeTemplateImageByTemplateID(h(), id);
  // A template without a logo row is not an error: there is nothing to delete, and the call
  // succeeds.
  if (row.ok()) {
    if (base::Error e = row.value.Delete(h())) log().Error(e.Text());
    std::string ext;
    auto dot = row.value.ImageName.rfind('.');
    // The stored name gives only the extension; the rest is built from the template's prefix. For
    // the prefix "Web_1" and the row "Web_1.png" the file removed is metadata/Web_1.png.
    if (dot != std::string::npos) ext = row.value.ImageName.substr(dot);
    if (IsPathComponent(t.value.Prefix) && ext.find('/') == std::string::npos) {
      if (base::Error e = inside::Remove(userFolder() + "/" + t.value.Prefix, "metadata/" + t.value.Prefix + ext)) {
        log().Error(e.Text());
      }
    }
  }
  return {{}, {}};
}

// ---- clones ----

base::Result<Json> recipeCtrl::GetCloneRecipeTemplateProposedName(uint32_t id, const std::string& role) {
  auto t = db::GetRecipeTemplate(h(), id);
  // A failed read and a missing row both set err, so the failure has to be sorted out first;
  // otherwise database trouble would be reported as 404.
  if (db::ReadFailed(t.err)) return {{}, t.err.WithStatus(500)};
  if (t.err) return {{}, refuse(log(), 404, 10113283, "Recipe Template not found.", t.err.Text())};
  auto p = rights(id, role);
  if (db::ReadFailed(p.err)) return {{}, p.err.WithStatus(500)};
  if (p.err || !p.value.Clone) {
    return {{}, refuse(log(), 403, 10113284, "You are not allowed to clone the recipe template.",
                       "No clone permission for role: " + role + ".")};
  }
  std::string proposal = ProposeCloneName(t.value.Name, [&](const std::string& candidate) {
    auto other = db::GetRecipeTemplateByName(h(), candidate);
    // A candidate is free only when the lookup says plainly that no such row exists. Any other
    // error counts as taken, so a database failure never makes a used name look free.
    return !(other.err && db::IsRecordNotFound(other.err));
  });
  return {Json{{"name", proposal}}, {}};
}

// Makes the clone in a fixed order: claim the name and folder, begin the transaction, insert the
// template row, copy the folder, rename the metadata file, add the file and rights rows, commit. A
// return before the commit undoes the work through the destructors of the transaction and of the
// folder guard.
base::Result<db::RecipeTemplate> recipeCtrl::cloneARecipeTemplate(const std::string& role, const db::RecipeTemplate& src,
                                                                  const std::string& name, const std::string& version,
                                                                  const std::string& description,
                                                                  const std::string& category, bool hide) {
  auto srcDir = templateFolder(src);
  if (srcDir.err) {
    log().Error(srcDir.err.Text());
    return {{}, errors::NewError(10113190, "Recipe template repository not found.")};
  }
  db::RecipeTemplate n;
  n.Name = name;
  n.Version = version;
  n.Description = description;
  n.Category = category;
  // The folder is named after the clone and the local time: "Web" made at 07:08:09 on 5 March 2024
  // gives "Web_2024_3_5-7_8_9".
  n.Prefix = name + "_" + DateTimeSuffix(now());
  // A filled CreatedBy is what marks a template as local when the default rights are worked out,
  // and it names the role that gets the creator's rights.
  n.CreatedBy = role;
  n.IsHidden = hide;
  std::string dst = userFolder() + "/" + n.Prefix;
  // The name and the new folder are held until the rows are committed, and the rows (template,
  // files, rights) are committed together: a failure or a crash before the commit leaves no row.
  Claim claim({NameClaim(name), dst});
  if (!claim.ok()) return {{}, base::Error("the name " + name + " is being used by another operation")};
  Transaction tx(*this);
  if (base::Error e = tx.Begin()) return {{}, e};
  // The row comes before the folder because the file and rights rows added later refer to the new
  // template's ID.
  if (base::Error e = n.Create(h())) {
    log().Error(e.Text());
    return {{}, e};
  }
  base::CrashPoint("templates.clone.row");
  struct FolderCleanup {
    std::string path;
    bool keep = false;
    // Runs on every way out. Until keep is set, the partly made folder is removed with all it
    // holds.
    ~FolderCleanup() {
      if (!keep) inside::RemoveTree(path);
    }
  };
  // The source is locked, not the clone: an edit or another holder of this lock cannot change the
  // source's files in the middle of the copy.
  std::lock_guard<std::mutex> g(TemplateLock(src.ID));
  if (os::Exists(dst)) return {{}, base::Error("the folder " + n.Prefix + " exists already")};
  // Declared only after the check above, so a folder that was already there is never removed by
  // this guard. Being the last of the locals, it is also destroyed first, while the claim still
  // holds the folder's name.
  FolderCleanup dropFolder{dst};
  // Links are copied as links and never followed, so a copy holds only the source's own files;
  // a link leading out of the source fails the copy.
  if (base::Error e = inside::CopyTree(srcDir.value, "", dst)) {
    log().Error(e.Text());
    return {{}, e};
  }
  base::CrashPoint("templates.clone.copied");
  // The copy holds whatever links the source held: its own names are reached through it only.
  if (base::Error e = inside::Rename(dst, "metadata/" + src.Prefix + ".json", "metadata/" + n.Prefix + ".json")) {
    log().Error(e.Text());
    return {{}, e};
  }
  // This has to follow the rename, so that the rows are made from the folder with its final file
  // names.
  if (base::Error e = updateDBRecipeTemplateFiles(n)) return {{}, e};
  base::CrashPoint("templates.clone.file_rows");
  addRecipeTemplatesDefaultPermissions(n);
  if (base::Error e = tx.Commit()) {
    log().Error(e.Text());
    return {{}, e};
  }
  // Set only after the commit: from here on a stored row refers to the folder, and removing it
  // would leave a template without files.
  dropFolder.keep = true;
  base::CrashPoint("templates.clone.committed");
  return {n, {}};
}

base::Result<Json> recipeCtrl::CloneRecipeTemplate(uint32_t id, const std::string& role,
                                                   const CreateRecipeTemplateOpts& o) {
  if (auto taken = db::GetRecipeTemplateByName(h(), o.RecipeName); taken.ok()) {
    return {{}, refuse(log(), 409, 10113176, "Name is already in use by another recipe template.",
                       "Recipe name " + o.RecipeName + " already in use.")};
  }
  auto src = db::GetRecipeTemplate(h(), id);
  if (src.err) return {{}, refuse(log(), 404, 10113219, "Recipe Template not found.", src.err.Text())};
  auto p = rights(id, role);
  if (p.err || !p.value.Clone) {
    return {{}, refuse(log(), 403, 10113220, "You are not allowed to clone the recipe template.",
                       "No clone permission for role: " + role + ".")};
  }
  if (unusableName(o.RecipeName)) {
    return {{}, refuse(log(), 400, 10113178, "Invalid name field provided.", "New recipe name can not be empty")};
  }
  // Only an admin role can create a clone that is hidden from the start; from other roles the flag
  // is dropped without an error.
  auto n = cloneARecipeTemplate(role, src.value, o.RecipeName, o.Version, o.Description, o.Category,
                                db::IsAdminRole(role) && o.Hide);
  if (n.err) {
    return {{}, errors::NewError(10113177, "Failed to create Clone of Recipe Template. " + n.err.Text()).WithStatus(500)};
  }
  std::string dst = userFolder() + "/" + n.value.Prefix;
  if (!o.Image.empty()) {
    auto up = UploadRecipeImage(RecipeImage{o.Image, o.Size, o.Dimensions, o.Encoding}, n.value.ID, role);
    if (up.err) return {{}, up.err};
  } else if (auto img = db::GetRecipeTemplateImageByTemplateID(h(), src.value.ID); img.ok()) {
    const std::string& srcName = img.value.ImageName;
    auto dot = srcName.rfind('.');
    std::string ext = dot == std::string::npos ? "" : srcName.substr(dot);
    std::string newName = n.value.Prefix + ext;
    // The row is created only if the rename succeeded, so it does not name a file that is missing.
    // A true base::Error is a failure, hence the negation.
    if (IsPathComponent(srcName) && IsPathComponent(newName) &&
        !inside::Rename(dst, "metadata/" + srcName, "metadata/" + newName)) {
      db::RecipeTemplateImage im;
      im.TemplateID = n.value.ID;
      im.ImageName = newName;
      im.Dimensions = img.value.Dimensions;
      im.Size = img.value.Size;
      im.Encoding = img.value.Encoding;
      if (base::Error e = im.Create(h())) log().Error(e.Text());
    }
    // After a successful rename nothing is left under the old name, and a missing entry counts as
    // removed. After a failed one this drops the source's logo, which has no row in the clone.
    if (IsPathComponent(srcName)) inside::Remove(dst, "metadata/" + srcName);
    // This is the clone's own lock; the source's was released when cloneARecipeTemplate returned.
    // The file rows written there still name the logo by its old name, so they are renewed.
    std::lock_guard<std::mutex> g(TemplateLock(n.value.ID));
    updateDBRecipeTemplateFiles(n.value);
  }
  return {servedRecord(n.value, role, true, true), {}};
}

base::Result<Json> recipeCtrl::CreateRecipeTemplate(const std::string& role, const CreateRecipeTemplateOpts& o) {
  if (unusableName(o.RecipeName)) {
    return {{}, refuse(log(), 400, 10113167, "Invalid name field provided.", "New recipe name can not be empty")};
  }
  if (auto taken = db::GetRecipeTemplateByName(h(), o.RecipeName); taken.ok()) {
    return {{}, refuse(log(), 409, 10113164, "Name is already in use by another recipe template.",
                       "Recipe name " + o.RecipeName + " already in use.")};
  }
  // A new template is a clone of the reserved prototype named in the configuration. Its absence is
  // a fault of the installation and not of the request, hence status 500 and not 404.
  auto proto = db::GetRecipeTemplateReservedByName(h(), conf().ProtoRecipeTemplateName);
  if (proto.err) return {{}, refuse(log(), 500, 10113165, "Prototype Recipe Template not found.", proto.err.Text())};
  // The right that counts is the one to clone the prototype, so taking it from a role stops that
  // role from creating templates.
  auto p = rights(proto.value.ID, role);
  if (p.err || !p.value.Clone) {
    return {{}, refuse(log(), 403, 10113218, "You are not allowed to clone the prototype recipe template.",
                       "No clone permission for role: " + role + ".")};
  }
  auto n = cloneARecipeTemplate(role, proto.value, o.RecipeName, o.Version, o.Description, o.Category,
                                db::IsAdminRole(role) && o.Hide);
  if (n.err) {
    return {{}, errors::NewError(10113166, "Failed to create Clone of Prototype Recipe Template. " + n.err.Text())
                    .WithStatus(500)};
  }
  if (!o.Image.empty()) {
    auto up = UploadRecipeImage(RecipeImage{o.Image, o.Size, o.Dimensions, o.Encoding}, n.value.ID, role);
    if (up.err) {
      // Nothing of the refused template stays: rows of every kind and its folder.
      removeRecipeTemplate(n.value);
      return {{}, up.err};
    }
  }
  return {servedRecord(n.value, role, true, true), {}};
}

// ---- export ----

const std::string& ExportRunToken() {
  // Drawn once per process: a process id comes back after a restart (always 1 in a container).
  static const std::string token = [] {
    std::random_device rd;
    // Two 32-bit draws of 8 hex digits each make 16 characters, and the last place is for the
    // closing NUL.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
    return std::string(buf);
  }();
  return token;
}

base::Result<recipeCtrl::ExportedArchive> recipeCtrl::ExportRecipeTemplate(uint32_t id, const std::string& role) {
  auto t = db::GetRecipeTemplate(h(), id);
  if (t.err) return {{}, refuse(log(), 404, 10113248, "Recipe Template not found.", t.err.Text())};
  auto owner = getRecipeTemplateRepoName(t.value);
  // Both names go into paths and into the tar command below, so each must be one component. The
  // lookup's own failure gets the same answer.
  if (owner.err || !IsPathComponent(owner.value) || !IsPathComponent(t.value.Prefix)) {
    return {{}, refuse(log(), 500, 10113190, "Recipe template repository not found.")};
  }
  auto p = rights(id, role);
  if (p.err || !p.value.Export) {
    return {{}, refuse(log(), 403, 10113249, "You are not allowed to export the recipe template.",
                       "No export permission for role: " + role + ".")};
  }
  // Held until tar has finished, so an edit that takes the same lock cannot change the template
  // halfway through the archive.
  std::lock_guard<std::mutex> g(TemplateLock(id));
  std::string ownerDir = conf().RecipeFolder + "/" + owner.value + "/";
  // Each export builds an archive of its own, so concurrent exports never share one file.
  static std::atomic<uint64_t> seq{0};
  // The counter tells apart the exports of one run and the token those of different runs, as the
  // counter starts again from 0. The first export of "Web_1" ends in the token, a dash and 1.
  std::string path = ownerDir + t.value.Prefix + ".tar.gz." + ExportRunToken() + "-" + std::to_string(++seq);
  // With -C the member names start at the template's own folder and not at the root of the disk.
  // The archive is written beside that folder, not in it, so tar does not meet its own output.
  std::vector<std::string> argv{"tar", "-zcvf", path, "-C", ownerDir, t.value.Prefix + "/"};
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  log().Info("Run command: " + line);
  auto r = os::RunCommand(argv, true);
  // Either the command could not be run or it ran and failed. Both may leave a partial archive
  // behind, so it is removed before the error is returned.
  if (r.err || r.exit_status != 0) {
    ::unlink(path.c_str());
    return {{}, refuse(log(), 500, 10113277, "Failed to compress recipe template files.",
                       r.err ? r.err.Text() + " " + r.output : r.output)};
  }
  // The first value is the real file with its unique ending, the second a plain name without token
  // and counter. After a success nothing here deletes the file.
  return {{path, t.value.Prefix + ".tar.gz"}, {}};
}

// ---- rights ----

void recipeCtrl::addRecipeTemplateDefaultPermissionsForRole(const db::RecipeTemplate& t, const std::string& role) {
  db::RecipeTemplatePermission p;
  p.TemplateID = t.ID;
  p.Role = role;
  // A template is local when a role created it; an empty CreatedBy means it was not made by a role
  // here. The defaults below turn on this.
  bool local = !t.CreatedBy.empty();
  if (db::IsAdminRole(role)) {
    p.Read = p.Clone = p.Export = p.HideUnhide = true;
    // Even an admin role gets no right to write, run or remove a template that is not local.
    p.Write = p.Exec = p.Remove = local;
  } else if (!local) {
    p.Read = p.Clone = p.Export = true;
  } else if (role == t.CreatedBy) {
    // The creating role gets every right on its own template except hiding, which by default only
    // admin roles have.
    p.Read = p.Write = p.Exec = p.Clone = p.Export = p.Remove = true;
  } else {
    // For another role's template no row is stored at all, the same form applyRights uses for a
    // role without rights.
    return;
  }
  if (base::Error e = p.Create(h())) log().Error(e.Text());
}

void recipeCtrl::addRecipeTemplatesDefaultPermissions(const db::RecipeTemplate& t) {
  auto roles = db::GetRoles(h());
  if (roles.err) {
    log().Error(roles.err.Text());
    return;
  }
  bool admin = false;
  for (const auto& r : roles.value) {
    admin = admin || r.IsAdmin();
    addRecipeTemplateDefaultPermissionsForRole(t, r.Name);
  }
}

void recipeCtrl::addRecipeTemplatesDefaultPermissionsForRole(const db::Role& role) {
  auto all = db::GetRecipeTemplatesReserved(h());
  if (all.err) return;
  // Only reserved templates are walked, so this gives the role no rows for other templates,
  // whoever made them.
  for (const auto& t : all.value) addRecipeTemplateDefaultPermissionsForRole(t, role.Name);
}

void recipeCtrl::removeRecipeTemplatesDefaultPermissionsForRole(const db::Role& role) {
  if (base::Error e = db::DeleteRecipeTemplatePermissionsByRole(h(), role.Name)) log().Error(e.Text());
}

base::Result<Json> recipeCtrl::GetRecipeTemplatesPermissions(const std::string& role) {
  Json out = Json::array();
  auto all = db::GetAllRecipeTemplates(h());
  if (db::ReadFailed(all.err)) return {{}, all.err.WithStatus(500)};
  // An error that is not a failed read means there is nothing to list, so the answer is an empty
  // array and not a failure.
  if (all.err) return {out, {}};
  for (const auto& t : all.value) out.push_back(servedRecord(t, role, false, false));
  return {out, {}};
}

base::Result<Json> recipeCtrl::GetRecipeTemplatePermissions(uint32_t id, const std::string& role) {
  auto t = db::GetRecipeTemplate(h(), id);
  if (db::ReadFailed(t.err)) return {{}, t.err.WithStatus(500)};
  if (t.err) return {{}, refuse(log(), 404, 10113281, "Recipe Template not found.", t.err.Text())};
  return {servedRecord(t.value, role, false, false), {}};
}

namespace {

// Keeps one row for a template and role that have at least one right, and no row when there is
// none: taking away the last right deletes the row.
void applyRights(sql::Handle& h, const uxlog::RequestLog& log, uint32_t templateID, const std::string& role,
                 const RecipeTemplatePermissions& p) {
  auto row = db::GetRecipeTemplatePermissionByTemplateIDAndRole(h, templateID, role);
  bool any = p.Read || p.Write || p.Exec || p.Clone || p.Export || p.HideUnhide || p.Remove;
  if (!any) {
    if (row.ok()) {
      if (base::Error e = row.value.Delete(h)) log.Error(e.Text());
    }
    return;
  }
  // An existing row is overwritten in place and keeps its ID; without one the record starts with
  // no ID. The last line chooses between Update and Create by that.
  db::RecipeTemplatePermission r = row.ok() ? row.value : db::RecipeTemplatePermission{};
  r.TemplateID = templateID;
  r.Role = role;
  // Every flag is set from the request, so a right left out of it is taken away and not kept from
  // the old row.
  r.Read = p.Read;
  r.Write = p.Write;
  r.Exec = p.Exec;
  r.Clone = p.Clone;
  r.Export = p.Export;
  r.HideUnhide = p.HideUnhide;
  r.Remove = p.Remove;
  if (base::Error e = r.ID ? r.Update(h) : r.Create(h)) log.Error(e.Text());
}

}  // namespace

base::Result<base::Empty> recipeCtrl::EditRecipeTemplatePermissions(uint32_t id, const std::string& role,
                                                                    const RecipeTemplatePermissions& p) {
  auto t = db::GetRecipeTemplate(h(), id);
  if (t.err) return {{}, refuse(log(), 404, 10113225, "Recipe Template not found.", t.err.Text())};
  // Rights on reserved templates stay as the defaults set them: neither the single nor the list
  // form changes them for any role, admin roles included.
  if (t.value.IsReserved) {
    return {{}, refuse(log(), 403, 10113226, "You are not allowed to edit permissions of a reserved recipe template.",
                       "Not allowed to edit reserved recipe template's permissions")};
  }
  // The role is looked up first, so no rights row is written for a role name that does not exist.
  if (auto r = db::GetRoleByName(h(), role); r.err) {
    return {{}, refuse(log(), 404, 10113227, "Role not found.", r.err.Text())};
  }
  applyRights(h(), log(), id, role, p);
  return {{}, {}};
}

base::Result<base::Empty> recipeCtrl::EditRecipeTemplatesPermissions(const std::string& role,
                                                                     const std::vector<RecipeTemplatePermissions>& list) {
  if (auto r = db::GetRoleByName(h(), role); r.err) {
    return {{}, refuse(log(), 404, 10113232, "Role not found.", r.err.Text())};
  }
  std::vector<errors::FieldError> fields;
  // Entries stand alone: a refused one is noted and skipped, and the others are still saved. Of
  // three entries with one unknown ID, two are stored and the answer carries one field error.
  for (const auto& e : list) {
    auto t = db::GetRecipeTemplate(h(), e.TemplateID);
    std::string field = "Recipe Template ID: " + std::to_string(e.TemplateID);
    if (t.err) {
      fields.push_back({10113230, "Recipe Template not found.", field, ""});
      continue;
    }
    if (t.value.IsReserved) {
      fields.push_back({10113231, "You are not allowed to edit permissions of a reserved recipe template.", field, ""});
      continue;
    }
    applyRights(h(), log(), e.TemplateID, role, e);
  }
  if (fields.empty()) return {{}, {}};
  log().Error("Some errors occurred at recipe templates' permissions update.");
  // Status 207 tells the client that the result is mixed: the entries listed were refused, and
  // those not listed were applied.
  return {{}, errors::NewError(fields, 10113233, base::Error("Some errors occurred at recipe templates' permissions update."))
                  .WithStatus(207)};
}

}  // namespace models
