// For tests: hosts that serve nothing and refuse every password; the
// switchable one is under the epoch 7, and the test switches its lock state.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "servermode/host.h"

namespace zelvane::servermode::testing {

// A host with nothing to serve: every catalogue and media call and every
// password is refused. The fakes below and the tests' own add what they
// watch or switch.
class RefusingAuthority : public Authority {
public:
  base::Result<MediaSource> OpenRemoteMedia(const base::Context&, std::string_view, std::uint64_t) override {
    return ErrRefused;
  }
  base::Result<CataloguePage> RemoteCatalogue(const base::Context&, std::string_view, std::int64_t, std::int64_t,
                                              std::uint64_t) override {
    return ErrRefused;
  }
  base::Result<servermode::RemoteMedia> RemoteMedia(const base::Context&, std::string_view, std::uint64_t) override {
    return ErrRefused;
  }
  base::Result<ThumbnailSource> RemoteThumbnail(const base::Context&, std::string_view, std::uint64_t) override {
    return ErrRefused;
  }
  base::Status VerifyPassword(const base::Context&, base::ByteView, std::uint64_t) override { return ErrRefused; }
};

class SwitchableAuthority final : public RefusingAuthority {
public:
  bool IsUnlocked(std::uint64_t epoch) override { return epoch == 7 && unlocked.load(); }
  void RecordRemoteDiagnostic(const std::string& category, const std::string& name,
                              const diagnostics::Fields&) override {
    if (onRecord) onRecord(category, name);
  }
  std::uint64_t SecurityEpoch() override { return 7; }

  std::atomic<bool> unlocked{true};
  // Called for every diagnostic, before anything else reads it.
  std::function<void(const std::string& category, const std::string& name)> onRecord;
};

}  // namespace zelvane::servermode::testing
