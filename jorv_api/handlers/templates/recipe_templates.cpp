// The recipe template routes under /api/recipes: templates, rights, logos, resources, files and
// repositories.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "handlers/handler.hpp"
#include "handlers/handlers.hpp"
#include "models/templates/templates.hpp"
#include "os/files.hpp"

namespace handlers {

namespace {

using models::Json;

// Writes compact JSON with non-ASCII text left unescaped. The replace handler matters: with the
// default one, dump throws on a string that is not valid UTF-8, while here the bad bytes become
// the replacement character and the answer still goes out.
Answer jsonAnswer(int status, const Json& j) { return Answer::JSON(status, j.dump(-1, ' ', false, Json::error_handler_t::replace)); }

// For results that are not template records: only the result's own error is tested, not the
// controller's ReadFailure. A handler that serves a whole record must use replyRecord.
Answer replyJson(app::Context& ctx, const base::Result<Json>& res, int status) {
  if (res.err) return FailQuietly(res.err);
  (void)ctx;
  return jsonAnswer(status, res.value);
}

// A template record is served whole: a part whose read failed fails the answer rather than
// being left out or shown empty.
Answer replyRecord(app::Context& ctx, const models::recipeCtrl& rc, const base::Result<Json>& res, int status) {
  // The operation's own error takes precedence, and ReadFailure is asked only when there is none.
  // The controller must be the very one that produced the result, which is why callers keep it in
  // a named variable and not a temporary. The result is an argument, so the operation has finished
  // before this test runs.
  if (!res.err && rc.ReadFailure()) return FailQuietly(rc.ReadFailure());
  return replyJson(ctx, res, status);
}

// For operations that have nothing to show: success is a bare status, chosen by the caller, such
// as 204 for a deletion or 202 for a template update.
Answer replyEmpty(const base::Result<base::Empty>& res, int status) {
  if (res.err) {
    // A refusal without a text of its own has no body.
    if (res.err.Text().empty()) return Answer::Status(FailureStatus(res.err));
    return FailQuietly(res.err);
  }
  return Answer::Status(status);
}

}  // namespace

// ROLE_OR_FAIL declares the variable named in it, which is why role can be used below without a
// visible declaration; ID_OR_FAIL does the same for IDs in the other handlers. The gate is created
// after the role has been settled and lives until the answer is built.
Answer GetRecipeTemplates(app::Context& ctx, const web::Request&) {
  ROLE_OR_FAIL(role);
  AnswerGate gate;
  auto rc = models::NewRecipeCtrl(ctx);
  return replyRecord(ctx, rc, rc.GetRecipeTemplates(role), 200);
}

Answer GetRecipeTemplate(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", 10113101, "Invalid Template ID provided.");
  auto rc = models::NewRecipeCtrl(ctx);
  return replyRecord(ctx, rc, rc.GetRecipeTemplate(id, role), 200);
}

Answer DeleteRecipeTemplate(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", 10113250, "Invalid Template ID provided.");
  return replyEmpty(models::NewRecipeCtrl(ctx).DeleteRecipeTemplate(id, role), 204);
}

// Checks run in the order role, body, ID. A broken body sent to a bad ID is therefore reported as
// 10113253, not 10113254.
Answer EditRecipeTemplate(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  auto body = DecodeBody<models::EditRecipeTemplateOpts>(ctx, r, 400, 10113253);
  if (!body.ok()) return FailQuietly(body.err);
  ID_OR_FAIL(id, "id", 10113254, "Invalid Template ID provided.");
  auto rc = models::NewRecipeCtrl(ctx);
  return replyRecord(ctx, rc, rc.EditRecipeTemplate(id, role, body.value), 200);
}

// Hiding and unhiding are one model call that differs only in its last argument, true here and
// false in UnhideRecipeTemplate. A change to that call affects both routes.
Answer HideRecipeTemplate(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", 10113234, "Invalid Recipe Template ID provided.");
  return replyEmpty(models::NewRecipeCtrl(ctx).HideRecipeTemplate(id, role, true), 204);
}

Answer UnhideRecipeTemplate(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", 10113235, "Invalid Recipe Template ID provided.");
  return replyEmpty(models::NewRecipeCtrl(ctx).HideRecipeTemplate(id, role, false), 204);
}

Answer GetCloneRecipeTemplateProposedName(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", 10113282, "Invalid Template ID provided.");
  return replyJson(ctx, models::NewRecipeCtrl(ctx).GetCloneRecipeTemplateProposedName(id, role), 200);
}

// Takes the same body type as CreateRecipeTemplate, so a field added to it is accepted by both
// routes. The ID names the template to copy from, and the answer is the record the model returns.
Answer CloneRecipeTemplate(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  auto body = DecodeBody<models::CreateRecipeTemplateOpts>(ctx, r, 400, 10113174);
  if (!body.ok()) return FailQuietly(body.err);
  ID_OR_FAIL(id, "id", 10113175, "Invalid Template ID provided.");
  auto rc = models::NewRecipeCtrl(ctx);
  return replyRecord(ctx, rc, rc.CloneRecipeTemplate(id, role, body.value), 200);
}

Answer CreateRecipeTemplate(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  auto body = DecodeBody<models::CreateRecipeTemplateOpts>(ctx, r, 400, 10113163);
  if (!body.ok()) return FailQuietly(body.err);
  auto rc = models::NewRecipeCtrl(ctx);
  return replyRecord(ctx, rc, rc.CreateRecipeTemplate(role, body.value), 200);
}

Answer ExportRecipeTemplate(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", 10113247, "Invalid Recipe Template ID provided.");
  auto res = models::NewRecipeCtrl(ctx).ExportRecipeTemplate(id, role);
  if (res.err) return FailQuietly(res.err);
  const std::string path = res.value.path;
  // Deletes the exported file when the handler returns. It is declared before the read so that the
  // early return on a failed read removes the file too. The path is copied into it, so it does not
  // depend on the result staying alive.
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{path};
  auto bytes = os::ReadKeyfromFile(path);
  // A file that cannot be read is answered as 404, with the read error's text as the only entry.
  if (bytes.err) return Answer::Errors(404, {base::Error(bytes.err.Text())});
  ctx.Log().Info("FileSize: ", std::to_string(bytes.value.size()));
  // Tells the type from the first bytes: 1f 8b is the gzip signature and 08 the deflate method. A
  // file shorter than three bytes, even one holding just 1f 8b, is served as
  // application/octet-stream.
  bool gzip = bytes.value.size() >= 3 && bytes.value.compare(0, 3, "\x1f\x8b\x08") == 0;
  std::string type = gzip ? "application/x-gzip" : "application/octet-stream";
  // The bytes are moved into the answer, so the size and the type must be worked out before this
  // line. The JSON builder only carries the raw content; the headers then give the detected type
  // and the download name.
  return Answer::JSON(200, std::move(bytes.value))
      .With("Content-Type", type + "; name=\"" + res.value.name + "\"")
      .With("Content-Disposition", "attachment; filename=\"" + res.value.name + "\"");
}

Answer UploadRecipeImage(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", 10129104, "Invalid Recipe Template ID provided.");
  auto body = DecodeBody<models::RecipeImage>(ctx, r, 400, 10129105);
  if (!body.ok()) return FailQuietly(body.err);
  auto rc = models::NewRecipeCtrl(ctx);
  return replyRecord(ctx, rc, rc.UploadRecipeImage(body.value, id, role), 200);
}

Answer DeleteRecipeImage(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", 10129110, "Invalid Recipe Template ID provided.");
  return replyEmpty(models::NewRecipeCtrl(ctx).DeleteRecipeImage(id, role), 204);
}

// ---- rights (admin) ----

Answer GetRecipeTemplatesPermissions(app::Context& ctx, const web::Request& r) {
  auto role = r.Var("role");
  // The pointer-like result is tested before it is read, so a missing role and an empty one get
  // the same refusal. This role is the one whose rights are asked for, taken from the route, and
  // it is text, not a number.
  if (!role || role->empty()) return FailQuietly(errors::Refuse(400, 10113221, "Invalid role ID provided."));
  auto rc = models::NewRecipeCtrl(ctx);
  return replyRecord(ctx, rc, rc.GetRecipeTemplatesPermissions(*role), 200);
}

Answer GetRecipeTemplatePermissions(app::Context& ctx, const web::Request& r) {
  auto role = r.Var("role");
  if (!role || role->empty()) return FailQuietly(errors::Refuse(400, 10113221, "Invalid role ID provided."));
  ID_OR_FAIL(id, "id", 10113101, "Invalid Recipe Template ID provided.");
  auto rc = models::NewRecipeCtrl(ctx);
  return replyRecord(ctx, rc, rc.GetRecipeTemplatePermissions(id, *role), 200);
}

// Three checks with three codes, in the order body 10113222, role 10113223, template ID 10113224.
// The model is called only when all of them pass.
Answer EditRecipeTemplatePermissions(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::RecipeTemplatePermissions>(ctx, r, 400, 10113222);
  if (!body.ok()) return FailQuietly(body.err);
  auto role = r.Var("role");
  if (!role || role->empty()) return FailQuietly(errors::Refuse(400, 10113223, "Invalid role ID provided."));
  ID_OR_FAIL(id, "id", 10113224, "Invalid Recipe Template ID provided.");
  return replyEmpty(models::NewRecipeCtrl(ctx).EditRecipeTemplatePermissions(id, *role, body.value), 204);
}

Answer EditRecipeTemplatesPermissions(app::Context& ctx, const web::Request& r) {
  std::vector<models::RecipeTemplatePermissions> list;
  {
    // The false argument turns exceptions off: a malformed body gives a discarded value, which the
    // test below catches.
    nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
    std::string why = "the body is not a list";
    // The order matters: a discarded value or one that is not an array never reaches the decoder.
    // In those cases why keeps its first text; the decoder is given its address to put a more
    // exact reason there. The reason goes to the log, while the client sees only the general
    // refusal.
    if (j.is_discarded() || !j.is_array() || !json::detail::DecodeValue(j, "", list, &why)) {
      ctx.Log().Error(why);
      return FailQuietly(errors::Refuse(400, 10113229, "Invalid Request data provided."));
    }
  }
  auto role = r.Var("role");
  if (!role || role->empty()) return FailQuietly(errors::Refuse(400, 10113228, "Invalid role ID provided."));
  auto res = models::NewRecipeCtrl(ctx).EditRecipeTemplatesPermissions(*role, list);
  // The error body is built here from the single error, with the status taken from that same
  // error. Success has no body.
  if (res.err) return Answer::JSON(FailureStatus(res.err), errors::ErrorBody({res.err}));
  return Answer::Status(204);
}

// ---- resources ----

Answer GetRecipeResources(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", 10113105, "Invalid Recipe Template ID provided.");
  return replyJson(ctx, models::NewRecipeCtrl(ctx).GetRecipeResources(id, role), 200);
}

Answer EditRecipeResources(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", 10113107, "Invalid Recipe Template ID provided.");
  // The body is handed over as raw text, without DecodeBody, so this handler has no refusal of its
  // own for malformed content; the model's result decides. Success is 200 without a body, not 204.
  return replyEmpty(models::NewRecipeCtrl(ctx).EditRecipeResources(id, r.body, role), 200);
}

Answer ValidateRecipeResources(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", 10113105, "Provided Recipe ID is invalid.");
  auto res = models::NewRecipeCtrl(ctx).ValidateRecipeResources(id, role);
  if (res.err) return FailQuietly(res.err);
  // A null result means validation had nothing to report and gives 200 with the body null.
  // Anything else gives 422 with the result itself as the body, so the findings are not sent in
  // the form of an error answer.
  return jsonAnswer(res.value.is_null() ? 200 : 422, res.value);
}

// ---- files ----

Answer GetRcpTemplateFile(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", 10132101, "Invalid Recipe Template ID provided.");
  ID_OR_FAIL(fileID, "file_id", 10132102, "Invalid Recipe template file ID provided.");
  return replyJson(ctx, models::NewRecipeCtrl(ctx).GetRcpTemplateFile(id, fileID, role), 200);
}

Answer DeleteRcpTemplateFile(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", 10132103, "Invalid Recipe Template ID provided.");
  ID_OR_FAIL(fileID, "file_id", 10132104, "Invalid Recipe template file ID provided.");
  return replyEmpty(models::NewRecipeCtrl(ctx).DeleteRcpTemplateFile(id, fileID, role), 204);
}

// The template ID is checked before the body, so 10132105 wins over 10132106. Success is a bare
// 204: the new file is not sent back.
Answer CreateRcpTemplateFile(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", 10132105, "Invalid Recipe Template ID provided.");
  auto body = DecodeBody<models::CreateRecipeTemplateFile>(ctx, r, 400, 10132106);
  if (!body.ok()) return FailQuietly(body.err);
  return replyEmpty(models::NewRecipeCtrl(ctx).CreateRcpTemplateFile(id, body.value, role), 204);
}

Answer SyncRcpTemplateFiles(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", 10132110, "Invalid Recipe Template ID provided.");
  return replyJson(ctx, models::NewRecipeCtrl(ctx).SyncRcpTemplateFiles(id, role), 200);
}

// Both IDs are checked before the body. The same body type also serves the rename and the content
// update, so the model method called, not the body, tells which change is made.
Answer EditRcpTemplateFile(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", 10132107, "Invalid Recipe Template ID provided.");
  ID_OR_FAIL(fileID, "file_id", 10132108, "Invalid Recipe template file ID provided.");
  auto body = DecodeBody<models::UpdateRecipeTemplateFile>(ctx, r, 400, 10132109);
  if (!body.ok()) return FailQuietly(body.err);
  return replyEmpty(models::NewRecipeCtrl(ctx).EditRcpTemplateFile(id, fileID, body.value, role), 204);
}

// The body is decoded between the two IDs: with a good template ID, a broken body is reported as
// 10132112 even when the file ID is bad as well.
Answer RanameRcpTemplateFile(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", 10132111, "Invalid Recipe Template ID provided.");
  auto body = DecodeBody<models::UpdateRecipeTemplateFile>(ctx, r, 400, 10132112);
  if (!body.ok()) return FailQuietly(body.err);
  ID_OR_FAIL(fileID, "file_id", 10132113, "Invalid Recipe template file ID provided.");
  return replyEmpty(models::NewRecipeCtrl(ctx).RenameRcpTemplateFile(id, fileID, body.value, role), 204);
}

Answer UpdateContentRcpTemplateFile(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", 10132114, "Invalid Recipe Template ID provided.");
  ID_OR_FAIL(fileID, "file_id", 10132115, "Invalid Recipe template file ID provided.");
  auto body = DecodeBody<models::UpdateRecipeTemplateFile>(ctx, r, 400, 10132116);
  if (!body.ok()) return FailQuietly(body.err);
  // There are three outcomes. An error gives a failure answer; no error but a value present gives
  // 200 with that value written as an error body; neither gives 204. A client must therefore read
  // the body of a 200 here, as it carries a message and not the file.
  auto res = models::NewRecipeCtrl(ctx).UpdateContentRcpTemplateFile(id, fileID, body.value, role);
  if (res.err) return FailQuietly(res.err);
  if (res.value) return Answer::JSON(200, errors::ErrorBody({*res.value}));
  return Answer::Status(204);
}

// ---- repositories (admin) ----

Answer GetRecipesRepositories(app::Context& ctx, const web::Request&) {
  return replyJson(ctx, models::NewRecipeCtrl(ctx).GetRecipesRepositories(), 200);
}

Answer AddRecipesRepository(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::AddRecipeTemplateRepo>(ctx, r, 400, 10113179);
  if (!body.ok()) return FailQuietly(body.err);
  // A body that decodes can still be refused: name and URL are checked together with the
  // configured user recipes folder name. The refusal repeats the code and text of a decoding
  // failure, so the client cannot tell the two apart.
  if (!models::RepoRequestUsable(body.value.Name, body.value.URL, ctx.Conf().UserRecipesFolderName)) {
    return Fail(ctx, errors::Refuse(400, 10113179, "Invalid Request data provided."));
  }
  return replyEmpty(models::NewRecipeCtrl(ctx).AddRecipesRepository(body.value.Name, body.value.URL), 200);
}

// The ID is read from recipe_template_repo_id and not from id as in the template routes. Removing,
// enabling and disabling each have their own code for a bad one, 10113180 to 10113182.
Answer RemoveRecipesRepository(app::Context& ctx, const web::Request& r) {
  ID_OR_FAIL(id, "recipe_template_repo_id", 10113180, "Invalid Recipe Template Repository ID provided.");
  return replyEmpty(models::NewRecipeCtrl(ctx).RemoveRecipesRepository(id), 200);
}

Answer EnableRecipesRepository(app::Context& ctx, const web::Request& r) {
  ID_OR_FAIL(id, "recipe_template_repo_id", 10113181, "Invalid Recipe Template Repository ID provided.");
  return replyEmpty(models::NewRecipeCtrl(ctx).EnableRecipesRepository(id), 200);
}

Answer DisableRecipesRepository(app::Context& ctx, const web::Request& r) {
  ID_OR_FAIL(id, "recipe_template_repo_id", 10113182, "Invalid Recipe Template Repository ID provided.");
  return replyEmpty(models::NewRecipeCtrl(ctx).DisableRecipesRepository(id), 200);
}

// Takes nothing from the request. The 202 says the update was accepted, so a client should not
// take it as proof that the templates are already up to date.
Answer UpdateRecipesTemplates(app::Context& ctx, const web::Request&) {
  return replyEmpty(models::NewRecipeCtrl(ctx).UpdateRecipeTemplates(), 202);
}

}  // namespace handlers
