// Shared fixtures of the library's tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/clock.h"
#include "jobs/job.h"
#include "library/search_rows.h"
#include "library/service.h"
#include "profile/profile.h"

extern char** environ;

namespace zelvane::library {

// Reaches the parts of a Service that the unlock, lock and run paths use.
// Defined in test_support.cpp, so a test includes only the headers of the
// records it reads.
struct ServiceTestAccess {
  static void setScope(Service& s, LibraryScope scope);
  static void setTaskCatalogue(Service& s, catalogue::Catalogue* c);
  static base::Mutex& mu(Service& s) RETURN_CAPABILITY(s.mu) { return s.mu; }
  static std::function<void()> beginCriticalMediaWork(Service& s);
  static mediaWorkloadCoordinator& workload(Service& s) { return *s.workload; }
  // Installs a thumbnail job; thumbnailState reads its status state.
  static void setThumbnailJob(Service& s, bool cancellable, std::function<void()> cancel);
  static std::string thumbnailState(Service& s);
  // The open catalogue (null while locked); take mu around its use when
  // other threads may lock.
  static std::shared_ptr<catalogue::Catalogue> catalogue(Service& s) {
    base::MutexLock held(s.mu);
    return s.catalogue;
  }
  struct keyState {
    bool masterZero, catalogueKeyZero, mediaKeyZero, thumbnailKeyZero, verifierZero;
    std::size_t ringSize;
    bool allZero() const {
      return masterZero && catalogueKeyZero && mediaKeyZero && thumbnailKeyZero && verifierZero && ringSize == 0;
    }
  };
  static keyState keys(Service& s);
  static std::vector<std::string> ringRoles(Service& s);
  static cryptofile::Key mediaKey(Service& s);
  static base::Status loadRing(Service& s, const cryptofile::Key& initial);
  static void setStableDelay(Service& s, std::chrono::nanoseconds d) { s.stableDelay = d; }
  static playback::Manager& manager(Service& s) { return *s.manager; }
  static playback::Server& server(Service& s) { return *s.server; }
  static servermode::Controller& remote(Service& s) { return *s.remote; }
  // Playback sessions as the Service keeps them.
  static void addSession(Service& s, const std::string& token, std::shared_ptr<base::Closer> closer);
  static std::size_t sessionCount(Service& s);
  static void sweep(Service& s);
  static base::Status verifyKnownAsset(Service& s, std::string_view rel, const catalogue::StorageRoot& root,
                                       const catalogue::Asset& asset);
  // startPlaybackLocked with all-zero options.
  static base::Result<PlaybackSession> startPlayback(Service& s, const base::Context& ctx, std::string_view assetID);
  // The file functions behind the seams.
  template <typename F>
  static void setMountedVolumes(Service& s, F f) { s.mountedVolumes = std::move(f); }
  template <typename F>
  static void setRootIdentity(Service& s, F f) { s.rootIdentity = std::move(f); }
  // The Family gate and the scoped user data; the caller holds mu.
  static base::Status requireVisible(Service& s, const base::Context& ctx, std::string_view id) REQUIRES(s.mu);
  static base::Result<catalogue::MediaUserRecord> getMediaUser(Service& s, const base::Context& ctx,
                                                               std::string_view id) REQUIRES(s.mu);
  static base::Status putMediaUser(Service& s, const base::Context& ctx, catalogue::MediaUserRecord r)
      REQUIRES(s.mu);
  static base::Result<std::vector<catalogue::MediaUserRecord>> listMediaUsers(Service& s, const base::Context& ctx)
      REQUIRES(s.mu);
  // Opens through the ring; with or without mu, as the caller chooses.
  struct openedThroughRing {
    std::unique_ptr<cryptofile::File> file;
    std::string keyID, source;
  };
  static base::Result<openedThroughRing> openWithKeyRing(Service& s, const base::Context& ctx,
                                                         const base::ReaderAt* r, std::int64_t size,
                                                         std::string_view assetID);
  // Media identity, read-or-default and the search proper; each takes mu.
  static base::Result<std::string> resolveMediaIdentity(Service& s, const base::Context& ctx, std::string_view id);
  static base::Result<catalogue::MediaUserRecord> mediaUserOrDefault(Service& s, const base::Context& ctx,
                                                                     std::string_view identity);
  // The search's kept rows: how many items, their bytes, and how often the
  // rows were read afresh since the service began.
  struct searchRowsState {
    std::size_t items = 0;
    std::size_t bytes = 0;
    std::uint64_t reads = 0;
    bool kept = false;
  };
  // Inline, for the benches too, which link no test code.
  static searchRowsState searchRowsKept(Service& s) {
    base::MutexLock held(s.searchRowsMu);
    searchRowsState st;
    st.reads = s.searchRowsReads;
    if (s.keptSearchRows) {
      st.kept = true;
      st.items = s.keptSearchRows->items.size();
      st.bytes = s.keptSearchRows->bytes;
    }
    return st;
  }
  static void wipeSearchRows(Service& s) { s.wipeSearchRows(); }
  static bool playlistsKept(Service& s) {
    base::MutexLock held(s.playlistsMu);
    return s.keptPlaylists != nullptr;
  }
  static bool smartCollectionsKept(Service& s) {
    base::MutexLock held(s.playlistsMu);
    return s.keptSmartCollections != nullptr;
  }
  // Every kept item's fields beside those of the view a page would show for
  // it: the kept fields are taken from the records without the view, and
  // must be what the filters and the sort would read of the view.
  static std::vector<std::pair<searchFields, searchFields>> keptFieldsAndViewFields(Service& s) {
    base::MutexLock held(s.searchRowsMu);
    std::vector<std::pair<searchFields, searchFields>> out;
    if (!s.keptSearchRows) return out;
    keptViews.clear();
    keptViews.reserve(s.keptSearchRows->items.size());
    for (std::size_t i = 0; i < s.keptSearchRows->items.size(); ++i) {
      keptViews.push_back(s.keptSearchRows->view(i));
      out.emplace_back(s.keptSearchRows->fields[i], searchFieldsOf(keptViews.back()));
    }
    return out;
  }
  // The views the fields above look into.
  static inline std::vector<AssetView> keptViews;
  static base::Result<std::pair<std::vector<AssetView>, std::int64_t>> searchLocked(Service& s,
                                                                                    const base::Context& ctx,
                                                                                    const SearchRequest& r);
  // The Secure Mode job driver, its withdrawal and the protected read;
  // each takes mu.
  static jobOutcome processJob(Service& s, const base::Context& ctx, jobs::Engine& engine, const jobs::Record& job,
                               const fileProgressReporter* reporter = nullptr, const processJobOptions& o = {});
  static base::Status cancelJob(Service& s, const base::Context& ctx, jobs::Engine& engine, std::string_view id,
                                std::string_view rootID);
  // The item as opened, with what closes it (assets_open.h).
  using openedForTest = Service::openedAsset;
  static base::Result<openedForTest> openAsset(Service& s, const base::Context& ctx, std::string_view id);
  static mediaLeaseCoordinator& mediaLeases(Service& s) { return *s.mediaLeases; }
  // Storage roots.
  static std::pair<catalogue::StorageRoot, bool> probeStorageRoot(Service& s, const std::vector<rootid::Volume>& v,
                                                                  const catalogue::StorageRoot& root);
  static base::Result<catalogue::StorageRoot> ensureStorageRoot(Service& s, const std::string& path,
                                                                bool allowPromotion, const std::string& taskID = "");
  static RefreshResult markRootUnavailable(Service& s, const catalogue::StorageRoot& root);
  static RefreshResult refreshRoot(Service& s, bool review, const catalogue::StorageRoot& root);
  static RefreshResult refreshAll(Service& s, std::string_view trigger);
  // Restore, lifecycle and reconciliation: the stand-ins of the restore
  // places and the deletion runner's steps (restore_waiting.h).
  static void setLifecycleSeams(Service& s, std::shared_ptr<lifecycleTestSeams> seams) {
    s.lifecycleSeams = std::move(seams);
  }
  static void setThumbnailCurrentAsset(Service& s, const std::string& assetID);
  template <typename F>
  static void setWorkspaceFreeSpace(Service& s, F f) { s.workspaceFreeSpace = std::move(f); }
  static bool removeOriginalDirectories(Service& s, const std::string& rootPath,
                                        const std::vector<std::string>& manifest) {
    return s.removeOriginalDirectoriesSafely(rootPath, manifest);
  }
  // The clean-up of emptied hidden stores after a whole root's restore.
  static void removeObsoleteProtectedStores(Service& s, const std::string& rootPath,
                                            const std::vector<catalogue::Asset>& assets) {
    s.removeObsoleteProtectedStores(rootPath, assets);
  }
  // Called at the folder protection run's step points (folder_protect.cpp).
  template <typename F>
  static void setFolderRunStep(Service& s, F f) { s.folderRunStep = std::move(f); }
  // The moved-media reconnection's call; takes mu.
  static base::Status relocateProtectedAsset(Service& s, const base::Context& ctx, std::string_view assetID,
                                             std::string_view fromRootID, std::string_view protectedRelative,
                                             const catalogue::StorageRoot& destination) {
    base::MutexLock held(s.mu);
    return s.relocateProtectedAssetLocked(ctx, assetID, fromRootID, protectedRelative, destination);
  }
  // Called between a reconciliation's index write and its root write.
  static void setReconcileStep(Service& s, std::function<void(std::string_view)> step) {
    s.reconcileStep = std::move(step);
  }
};

// The cheapest Argon2id cost the profile accepts, so tests that create and
// unlock profiles stay fast.
inline constexpr profile::Params kTestWrapParams{1, 32768, 1};
inline constexpr std::string_view kTestPassword = "correct horse battery";
inline constexpr std::string_view kTestFamilyPassword = "family movie night";

class TempFolder {
public:
  // A second folder in one test takes a suffix of its own.
  explicit TempFolder(const std::string& suffix = "") {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::path(testing::TempDir()) /
            ("library-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" + std::to_string(::getpid()) +
             suffix);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

inline ServiceOptions testServiceOptions(const base::Clock* clock = nullptr) {
  ServiceOptions o;
  o.clock = clock;
  o.wrapParams = kTestWrapParams;
  o.hostName = [] { return base::Result<std::string>(std::string("testhost")); };
  o.zeroTierDemoCIDR = [] { return std::string(); };
  return o;
}

// A Service over a temporary data folder; unlocked() gives it a profile
// and opens it in the Full scope.
class ServiceFixture : public testing::Test {
protected:
  void SetUp() override { open(); }
  void TearDown() override {
    if (s) (void)s->Shutdown(base::Context());
  }
  void open() {
    auto made = New(dir.file("data"), testServiceOptions(clockForService()));
    ASSERT_TRUE(made.ok()) << made.error().Text();
    s = std::move(*made);
  }
  virtual const base::Clock* clockForService() { return nullptr; }
  void unlocked() {
    auto st = s->CreateProfile(kTestPassword, dir.file("recovery.zlvrecovery"));
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }
  catalogue::Catalogue& cat() { return *ServiceTestAccess::catalogue(*s); }

  TempFolder dir;
  std::unique_ptr<Service> s;
  base::Context ctx;
};

// Crash tests: runs one test of this binary in a fresh process with extra
// environment entries ("NAME=value"); the child ends with _exit or a signal
// at the point it was told. The wait status, or -1 when it could not start
// or did not end within the time-out (it is then killed).
inline int runTestChild(const std::string& testName, const std::vector<std::string>& env,
                        std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const char* self = std::getenv("ZELVANE_TEST_BINARY");
  std::string path = self ? self : "/proc/self/exe";
  std::string filter = "--gtest_filter=" + testName;
  std::vector<std::string> envs = env;
  if (const char* tmp = std::getenv("TMPDIR")) envs.push_back(std::string("TMPDIR=") + tmp);
  std::vector<char*> argv{path.data(), filter.data(), nullptr};
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

// An absolute path of a program found through PATH (relative entries
// skipped), or empty.
inline std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= p.size();) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string folder = p.substr(start, end - start);
    if (!folder.empty() && folder[0] == '/') {
      std::string candidate = folder + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return "";
}

// Runs a program with an argument vector, stdin on /dev/null, this
// process's environment plus extraEnv; its wait status, or -1.
inline int runProgram(const std::string& exe, std::vector<std::string> args,
                      const std::vector<std::string>& extraEnv = {}) {
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// This test binary, for crash tests that run one of its tests in a child
// process ($ZELVANE_TEST_BINARY when set).
inline std::string testBinary() {
  const char* b = std::getenv("ZELVANE_TEST_BINARY");
  if (b && *b) return b;
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// A job store for crash tests: it kills the process with SIGKILL just
// before or just after the journal records one stage.
class KillingJobStore final : public jobs::Store {
public:
  KillingJobStore(jobs::Store& inner, std::string stage, bool before)
      : inner_(inner), stage_(std::move(stage)), before_(before) {}
  base::Status CreateJob(const base::Context& c, const jobs::Record& r) override { return inner_.CreateJob(c, r); }
  base::Result<jobs::Record> GetJob(const base::Context& c, std::string_view id) override {
    return inner_.GetJob(c, id);
  }
  base::Result<std::vector<jobs::Record>> ListIncompleteJobs(const base::Context& c) override {
    return inner_.ListIncompleteJobs(c);
  }
  base::Status TransitionJob(const base::Context& c, const jobs::Record& r, std::string_view from,
                             std::uint64_t seq) override {
    if (r.Stage == stage_ && before_) ::kill(::getpid(), SIGKILL);
    base::Status st = inner_.TransitionJob(c, r, from, seq);
    if (r.Stage == stage_ && !before_) ::kill(::getpid(), SIGKILL);
    return st;
  }

private:
  jobs::Store& inner_;
  std::string stage_;
  bool before_;
};

// Runs one test of this binary (the child side of a crash test) with this
// process's environment plus extraEnv ("NAME=value"); its wait status.
inline int runChildTest(const std::string& testName, const std::vector<std::string>& extraEnv) {
  return runProgram(testBinary(), {"--gtest_filter=" + testName}, extraEnv);
}

// ffmpeg quietly, overwriting its output.
inline int runFFmpeg(const std::string& exe, std::vector<std::string> args) {
  args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
  return runProgram(exe, args);
}

// One HTTP/1.1 request on loopback; the whole answer as text.
inline std::string fetchLoopback(std::uint16_t port, const std::string& path, const std::string& extra = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
                    "Connection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The plaintext of a protected item through openAsset, read in uneven
// pieces so chunk boundaries fall inside reads; every closer closed.
base::Bytes readAssetPlaintext(Service& s, const std::string& id);
// The plaintext of a container as the library's key ring opens it, read
// the same way; the ring's error when none of its keys opens it.
base::Result<base::Bytes> readThroughKeyRing(Service& s, base::ByteView container);

// Whole files for fixtures.
inline base::Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}
// Creates the parent folders; replaces an existing file.
inline void writeAll(const std::string& path, base::ByteView data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
// n bytes of a fixed pseudo-random stream.
inline base::Bytes randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  base::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}
inline void writeBytes(const std::string& path, std::size_t n, unsigned seed) {
  writeAll(path, randomBytes(n, seed));
}

}  // namespace zelvane::library
