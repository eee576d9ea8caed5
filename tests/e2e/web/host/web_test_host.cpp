// The browser suite's host: a library in temporary folders with the given
// media protected, a Family password with some items visible to it, server
// mode started through the Service on a fixed port, and the running
// certificate trusted in the suite's NSS databases (the browser's HOME).
// Test builds only.
//
//   web_test_host --data DIR --media DIR --home DIR --port N --password P
//                 --family-password F --family-visible NAME[,NAME...]
//
// Prints one JSON line when ready ({"url", ...}) and then answers one JSON
// line per command read from standard input:
//   status   the server-mode status
//   revoke   ends every remote session
//   lock     locks the library (which stops the server)
//   unlock   unlocks and starts again with the same identity
//   stop     stops the server, the library staying unlocked
//   start    starts it again on the same port
//   restart  stops, forgets the server's state (a new identity), unlocks,
//            starts on the same port and trusts the new certificate
//   quit
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "library/family_views.h"
#include "library/scan_import.h"
#include "library/server_mode.h"
#include "library/service.h"
#include "library/test_support.h"
#include "servermode/browser_trust.h"
#include "servermode/controller.h"
#include "servermode/state.h"

namespace fs = std::filesystem;
using namespace zelvane;
using json = nlohmann::ordered_json;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::cout << json{{"error", what}}.dump() << std::endl;
  std::exit(1);
}

struct Args {
  std::string data, media, home, password, familyPassword;
  std::vector<std::string> familyVisible;
  int port = 0;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--data") a.data = v;
    else if (k == "--media") a.media = v;
    else if (k == "--home") a.home = v;
    else if (k == "--password") a.password = v;
    else if (k == "--family-password") a.familyPassword = v;
    else if (k == "--port") a.port = std::stoi(v);
    else if (k == "--family-visible") {
      std::stringstream ss(v);
      for (std::string n; std::getline(ss, n, ',');) a.familyVisible.push_back(n);
    } else fail("unknown argument " + k);
  }
  if (a.data.empty() || a.media.empty() || a.home.empty() || a.password.empty() || a.port == 0) fail("missing arguments");
  return a;
}

class Host {
public:
  explicit Host(Args a) : args_(std::move(a)) {}

  void setUp() {
    auto made = library::New(args_.data, library::testServiceOptions());
    if (!made.ok()) fail("new service: " + made.error().Text());
    s_ = std::move(*made);
    auto created = s_->CreateProfile(args_.password, (fs::path(args_.data).parent_path() / "recovery.zlvrecovery").string());
    if (!created.ok()) fail("create profile: " + created.error().Text());
    auto out = s_->ProtectFolderWithModeControlled(ctx_, args_.media, "fast", nullptr, nullptr);
    if (out.err) fail("protect: " + out.err.Text());
    if (!args_.familyPassword.empty()) {
      auto fam = s_->SetFamilyPassword(args_.familyPassword);
      if (!fam.ok()) fail("family password: " + fam.error().Text());
      auto assets = s_->ListAssets(ctx_, "");
      if (!assets.ok()) fail("list: " + assets.error().Text());
      for (const auto& v : *assets) {
        for (const auto& n : args_.familyVisible) {
          if (v.Name != n) continue;
          if (auto st = s_->SetAssetFamilyVisible(ctx_, v.ID, true); !st.ok()) fail("family visible: " + st.error().Text());
        }
      }
    }
    start();
  }

  // Starts on the port and trusts the certificate the server presents.
  void start() {
    auto started = s_->StartServerMode(ctx_, args_.port);
    if (started.err) fail("start: " + started.err.Text());
    auto& c = library::ServiceTestAccess::remote(*s_);
    const base::Bytes der = c.CurrentCertificateDER();
    if (der.empty()) fail("no running certificate");
    auto store = servermode::NewNSSTrustStore(args_.home);
    if (!store->Supported()) fail("no NSS database can be written under " + args_.home);
    if (!previous_.empty()) (void)store->Remove(previous_);
    if (auto st = store->Install(der); !st.ok()) fail("trust: " + st.error().Text());
    previous_ = sha1(der);
    auto status = s_->ServerModeStatus();
    json ready;
    auto urls = servermode::browserURLsForAddresses(status.Addresses, status.Port);
    if (urls.empty()) fail("no browser URL");
    ready["url"] = urls.front();
    ready["urls"] = urls;
    ready["serverId"] = status.ServerID;
    ready["fingerprint"] = status.ServerFingerprint;
    std::cout << ready.dump() << std::endl;
  }

  void command(const std::string& cmd) {
    if (cmd == "status") {
      std::cout << statusJSON().dump() << std::endl;
    } else if (cmd == "revoke") {
      int n = 0;
      for (const auto& sv : s_->ServerModeStatus().Sessions) {
        if (!s_->RevokeRemoteSession(sv.ID).err) ++n;
      }
      std::cout << json{{"revoked", n}}.dump() << std::endl;
    } else if (cmd == "lock") {
      s_->Lock();
      std::cout << json{{"locked", true}}.dump() << std::endl;
    } else if (cmd == "unlock") {
      auto unlocked = s_->Unlock(args_.password);
      if (!unlocked.ok()) fail("unlock: " + unlocked.error().Text());
      start();
    } else if (cmd == "stop") {
      auto stopped = s_->StopServerMode(ctx_);
      if (stopped.err) fail("stop: " + stopped.err.Text());
      std::cout << json{{"stopped", true}}.dump() << std::endl;
    } else if (cmd == "start") {
      start();
    } else if (cmd == "restart") {
      auto stopped = s_->StopServerMode(ctx_);
      if (stopped.err) fail("stop: " + stopped.err.Text());
      s_->Lock();
      // The server's state file, wherever the library keeps it.
      std::error_code ec;
      std::vector<fs::path> states;
      for (const auto& e : fs::recursive_directory_iterator(args_.data, ec)) {
        if (e.path().filename() == servermode::kStateFileName) states.push_back(e.path());
      }
      if (states.empty()) fail("no server state file under " + args_.data);
      for (const auto& p : states) fs::remove(p, ec);
      auto unlocked = s_->Unlock(args_.password);
      if (!unlocked.ok()) fail("unlock: " + unlocked.error().Text());
      start();
    } else {
      std::cout << json{{"error", "unknown command " + cmd}}.dump() << std::endl;
    }
  }

  void shutDown() { (void)s_->Shutdown(ctx_); }

private:
  json statusJSON() {
    auto st = s_->ServerModeStatus();
    json sessions = json::array();
    for (const auto& sv : st.Sessions) sessions.push_back(json{{"id", sv.ID}, {"clientType", sv.ClientType}});
    return json{{"state", st.State}, {"port", st.Port}, {"sessions", sessions}, {"serverId", st.ServerID}};
  }

  static base::Bytes sha1(const base::Bytes& der);

  Args args_;
  base::Context ctx_;
  std::unique_ptr<library::Service> s_;
  base::Bytes previous_;
};

}  // namespace

#include <openssl/sha.h>

base::Bytes Host::sha1(const base::Bytes& der) {
  base::Bytes out(SHA_DIGEST_LENGTH);
  ::SHA1(der.data(), der.size(), out.data());
  return out;
}

int main(int argc, char** argv) {
  base::InitProcess();
  Host host(parse(argc, argv));
  host.setUp();
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    if (!line.empty()) host.command(line);
  }
  host.shutDown();
  return 0;
}
