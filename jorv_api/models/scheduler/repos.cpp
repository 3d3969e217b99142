/*
 * Keeps the repositories of each cluster's controller as rows in the server's database and serves
 * them from there. Adding and deleting go to the controller first and touch the row only after it
 * has agreed, while the update pulls the controller's whole list into the rows. Two IDs are in
 * play: the row's own ID is the one callers see and send, and the controller's ID is used only
 * towards the controller.
 */
#include "models/scheduler/repos.hpp"

#include <nlohmann/json.hpp>

#include "peer/controller_call.hpp"

namespace models {

namespace {

// Copies the controller's record into the row: never its password or token.
void fillRow(db::Repo& row, uint32_t clusterID, const Repo& r) {
  // The controller's ID gets a column of its own and the row's ID is left alone. A repository can
  // thus be 7 on the controller and 3 here: callers see 3, and a delete sends 7.
  row.QuenlorID = r.ID;
  row.ClusterID = clusterID;
  row.Username = r.Username;
  row.RepoName = r.RepoName;
  row.URL = r.URL;
  row.Region = r.Region;
  // Cleared rather than skipped, so that a row being updated also loses a value it held before.
  row.Password.clear();
  row.Token.clear();
}

Repo serve(const db::Repo& row) {
  Repo r;
  r.ID = row.ID;
  r.Username = row.Username;
  r.RepoName = row.RepoName;
  r.URL = row.URL;
  r.Region = row.Region;
  return r;
}

}  // namespace

std::string CreateRepoOpts::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Empty fields are left out instead of being sent as empty strings; with nothing set the body is
  // "{}".
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("username", Username);
  put("password", Password);
  put("repository_name", RepoName);
  put("url", URL);
  put("region", Region);
  // Invalid UTF-8 in a field is replaced by the substitution character; the default handler would
  // throw here.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<Repo> SerializeRepos(const std::vector<db::Repo>& rows) {
  std::vector<Repo> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(serve(r));
  return out;
}

base::Result<std::vector<Repo>> GetClusterRepos(app::Context& ctx, uint32_t clusterID) {
  auto [rows, err] = db::GetReposByClusterID(ctx.DB(), clusterID);
  // Only a real read failure becomes a 500; any other error is passed over and the rows are
  // answered as they are.
  if (err && db::ReadFailed(err)) return {{}, err.WithStatus(500)};
  return {SerializeRepos(rows), {}};
}

base::Result<Repo> AddClusterRepo(app::Context& ctx, uint32_t clusterID, const CreateRepoOpts& opts) {
  return peer::CallController<Repo>(
      ctx, clusterID, {.notFoundCode = 10125106, .notConnectedCode = 10125107},
      {.method = "POST", .path = "api/repositories", .body = opts.ToJSON(),
       .failureLog = "Failed to create repository on cluster using port:",
       .undecodable = "Failed to create repository on the Quenlor API"},
      [&](const db::Cluster& cl, const peer::Response& res) -> base::Result<Repo> {
        auto [repo, err] = peer::DecodeAnswer<Repo>(res);
        if (err) return {{}, err};
        db::Repo row;
        fillRow(row, cl.ID, repo);
        if (auto cerr = row.Create(ctx.DB())) return {{}, cerr.WithStatus(500)};
        // Answered from the row, not from the controller's record, so the caller gets the ID that
        // DeleteClusterRepo looks up.
        return {serve(row), {}};
      });
}

base::Result<base::Empty> DeleteClusterRepo(app::Context& ctx, uint32_t clusterID, uint32_t repoID) {
  auto [cl, err] = peer::LoadCluster(ctx, clusterID, {.notFoundCode = 10125108, .notConnectedCode = 10125109});
  if (err) return {{}, err};
  // Held until the function returns, so looking up the row, the controller's call and the row's
  // removal happen under one lock for this cluster.
  peer::ClusterLock lock(cl.ID);
  // Searched by cluster and ID together: a repository ID belonging to another cluster gives the
  // 404.
  auto [row, rerr] = db::GetRepoByClusterIDAndID(ctx.DB(), cl.ID, repoID);
  if (rerr) {
    ctx.Log().Error(rerr);
    return {{}, errors::NewError(10125110, "Repository not found.").WithStatus(404)};
  }
  auto [res, serr] = peer::SendToController(ctx, cl,
                                      {.method = "DELETE", .path = "api/repositories/" + std::to_string(row.QuenlorID),
                                       .failureLog = "Failed to delete repository on cluster using port:",
                                       .undecodable = "Failed to delete repository on the Quenlor API",
                                       .passFieldErrors = false});
  // When the controller's call fails the row is kept, so the repository stays listed and the
  // delete can be tried again.
  if (serr) return {{}, serr};
  (void)row.Delete(ctx.DB());  // the record layer logs a failure
  return {{}, {}};
}

void UpdateReposForCluster(app::Context& ctx, const db::Cluster& cluster) {
  // The callbacks tell the shared pull how to handle a repository: records are identified by the
  // controller's ID, and a row whose own ID is still 0 is new and gets created, while any other is
  // updated.
  peer::Pull<db::Repo, Repo>(ctx, cluster,
                       {.path = "api/repositories",
                        .disabledLog = "cannot retrieve repos, cluster is disabled",
                        .fetchFailureLog = "Failed to get all repos from cluster using port:",
                        .decodeFailureLog = "Failed to unmarshal repo data, err: ",
                        .failedLog = "failed to retrieve repos from API"},
                       {.id = [](const Repo& r) { return r.ID; },
                        .fill = [](db::Repo& row, const db::Cluster& cl, const Repo& r) { fillRow(row, cl.ID, r); },
                        .save = [](db::Handle& h, db::Repo& row) { return row.ID == 0 ? row.Create(h) : row.Update(h); },
                        .remove = [](db::Handle& h, db::Repo& row) { return row.Delete(h); }});
}

}  // namespace models
