// Shared fixtures of the library's tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/clock.h"
#include "catalogue/catalogue.h"
#include "library/service.h"
#include "profile/profile.h"

namespace zelvane::library {

// Reaches the parts of a Service that the unlock, lock and run paths use.
struct ServiceTestAccess {
  static void setScope(Service& s, LibraryScope scope) { s.setSessionScope(std::move(scope)); }
  static LibraryScope scope(Service& s) { return s.sessionScope(); }
  static void setTaskCatalogue(Service& s, catalogue::Catalogue* c) { s.setTaskCatalogue(c); }
  static std::mutex& mu(Service& s) { return s.mu; }
  static std::mutex& taskMu(Service& s) { return s.taskMu; }
  static ReleaseFunc beginCriticalMediaWork(Service& s) { return s.beginCriticalMediaWork(); }
  static mediaWorkloadCoordinator& workload(Service& s) { return *s.workload; }
  // Installs a thumbnail job; returns a reader of its status state.
  static void setThumbnailJob(Service& s, bool cancellable, std::function<void()> cancel) {
    std::lock_guard lock(s.thumbnailMu);
    s.thumbnailJob = std::make_shared<Service::thumbnailJobState>();
    s.thumbnailJob->StatusState = "generating";
    s.thumbnailJob->StatusCancellable = cancellable;
    s.thumbnailJob->cancelCurrent = std::move(cancel);
  }
  static std::string thumbnailState(Service& s) {
    std::lock_guard lock(s.thumbnailMu);
    return s.thumbnailJob ? s.thumbnailJob->StatusState : "";
  }
  // The open catalogue (null while locked); take mu around its use when
  // other threads may lock.
  static std::shared_ptr<catalogue::Catalogue> catalogue(Service& s) {
    std::lock_guard held(s.mu);
    return s.catalogue;
  }
  struct keyState {
    bool masterZero, catalogueKeyZero, mediaKeyZero, thumbnailKeyZero, verifierZero;
    std::size_t ringSize;
    bool allZero() const {
      return masterZero && catalogueKeyZero && mediaKeyZero && thumbnailKeyZero && verifierZero && ringSize == 0;
    }
  };
  static keyState keys(Service& s) {
    std::lock_guard held(s.mu);
    keyState k{s.master.IsZero(), s.catalogueKey.IsZero(), s.mediaKey.IsZero(), s.thumbnailCacheKey.IsZero(),
               false, 0};
    {
      std::lock_guard sl(s.sessionMu);
      k.verifierZero = s.unlockVerifier.IsZero();
    }
    std::shared_lock vl(s.vaultMu);
    k.ringSize = s.vaultKeys.size();
    return k;
  }
  static std::vector<std::string> ringRoles(Service& s) {
    std::vector<std::string> out;
    for (const auto& e : s.vaultKeyRingCopy()) out.push_back(e.role);
    return out;
  }
  static cryptofile::Key mediaKey(Service& s) {
    std::lock_guard held(s.mu);
    return cryptofile::Key::CopyOf(s.mediaKey.view());
  }
  static base::Status loadRing(Service& s, const cryptofile::Key& initial) {
    std::lock_guard held(s.mu);
    return s.loadVaultKeyRing(base::Context(), initial);
  }
  static void setStableDelay(Service& s, std::chrono::nanoseconds d) { s.stableDelay = d; }
  // The file functions behind the seams.
  template <typename F>
  static void setMountedVolumes(Service& s, F f) { s.mountedVolumes = std::move(f); }
  template <typename F>
  static void setRootIdentity(Service& s, F f) { s.rootIdentity = std::move(f); }
};

// The cheapest Argon2id cost the profile accepts, so tests that create and
// unlock profiles stay fast.
inline constexpr profile::Params kTestWrapParams{1, 32768, 1};
inline constexpr std::string_view kTestPassword = "correct horse battery";
inline constexpr std::string_view kTestFamilyPassword = "family movie night";

class TempFolder {
public:
  TempFolder() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::path(testing::TempDir()) /
            ("library-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" + std::to_string(::getpid()));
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

}  // namespace zelvane::library
