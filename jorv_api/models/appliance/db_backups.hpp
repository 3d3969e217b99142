// Backups of the server's own database: a gzip-compressed dump with its SHA-1 in one tar.gz
// archive in the backup folder, made on request and on schedule, copied to every S3
// database-storage provider, the oldest pruned so that `db_total_backups` remain; listed, and
// the command to restore one given (the server never restores by itself).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/providers/provider.hpp"

namespace aws {
class S3Client;
}

namespace models {

struct Backup {
  std::string Name;
  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.json = "name"});
  }
};

struct Message {
  std::string Usage;
  template <class V>
  void Fields(V& v) {
    v("Usage", Usage, {.json = "usage"});
  }
};

// A listed path below the folder: its name, and its timestamp when the rest is a number.
struct BackupEntry {
  std::string name;
  std::optional<int64_t> timestamp;
};
// The finished archives in the folder, in byte order: regular files named prefix + decimal
// seconds + ".tar.gz". A backup being made, or cut short, is never among them.
std::vector<BackupEntry> WalkBackups(const std::string& folder, const std::string& prefix);
// The timestamps to prune so that `keep` remain (the newest are kept; at least one, so that
// the archive just made is never pruned).
std::vector<int64_t> PrunedTimestamps(std::vector<int64_t> stamps, int64_t keep);
// The MySQL option file text of the dump's credentials ([client] with user, password, TCP).
std::string MySQLOptionFile(const std::string& user, const std::string& password);

// Writes folder/name.tar.gz: the dump streamed through gzip into name.sql.gz in a working
// folder, its SHA-1 as sha1sum prints it beside it, and tar of the working folder into a
// partial archive that takes the name once it is whole. On a failure nothing of it remains.
base::Error DumpAllJORV2DBToGzip(app::Context& ctx, const std::string& folder, const std::string& name);

class dbBackupCtrl {
 public:
  explicit dbBackupCtrl(app::Context& ctx) : ctx_(ctx) {}
  std::string GetRequestID() const { return ctx_.GetRequestID(); }
  std::string GetLoggedInUser() const { return ctx_.GetLoggedInUser(); }

  base::Result<std::vector<Backup>> GetAll();
  // The archive is on the disk when this returns; the copies and the pruning run on.
  base::Result<base::Empty> Create();
  base::Result<Message> Restore(const std::string& name);

  // The background steps (exposed for tests). A copy ends early, as a failure, once `stop` is
  // requested.
  base::Error copyToDBStorageProvider(const std::string& folder, const std::string& archive, const db::Provider& p,
                                      std::stop_token stop = {});
  // Prunes the oldest archives so that `db_total_backups` remain, and in each provider deletes
  // the copies of exactly those archives (the bucket is never listed: a copy whose archive left
  // the disk some other way stays). What a crash or a failed delete left owed is done first.
  void cleanUpOld(const std::vector<db::Provider>& providers);
  base::Error cleanUpOldFromDBStorageProvider(const std::string& archive, const db::Provider& p);
  void finishPrunedCopies();
  void createAlertDBBackupFailed(const std::string& archive, const db::Provider& p);
  // The alert of a backup that could not be made, with the failing step's error.
  void createAlertDBBackupNotMade(const std::string& name, const std::string& error);

 private:
  app::Context& ctx_;
};

inline dbBackupCtrl NewDBBackupCtrl(app::Context& ctx) { return dbBackupCtrl(ctx); }

// The start-up repair of backups a crash cut short: working folders and partial archives are
// removed, and a copy to a provider that was running is raised as the alert of a failed copy.
void RemoveUnfinishedDBBackups(app::Context& ctx);

// The scheduler's task "CreateDBBackup".
void CreateDBBackup(app::Context& ctx);

}  // namespace models
