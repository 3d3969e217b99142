// The date-and-time routes of the server's host and of a cluster.
#include "handlers/handler.hpp"
#include "models/appliance/date_and_time.hpp"
#include "peer/controller_call.hpp"

namespace handlers {

namespace {

// Turns date-and-time requests into calls on the controller made by models::NewDnTCtrl, and its
// results into HTTP answers. The host routes carry no cluster ID; the cluster routes read cl_id
// from the path and pass it on. The handlers keep no state: the controller is built anew for the
// request. Input is checked before the controller is called, so a refused request changes nothing.
// The error code tells which input of which route was refused, while the message for a bad body is
// the same throughout.
base::Error badBody(int64_t code) { return errors::Refuse(400, code, "Invalid Request data provided."); }

// A bare JSON list of names; null is no list at all.
base::Result<std::optional<std::vector<std::string>>> namesBody(const app::Context& ctx, const web::Request& r,
                                                                int64_t code) {
  // With exceptions turned off, broken JSON gives a discarded value instead of throwing. This
  // first parse only singles out a literal null; anything else, broken text included, goes on to
  // DecodeList, which supplies the reason for a refusal.
  auto parsed = nlohmann::json::parse(r.body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_null()) return {std::nullopt, {}};
  std::vector<std::string> names;
  std::string why;
  if (!peer::DecodeList(r.body, names, &why)) {
    // The client gets only the general message of badBody, so the decoder's reason must be logged
    // here or it is lost.
    ctx.Log().Error(why);
    return {{}, badBody(code)};
  }
  return {std::move(names), {}};
}

// The code is a parameter so that a bad cl_id can be traced to its route: 10131113 comes from the
// date and time, 10131116 from the time zones.
base::Result<uint32_t> clusterID(const app::Context& ctx, const web::Request& r, int64_t code) {
  return PathID(ctx, r, "cl_id", code, "Provided Cluster ID is invalid.");
}

}  // namespace

Answer GetDateAndTime(app::Context& ctx, const web::Request&) {
  return Reply(ctx, models::NewDnTCtrl(ctx).GetDateAndTime(), 200);
}

Answer GetAvailableTimeZones(app::Context& ctx, const web::Request&) {
  return Reply(ctx, models::NewDnTCtrl(ctx).GetTimeZones(), 200);
}

Answer SetTimeZone(app::Context& ctx, const web::Request& r) {
  std::string why;
  models::TimeZone opt;
  bool ok = json::Decode(r.body, opt, &why);
  // Logged before the decoding result is looked at, so a rejected body leaves its trace as well.
  ctx.Log().Info("opt : ", json::Dump(opt));
  if (!ok) {
    ctx.Log().Error(why);
    return FailQuietly(badBody(10131102));
  }
  return Reply(ctx, models::NewDnTCtrl(ctx).SetTimeZones(opt.TimeZone), 200);
}

Answer GetAvailableNTPServers(app::Context& ctx, const web::Request&) {
  return Reply(ctx, models::NewDnTCtrl(ctx).GetNTPServers(), 200);
}

Answer UpdateNTPServers(app::Context& ctx, const web::Request& r) {
  auto names = namesBody(ctx, r, 10131101);
  if (!names.ok()) return FailQuietly(names.err);
  // The host update has no notion of a missing list: a null body becomes an empty one here, so
  // null and [] have the same effect.
  return Reply(ctx, models::NewDnTCtrl(ctx).UpdateNTPServers(names.value.value_or(std::vector<std::string>{})), 200);
}

Answer EnableNTPDService(app::Context& ctx, const web::Request&) {
  return Reply(ctx, models::NewDnTCtrl(ctx).EnableNTPDService(), 200);
}

Answer DisableNTPDService(app::Context& ctx, const web::Request&) {
  return Reply(ctx, models::NewDnTCtrl(ctx).DisableNTPDService(), 200);
}

Answer GetClusterDateAndTime(app::Context& ctx, const web::Request& r) {
  auto cl = clusterID(ctx, r, 10131113);
  if (!cl.ok()) return Fail(ctx, cl.err);
  return Reply(ctx, models::NewDnTCtrl(ctx).GetClusterDateAndTime(cl.value), 200);
}

Answer GetClusterDateAndTimeTimezones(app::Context& ctx, const web::Request& r) {
  auto cl = clusterID(ctx, r, 10131116);
  if (!cl.ok()) return Fail(ctx, cl.err);
  return Reply(ctx, models::NewDnTCtrl(ctx).GetClusterDateAndTimeTimezones(cl.value), 200);
}

Answer GetClusterDateAndTimeNtpServers(app::Context& ctx, const web::Request& r) {
  auto cl = clusterID(ctx, r, 10131119);
  if (!cl.ok()) return Fail(ctx, cl.err);
  return Reply(ctx, models::NewDnTCtrl(ctx).GetClusterDateAndTimeNtpServers(cl.value), 200);
}

// Checks the names before the cluster ID, so a request bad in both gets 10131123 and not 10131122.
// The optional is passed on as it is: the model can tell null from [], unlike in UpdateNTPServers.
Answer UpdateClusterDateAndTimeNtpServers(app::Context& ctx, const web::Request& r) {
  auto names = namesBody(ctx, r, 10131123);
  if (!names.ok()) return FailQuietly(names.err);
  // The names reach the cluster's own time-sync configuration: only host names and addresses.
  if (names.value) {
    for (const auto& n : *names.value) {
      // The first bad name refuses the whole list. As the model is called only after the loop, no
      // part of the list is applied.
      if (!models::ValidNTPServer(n)) {
        ctx.Log().Error("Not a host name or address: ", n);
        return FailQuietly(badBody(10131123));
      }
    }
  }
  auto cl = clusterID(ctx, r, 10131122);
  if (!cl.ok()) return Fail(ctx, cl.err);
  return Reply(ctx, models::NewDnTCtrl(ctx).UpdateClusterDateAndTimeNtpServers(cl.value, names.value), 204);
}

Answer UpdateClusterDateAndTimeTimezone(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::TimeZone>(ctx, r, 400, 10131126);
  if (!body.ok()) return FailQuietly(body.err);
  // A body that decodes can still hold an unusable zone name. Both cases answer with 10131126;
  // only the log tells them apart.
  if (!models::ValidZoneName(body.value.TimeZone)) {
    ctx.Log().Error("Not a zone name: ", body.value.TimeZone);
    return FailQuietly(badBody(10131126));
  }
  auto cl = clusterID(ctx, r, 10131127);
  if (!cl.ok()) return Fail(ctx, cl.err);
  return Reply(ctx, models::NewDnTCtrl(ctx).UpdateClusterDateAndTimeTimezone(cl.value, body.value.TimeZone), 204);
}

}  // namespace handlers
