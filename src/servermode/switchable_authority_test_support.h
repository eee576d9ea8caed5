// For tests: a host that serves nothing and refuses every password, under
// the epoch 7, whose lock state the test switches.
#pragma once

#include <atomic>

#include "servermode/host.h"

namespace zelvane::servermode::testing {

class SwitchableAuthority final : public Authority {
public:
  bool IsUnlocked(std::uint64_t epoch) override { return epoch == 7 && unlocked.load(); }
  base::Result<MediaSource> OpenRemoteMedia(const base::Context&, std::string_view, std::uint64_t) override {
    return ErrRefused;
  }
  void RecordRemoteDiagnostic(const std::string& category, const std::string& name,
                              const diagnostics::Fields&) override {
    if (onRecord) onRecord(category, name);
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
  std::uint64_t SecurityEpoch() override { return 7; }
  base::Status VerifyPassword(const base::Context&, base::ByteView, std::uint64_t) override { return ErrRefused; }

  std::atomic<bool> unlocked{true};
  // Called for every diagnostic, before anything else reads it.
  std::function<void(const std::string& category, const std::string& name)> onRecord;
};

}  // namespace zelvane::servermode::testing
