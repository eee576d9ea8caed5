// Shared fixtures of the library's tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/clock.h"
#include "catalogue/catalogue.h"
#include "library/service.h"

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
};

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

private:
  std::filesystem::path path_;
};

}  // namespace zelvane::library
