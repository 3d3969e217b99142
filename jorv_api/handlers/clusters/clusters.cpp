// The cluster register's routes: the list, one cluster, renaming, the host information, adding
// (by an administrator or announced by a controller), approval and the location.
#include <charconv>

#include "handlers/handler.hpp"
#include "models/clusters/clusters.hpp"

namespace handlers {

namespace {

// Serves the cluster register: handlers parse the request and pass it to the controller made by
// models::NewClusterCtrl. The two query readers here never refuse a request: a provider that is
// not a whole number counts as none, and an unknown accepted text counts as true. Bad bodies and
// path IDs, by contrast, end the request with a code of their own before the controller is called.
std::optional<uint64_t> providerQuery(const web::Request& r) {
  std::string v = r.Query("provider");
  uint64_t n = 0;
  // from_chars accepts no leading blank or plus sign, reports overflow in ec, and stops at the
  // first character that is not a digit.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The end must be reached: "12" gives 12, but "12a" stops at the "a" and gives no provider
  // instead of 12.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// Absent or any other text: true.
bool acceptedQuery(const web::Request& r) {
  std::string v = r.Query("accepted");
  // Only these six spellings mean false; "no" or "fALSE" gives true.
  return !(v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False");
}

}  // namespace

Answer GetClusters(app::Context& ctx, const web::Request& r) {
  auto provider = providerQuery(r);
  bool accepted = acceptedQuery(r);
  auto caller = CallerRole(ctx);
  if (!caller.ok()) return Fail(ctx, caller.err);
  const std::string& role = caller.value;
  // Made after the role check and held until the function returns, so it spans both the query and
  // the building of the answer. It needs its name: an unnamed temporary would be gone before the
  // next line.
  AnswerGate gate;
  return Reply(ctx, models::NewClusterCtrl(ctx).GetClusters(role, provider, false, accepted), 200);
}

Answer GetCluster(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10100135, "Provided Cluster ID is invalid.");
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::NewClusterCtrl(ctx).GetCluster(id.value), 200);
}

Answer EditClusterName(app::Context& ctx, const web::Request& r) {
  // The path ID is read before the body here, the opposite of ChangeLocation, so a request bad in
  // both gets 10100182.
  auto id = PathID(ctx, r, "id", 10100182, "Provided Cluster ID is invalid.");
  if (!id.ok()) return FailQuietly(id.err);
  auto body = DecodeBody<models::EditClusterOpts>(ctx, r, 400, 10100183);
  if (!body.ok()) return FailQuietly(body.err);
  return Reply(ctx, models::NewClusterCtrl(ctx).EditClusterName(id.value, body.value), 200);
}

Answer GetClustersHostInfo(app::Context& ctx, const web::Request&) {
  return Reply(ctx, models::NewClusterCtrl(ctx).GetClustersHostInfo(), 200);
}

Answer AddClusters(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::Cluster>(ctx, r, 400, 10100111);
  if (!body.ok()) return FailQuietly(body.err);
  auto ctrl = models::NewClusterCtrl(ctx);
  // The flag in the body picks the way in: set, the cluster is added through
  // AddClusterFromQuenlor, otherwise through AddCluster. It is read before the record is moved,
  // and the return keeps the moved record from being used again below.
  if (body.value.PendingApproval) return Reply(ctx, ctrl.AddClusterFromQuenlor(std::move(body.value)), 200);
  return Reply(ctx, ctrl.AddCluster(std::move(body.value)), 200);
}

Answer AcceptClusters(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::ClustersApprove>(ctx, r, 400, 10100185);
  if (!body.ok()) return FailQuietly(body.err);
  auto entries = models::NewClusterCtrl(ctx).AcceptClusters(body.value);
  // The model returns a plain list without an error. An empty one means there is nothing to report
  // and gives 204; otherwise 207, Multi-Status, tells the client to read the entries for the
  // outcome.
  if (entries.empty()) return Answer::Status(204);
  return Reply(ctx, base::Result<std::vector<models::ClustersApproveStatus>>{std::move(entries), {}}, 207);
}

Answer ChangeLocation(app::Context& ctx, const web::Request& r) {
  // The body is read before the path variable: a request bad in both gets the body's code.
  auto body = DecodeBody<models::ClustersLocation>(ctx, r, 400, 10100160);
  if (!body.ok()) return FailQuietly(body.err);
  auto id = PathID(ctx, r, "cl_id", 10100161, "Provided Cluster ID is invalid.");
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::NewClusterCtrl(ctx).ChangeLocation(body.value, id.value), 200);
}

}  // namespace handlers
