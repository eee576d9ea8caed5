#include "servermode/controller.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zelvane::servermode {
namespace {

class RecordingAuthority final : public Authority {
public:
  void RecordRemoteDiagnostic(const std::string& category, const std::string& name,
                              const diagnostics::Fields&) override {
    std::lock_guard lock(mu);
    events.emplace_back(category, name);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
};

TEST(Controller, UnlockTwiceIsRefusedUntilLocked) {
  RecordingAuthority authority;
  auto c = NewController(&authority, "/tmp/unused-state.zlv");
  EXPECT_FALSE(c->Unlocked());
  base::SecretArray<32> key;

  ASSERT_TRUE(c->Unlock("Desk Zelvane", key).ok());
  EXPECT_TRUE(c->Unlocked());
  EXPECT_EQ(c->FriendlyName(), "Desk Zelvane");

  base::Status again = c->Unlock("Other", key);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again.error(), ErrAlreadyRunning));
  EXPECT_EQ(again.error().Text(), "server mode: already running");
  EXPECT_EQ(c->FriendlyName(), "Desk Zelvane");

  ASSERT_TRUE(c->Lock(base::Context::Background()).ok());
  EXPECT_FALSE(c->Unlocked());
  EXPECT_EQ(c->FriendlyName(), "");
  ASSERT_EQ(authority.events.size(), 1u);
  EXPECT_EQ(authority.events[0], (std::pair<std::string, std::string>{"Server", "Locked"}));

  ASSERT_TRUE(c->Unlock("Desk Zelvane", key).ok());
}

TEST(Controller, ConcurrentUnlocksLetExactlyOneThrough) {
  RecordingAuthority authority;
  auto c = NewController(&authority, "/tmp/unused-state.zlv");
  base::SecretArray<32> key;
  std::atomic<int> succeeded{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (c->Unlock("Name", key).ok()) ++succeeded;
    });
  }
  threads.clear();
  EXPECT_EQ(succeeded.load(), 1);
}

TEST(Controller, RuntimeModeKeepsOnlyTheServiceValue) {
  auto c = NewController(nullptr, "/tmp/unused-state.zlv");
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
