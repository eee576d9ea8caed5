// The LAN namespace for tests that are scripts rather than C++ (the
// window's end-to-end run, say):
//
//   zelvane_lan_namespace [--extra NAME,PEER,ADDRESS,PEERADDRESS,KIND]... -- COMMAND [ARG]...
//
// runs COMMAND inside a new user and network namespace set up as the C++
// fixture sets it up (lo, zvlan0 10.77.0.1/24 wired Ethernet, zvpeer0
// 10.77.0.2/24), with ZELVANE_NETNS_SYSFS_ROOT naming the fixture's sysfs
// tree (pass it to the program as "--zelvane-test-sysfs-root"),
// ZELVANE_NETNS_LAN_ADDRESS and ZELVANE_NETNS_PEER_ADDRESS. KIND is one of
// ethernet, wifi, virtual, tap, tunnel, missing. Exits with COMMAND's status,
// or 77 (skipped) when no namespace or veth can be made here.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "childproc/childproc.h"
#include "testsupport/lan_namespace.h"

extern char** environ;

namespace {

using namespace zelvane;
using testsupport::FixtureKind;

constexpr int kSkip = 77;

bool parseKind(const std::string& s, FixtureKind* kind) {
  static const std::pair<const char*, FixtureKind> kinds[] = {
      {"ethernet", FixtureKind::Ethernet}, {"wifi", FixtureKind::WiFi},     {"virtual", FixtureKind::Virtual},
      {"tap", FixtureKind::Tap},           {"tunnel", FixtureKind::Tunnel}, {"missing", FixtureKind::Missing}};
  for (const auto& [name, k] : kinds) {
    if (s == name) {
      *kind = k;
      return true;
    }
  }
  return false;
}

bool parseExtra(const std::string& text, testsupport::VethSpec* spec) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 5 || parts[0].empty() || parts[1].empty()) return false;
  spec->Name = parts[0];
  spec->PeerName = parts[1];
  spec->Address = parts[2];
  spec->PeerAddress = parts[3];
  spec->PeerKind = FixtureKind::Virtual;
  return parseKind(parts[4], &spec->Kind);
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int usage() {
  std::fputs(
      "usage: zelvane_lan_namespace [--extra NAME,PEER,ADDRESS,PEERADDRESS,KIND]... -- COMMAND [ARG]...\n", stderr);
  return 2;
}

// Outside: the same words again under "unshare -rn", in a folder of its own.
int runOutside(const std::vector<std::string>& words) {
  auto unshare = childproc::LookPath("unshare");
  if (!unshare.ok()) {
    std::fputs("skipped: no network namespace: the unshare program (util-linux) is missing\n", stderr);
    return kSkip;
  }
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return 1;
  std::string work = (std::filesystem::temp_directory_path() / "zelvane-netns-XXXXXX").string();
  if (::mkdtemp(work.data()) == nullptr) return 1;

  std::vector<std::string> argv = {*unshare, "-rn", self};
  argv.insert(argv.end(), words.begin(), words.end());
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "ZELVANE_NETNS_DIR=", 18) != 0) env.emplace_back(*e);
  }
  env.push_back(std::string(testsupport::kNamespaceDirEnv) + "=" + work);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, unshare->c_str(), nullptr, nullptr, cargv.data(), cenv.data());
  int code = rc == 0 ? waitFor(pid) : 1;
  const bool began = std::filesystem::exists(work + "/report", ec);
  std::filesystem::remove_all(work, ec);
  if (!began) {
    std::fputs("skipped: no network namespace could be made here (unshare -rn failed)\n", stderr);
    return kSkip;
  }
  return code;
}

int runInside(const testsupport::LANNamespaceOptions& options, const std::vector<std::string>& command) {
  const std::string work = std::getenv(testsupport::kNamespaceDirEnv);
  std::ofstream(work + "/report") << "inside\n";
  const std::string sysfs = work + "/sys";
  testsupport::LANNamespaceSetUp r = testsupport::SetUpLANNamespace(options, sysfs);
  if (r.Err) {
    std::fprintf(stderr, "%s: %s\n", r.Skip ? "skipped" : "zelvane_lan_namespace", r.Err.Text().c_str());
    return r.Skip ? kSkip : 1;
  }
  ::setenv(testsupport::kSysfsRootEnv, sysfs.c_str(), 1);
  ::setenv("ZELVANE_NETNS_LAN_ADDRESS", testsupport::kLANAddress, 1);
  ::setenv("ZELVANE_NETNS_PEER_ADDRESS", testsupport::kPeerAddress, 1);
  ::unsetenv(testsupport::kNamespaceDirEnv);
  std::vector<std::string> args = command;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // A child rather than exec, so the folder outlives nothing it needs: the
  // outside process removes it once this one ends.
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ);
  if (rc != 0) {
    std::fprintf(stderr, "zelvane_lan_namespace: cannot start %s: %s\n", cargv[0], std::strerror(rc));
    return 127;
  }
  return waitFor(pid);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  testsupport::LANNamespaceOptions options;
  std::vector<std::string> command;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--") {
      command.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    if (words[i] == "--extra" && i + 1 < words.size()) {
      testsupport::VethSpec spec;
      if (!parseExtra(words[++i], &spec)) return usage();
      options.Extra.push_back(spec);
      continue;
    }
    return usage();
  }
  if (command.empty()) return usage();
  const char* dir = std::getenv(testsupport::kNamespaceDirEnv);
  if (dir == nullptr || *dir == '\0') return runOutside(words);
  return runInside(options, command);
}
