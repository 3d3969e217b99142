/*
 * Drives the upload protocol in process: the helpers are called directly, the file store runs on a
 * temporary folder, and the handler is fed request records through Serve, with no socket involved.
 * Handler tests share one path: makeHandler wires both hooks to a Recorder, req builds the
 * request, Serve answers it, and idOf takes the new ID from the answer for the next request. The
 * hooks hold the Recorder by reference, so a test can change a refusal between two requests and
 * read the recorded events afterwards. Each temporary folder is declared before the store or
 * handler that uses it, so it is removed last.
 */
#include "tus/tus.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// Reads in binary so the bytes compare exactly. A file that cannot be opened yields an empty
// string, so a comparison with expected content fails instead of throwing.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct TmpDir {
  std::string path;
  TmpDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char t[] = "/tmp/tus_test_XXXXXX";
    path = mkdtemp(t);
  }
  ~TmpDir() { std::filesystem::remove_all(path); }
};

// The accepted cases also fix the lenient parts of the format: an empty header is an empty map, a
// blank after a comma is skipped, and a key without a value maps to an empty string. For example
// "name bXkuZmlsZQ==, hide,size MTI=" gives name "my.file", hide "" and size "12".
TEST(Metadata, ParsesAndRefusesMalformedHeaders) {
  struct Case {
    const char* header;
    bool ok;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"", true, {}},
      {"name bXkuZmlsZQ==", true, {{"name", "my.file"}}},
      {"name bXkuZmlsZQ==, hide,size MTI=", true, {{"name", "my.file"}, {"hide", ""}, {"size", "12"}}},
      {"name bXkuZmlsZQ", false, {}},        // padding missing
      {"name bXku*mlsZQ==", false, {}},      // not the base64 alphabet
      {"name a b", false, {}},               // three parts
      {"na\tme bXk=", false, {}},           // control character in the key
      {"name bXk=,name bXk=", false, {}},    // doubled key
      {"name bXk=,,size MTI=", false, {}},   // empty pair
      {"n\xc3\xa4me bXk=", false, {}},       // key not ASCII
  };
  for (const auto& c : cases) {
    auto got = tus::ParseMetadata(c.header);
    EXPECT_EQ(got.has_value(), c.ok) << c.header;
    // The map is compared only where one is expected and present; a wrong verdict has already been
    // reported by the check above.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.header;
    }
  }
}

TEST(Metadata, RoundTripsThroughTheHeaderForm) {
  // Values of 0, 1, 2 and 4 bytes give base64 with no padding, two, one and two padding signs. The
  // explicit length 4 keeps the leading zero byte, at which a plain C string would end.
  std::map<std::string, std::string> m{{"a", ""}, {"b", "x"}, {"c", "xy"}, {"d", std::string("\0\xff\x10z", 4)}};
  EXPECT_EQ(tus::ParseMetadata(tus::SerializeMetadata(m)), m);
}

TEST(Length, AcceptsOnlyPlainDecimals) {
  EXPECT_EQ(tus::ParseLength("0"), 0);
  EXPECT_EQ(tus::ParseLength("007"), 7);
  // This is 2^63 - 1, the largest value an int64_t holds. The list below contains the next number,
  // which must be refused and not wrap to a negative length.
  EXPECT_EQ(tus::ParseLength("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "-1", "+1", "1e3", " 1", "0x10", "9223372036854775808", "12a"})
    EXPECT_FALSE(tus::ParseLength(bad).has_value()) << bad;
}

// Later sources win over earlier ones: with Host "srv", X-Forwarded-Host "proxy" and a Forwarded
// host of "fw.example:8443", the last is used. A comma list counts by its first entry, a refused
// value leaves the earlier one in place, and with no usable host at all the result is "localhost".
TEST(ForwardedHeaders, BuildTheHostAndProtocolOfUploadURLs) {
  using H = tus::Headers;
  struct Case {
    H headers;
    bool respect;
    std::string host, proto;
  } cases[] = {
      {{{"Host", "srv:8999"}}, true, "srv:8999", "http"},
      {{}, true, "localhost", "http"},
      {{{"Host", "srv"}, {"X-Forwarded-Host", "proxy.example"}, {"X-Forwarded-Proto", "https"}}, true, "proxy.example", "https"},
      {{{"Host", "srv"}, {"X-Forwarded-Host", "a.example, b.example"}}, true, "a.example", "http"},
      {{{"Host", "srv"}, {"X-Forwarded-Host", "proxy"}, {"Forwarded", "for=1.2.3.4;host=\"fw.example:8443\";proto=https"}}, true, "fw.example:8443", "https"},
      {{{"Host", "srv"}, {"Forwarded", "proto=ftp;host=evil/path"}}, true, "srv", "http"},  // refused values
      {{{"Host", "srv"}, {"X-Forwarded-Host", "proxy"}, {"X-Forwarded-Proto", "https"}}, false, "srv", "http"},
      {{{"Host", "bad host\r\nX: y"}}, true, "localhost", "http"},
  };
  for (const auto& c : cases) {
    auto [host, proto] = tus::HostAndProto(c.headers, c.respect);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(proto, c.proto);
  }
}

TEST(ForwardedHeaders, CountOnlyFromTrustedProxies) {
  // The blanks around ::1 are deliberate input: the entry must still match the peers "[::1]:80"
  // and "::1".
  const std::vector<std::string> proxies = {"10.0.0.7", " ::1 ", "2001:db8::5"};
  struct Case {
    const char* peer;
    bool trusted;
  } cases[] = {
      {"10.0.0.7:4431", true},       {"::ffff:10.0.0.7:4431", true}, {"[::1]:80", true},
      {"::1", true},                 {"2001:db8::5:8080", true},     {"10.0.0.70:4431", false},
      {"10.0.0.8:4431", false},      {"127.0.0.1:80", false},        {"", false},
      {"not-an-address:1", false},   {"2001:db8::6:8080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tus::PeerIsTrusted(c.peer, proxies), c.trusted) << c.peer;
  EXPECT_FALSE(tus::PeerIsTrusted("10.0.0.7:1", {}));

  // The upload URL a client is sent follows the headers of a trusted peer only.
  TmpDir d;
  // RespectForwardedHeaders keeps its default of true and both requests carry the same headers, so
  // the peer address alone decides which URL comes back.
  tus::Config cfg;
  cfg.BasePath = "/files/";
  cfg.Store = std::make_shared<tus::FileStore>(d.path);
  cfg.TrustedProxies = {"10.0.0.7"};
  tus::Handler h(cfg);
  for (const auto& [peer, want] : {std::pair{"10.0.0.7:1", "https://evil.example/files/"},
                                   std::pair{"10.0.0.9:1", "http://srv/files/"}}) {
    tus::Request r;
    r.Method = "POST";
    r.RemoteAddr = peer;
    r.Header = {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "1"}, {"Host", "srv"},
                {"X-Forwarded-Host", "evil.example"}, {"X-Forwarded-Proto", "https"}};
    auto res = h.Serve(r);
    ASSERT_EQ(res.Status, 201);
    // rfind with position 0 matches only at the start, which makes it a prefix test; the generated
    // ID after the prefix is not known beforehand. A missing Location becomes an empty string and
    // fails.
    EXPECT_EQ(tus::FindHeader(res.Header, "Location").value_or("").rfind(want, 0), 0u) << peer;
  }
}

TEST(FileStore, RemovesUnfinishedUploadsNotWrittenSinceTheCutOff) {
  TmpDir d;
  tus::FileStore store(d.path);
  // Creates an upload and puts its data straight into the file, past WriteChunk, so that any state
  // and age can be set up. The offset then follows from the length of that data.
  auto make = [&](int64_t size, bool deferred, bool partial, const std::string& data, time_t at) {
    tus::FileInfo info;
    info.Size = size;
    info.SizeIsDeferred = deferred;
    info.IsPartial = partial;
    EXPECT_EQ(store.NewUpload(info), "");
    // The temporary stream is closed at the end of this statement. The data must be on file before
    // the time is set below, since a later write would move the modification time back to the
    // present.
    std::ofstream(store.DataPath(info.ID), std::ios::binary) << data;
    // The first entry is the access time, the second the modification time.
    struct timespec t[2] = {{at, 0}, {at, 0}};
    utimensat(AT_FDCWD, store.DataPath(info.ID).c_str(), t, 0);
    return info.ID;
  };
  const time_t now = time(nullptr);
  struct Case {
    const char* name;
    std::string id;
    bool removed;
  } cases[] = {
      {"unfinished, old", make(10, false, false, "abc", now - 100), true},
      {"unfinished, recent", make(10, false, false, "abc", now), false},
      {"deferred length, old", make(0, true, false, "abc", now - 100), true},
      {"finished part, old", make(3, false, true, "abc", now - 100), true},
      {"finished, old", make(3, false, false, "abc", now - 100), false},
  };
  // The cut-off lies between the two ages used, 100 seconds and 0. Of the four old uploads only
  // the finished one stays; the finished part goes although all 3 of its bytes are there, because
  // a part still waits for its concatenation.
  EXPECT_EQ(store.RemoveExpired(now - 50), 3u);
  for (const auto& c : cases) {
    EXPECT_EQ(!store.GetUpload(c.id).has_value(), c.removed) << c.name;
    // Checked on its own because GetUpload already finds nothing when just one of the two files is
    // gone.
    EXPECT_EQ(!std::filesystem::exists(store.InfoPath(c.id)), c.removed) << c.name;
  }
}

TEST(FileStore, RemovesFinishedUploadsWrittenBeforeTheCutOffToTheNanosecond) {
  TmpDir d;
  tus::FileStore store(d.path);
  const time_t sec = time(nullptr) - 100;
  // The cut-off is half a second into the second that every upload here is stamped with. Data
  // written at .2 s is before it and at .8 s after it, so comparing whole seconds could not tell
  // the two apart.
  const auto cut = std::chrono::system_clock::from_time_t(sec) + std::chrono::milliseconds(500);
  // The uploads differ in the nanosecond part only; the seconds are the same for all of them.
  auto make = [&](int64_t size, bool deferred, bool partial, const std::string& data, long nsec) {
    tus::FileInfo info;
    info.Size = size;
    info.SizeIsDeferred = deferred;
    info.IsPartial = partial;
    info.MetaData = {{"name", "a.tar.gz"}};
    EXPECT_EQ(store.NewUpload(info), "");
    std::ofstream(store.DataPath(info.ID), std::ios::binary) << data;
    struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
    utimensat(AT_FDCWD, store.DataPath(info.ID).c_str(), t, 0);
    return info.ID;
  };
  // An upload of length 0 is finished as soon as it exists, since its offset 0 already equals its
  // size.
  struct Case {
    const char* name;
    std::string id;
    bool removed;
  } cases[] = {
      {"finished, before", make(3, false, false, "abc", 200000000), true},
      {"empty, before", make(0, false, false, "", 200000000), true},
      {"finished, same second but after", make(3, false, false, "abc", 800000000), false},
      {"unfinished, before", make(10, false, false, "abc", 200000000), false},
      {"deferred length, before", make(0, true, false, "abc", 200000000), false},
      {"finished part, before", make(3, false, true, "abc", 200000000), false},
  };
  auto removed = store.RemoveFinished(cut);
  // Collected into a set because the order of the returned uploads is not part of what is tested.
  std::set<std::string> ids;
  for (const auto& u : removed) {
    ids.insert(u.ID);
    // The returned records must still carry the metadata, since the information file they came
    // from has been removed by now.
    EXPECT_EQ(u.MetaData.at("name"), "a.tar.gz");
    EXPECT_EQ(u.Offset, u.Size);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(ids.count(c.id) == 1, c.removed) << c.name;
    EXPECT_EQ(!std::filesystem::exists(store.DataPath(c.id)), c.removed) << c.name;
    EXPECT_EQ(!std::filesystem::exists(store.InfoPath(c.id)), c.removed) << c.name;
  }
  // The set above would hide an upload returned twice; the plain count does not.
  EXPECT_EQ(removed.size(), 2u);
}

TEST(FileStore, KeepsDataAndInfoFilesAndTakesTheOffsetFromTheData) {
  TmpDir dir;
  tus::FileStore store(dir.path + "/sub");  // made when missing
  tus::FileInfo info;
  info.Size = 10;
  info.MetaData = {{"name", "a.tar.gz"}};
  ASSERT_EQ(store.NewUpload(info), "");
  EXPECT_TRUE(tus::FileStore::ValidID(info.ID));
  // A hook finds the data through these Storage entries, so they must name the files really in
  // use.
  EXPECT_EQ(info.Storage.at("Path"), dir.path + "/sub/" + info.ID);
  EXPECT_EQ(info.Storage.at("InfoPath"), dir.path + "/sub/" + info.ID + ".info");

  struct stat st {};
  ASSERT_EQ(stat(store.DataPath(info.ID).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  tus::StringBody body("hello world");  // one byte more than the upload's length
  int64_t written = 0;
  bool more = false, broke = false;
  // The limit of 10 meets a body of 11 bytes: 10 are stored, the last "d" is left out, and more
  // reports the surplus without this being an error.
  ASSERT_EQ(store.WriteChunk(info, body, 10, written, more, broke), "");
  EXPECT_EQ(written, 10);
  EXPECT_TRUE(more);
  EXPECT_FALSE(broke);
  EXPECT_EQ(slurp(store.DataPath(info.ID)), "hello worl");

  auto back = store.GetUpload(info.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Offset, 10);  // from the data file, though the info file still says 0
  EXPECT_EQ(back->MetaData, info.MetaData);
  // Parses the information file directly, not through GetUpload, to show that the file itself
  // holds the size.
  auto onDisk = tus::FileInfo::FromJson(slurp(store.InfoPath(info.ID)));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->Size, 10);

  EXPECT_FALSE(store.GetUpload("../" + info.ID).has_value());
  EXPECT_TRUE(store.Terminate(info.ID));
  EXPECT_FALSE(store.GetUpload(info.ID).has_value());
  EXPECT_FALSE(std::filesystem::exists(store.DataPath(info.ID)));
  EXPECT_FALSE(std::filesystem::exists(store.InfoPath(info.ID)));
  // The second call finds no upload left and says so by returning false.
  EXPECT_FALSE(store.Terminate(info.ID));
}

// A body that delivers some bytes and then breaks off, like a client that went away.
class BrokenBody : public tus::BodyReader {
 public:
  // The first call delivers at most 4 bytes, fewer if the buffer is smaller, and each later call
  // returns -1. It never returns 0, so the body never looks complete.
  long Read(char* buf, size_t n) override {
    if (sent_) return -1;
    sent_ = true;
    size_t k = std::min<size_t>(n, 4);
    std::memcpy(buf, "abcd", k);
    return static_cast<long>(k);
  }

 private:
  bool sent_ = false;
};

// Events are kept in the order of the calls. A refusal that is set is returned by every call of
// its hook until the test changes it; an empty one lets the request pass.
struct Recorder {
  std::vector<tus::HookEvent> created, finished;
  std::optional<tus::HookError> refuseCreate, refuseFinish;
};

// Both hooks capture rec by reference, so the Recorder must outlive the handler and any copy of
// it.
tus::Handler makeHandler(const std::string& dir, Recorder& rec, int64_t max = 1000) {
  tus::Config cfg;
  cfg.BasePath = "/files/";
  cfg.MaxSize = max;
  cfg.Store = std::make_shared<tus::FileStore>(dir);
  cfg.PreUploadCreateCallback = [&rec](const tus::HookEvent& e) {
    // Recorded before the answer is given, so a refused call is counted too.
    rec.created.push_back(e);
    return rec.refuseCreate;
  };
  cfg.PreFinishResponseCallback = [&rec](const tus::HookEvent& e) {
    rec.finished.push_back(e);
    return rec.refuseFinish;
  };
  return tus::Handler(cfg);
}

tus::Request req(std::string method, std::string path, tus::Headers h, tus::BodyReader* body = nullptr) {
  h.emplace_back("Tus-Resumable", "1.0.0");
  h.emplace_back("Host", "srv:1");
  return tus::Request{std::move(method), std::move(path), "/files/" + path, "127.0.0.1:5", std::move(h), body};
}

// Takes what follows the last slash of Location. Without that header the result is empty: rfind
// finds nothing, and npos + 1 wraps to 0.
std::string idOf(const tus::Response& r) {
  auto loc = tus::FindHeader(r.Header, "Location").value_or("");
  return loc.substr(loc.rfind('/') + 1);
}

TEST(Hooks, PreCreateSeesTheRequestAndItsRefusalCreatesNothing) {
  TmpDir dir;
  Recorder rec;
  auto h = makeHandler(dir.path, rec);
  rec.refuseCreate = tus::HookError{409, "Recipe name x already exists."};
  auto res = h.Serve(req("POST", "", {{"Upload-Length", "5"}, {"Upload-Metadata", "name eA=="}, {"request_id", "req-1"}}));
  EXPECT_EQ(res.Status, 409);
  EXPECT_EQ(res.Body, "Recipe name x already exists.\n");
  ASSERT_EQ(rec.created.size(), 1u);
  EXPECT_EQ(rec.created[0].Upload.ID, "");
  EXPECT_EQ(rec.created[0].Upload.Size, 5);
  EXPECT_EQ(rec.created[0].Upload.MetaData.at("name"), "x");
  EXPECT_EQ(tus::FindHeader(rec.created[0].HTTPRequest.Header, "request_id"), "req-1");
  EXPECT_EQ(rec.created[0].HTTPRequest.Method, "POST");
  // Neither a data file nor an information file may be left, so the hook has to run before the
  // store creates anything.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));

  rec.refuseCreate = tus::HookError{0, "no reason"};  // no status given: 500
  EXPECT_EQ(h.Serve(req("POST", "", {{"Upload-Length", "5"}})).Status, 500);
}

// The handler runs the method it is given, as given: the override field was applied (or
// ignored) by the router before the server's checks, and a method in lower case is no method of
// the protocol, so no check that looks for "PATCH" or "DELETE" can be passed around.
TEST(Methods, RunAsGivenWithoutFoldingOrOverride) {
  TmpDir dir;
  Recorder rec;
  auto h = makeHandler(dir.path, rec);
  auto created = h.Serve(req("POST", "", {{"Upload-Length", "5"}}));
  ASSERT_EQ(created.Status, 201);
  std::string id = idOf(created);
  struct Case {
    const char* method;
    std::string path;
    const char* override;
  } cases[] = {
      {"post", "", nullptr},      {"GET", "", "POST"},         {"patch", id, nullptr},
      {"POST", id, "PATCH"},      {"delete", id, nullptr},     {"GET", id, "DELETE"},
  };
  for (const auto& c : cases) {
    // The headers are those a valid creation or write would need, so the method is the only reason
    // left for the 405.
    tus::Headers hs = {{"Upload-Length", "5"}, {"Upload-Offset", "0"}, {"Content-Type", "application/offset+octet-stream"}};
    if (c.override) hs.emplace_back("X-HTTP-Method-Override", c.override);
    EXPECT_EQ(h.Serve(req(c.method, c.path, hs)).Status, 405) << c.method << " " << c.path;
  }
  // The one recorded creation is the setup above. Together with the upload still being there at
  // offset 0, it shows that no case created, wrote or deleted anything.
  EXPECT_EQ(rec.created.size(), 1u);
  auto info = h.config().Store->GetUpload(id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Offset, 0);
}

TEST(Hooks, PreFinishRunsOnceWhenTheLastByteIsStoredAndItsRefusalIsTheAnswer) {
  TmpDir dir;
  Recorder rec;
  auto h = makeHandler(dir.path, rec);
  auto created = h.Serve(req("POST", "", {{"Upload-Length", "6"}}));
  ASSERT_EQ(created.Status, 201);
  EXPECT_EQ(tus::FindHeader(created.Header, "Location"), "http://srv:1/files/" + idOf(created));
  std::string id = idOf(created);

  tus::StringBody part1("abc");
  auto r1 = h.Serve(req("PATCH", id, {{"Upload-Offset", "0"}, {"Content-Type", "application/offset+octet-stream"}}, &part1));
  EXPECT_EQ(r1.Status, 204);
  EXPECT_TRUE(rec.finished.empty());

  // Set only after the first half was stored, and seen by the running handler because the hook
  // reads the Recorder on each call.
  rec.refuseFinish = tus::HookError{406, "Unacceptable file type."};
  tus::StringBody part2("def");
  // Continues at offset 3, where the first part ended; 3 + 3 reaches the length of 6, and that
  // triggers the finish hook.
  auto r2 = h.Serve(req("PATCH", id, {{"Upload-Offset", "3"}, {"Content-Type", "application/offset+octet-stream"}}, &part2));
  EXPECT_EQ(r2.Status, 406);
  EXPECT_EQ(r2.Body, "Unacceptable file type.\n");
  ASSERT_EQ(rec.finished.size(), 1u);
  EXPECT_EQ(rec.finished[0].Upload.ID, id);
  EXPECT_EQ(rec.finished[0].Upload.Offset, 6);
  // The refusal changes the answer, not the store: the complete data is still on file afterwards.
  EXPECT_EQ(slurp(rec.finished[0].Upload.Storage.at("Path")), "abcdef");
}

TEST(Hooks, ABrokenBodyKeepsWhatArrivedSoTheClientCanResume) {
  TmpDir dir;
  Recorder rec;
  auto h = makeHandler(dir.path, rec);
  std::string id = idOf(h.Serve(req("POST", "", {{"Upload-Length", "8"}})));
  BrokenBody broken;
  auto r = h.Serve(req("PATCH", id, {{"Upload-Offset", "0"}, {"Content-Type", "application/offset+octet-stream"}}, &broken));
  // Only the class of the status is fixed here, not which error it is; what matters is the offset
  // reported next.
  EXPECT_GE(r.Status, 400);
  auto head = h.Serve(req("HEAD", id, {}));
  // The 4 bytes that arrived before the break count, so a client would go on from 4 of 8.
  EXPECT_EQ(tus::FindHeader(head.Header, "Upload-Offset"), "4");
  EXPECT_TRUE(rec.finished.empty());
}

TEST(Hooks, PartialsDoNotFinishButTheirConcatenationDoes) {
  TmpDir dir;
  Recorder rec;
  auto h = makeHandler(dir.path, rec);
  std::vector<std::string> urls;
  for (std::string data : {"ab", "cde"}) {
    tus::StringBody b(data);
    // Sends the data along with the creation, so each part is complete after a single request and
    // still must not reach the finish hook.
    auto r = h.Serve(req("POST", "",
                         {{"Upload-Length", std::to_string(data.size())}, {"Upload-Concat", "partial"},
                          {"Content-Type", "application/offset+octet-stream"}},
                         &b));
    ASSERT_EQ(r.Status, 201);
    urls.push_back(*tus::FindHeader(r.Header, "Location"));
  }
  EXPECT_TRUE(rec.finished.empty());
  // Names the first part by its full URL and the second by its path, as both forms are allowed.
  // The response built in place serves only to let idOf cut the ID from the second URL. No
  // Upload-Length is sent: the size follows from the parts, 2 + 3 = 5.
  auto fin = h.Serve(req("POST", "", {{"Upload-Concat", "final;" + urls[0] + " /files/" + idOf({201, {{"Location", urls[1]}}, ""})}}));
  ASSERT_EQ(fin.Status, 201);
  ASSERT_EQ(rec.finished.size(), 1u);
  EXPECT_TRUE(rec.finished[0].Upload.IsFinal);
  EXPECT_EQ(rec.finished[0].Upload.Size, 5);
  // The parts are joined in the order the header lists them, "ab" before "cde".
  EXPECT_EQ(slurp(rec.finished[0].Upload.Storage.at("Path")), "abcde");
  auto head = h.Serve(req("HEAD", idOf(fin), {}));
  EXPECT_EQ(tus::FindHeader(head.Header, "Upload-Offset"), "5");
  // Only the beginning is compared, since the rest names the parts by their generated IDs.
  EXPECT_EQ(tus::FindHeader(head.Header, "Upload-Concat").value_or("").substr(0, 6), "final;");
}

}  // namespace
