#include "servermode/controller.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "servermode/switchable_authority_test_support.h"

#include <filesystem>
#include <fstream>

namespace zelvane::servermode {
namespace {

// A host that keeps only the diagnostics; everything else refuses.
class RecordingAuthority final : public testing::RefusingAuthority {
public:
  bool IsUnlocked(std::uint64_t) override { return false; }
  void RecordRemoteDiagnostic(const std::string& category, const std::string& name,
                              const diagnostics::Fields&) override {
    std::lock_guard lock(mu);
    events.emplace_back(category, name);
  }
  std::uint64_t SecurityEpoch() override { return 0; }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
};

// A new directory for each test, so the first unlock finds no state file and has to create one.
// Declare it before the controller: locals are destroyed in reverse order, so the directory goes
// last.
struct StateDir {
  StateDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zelvane-controller-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~StateDir() { std::filesystem::remove_all(dir); }
  std::string path() const { return dir + "/" + kStateFileName; }
  std::string dir;
};

TEST(Controller, UnlockTwiceIsRefusedUntilLocked) {
  RecordingAuthority authority;
  StateDir state;
  auto c = NewController(&authority, state.path());
  EXPECT_FALSE(c->Unlocked());
  base::SecretArray<32> key;

  ASSERT_TRUE(c->Unlock("Desk Zelvane", key).ok());
  EXPECT_TRUE(c->Unlocked());
  EXPECT_EQ(c->FriendlyName(), "Desk Zelvane");
  const std::string fingerprint = c->IdentityFingerprint();
  EXPECT_EQ(fingerprint.size(), 95u);

  base::Status again = c->Unlock("Other", key);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again.error(), ErrAlreadyRunning));
  EXPECT_EQ(again.error().Text(), "server mode: already running");
  EXPECT_EQ(c->FriendlyName(), "Desk Zelvane");

  ASSERT_TRUE(c->Lock(base::Context::Background()).ok());
  EXPECT_FALSE(c->Unlocked());
  EXPECT_EQ(c->FriendlyName(), "");
  // Exactly one event also shows that neither the successful unlock nor the refused one recorded
  // anything.
  ASSERT_EQ(authority.events.size(), 1u);
  EXPECT_EQ(authority.events[0], (std::pair<std::string, std::string>{"Server", "Locked"}));

  EXPECT_EQ(c->IdentityFingerprint(), "");

  // The persisted name, not the one this unlock was given; the same key.
  ASSERT_TRUE(c->Unlock("Renamed Elsewhere", key).ok());
  EXPECT_EQ(c->FriendlyName(), "Desk Zelvane");
  EXPECT_EQ(c->IdentityFingerprint(), fingerprint);
  ASSERT_TRUE(c->Lock(base::Context::Background()).ok());

  // A wrong key or a damaged file fails the unlock, creates nothing and
  // leaves the controller locked.
  base::SecretArray<32> wrong;
  wrong[0] = 1;
  EXPECT_FALSE(c->Unlock("Desk Zelvane", wrong).ok());
  EXPECT_FALSE(c->Unlocked());
  {
    std::ofstream f(state.path(), std::ios::binary | std::ios::trunc);
    f << "damaged";
  }
  auto damaged = c->Unlock("Desk Zelvane", key);
  ASSERT_FALSE(damaged.ok());
  // rfind from position 0 can match only at the start, which makes this a prefix test and leaves
  // the underlying cause open.
  EXPECT_EQ(damaged.error().Text().rfind("server mode: open encrypted state: ", 0), 0u);
  EXPECT_FALSE(c->Unlocked());
  // Still the 7 bytes of "damaged": the failed unlock did not replace the file with a new state.
  EXPECT_EQ(std::filesystem::file_size(state.path()), 7u);
}

TEST(Controller, ConcurrentUnlocksLetExactlyOneThrough) {
  RecordingAuthority authority;
  StateDir state;
  auto c = NewController(&authority, state.path());
  base::SecretArray<32> key;
  std::atomic<int> succeeded{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (c->Unlock("Name", key).ok()) ++succeeded;
    });
  }
  // Destroying a jthread joins it, so the count is final before it is read.
  threads.clear();
  EXPECT_EQ(succeeded.load(), 1);
}

TEST(Controller, RuntimeModeKeepsOnlyTheServiceValue) {
  auto c = NewController(nullptr, "/nonexistent/state.zlv");
  EXPECT_EQ(c->RuntimeMode(), "desktop-gui");
  c->SetRuntimeMode("windows-service");
  EXPECT_EQ(c->RuntimeMode(), "windows-service");
  c->SetRuntimeMode("headless");
  EXPECT_EQ(c->RuntimeMode(), "desktop-gui");
  // Lock without a host to record to.
  EXPECT_TRUE(c->Lock(base::Context::Background()).ok());
}

}  // namespace
}  // namespace zelvane::servermode
