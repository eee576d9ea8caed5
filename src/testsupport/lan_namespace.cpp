/*
 * Gives a test a network of its own by running the test twice, and tells the two runs apart by one
 * environment variable. Without it the constructor makes a temporary folder, starts this binary
 * again under unshare for the current test alone, and turns the exit result and the files left in
 * that folder into a skip reason, a failure or neither. With it the constructor builds the
 * interfaces and a matching sysfs tree in the same folder, and the test body goes on. The inner
 * run must write its report before any other set-up, because an empty report reads outside as a
 * namespace that could not be made.
 */
#include "testsupport/lan_namespace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/format.h"
#include "childproc/childproc.h"
#include "platform/netif.h"

extern char** environ;

namespace zelvane::testsupport {
namespace {

constexpr const char* kDirEnv = kNamespaceDirEnv;

// A file that cannot be opened gives an empty string, not an error. runOutside relies on this: a
// missing report means the test never began.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// The fixed places come first, so ip is found even where PATH leaves out the sbin folders.
base::Result<std::string> findIp() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return childproc::LookPath("ip");
}

// The error keeps r.err in its chain and carries the whole command and its stderr, as in "ip link
// set lo up: ...".
base::Status runIp(const std::string& ipPath, const std::vector<std::string>& args) {
  childproc::Spec spec;
  spec.executable = ipPath;
  spec.args = args;
  spec.env = childproc::MinimalEnvironment(ipPath);
  spec.timeout = std::chrono::seconds(10);
  childproc::RunResult r = childproc::Run(base::Context::Background(), spec);
  if (!r.err) return base::Ok();
  std::string line = "ip";
  for (const std::string& a : args) line += " " + a;
  return base::Errorf("%s: %w: %s", line, r.err, text(r.stderrData));
}

// name's entry of the fixture's sysfs tree, as the kernel would show kind.
base::Status writeSysfsEntry(const std::string& sysfsRoot, const std::string& name, FixtureKind kind) {
  // Returns before touching the tree, so an entry written earlier under this name stays.
  if (kind == FixtureKind::Missing) return base::Ok();
  const std::string dir = sysfsRoot + "/class/net/" + name;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const bool tunnel = kind == FixtureKind::Tunnel;
  writeAll(dir + "/type", tunnel ? "65534\n" : "1\n");
  if (kind == FixtureKind::Ethernet || kind == FixtureKind::WiFi) std::filesystem::create_directories(dir + "/device", ec);
  if (kind == FixtureKind::WiFi) std::filesystem::create_directories(dir + "/wireless", ec);
  if (kind == FixtureKind::Tap) writeAll(dir + "/tun_flags", "0x1002\n");
  if (ec) return base::Errorf("make %s: %s", dir, ec.message());
  return base::Ok();
}

// A veth reports running only once both ends are up, and the kernel
// publishes that a moment later.
base::Status waitRunning(const std::string& sysfsRoot, const std::vector<std::string>& names) {
  // The deadline is tested only after a listing, so the interfaces are looked at once at least. A
  // listing that fails ends the wait at once and is not retried.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto listed = platform::ListNetworkInterfaces(platform::InterfaceRoots{sysfsRoot, "/proc"});
    if (!listed.ok()) return listed.error();
    std::size_t running = 0;
    for (const platform::NetworkInterface& i : *listed) {
      for (const std::string& n : names) running += (i.Name == n && i.Up) ? 1 : 0;
    }
    if (running == names.size()) return base::Ok();
    if (std::chrono::steady_clock::now() > deadline) {
      return base::NewError("the namespace's interfaces did not come up and run within 5 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

using setUpResult = LANNamespaceSetUp;

// Stops at the first failure. Skip goes with two of them only, a missing ip and a refused veth
// pair; the rest are faults.
setUpResult setUp(const LANNamespaceOptions& options, const std::string& sysfsRoot, std::string* ipPathOut) {
  auto ip = findIp();
  if (!ip.ok()) return {base::Errorf("no ip command (iproute2): %w", ip.error()), true};
  // Filled in before any step that changes the network, so LANNamespace::Ip still works after a
  // later step has failed.
  if (ipPathOut != nullptr) *ipPathOut = *ip;
  std::vector<VethSpec> pairs;
  pairs.push_back(VethSpec{kLANInterfaceName, kPeerInterfaceName, std::string(kLANAddress) + "/24",
                           std::string(kPeerAddress) + "/24", FixtureKind::Ethernet, FixtureKind::Virtual});
  pairs.insert(pairs.end(), options.Extra.begin(), options.Extra.end());

  // A new network namespace starts with its loopback down.
  if (base::Status st = runIp(*ip, {"link", "set", "lo", "up"}); !st.ok()) return {st.error()};
  std::error_code ec;
  // lo is not one of the pairs below, so its entry is written here by hand.
  std::filesystem::create_directories(sysfsRoot + "/class/net/lo", ec);
  if (ec) return {base::Errorf("make %s: %s", sysfsRoot, ec.message())};
  writeAll(sysfsRoot + "/class/net/lo/type", "772\n");
  std::vector<std::string> names;
  for (const VethSpec& v : pairs) {
    // One command makes both ends, so the peer already exists when the loop below gives it an
    // address and brings it up.
    if (base::Status st = runIp(*ip, {"link", "add", v.Name, "type", "veth", "peer", "name", v.PeerName}); !st.ok()) {
      return {base::Errorf("no veth pair in the namespace: %w", st.error()), true};
    }
    for (const auto& [name, address, kind] :
         {std::tuple{v.Name, v.Address, v.Kind}, std::tuple{v.PeerName, v.PeerAddress, v.PeerKind}}) {
      if (!address.empty()) {
        if (base::Status st = runIp(*ip, {"addr", "add", address, "dev", name}); !st.ok()) return {st.error()};
      }
      if (base::Status st = runIp(*ip, {"link", "set", name, "up"}); !st.ok()) return {st.error()};
      names.push_back(name);
      // Has to come before waitRunning, which lists interfaces from this same tree.
      if (base::Status st = writeSysfsEntry(sysfsRoot, name, kind); !st.ok()) return {st.error()};
    }
  }
  if (base::Status st = waitRunning(sysfsRoot, names); !st.ok()) return {st.error()};
  return {};
}

}  // namespace

LANNamespaceSetUp SetUpLANNamespace(const LANNamespaceOptions& options, const std::string& sysfsRoot,
                                    std::string* ipPath) {
  return setUp(options, sysfsRoot, ipPath);
}

// An empty variable counts as unset, so such a process takes the outside path.
LANNamespace::LANNamespace(LANNamespaceOptions options) {
  const char* dir = std::getenv(kDirEnv);
  if (dir == nullptr || *dir == '\0') {
    outside_ = true;
    runOutside(options);
    return;
  }
  sysfsRoot_ = std::string(dir) + "/sys";
  setUpInside(options);
}

void LANNamespace::runOutside(const LANNamespaceOptions& options) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) {
    failure_ = "the LAN namespace fixture runs only inside a test";
    return;
  }
  auto unshare = childproc::LookPath("unshare");
  if (!unshare.ok()) {
    skipReason_ = "no network namespace: the unshare program (util-linux) is missing";
    return;
  }
  if (options.KeepUsers && ::geteuid() != 0) {
    skipReason_ = "a namespace that keeps every user needs root";
    return;
  }
  std::error_code ec;
  // The link is resolved here because unshare would find itself, not this test, behind
  // /proc/self/exe.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    failure_ = "cannot find this test program: " + ec.message();
    return;
  }
  // mkdtemp replaces the X's in place, so the string must be writable and holds the real path only
  // after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelvane-netns-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    failure_ = "cannot make the namespace's folder";
    return;
  }
  const std::string work = tmpl;
  const std::string report = work + "/report";

  childproc::Spec spec;
  spec.executable = *unshare;
  // -r maps the caller to root in a new user namespace, which lets ip change the network without
  // real root; -n alone makes no user namespace, hence the root check above. Disabled tests are
  // allowed so that one chosen by hand also runs inside.
  spec.args = {options.KeepUsers ? "-n" : "-rn", self, std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name(),
               "--gtest_also_run_disabled_tests", "--gtest_color=no", "--gtest_output=json:" + work + "/result.json"};
  // An old, perhaps empty, value is dropped so that the variable appears once and the inner run
  // cannot read the wrong one.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with(std::string(kDirEnv) + "=")) continue;
    spec.env.emplace_back(*e);
  }
  spec.env.push_back(std::string(kDirEnv) + "=" + work);
  spec.stdoutLimit = 16 << 20;
  spec.stderrLimit = 16 << 20;
  spec.timeout = std::chrono::seconds(options.TimeoutSeconds);
  childproc::RunResult r = childproc::Run(base::Context::Background(), spec);

  const std::string output = text(r.stdoutData) + text(r.stderrData);
  // Both files must be read before remove_all deletes the folder.
  const std::string state = readAll(report);
  // A skip of the test's own inside shows only in gtest's report.
  bool skippedInside = false;
  // With exceptions off, a missing or cut-off file parses to a discarded value, which is no
  // object, and skippedInside stays false.
  if (auto result = nlohmann::json::parse(readAll(work + "/result.json"), nullptr, false); result.is_object()) {
    for (const auto& suite : result.value("testsuites", nlohmann::json::array())) {
      for (const auto& test : suite.value("testsuite", nlohmann::json::array())) {
        skippedInside = skippedInside || test.value("result", "") == "SKIPPED";
      }
    }
  }
  std::filesystem::remove_all(work, ec);
  std::fputs(output.c_str(), stdout);
  std::fflush(stdout);

  // The order of these checks matters: the report is judged first, then the exit result. If none
  // applies, both strings stay empty and the test passes outside.
  if (state.empty()) {
    // The test never began inside: the namespace itself could not be made.
    std::string why = r.err ? r.err.Text() : std::string("the re-run ended before the test began");
    skipReason_ = "no network namespace (unshare -rn: " + why + "): " + text(r.stderrData);
    return;
  }
  // "skip\n" is five characters, so "skip\nno ip command" gives "no ip command".
  if (state.starts_with("skip\n")) {
    skipReason_ = state.substr(5);
    return;
  }
  // Needs a clean exit too, so a test that failed and then skipped is still reported as failed.
  if (!r.err && skippedInside) {
    skipReason_ = "skipped inside its namespace; its output above says why";
    return;
  }
  if (r.timedOut) {
    failure_ = "the test did not end inside its namespace within " + std::to_string(options.TimeoutSeconds) + " s";
  } else if (r.err) {
    failure_ = "the test failed inside its namespace (" + r.err.Text() + "); its output is above";
  }
}

void LANNamespace::setUpInside(const LANNamespaceOptions& options) {
  const std::string report = std::string(std::getenv(kDirEnv)) + "/report";
  // Tells the outside run that the test began; a crash from here on counts as a failure, not as a
  // missing namespace.
  writeAll(report, "inside\n");
  setUpResult r = setUp(options, sysfsRoot_, &ipPath_);
  // The report is overwritten with the reason, which the outside run then shows as its own. The
  // interface roots are left unchanged.
  if (r.Err && r.Skip) {
    skipReason_ = r.Err.Text();
    writeAll(report, "skip\n" + skipReason_);
    return;
  }
  // ADD_FAILURE does not stop the test: the roots below are still switched and the body still
  // runs.
  if (r.Err) {
    // Not a skip: a namespace that has a veth but refuses the rest is a
    // fault worth seeing.
    ADD_FAILURE() << "setting the LAN namespace up: " << r.Err.Text();
  }
  // Starts from the present defaults so that only the sysfs root changes.
  platform::InterfaceRoots roots = platform::DefaultInterfaceRoots();
  roots.Sysfs = sysfsRoot_;
  platform::SetDefaultInterfaceRoots(roots);
  ::setenv(kSysfsRootEnv, sysfsRoot_.c_str(), 1);
}

// ipPath_ is set only inside, so a call from the outside process returns an error and leaves the
// host's interfaces alone.
base::Status LANNamespace::Ip(const std::vector<std::string>& args) const {
  if (ipPath_.empty()) return base::NewError("the LAN namespace has no ip command");
  return runIp(ipPath_, args);
}

base::Status LANNamespace::WaitRunning(const std::vector<std::string>& names) const {
  return waitRunning(sysfsRoot_, names);
}

base::Status LANNamespace::WriteSysfsEntry(const std::string& name, FixtureKind kind) const {
  return writeSysfsEntry(sysfsRoot_, name, kind);
}

}  // namespace zelvane::testsupport
