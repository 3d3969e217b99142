// The instance routes of reads, creation, power actions, credentials and deletion. Every route
// that names one VM has a resource-group form and a global form; access is always decided by
// the caller's role on the VM's own resource group, inside the operation.
#include <charconv>
#include <set>
#include <stdexcept>

#include "handlers/handler.hpp"
#include "models/instances/instances.hpp"

namespace handlers {

namespace {

constexpr const char* kBadRG = "Provided Resource Group ID is invalid.";
constexpr const char* kBadID = "Provided Instance ID is invalid.";

Answer ServeOne(app::Context& ctx, const base::Result<models::Instance>& res) {
  if (res.err) return Fail(ctx, res.err);
  return Answer::JSON(200, models::InstanceJSON(res.value));
}

// The VMs of the groups, streamed as they are read (a list can run to tens of megabytes). The
// first part is made before answering, so that a strict list whose first read fails is still
// answered with its failure; a later failure cuts the answer.
Answer ServeList(app::Context& ctx, const base::Result<std::vector<uint32_t>>& groups, bool strict) {
  if (groups.err) return Fail(ctx, groups.err);
  struct List {
    app::Context ctx;  // the request's own ends with the handler; the stream outlives it
    models::InstanceListWriter writer;
    std::string first;
    bool more;
    List(const app::Context& from, std::vector<uint32_t> ids, bool strict)
        : ctx(from.Log(), from.DB(), from.Conf()), writer(ctx, std::move(ids), strict), more(writer.Next(first)) {}
  };
  auto list = std::make_shared<List>(ctx, groups.value, strict);
  if (list->writer.Failure()) return FailQuietly(list->writer.Failure());
  return Answer::Streamed(200, [list](std::string& out) {
    if (!list->first.empty()) {
      // Handed over without a copy when the server's part is empty, as the writer's parts are.
      if (out.empty())
        out.swap(list->first);
      else
        out += list->first;
      list->first = std::string();
      return list->more;
    }
    if (!list->more) return false;
    list->more = list->writer.Next(out);
    if (list->writer.Failure()) throw std::runtime_error("the list could not be read to its end");
    return list->more;
  });
}

// Every value of a query parameter that may repeat, as sent (percent-escapes are not needed
// for decimal numbers and leave the value unparsable).
std::vector<std::string> QueryValues(const web::Request& r, std::string_view name) {
  std::vector<std::string> out;
  std::string_view q = r.raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    out.emplace_back(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
  }
  return out;
}

}  // namespace

Answer GetResourceGroupsInstances(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  auto rg = PathID(ctx, r, "rg", 10109103, kBadRG);
  if (!rg.ok()) return FailQuietly(rg.err);
  return ServeList(ctx, models::NewInstanceCtrl(ctx).GetInstancesFromResourceGroup(rg.value, role.value), true);
}

Answer GetAllInstances(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  const auto given = QueryValues(r, "cluster_id");
  std::vector<uint64_t> ids;
  for (const auto& v : given) {
    uint64_t id = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) {
      ctx.Log().Error("Invalid cluster_id provided: ", v);
      continue;
    }
    ids.push_back(id);
  }
  // A filter whose every value is bad selects nothing; it does not widen to every cluster.
  if (!given.empty() && ids.empty()) return Answer::JSON(200, "[]");
  auto groups = models::NewInstanceCtrl(ctx).GetAllInstances(role.value, ids);
  // A group whose VMs cannot be read fails the list: leaving it out would answer a partial list
  // as a whole one.
  return ServeList(ctx, groups, true);
}

Answer GetResourceGroupsInstance(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  auto rg = PathID(ctx, r, "rg", 10109104, kBadRG);
  if (!rg.ok()) return FailQuietly(rg.err);
  auto id = PathID(ctx, r, "id", 10109105, kBadID);
  if (!id.ok()) return FailQuietly(id.err);
  return ServeOne(ctx, models::NewInstanceCtrl(ctx).GetInstance(id.value, rg.value, role.value));
}

Answer GetInstance(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  auto id = PathID(ctx, r, "id", 10109105, kBadID);
  if (!id.ok()) return FailQuietly(id.err);
  return ServeOne(ctx, models::NewInstanceCtrl(ctx).GetInstance(id.value, std::nullopt, role.value));
}

Answer GetResourceGroupsInstanceCredentials(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  auto rg = PathID(ctx, r, "rg", 10109107, kBadRG);
  if (!rg.ok()) return FailQuietly(rg.err);
  auto id = PathID(ctx, r, "id", 10109108, kBadID);
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::NewInstanceCtrl(ctx).GetInstanceCredentials(id.value, rg.value, role.value), 200);
}

Answer GetInstanceCredentials(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  auto id = PathID(ctx, r, "id", 10109108, kBadID);
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::NewInstanceCtrl(ctx).GetInstanceCredentials(id.value, std::nullopt, role.value), 200);
}

Answer DeleteResourceGroupsInstance(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  auto rg = PathID(ctx, r, "rg", 10109115, kBadRG);
  if (!rg.ok()) return FailQuietly(rg.err);
  auto id = PathID(ctx, r, "id", 10109116, kBadID);
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::NewInstanceCtrl(ctx).DeleteInstance(id.value, rg.value, role.value), 204);
}

Answer DeleteInstance(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  auto id = PathID(ctx, r, "id", 10109116, kBadID);
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::NewInstanceCtrl(ctx).DeleteInstance(id.value, std::nullopt, role.value), 204);
}

Answer CreateInstance(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  auto rg = PathID(ctx, r, "rg", 10109123, kBadRG);
  if (!rg.ok()) return FailQuietly(rg.err);
  auto opts = DecodeBody<models::CreateInstanceOpts>(ctx, r, 400, 10109124);
  if (!opts.ok()) return FailQuietly(opts.err);
  return ServeOne(ctx, models::NewInstanceCtrl(ctx).CreateInstanceOnResourceGroup(rg.value, opts.value, role.value));
}

Answer InstanceAction(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  // The global route has no "rg"; on the group route a bad one is refused, never taken for the
  // global form (which would skip the group match).
  std::optional<uint32_t> rgID;
  if (r.Var("rg")) {
    auto rg = PathID(ctx, r, "rg", 10109221, kBadRG);
    if (!rg.ok()) return FailQuietly(rg.err);
    rgID = rg.value;
  }
  auto id = PathID(ctx, r, "id", 10109219, kBadID);
  if (!id.ok()) return FailQuietly(id.err);
  static const std::set<std::string, std::less<>> kActions = {"stop", "start", "restart", "destroy", "factory_reset"};
  const std::string action = r.Var("action").value_or("");
  if (!kActions.count(action)) {
    ctx.Log().Error("Invalid action field provided: ", action);
    return FailQuietly(errors::Refuse(400, 10109220, "Invalid action field provided."));
  }
  auto res = models::NewInstanceCtrl(ctx).DoInstanceAction(id.value, role.value, action, rgID);
  if (res.err) return Fail(ctx, res.err);
  if (!res.value.value) return Answer::Status(res.value.status);
  return Answer::JSON(res.value.status, models::InstanceJSON(*res.value.value));
}

}  // namespace handlers
