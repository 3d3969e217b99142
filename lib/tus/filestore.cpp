// File store of the upload server: "<dir>/<id>" holds the bytes received so far, "<dir>/<id>.info"
// the upload's JSON information. The data file's size is the upload's offset, so an offset is
// never ahead of the bytes that are really on disk.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/crash_point.hpp"
#include "tus.hpp"

namespace tus {
namespace {

// Keeps each upload as two files: one the received bytes are appended to, and a JSON description
// that is replaced whole. NewUpload makes the pair, WriteChunk or ConcatUploads fills the data
// file, and GetUpload reads the description back but takes the offset from the data file's size.
// The two writers open the data file without creating it, so NewUpload must have run first.
// RemoveFinished and RemoveExpired list the folder and delete through Terminate. Most failures
// come back as a text, where an empty one means success.
constexpr mode_t kFileMode = 0600;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, so the class can be neither copied nor
  // assigned.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now and reports a failure of the close (a delayed write error).
  bool close() {
    int fd = fd_;
    // Forgotten before the close, so that the destructor cannot close the number again after
    // another open has been given it.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// A write may take fewer bytes than asked, so the loop moves on by what was taken: of 10 bytes
// with 6 taken, the next call offers the last 4. On false, errno still holds the cause for
// errnoText.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Turns 16 random bytes into 32 lowercase hex digits, the form ValidID accepts; the byte 0xa7
// becomes "a7". An empty result means the random source failed, with errno set.
std::string newID() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (unsigned char c : b) {
    id += hex[c >> 4];
    id += hex[c & 15];
  }
  return id;
}

}  // namespace

// Hands out the text piece by piece and 0 once it is used up, which WriteChunk takes as the end.
// Ten bytes read four at a time give 4, 4, 2, 0.
long StringBody::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return static_cast<long>(k);
}

FileStore::FileStore(std::string dir) : dir_(std::move(dir)) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);  // a failure shows at the first upload
}

std::string FileStore::DataPath(const std::string& id) const { return dir_ + "/" + id; }
std::string FileStore::InfoPath(const std::string& id) const { return dir_ + "/" + id + ".info"; }

// IDs are joined into paths, so only 32 lowercase hex digits pass: no slash or dot can lead out of
// the folder or name an ".info" file.
bool FileStore::ValidID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Writes a temporary file and renames it over the old one, so a reader finds either the old
// description or the whole new one. Any failure removes the temporary file.
std::string FileStore::WriteInfo(const FileInfo& info) const {
  std::string tmp = InfoPath(info.ID) + ".tmp";
  std::string text = info.ToJson();
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (!fd.ok()) return errnoText("create " + tmp);
    // The close runs only after every byte was written, and its result counts too, since a delayed
    // write error may show up there. The message is built before unlink can change errno.
    if (!writeAll(fd.get(), text.data(), text.size()) || !fd.close()) {
      std::string e = errnoText("write " + tmp);
      ::unlink(tmp.c_str());
      return e;
    }
  }
  if (::rename(tmp.c_str(), InfoPath(info.ID).c_str()) != 0) {
    std::string e = errnoText("rename " + tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  // Every byte is on disk and the information says so; the upload's finish has not run yet.
  if (Finished(info)) base::CrashPoint("tus.upload.complete");
  return "";
}

// Fills in the ID, offset and storage paths of the caller's info. The data file comes first, since
// GetUpload needs both files; if the description cannot be written, the empty data file is removed
// again.
std::string FileStore::NewUpload(FileInfo& info) {
  info.ID = newID();
  if (info.ID.empty()) return errnoText("random source");
  info.Offset = 0;
  info.Storage = {{"Type", "filestore"}, {"Path", DataPath(info.ID)}, {"InfoPath", InfoPath(info.ID)}};
  // O_EXCL makes an ID that is already in use fail here instead of sharing another upload's data.
  Fd fd(::open(DataPath(info.ID).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
  if (!fd.ok()) return errnoText("create " + DataPath(info.ID));
  fd.close();
  std::string err = WriteInfo(info);
  if (!err.empty()) ::unlink(DataPath(info.ID).c_str());
  return err;
}

std::optional<FileInfo> FileStore::GetUpload(const std::string& id) const {
  if (!ValidID(id)) return std::nullopt;
  std::string text;
  {
    Fd fd(::open(InfoPath(id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.ok()) return std::nullopt;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      // Stops at descriptions above 1 MiB (1 << 20 bytes), so a huge file is not read into memory
      // whole.
      if (text.size() > (1u << 20)) return std::nullopt;
    }
  }
  auto info = FileInfo::FromJson(text);
  // The ID inside must match the file name, because later calls build their paths from info.ID.
  if (!info || info->ID != id) return std::nullopt;
  struct stat st {};
  if (::lstat(DataPath(id).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Replaces the offset read from the JSON, which may lag behind if the process stopped between
  // storing bytes and WriteInfo.
  info->Offset = st.st_size;
  return info;
}

// Appends at most limit bytes and reports how the body ended through the three output values. With
// a limit of 10 and a body of 15, it asks for 11, stores 10 and sets more. A body that breaks off
// sets readFailed but returns no error text, so what arrived before stays stored and counted.
std::string FileStore::WriteChunk(const FileInfo& info, BodyReader& body, int64_t limit,
                                  int64_t& written, bool& more, bool& readFailed) const {
  written = 0;
  more = false;
  readFailed = false;
  Fd fd(::open(DataPath(info.ID).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok()) return errnoText("open " + DataPath(info.ID));
  std::vector<char> buf(256 * 1024);
  for (;;) {
    size_t want = buf.size();
    int64_t room = limit - written;
    // Ask for one byte beyond the limit so that an over-long body is noticed.
    if (room < static_cast<int64_t>(want)) want = static_cast<size_t>(room) + 1;
    long n = body.Read(buf.data(), want);
    if (n < 0) {
      readFailed = true;
      break;
    }
    if (n == 0) break;
    int64_t keep = std::min<int64_t>(n, room);
    if (keep > 0 && !writeAll(fd.get(), buf.data(), static_cast<size_t>(keep)))
      return errnoText("write " + DataPath(info.ID));
    written += keep;
    if (n > keep) {
      more = true;
      break;
    }
  }
  if (!fd.close()) return errnoText("close " + DataPath(info.ID));
  return "";
}

// Appends the parts in the order given, which fixes the content of the final upload. An error
// leaves the output partly filled; the caller removes it.
std::string FileStore::ConcatUploads(const FileInfo& final, const std::vector<FileInfo>& partials) const {
  Fd out(::open(DataPath(final.ID).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!out.ok()) return errnoText("open " + DataPath(final.ID));
  std::vector<char> buf(256 * 1024);
  for (const auto& p : partials) {
    Fd in(::open(DataPath(p.ID).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in.ok()) return errnoText("open " + DataPath(p.ID));
    for (;;) {
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errnoText("read " + DataPath(p.ID));
      if (n == 0) break;
      if (!writeAll(out.get(), buf.data(), static_cast<size_t>(n))) return errnoText("write " + DataPath(final.ID));
    }
  }
  if (!out.close()) return errnoText("close " + DataPath(final.ID));
  return "";
}

bool FileStore::Terminate(const std::string& id) const {
  if (!ValidID(id)) return false;
  // The data first: a removal cut short leaves an information file alone, which RemoveExpired
  // takes away, never data that no information file names.
  bool had = ::unlink(DataPath(id).c_str()) == 0;
  // The unlink stands left of the || so that it runs even when the data file was already removed.
  had = (::unlink(InfoPath(id).c_str()) == 0) || had;
  return had;
}

std::string FileInfo::ToJson() const {
  nlohmann::ordered_json j;
  j["ID"] = ID;
  j["Size"] = Size;
  j["SizeIsDeferred"] = SizeIsDeferred;
  j["Offset"] = Offset;
  j["MetaData"] = MetaData;
  j["IsPartial"] = IsPartial;
  j["IsFinal"] = IsFinal;
  j["PartialUploads"] = PartialUploads;
  j["Storage"] = Storage;
  return j.dump();
}

// Only ID is required; other absent fields get defaults. A value of the wrong type throws inside
// the try block and ends as nullopt, as does text that is no JSON object.
std::optional<FileInfo> FileInfo::FromJson(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  FileInfo f;
  try {
    f.ID = j.at("ID").get<std::string>();
    f.Size = j.value("Size", int64_t{0});
    f.SizeIsDeferred = j.value("SizeIsDeferred", false);
    f.Offset = j.value("Offset", int64_t{0});
    if (j.contains("MetaData") && j["MetaData"].is_object())
      f.MetaData = j["MetaData"].get<std::map<std::string, std::string>>();
    f.IsPartial = j.value("IsPartial", false);
    f.IsFinal = j.value("IsFinal", false);
    if (j.contains("PartialUploads") && j["PartialUploads"].is_array())
      f.PartialUploads = j["PartialUploads"].get<std::vector<std::string>>();
    if (j.contains("Storage") && j["Storage"].is_object())
      f.Storage = j["Storage"].get<std::map<std::string, std::string>>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return f;
}

}  // namespace tus

namespace tus {

// A partial upload never counts as finished, however complete, because it only serves as a part of
// a final one. An upload of size 0 is finished from the start.
bool Finished(const FileInfo& info) { return !info.IsPartial && !info.SizeIsDeferred && info.Offset >= info.Size; }

namespace {

// The IDs of the information files in a store's folder.
std::vector<std::string> infoIDs(const std::string& dir) {
  // Collected in full before anything is deleted, so the removals do not disturb the directory
  // walk. The length test of 32 + 5 also leaves out the ".info.tmp" files.
  std::vector<std::string> ids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() == 32 + 5 && name.ends_with(".info")) ids.push_back(name.substr(0, 32));
  }
  return ids;
}

}  // namespace

// Gives the data file's modification time in whole seconds; 0 stands for a bad ID or a missing
// file.
int64_t FileStore::LastWrite(const std::string& id) const {
  if (!ValidID(id)) return 0;
  struct stat st {};
  if (::lstat(DataPath(id).c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtime);
}

// Returns the descriptions of what it removed, as they can no longer be read from the store
// afterwards.
std::vector<FileInfo> FileStore::RemoveFinished(std::chrono::system_clock::time_point before) const {
  std::vector<FileInfo> removed;
  for (const auto& id : infoIDs(dir_)) {
    auto info = GetUpload(id);
    struct stat st {};
    if (!info || !Finished(*info) || ::lstat(DataPath(id).c_str(), &st) != 0) continue;
    // To the nanosecond: a server stopped and started again within one second must still tell
    // the uploads of the run before from its own.
    auto at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (at >= before) continue;
    if (Terminate(id)) removed.push_back(std::move(*info));
  }
  return removed;
}

size_t FileStore::RemoveExpired(int64_t before) const {
  size_t removed = 0;
  for (const auto& id : infoIDs(dir_)) {
    auto info = GetUpload(id);
    int64_t at = LastWrite(id);
    // An information file whose data is gone is a leftover of a removal that stopped halfway.
    if (!info) {
      struct stat st {};
      // Only when the data is missing (at is 0) is the description dropped, and by its own age, so
      // one with data beside it stays even if unreadable.
      if (at == 0 && ::lstat(InfoPath(id).c_str(), &st) == 0 && st.st_mtime < before) {
        ::unlink(InfoPath(id).c_str());
        ++removed;
      }
      continue;
    }
    // Finished uploads are left to RemoveFinished; complete partial ones are not finished in this
    // sense and do expire.
    if (Finished(*info) || at >= before) continue;
    if (Terminate(id)) ++removed;
  }
  return removed;
}

}  // namespace tus
