/*
 * Tests how New builds or refuses a service, what state the service reports, and which diagnostic
 * events it records. The ServiceNew cases make their own temporary folder and options, because
 * they need New to fail or to find files laid down beforehand. The ServiceStateTest cases take a
 * ready service from the shared fixture and unlock it when they need to. Results are checked from
 * outside, through error texts, real loopback connections, the file system and the listed events.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "diagnostics/store.h"
#include "library/test_support.h"
#include "playback/server.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;

// Makes a real TCP connection to the loopback address, so the answer is true only if something
// accepts on that port; a refused connection gives false. The descriptor is closed either way.
bool listening(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The socket API expects the port and the address in network byte order.
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A failed listing is marked as a test failure but still returns an empty list, so the caller's
// own expectations run and no error is dereferenced. ASSERT_TRUE cannot be used here, as it needs
// a function returning void.
std::vector<diagnostics::Event> events(Service& s, const std::string& category) {
  auto e = s.ListDeveloperDiagnosticEvents(base::Context(), {category});
  EXPECT_TRUE(e.ok());
  return e.ok() ? *e : std::vector<diagnostics::Event>{};
}

TEST(ServiceNew, RefusesAnEmptyPathAndCreatesNothing) {
  auto made = New("");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Text(), "library: application data path is empty");
  auto msg = localisation::Describe(made.error());
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->Key, "errors.manage_media.library_application_data_path_is_empty");
}

TEST(ServiceNew, AFolderThatCannotBeMadeIsReported) {
  // /dev/null is a device, so no folder can be made below it. Only the start of the text is
  // compared, because the cause follows it.
  auto made = New("/dev/null/zelvane", testServiceOptions());
  ASSERT_FALSE(made.ok());
  EXPECT_TRUE(made.error().Text().starts_with("library: create application data: ")) << made.error().Text();
}

TEST(ServiceNew, AZeroTierDemoAddressOutsidePrivateRangesStopsStartUp) {
  for (std::string cidr : {"8.8.8.0/24", "127.0.0.1/8"}) {
    TempFolder dir(cidr.substr(0, 1));
    ServiceOptions o = testServiceOptions();
    o.zeroTierDemoCIDR = [cidr] { return cidr; };
    auto made = New(dir.file("data"), o);
    ASSERT_FALSE(made.ok()) << cidr;
    EXPECT_EQ(made.error().Text(), "server mode: invalid ZeroTier demo address");
  }
  TempFolder dir("ok");
  ServiceOptions o = testServiceOptions();
  o.zeroTierDemoCIDR = [] { return std::string("10.147.17.0/24"); };
  auto made = New(dir.file("data"), o);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  // The port is read before the shutdown so that the same number can be tried again after it: the
  // connection must first succeed and then fail.
  const std::uint16_t port = ServiceTestAccess::server(**made).Port();
  EXPECT_TRUE(listening(port));
  EXPECT_TRUE((*made)->Shutdown(base::Context()).ok());
  EXPECT_FALSE(listening(port));
}

TEST(ServiceNew, CrashLeftoversOfCastingAreRemoved) {
  TempFolder dir;
  fs::create_directories(dir.file("data/cast-representations/.cast-replay-folder"));
  // Two of these names carry a casting prefix and must go, which gives the removedCount of 2.
  // keep.mp4 has no such prefix, and .cast-replay-folder stays because it is a folder, although
  // its name begins like a leftover.
  for (std::string name : {".cast-replay-1.ts", ".cast-representation-2.mp4", "keep.mp4"}) {
    std::ofstream(dir.file("data/cast-representations/" + name)) << "x";
  }
  // Consent given in an earlier run, so the start-up event is recorded.
  fs::create_directories(dir.file("data/developer-diagnostics"));
  // The temporary stream closes at the end of the statement, so the file is on disk before New
  // looks for it.
  std::ofstream(dir.file("data/developer-diagnostics/enabled")) << "";
  auto made = New(dir.file("data"), testServiceOptions());
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_TRUE(fs::exists(dir.file("data/cast-representations/keep.mp4")));
  EXPECT_TRUE(fs::is_directory(dir.file("data/cast-representations/.cast-replay-folder")));
  EXPECT_FALSE(fs::exists(dir.file("data/cast-representations/.cast-replay-1.ts")));
  EXPECT_FALSE(fs::exists(dir.file("data/cast-representations/.cast-representation-2.mp4")));
  auto e = events(**made, "MediaConversion");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Name, "CrashCleanup");
  EXPECT_EQ(e[0].Fields, (diagnostics::Fields{{"removedCount", std::int64_t{2}}, {"successful", true}}));
  (void)(*made)->Shutdown(base::Context());
}

class ServiceStateTest : public ServiceFixture {};

TEST_F(ServiceStateTest, StateJSON) {
  // Masking with 0777 drops the set-id and sticky bits; the rest must be 0700, with no access for
  // group or others.
  EXPECT_EQ(fs::status(dir.file("data")).permissions() & fs::perms::all, fs::perms::owner_all);
  nlohmann::ordered_json j = s->State();
  // The ordered JSON type keeps insertion order, so comparing the text also fixes the order of the
  // keys. "scope" appears only once unlocked.
  EXPECT_EQ(j.dump(), R"({"hasProfile":false,"unlocked":false,"version":"0.38.1-quarn42a","milestone":"QUARN 42A"})");
  unlocked();
  j = s->State();
  EXPECT_EQ(j.dump(),
            R"({"hasProfile":true,"unlocked":true,"version":"0.38.1-quarn42a","milestone":"QUARN 42A","scope":"FULL"})");
}

TEST_F(ServiceStateTest, TheFrontendWritesOnlyItsCategories) {
  ASSERT_TRUE(s->SetDeveloperDiagnosticsEnabled(true).ok());
  EXPECT_TRUE(s->DeveloperDiagnosticsStatus().Enabled);
  // Only the third call may leave an event: "Server" is not a category the frontend may write, and
  // "playback" differs from "Playback" in case.
  s->RecordFrontendDiagnostic("Server", "A", {});
  s->RecordFrontendDiagnostic("playback", "B", {});
  s->RecordFrontendDiagnostic("Playback", "C", {{"n", std::int64_t{1}}});
  std::vector<std::string> names;
  auto listed = s->ListDeveloperDiagnosticEvents(base::Context(), {});
  ASSERT_TRUE(listed.ok());
  for (const auto& e : *listed) {
    // Both refused spellings are let through this filter, so a wrongly recorded A or B would show
    // up in names.
    if (e.Category == "Playback" || e.Category == "Server" || e.Category == "playback") names.push_back(e.Name);
  }
  EXPECT_EQ(names, std::vector<std::string>{"C"});
  // The diagnostics work while the library is locked.
  EXPECT_TRUE(s->ClearDeveloperDiagnostics().ok());
  EXPECT_TRUE(s->ExportDeveloperDiagnostics(dir.file("export.jsonl")).ok());
  EXPECT_TRUE(fs::exists(dir.file("export.jsonl")));
}

TEST_F(ServiceStateTest, UnlockIsObservedInOrder) {
  unlocked();
  // The first unlock and this lock come before diagnostics are switched on, so their events stay
  // out of the list. What follows is two events for the wrong password and seven for the right
  // one.
  s->Lock();
  ASSERT_TRUE(s->SetDeveloperDiagnosticsEnabled(true).ok());
  EXPECT_FALSE(s->Unlock("wrong password here").ok());
  ASSERT_TRUE(s->Unlock(kTestPassword).ok());
  std::vector<std::string> names;
  for (const auto& e : events(*s, "Startup")) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"PasswordVerificationStarted", "PasswordVerificationFailed",
                                             "PasswordVerificationStarted", "PasswordVerificationCompleted",
                                             "CatalogueOpenStarted", "CatalogueOpenCompleted",
                                             "MigrationCheckCompleted", "DerivedDataLoadStarted",
                                             "DerivedDataLoadCompleted"}));
}

}  // namespace
}  // namespace zelvane::library
