// The upgrade-message routes: listing, read status, download and install, one or in bulk.
#include "handlers/handler.hpp"
#include "models/appliance/tessik.hpp"

namespace handlers {

namespace {
// Lists upgrade messages, sets their read status, and downloads or installs them through the
// controller made by models::NewTessikCtrl. Routes for one message take its ID from the path and
// pass on the controller's result with its error. Bulk routes take the IDs from the body and get a
// plain list back, which this helper wraps with an empty error because Reply expects a Result. A
// bulk request that decodes is therefore answered with 200 and the list.
template <class T>
Answer list(const app::Context& ctx, std::vector<T> v) {
  return Reply(ctx, base::Result<std::vector<T>>{std::move(v), {}}, 200);
}
}  // namespace

Answer GetClusterMessages(app::Context& ctx, const web::Request& r) {
  auto cl = PathID(ctx, r, "cl_id", 10124101, "Cannot find any message with the specific Cluster ID.");
  if (!cl.ok()) return Fail(ctx, cl.err);
  return Reply(ctx, models::NewTessikCtrl(ctx).GetAllClusterMessages(cl.value), 200);
}

Answer GetMessages(app::Context& ctx, const web::Request& r) {
  const std::string status = r.Query("status");
  // The comparison is exact: UNREAD, READ and an empty status pass, while "read" in small letters
  // is refused with 10124125.
  if (status != "UNREAD" && status != "READ" && !status.empty()) {
    return Fail(ctx, errors::Refuse(400, 10124125, "Invalid status for TESSIK messages."));
  }
  return Reply(ctx, models::NewTessikCtrl(ctx).GetMessages(status), 200);
}

Answer UpdateMessageStatus(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10124122, "Invalid TESSIK ID.");
  if (!id.ok()) return Fail(ctx, id.err);
  return Reply(ctx, models::NewTessikCtrl(ctx).UpdateMessageStatus(id.value), 200);
}

Answer UpdateMessagesStatus(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::SetReadStatus>(ctx, r, 400, 10124123);
  // The decoder's own error is replaced by a fixed text under the same code, so the client does
  // not see which field was wrong.
  if (!body.ok()) return Fail(ctx, errors::Refuse(400, 10124123, "Provided request data, for TESSIK messages download, is invalid."));
  return list(ctx, models::NewTessikCtrl(ctx).UpdateMessagesStatus(body.value.ReadAction, body.value.TessikMessagesIDs));
}

Answer DownloadTessikMessage(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10124111, "Invalid TESSIK ID.");
  if (!id.ok()) return Fail(ctx, id.err);
  return Reply(ctx, models::NewTessikCtrl(ctx).DownloadTessikMessage(id.value), 200);
}

Answer DownloadTESSIKMessages(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::MessagesIDs>(ctx, r, 400, 10124110);
  // As in the bulk status route, a fixed refusal stands in for the decoder's error.
  if (!body.ok()) {
    return Fail(ctx, errors::Refuse(400, 10124110, "Provided request data, for TESSIK messages download, is invalid."));
  }
  return list(ctx, models::NewTessikCtrl(ctx).DownloadTessikMessages(body.value.TessikMessagesIDs));
}

Answer InstallTESSIKMessage(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10124117, "Invalid TESSIK ID.");
  if (!id.ok()) return Fail(ctx, id.err);
  // The success value is a pair: first is the HTTP status, second the message record. The model
  // thus chooses the status, where the other routes fix it here. Force is read from the query
  // string, not from the body.
  auto [ans, err] = models::NewTessikCtrl(ctx).InstallTessikMessage(id.value, models::ParseForce(r.Query("force")));
  if (err) return Fail(ctx, err);
  // Only the record is wrapped for Reply; the status travels beside it and must not end up in the
  // answer's body.
  return Reply(ctx, base::Result<models::TessikMessage>{ans.second, {}}, ans.first);
}

Answer InstallTESSIKMessages(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::MessagesIDs>(ctx, r, 400, 10124116);
  if (!body.ok()) {
    return Fail(ctx, errors::Refuse(400, 10124116, "Provided request data, for the TESSIK messages installation, is invalid."));
  }
  // One force value from the query applies to the whole list of IDs.
  return list(ctx, models::NewTessikCtrl(ctx).InstallTessikMessages(body.value.TessikMessagesIDs,
                                                                     models::ParseForce(r.Query("force"))));
}

}  // namespace handlers
