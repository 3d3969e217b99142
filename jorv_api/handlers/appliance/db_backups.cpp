// The database-backup routes: list, make one now, the restore command of one.
#include "handlers/handler.hpp"
#include "models/appliance/db_backups.hpp"

namespace handlers {

Answer GetDBBackups(app::Context& ctx, const web::Request&) {
  return Reply(ctx, models::NewDBBackupCtrl(ctx).GetAll(), 200);
}

Answer CreateDBBackup(app::Context& ctx, const web::Request&) {
  return Reply(ctx, models::NewDBBackupCtrl(ctx).Create(), 200);
}

Answer RestoreDBBackup(app::Context& ctx, const web::Request& r) {
  auto name = r.Var("backup_name");
  if (!name || name->empty()) return Fail(ctx, errors::Refuse(400, 10101103, "Invalid Backup name field provided."));
  return Reply(ctx, models::NewDBBackupCtrl(ctx).Restore(*name), 202);
}

}  // namespace handlers
