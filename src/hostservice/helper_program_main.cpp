// A small stand-in for the program in the helper tests: the same service
// words as the program (the service and its five helpers), with
// the test's places read from the file the environment names, and a
// "--desktop" word that runs one Manager operation as the desktop of the
// owner after "--owner" would and prints its outcome. As the service it
// takes the logind bus and a slowed LAN start from the environment. Built
// for the tests only.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/text.h"
#include "hostservice/helpers.h"
#include "hostservice/manager.h"
#include "hostservice/runtime.h"
#include "hostservice/server_host.h"
#include "hostservice/test_places_file.h"

using namespace zelvane;

namespace {
std::string value(const std::vector<std::string>& w, const std::string& name) {
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] == name) return std::string(base::TrimSpace(w[i + 1]));
  }
  return "";
}
bool has(const std::vector<std::string>& w, const std::string& word) {
  for (const auto& x : w) {
    if (x == word) return true;
  }
  return false;
}
// The library's server host with its LAN start held back by the
// milliseconds ZELVANE_TEST_LAN_START_DELAY_MS names (within the start's
// own limit), as a slow network start of a real machine would.
class SlowStartServerHost final : public hostservice::ServerModeHost {
public:
  SlowStartServerHost(std::unique_ptr<hostservice::ServerModeHost> inner, std::chrono::milliseconds delay)
      : inner_(std::move(inner)), delay_(delay) {}
  base::Status StartServerMode(const base::Context& ctx, std::int64_t port) override {
    if (ctx.WaitFor(delay_)) return ctx.Err();
    return inner_->StartServerMode(ctx, port);
  }
  hostservice::HostServerStatus ServerStatus() override { return inner_->ServerStatus(); }
  base::Status RenameServerMode(const std::string& name) override { return inner_->RenameServerMode(name); }
  base::Status RevokeRemoteDevice(const std::string& id) override { return inner_->RevokeRemoteDevice(id); }
  base::Status RevokeRemoteSession(const std::string& id) override { return inner_->RevokeRemoteSession(id); }
  base::Status UpdateCastingSettings(const hostservice::CastingSettingsView& s) override {
    return inner_->UpdateCastingSettings(s);
  }
  base::Status StopCastSession(const std::string& id) override { return inner_->StopCastSession(id); }
  base::Status ApproveRemotePairing(const std::string& id) override { return inner_->ApproveRemotePairing(id); }
  base::Status RejectRemotePairing(const std::string& id) override { return inner_->RejectRemotePairing(id); }

private:
  std::unique_ptr<hostservice::ServerModeHost> inner_;
  std::chrono::milliseconds delay_;
};

hostservice::ServiceProcessOptions serviceOptions() {
  hostservice::ServiceProcessOptions o = hostservice::libraryServiceProcessOptions();
  if (const char* bus = std::getenv("ZELVANE_TEST_LOGIND_BUS")) o.logindBus = bus;
  if (const char* ms = std::getenv("ZELVANE_TEST_LAN_START_DELAY_MS"); ms && std::atoi(ms) > 0) {
    const std::chrono::milliseconds delay(std::atoi(ms));
    o.runtime.serverMode = [inner = o.runtime.serverMode, delay](library::Service& library) {
      return std::unique_ptr<hostservice::ServerModeHost>(new SlowStartServerHost(inner(library), delay));
    };
  }
  return o;
}

int finish(const base::Error& err) {
  if (err) std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
  return err ? 1 : 0;
}
}  // namespace

int main(int argc, char** argv) {
  base::InitProcess();
  hostservice::testing::usePlacesFileIfNamed();
  std::vector<std::string> w(argv + 1, argv + argc);
  if (w.empty()) return 2;
  const std::string dataDir = value(w, "--data-dir");
  const std::string id = value(w, "--service-operation-id");
  if (w[0] == "--service") {
    return finish(hostservice::RunWindowsService(dataDir, serviceOptions()));
  }
  if (w[0] == "--service-install") {
    std::vector<std::string> roots;
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == "--service-library-root") roots.push_back(w[++i]);
    }
    return finish(hostservice::RunInstallHelper(dataDir, value(w, "--owner-sid"), id, roots));
  }
  if (w[0] == "--service-update") {
    return finish(hostservice::RunUpdateHelper(dataDir, id, has(w, "--restart-automatic"), value(w, "--service-mode")));
  }
  if (w[0] == "--service-apply-mode") return finish(hostservice::RunModeHelper(dataDir, id, value(w, "--service-mode")));
  if (w[0] == "--service-grant-library-access") {
    std::vector<std::string> roots;
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == "--service-library-root") roots.push_back(w[++i]);
    }
    return finish(hostservice::RunLibraryAccessHelper(dataDir, id, roots));
  }
  if (w[0] == "--service-remove") return finish(hostservice::RunRemoveHelper(dataDir));
  if (w[0] == "--desktop" && w.size() >= 3) {
    auto m = hostservice::Manager::NewManagerForOwner(w[2], value(w, "--owner"));
    if (!m.ok()) return finish(m.error());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(150));
    base::Error err;
    if (w[1] == "install" && w.size() >= 4) err = (*m)->InstallWithOperation(ctx, {}, w[3]).err;
    if (w[1] == "update") err = (*m)->Update(ctx).err;
    cancel();
    std::printf("%s\n", err ? err.Text().c_str() : "OK");
    return 0;
  }
  return 2;
}
