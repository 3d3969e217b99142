// The recipe run routes: deployments of a template, the installed recipes with their logs,
// re-execution on an installed recipe, and deletion.
#include <charconv>

#include "handlers/handler.hpp"
#include "handlers/handlers.hpp"
#include "models/recipes/recipes.hpp"

namespace handlers {

namespace {

// Whether the query names the parameter at all (an empty value included).
bool hasQuery(const web::Request& r, std::string_view name) {
  // Walks the undecoded query piece by piece. For "a=1&lines=" the first piece is "a=1", which
  // does not match "lines"; the prefix is cut after the '&' and "lines=" then matches. Names are
  // compared raw, so a percent-encoded name is not recognised.
  std::string_view q = r.raw_query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // Without an '=' find gives npos and substr keeps the whole piece, so a bare "lines" counts as
    // named too.
    if (part.substr(0, part.find('=')) == name) return true;
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return false;
}

// Accepts exactly these six spellings. Anything else, such as "yes", "tRue" or an empty value, is
// false and not an error.
bool truthy(const std::string& v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

Answer deployAnswer(const app::Context& ctx, const base::Result<models::DeployAnswer>& res) {
  if (res.err) return FailQuietly(res.err);
  (void)ctx;
  // No entries answers the literal null instead of an empty array, still with the status the model
  // chose.
  if (res.value.entries.empty()) return Answer::JSON(res.value.status, "null");
  std::string out;
  json::detail::AppendValue(out, res.value.entries);
  return Answer::JSON(res.value.status, std::move(out));
}

// Shared body of the two deployment routes, which differ in their error codes and in whether the
// single run may be asked for. The role comes first, then the ID, then the body, so the first of
// these to fail decides the answer.
Answer deploy(app::Context& ctx, const web::Request& r, int64_t idCode, int64_t bodyCode, bool singleAllowed) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", idCode, "Invalid Recipe Template ID provided.");
  auto body = DecodeBody<models::CreateResources>(ctx, r, 400, bodyCode);
  if (!body.ok()) return FailQuietly(body.err);
  // Only the exact text "true" selects the single run; truthy's other spellings, such as "1", fall
  // through to CreateRecipes.
  if (singleAllowed && r.Query("single_ansible_run") == "true") {
    return deployAnswer(ctx, models::CreateRecipesSingleAnsible(ctx, body.value, id, role));
  }
  return deployAnswer(ctx, models::CreateRecipes(ctx, body.value, id, role));
}

}  // namespace

Answer CreateRecipe(app::Context& ctx, const web::Request& r) { return deploy(ctx, r, 10113103, 10113128, true); }

// Passes false, so single_ansible_run has no effect on this route.
Answer CreateRecipeClusterAndRG(app::Context& ctx, const web::Request& r) {
  return deploy(ctx, r, 10113113, 10113114, false);
}

Answer GetRecipes(app::Context& ctx, const web::Request&) {
  ROLE_OR_FAIL(role);
  AnswerGate gate;
  auto res = models::GetInstalledRecipes(ctx, role);
  if (res.err) return FailQuietly(res.err);
  return Answer::JSON(200, res.value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Answer GetRecipeAnsibleLogs(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", 10113129, "Invalid Recipe ID provided.");
  // Stays 0 when the parameter is absent. hasQuery separates that case from "lines=", which is
  // refused with 400.
  int64_t lines = 0;
  if (hasQuery(r, "lines")) {
    std::string v = r.Query("lines");
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), lines);
    // The number must fill the whole value: "10x" stops at 'x' and is refused, as is a value
    // beyond int64. "-5" parses and goes on to the model.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
      return FailQuietly(errors::Refuse(400, 10113130, "Invalid lines field provided."));
    }
  }
  auto res = models::GetRecipeAnsibleLogs(ctx, id, lines, role);
  if (res.err) return Fail(ctx, res.err);
  nlohmann::ordered_json body{{"logs", res.value}};
  // Log text may hold bytes that are not valid UTF-8; replace keeps dump from throwing on them.
  return Answer::JSON(200, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Answer DeleteRecipe(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", 10113126, "Invalid Recipe ID provided.");
  bool cleanup = truthy(r.Query("cleanup"));
  return Reply(ctx, models::DeleteRecipe(ctx, id, cleanup, role), 204);
}

Answer ExecuteRecipeOnInstalledRecipe(app::Context& ctx, const web::Request& r) {
  ROLE_OR_FAIL(role);
  ID_OR_FAIL(id, "id", 10113286, "Invalid Installed Recipe Template ID provided.");
  // The installed recipe's ID is checked before the template's, and the model takes them in that
  // same order.
  ID_OR_FAIL(templateID, "template_id", 10113287, "Invalid Recipe Template ID provided.");
  return Reply(ctx, models::ExecuteRecipeOnInstalledRecipe(ctx, id, templateID, role), 204);
}

}  // namespace handlers
