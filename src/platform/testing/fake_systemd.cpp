#include "platform/testing/fake_systemd.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "platform/systemd_unit.h"

extern char** environ;

namespace zelvane::platform::testing {

// ---- OpenBus ----

OpenBus::OpenBus() {
  char dir[] = "/tmp/zelvane-openbus-XXXXXX";
  if (!::mkdtemp(dir)) return;
  // Kept at once, so the destructor cleans up after a later failure too. mkdtemp makes the folder
  // 0700, and the chmod opens it so that services running as other users can reach the socket.
  folder_ = dir;
  ::chmod(dir, 0755);
  const std::string conf = folder_ + "/bus.conf";
  {
    // The inner block closes the stream, and so writes the file out, before the daemon is started
    // to read it.
    std::ofstream out(conf);
    // The policy lets any user connect, own names and send, because the fake claims system names
    // and its services may run under another uid than the test.
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <listen>unix:path="
        << folder_
        << "/bus</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
  }
  const std::string cmd = "dbus-daemon --config-file=" + conf + " --fork --print-address=1 --print-pid=1 2>/dev/null";
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) return;
  char line[512];
  std::string addr;
  // The daemon prints its address first and its pid second.
  if (std::fgets(line, sizeof line, out)) addr = line;
  if (std::fgets(line, sizeof line, out)) pid_ = std::atoi(line);
  ::pclose(out);
  while (!addr.empty() && (addr.back() == '\n' || addr.back() == '\r')) addr.pop_back();
  // The address is published only together with a pid, so a non-empty address means a daemon the
  // destructor can stop.
  if (pid_ > 0) address = addr;
  ::chmod((folder_ + "/bus").c_str(), 0777);
}

// rmdir needs an empty folder, so the socket and the configuration are removed first. The daemon
// forked away from the test and is not waited for.
OpenBus::~OpenBus() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  if (!folder_.empty()) {
    std::remove((folder_ + "/bus").c_str());
    std::remove((folder_ + "/bus.conf").c_str());
    ::rmdir(folder_.c_str());
  }
}

// ---- FakeSystemd ----

namespace {
constexpr char kManagerIface[] = "org.freedesktop.systemd1.Manager";

// What the fake knows of one unit: the settings read from its file and the state of its process
// and job. Units are held by pointer and kept until the fake ends, so the address given to the bus
// callbacks stays valid.
struct Unit {
  std::string name;
  std::string path;  // object path
  std::string loadState = "not-found";
  std::string activeState = "inactive";
  std::string subState = "dead";
  // Enabled or disabled is remembered here alone; no links are made in the unit folder.
  std::string unitFileState;
  std::string fragmentPath;
  std::string description;
  // The file's time when it was last read; empty when the unit is missing or masked.
  std::optional<struct timespec> fragmentMtime;
  UnitSettings settings;
  std::vector<std::vector<std::string>> execStart;  // "$$" still doubled
  std::string user, group;
  std::string type = "simple";
  std::chrono::milliseconds startTimeout{90000}, stopTimeout{90000};
  // The code is a CLD_ value as in siginfo; the status is then an exit code or a signal number.
  std::int32_t execMainCode = 0, execMainStatus = 0;
  // Also the id of the process group, as spawn makes each service the leader of its own; 0 means
  // no process.
  pid_t pid = 0;
  // 0 means that no job is waiting to be reported.
  std::uint32_t jobID = 0;
  std::string jobPath;
  // The end of the start limit while activating and of the stop limit while deactivating; tick
  // ignores it in other states.
  std::chrono::steady_clock::time_point deadline{};
  std::optional<std::chrono::steady_clock::time_point> readyAt;  // a held-back READY=1
  // Set when a time limit ended in SIGKILL. onExit then counts the stop as failed, and spawn
  // clears it.
  bool killed = false;
  sd_bus_slot* unitSlot = nullptr;
  sd_bus_slot* serviceSlot = nullptr;
};

// Turns a systemd time into milliseconds: "500ms" gives 500, "1.5s" and a bare "1.5" give 1500,
// "2min" gives 120000. A missing value, or one that does not begin with a number, gives the
// default.
std::chrono::milliseconds parseSeconds(const std::optional<std::string>& v, std::chrono::milliseconds dflt) {
  if (!v) return dflt;
  std::string s = *v;
  double factor = 1000;
  // Must be tried before "s", since "500ms" ends with that as well.
  if (s.ends_with("ms")) {
    factor = 1, s.resize(s.size() - 2);
  } else if (s.ends_with("s")) {
    s.resize(s.size() - 1);
  } else if (s.ends_with("min")) {
    factor = 60000, s.resize(s.size() - 3);
  }
  try {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::stod(s) * factor));
  } catch (...) {
    return dflt;
  }
}

// Each character carries four random bits, so 32 of them make a 128-bit invocation id.
std::string randomHex(std::size_t n) {
  static std::random_device rd;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "0123456789abcdef"[rd() % 16];
  return out;
}
}  // namespace

// The state behind FakeSystemd. Once the thread runs, the bus handle is used by that thread alone,
// and mu guards the units, failures, answers and logs it shares with the test.
struct FakeSystemd::Impl {
  FakeSystemdOptions opt;
  sd_bus* bus = nullptr;
  int notifyFd = -1;
  std::string notifyName;  // without the leading "@"
  std::thread loop;
  std::atomic<bool> stop{false};
  // Set as the last step of the constructor's setup, so it tells a complete start from one that
  // gave up halfway.
  bool started = false;

  // Mutable because const readers such as calls() and mainPID() lock it too.
  mutable std::mutex mu;
  std::map<std::string, std::unique_ptr<Unit>> units;
  std::map<std::string, std::pair<int, std::string>> failures;  // method -> (calls left, error name)
  std::map<std::string, PolkitAnswer> polkit;
  std::map<std::string, std::map<std::string, std::string>> polkitDetails;
  std::vector<std::string> callLog;
  std::chrono::milliseconds readyDelay{0};
  bool noSigterm = false;
  // Starts at 1 because a jobID of 0 stands for no job.
  std::uint32_t nextJob = 1;

  // A call to fail now, as the test asked; fills the error.
  bool injectedFailure(const std::string& method, sd_bus_error* e) {
    // The call is logged before the decision, so calls() also shows the ones that were made to
    // fail.
    callLog.push_back(method);
    auto it = failures.find(method);
    if (it == failures.end()) return false;
    // With a count of 2 the first call lowers it to 1 and passes, the second lowers it to 0 and
    // fails. The entry is then erased, so the third passes again.
    if (--it->second.first > 0) return false;
    sd_bus_error_setf(e, it->second.second.c_str(), "injected failure of %s", method.c_str());
    failures.erase(it);
    return true;
  }

  // Creates the unit at its first mention, even when it has no file: it then has an object on the
  // bus with the state not-found. Later calls return the same Unit without reading the file again;
  // methodReload does that.
  Unit& unitNamed(const std::string& name) {
    auto& slot = units[name];
    if (!slot) {
      slot = std::make_unique<Unit>();
      slot->name = name;
      slot->path = unitObjectPath(name);
      registerUnit(*slot);
      loadUnit(*slot);
    }
    return *slot;
  }

  // Reads the file anew and replaces the settings, but leaves the process, the job and the active
  // state alone, so a reload does not disturb a running service.
  void loadUnit(Unit& u) {
    const std::string file = opt.unitDir + "/" + u.name;
    struct stat lst {};
    u.fragmentMtime.reset();
    // lstat looks at the link itself, which is what tells a masked unit from an ordinary one.
    if (::lstat(file.c_str(), &lst) != 0) {
      u.loadState = "not-found";
      u.unitFileState.clear();
      u.fragmentPath.clear();
      return;
    }
    char target[256];
    ssize_t n = S_ISLNK(lst.st_mode) ? ::readlink(file.c_str(), target, sizeof target - 1) : -1;
    // A unit is masked when its file is a link to /dev/null. readlink adds no terminating zero, so
    // the text is built from the returned length.
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == "/dev/null") {
      u.loadState = "masked";
      u.unitFileState = "masked";
      u.fragmentPath = file;
      return;
    }
    auto settings = loadUnitWithDropIns(opt.unitDir, u.name);
    u.fragmentPath = file;
    struct stat st {};
    // Follows links, as needsReload does, so the two times can be compared. It is recorded before
    // the check for errors, so a bad file is not reported as changed until it is.
    if (::stat(file.c_str(), &st) == 0) u.fragmentMtime = st.st_mtim;
    if (!settings.ok()) {
      u.loadState = "bad-setting";
      return;
    }
    u.settings = std::move(*settings);
    u.loadState = "loaded";
    // An enabled unit stays enabled across a reload. A state that is empty, for a unit just found,
    // or left over from a mask becomes disabled.
    if (u.unitFileState.empty() || u.unitFileState == "masked") u.unitFileState = "disabled";
    u.description = u.settings.last("Unit", "Description").value_or(u.name);
    u.user = u.settings.last("Service", "User").value_or("");
    u.group = u.settings.last("Service", "Group").value_or("");
    u.type = u.settings.last("Service", "Type").value_or("simple");
    u.startTimeout = parseSeconds(u.settings.last("Service", "TimeoutStartSec"), std::chrono::seconds(90));
    u.stopTimeout = parseSeconds(u.settings.last("Service", "TimeoutStopSec"), std::chrono::seconds(90));
    // A reload would otherwise add the commands to those of the last load.
    u.execStart.clear();
    if (const auto* lines = u.settings.values("Service", "ExecStart")) {
      for (const auto& l : *lines) {
        auto argv = parseExecCommandLine(l, false);
        if (!argv) {
          u.loadState = "bad-setting";
          return;
        }
        u.execStart.push_back(*argv);
      }
    }
    // A loaded unit thus has at least one command, which spawn relies on when it takes the first.
    if (u.execStart.empty()) u.loadState = "bad-setting";
  }

  // Compares the disk with the last load: true when a missing file has appeared, a loaded one has
  // vanished, or its time differs, down to the nanosecond.
  bool needsReload(const Unit& u) const {
    struct stat st {};
    const bool exists = ::stat((opt.unitDir + "/" + u.name).c_str(), &st) == 0;
    if (!u.fragmentMtime) return exists && u.loadState == "not-found";
    return !exists || st.st_mtim.tv_sec != u.fragmentMtime->tv_sec || st.st_mtim.tv_nsec != u.fragmentMtime->tv_nsec;
  }

  void emitJobRemoved(Unit& u, const char* result) {
    // Lets the callers report an end without asking whether somebody waits for it: a service that
    // exits on its own has no job, and nothing is sent.
    if (u.jobID == 0) return;
    sd_bus_emit_signal(bus, "/org/freedesktop/systemd1", kManagerIface, "JobRemoved", "uoss", u.jobID,
                       u.jobPath.c_str(), u.name.c_str(), result);
    u.jobID = 0;
    u.jobPath.clear();
  }

  // Gives the unit a fresh job, which stays pending until emitJobRemoved; the id ends the path, as
  // in job/1 for the first.
  std::string newJob(Unit& u) {
    u.jobID = nextJob++;
    u.jobPath = "/org/freedesktop/systemd1/job/" + std::to_string(u.jobID);
    return u.jobPath;
  }

  void setState(Unit& u, const char* active, const char* sub) {
    u.activeState = active;
    u.subState = sub;
  }

  // Ends a start that got no process going. The code and status look as if the service had exited,
  // which is how systemd shows such failures.
  void failStart(Unit& u, int code, int status, const char* jobResult) {
    u.execMainCode = code;
    u.execMainStatus = status;
    setState(u, "failed", "failed");
    emitJobRemoved(u, jobResult);
  }

  static bool boolSetting(const Unit& u, const char* key) {
    const std::string v = u.settings.last("Service", key).value_or("");
    return v == "yes" || v == "true" || v == "1" || v == "on";
  }
  // Set, and to nothing (an empty assignment leaves an empty list).
  static bool emptySetting(const Unit& u, const char* key) {
    // A null list means the key is not there at all, which must not count as emptied.
    const auto* v = u.settings.values("Service", key);
    return v != nullptr && v->empty();
  }
  // The words of every line of a path-list setting, without the "-" that
  // makes a path optional (a missing one is then skipped) nor a bind's
  // ":target".
  static std::vector<std::pair<std::string, bool>> pathSetting(const Unit& u, const char* key) {
    std::vector<std::pair<std::string, bool>> out;
    if (const auto* lines = u.settings.values("Service", key)) {
      for (const auto& line : *lines) {
        for (std::string w : parseExecCommandLine(line, false).value_or(std::vector<std::string>{})) {
          bool optional = false;
          // Prefixes may be combined in either order, and "-" alone makes the path optional. So
          // "-/srv/a:/srv/b" becomes "/srv/a" with the flag true.
          while (!w.empty() && (w[0] == '-' || w[0] == '+')) {
            optional = optional || w[0] == '-';
            w.erase(0, 1);
          }
          if (auto colon = w.find(':'); colon != std::string::npos) w.resize(colon);
          // The "$$" pairs are still doubled after parsing, so the path is unescaped before it is
          // used as a real one.
          if (!w.empty()) out.emplace_back(unescapeExecDollars(w), optional);
        }
      }
    }
    return out;
  }

  // The system-call part of the sandbox, as far as a seccomp filter made by
  // python3-seccomp can carry it: the address families, namespaces, real
  // time, set-id bits, clock, kernel modules and logs, host name; then a
  // keyring of its own and the kernel's own W^X rule (PR_SET_MDWE, where the
  // kernel has it) for MemoryDenyWriteExecute=. SystemCallFilter='s list is
  // not carried over. Run after setpriv (the filter needs no_new_privs).
  static constexpr const char* kConfineScript = R"PY(import ctypes, errno, os, sys
import seccomp
libc = ctypes.CDLL(None, use_errno=True)
args = sys.argv[1:]
opts = {}
while args and args[0] != "--":
    k, _, v = args.pop(0).partition("=")
    opts[k] = v
args.pop(0)
f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
def deny(name, err=errno.EPERM, *conds):
    f.add_rule(seccomp.ERRNO(err), name, *conds)
if "families" in opts:
    allowed = {int(x) for x in opts["families"].split(",")}
    for fam in range(0, 46):
        if fam not in allowed:
            deny("socket", errno.EAFNOSUPPORT, seccomp.Arg(0, seccomp.EQ, fam))
    deny("socket", errno.EAFNOSUPPORT, seccomp.Arg(0, seccomp.GE, 46))
if "namespaces" in opts:
    for name in ("unshare", "setns"):
        deny(name)
    for flag in (0x00020000, 0x02000000, 0x04000000, 0x08000000, 0x10000000, 0x20000000, 0x40000000, 0x00000080):
        deny("clone", errno.EPERM, seccomp.Arg(0, seccomp.MASKED_EQ, flag, flag))
    deny("clone3", errno.ENOSYS)
if "realtime" in opts:
    for pol in (1, 2, 6):
        deny("sched_setscheduler", errno.EPERM, seccomp.Arg(1, seccomp.EQ, pol))
if "suidsgid" in opts:
    for bit in (0o4000, 0o2000):
        deny("chmod", errno.EPERM, seccomp.Arg(1, seccomp.MASKED_EQ, bit, bit))
        deny("fchmod", errno.EPERM, seccomp.Arg(1, seccomp.MASKED_EQ, bit, bit))
        deny("fchmodat", errno.EPERM, seccomp.Arg(2, seccomp.MASKED_EQ, bit, bit))
if "clock" in opts:
    for name in ("clock_settime", "settimeofday", "adjtimex", "clock_adjtime"):
        deny(name)
if "modules" in opts:
    for name in ("init_module", "finit_module", "delete_module"):
        deny(name)
if "logs" in opts:
    deny("syslog")
if "hostname" in opts:
    deny("sethostname"); deny("setdomainname")
f.load()
if "keyring" in opts:
    libc.syscall(250, 1, None)  # keyctl(KEYCTL_JOIN_SESSION_KEYRING, NULL): a keyring of its own
if "mdwe" in opts:
    libc.prctl(65, 1, 0, 0, 0)  # PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN
os.execv(args[0], args)
)PY";

  static bool canFilter() {
    // Probed once for the whole test program, since it costs the start of a Python process.
    static const bool can = std::system("/usr/bin/python3 -c 'import seccomp' >/dev/null 2>&1") == 0;
    return can;
  }

  // Builds the command that installs the system-call filter and then executes what follows it. It
  // is empty when Python's seccomp module is missing, when the unit does not set NoNewPrivileges=,
  // or when it asks for nothing the script can do.
  std::vector<std::string> confinePrefix(const Unit& u) {
    if (!canFilter() || !boolSetting(u, "NoNewPrivileges")) return {};
    std::vector<std::string> opts;
    if (const auto* fams = u.settings.values("Service", "RestrictAddressFamilies"); fams && !fams->empty()) {
      // The script compares plain numbers: "AF_UNIX AF_INET" becomes "families=1,2". Words not in
      // this table are dropped, and if none is left no family filter is made.
      static const std::map<std::string, int> numbers = {
          {"AF_UNIX", 1}, {"AF_INET", 2}, {"AF_INET6", 10}, {"AF_NETLINK", 16}, {"AF_PACKET", 17}};
      std::string list;
      for (const auto& line : *fams) {
        std::istringstream words(line);
        for (std::string w; words >> w;) {
          if (auto n = numbers.find(w); n != numbers.end()) list += (list.empty() ? "" : ",") + std::to_string(n->second);
        }
      }
      if (!list.empty()) opts.push_back("families=" + list);
    }
    // The script looks at the name before the "=" alone; the 1 gives the option the same form as
    // families.
    const std::pair<const char*, const char*> flags[] = {
        {"RestrictNamespaces", "namespaces=1"}, {"RestrictRealtime", "realtime=1"}, {"RestrictSUIDSGID", "suidsgid=1"},
        {"ProtectClock", "clock=1"},           {"ProtectKernelModules", "modules=1"}, {"ProtectKernelLogs", "logs=1"},
        {"ProtectHostname", "hostname=1"},     {"MemoryDenyWriteExecute", "mdwe=1"}};
    for (const auto& [key, opt] : flags) {
      if (boolSetting(u, key)) opts.push_back(opt);
    }
    if (u.settings.last("Service", "KeyringMode").value_or("") == "private") opts.push_back("keyring=1");
    if (opts.empty()) return {};
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kConfineScript};
    argv.insert(argv.end(), opts.begin(), opts.end());
    // Ends the options: the script removes it and executes the words after it.
    argv.push_back("--");
    return argv;
  }

  // The part of the unit's sandbox a root test can build without systemd,
  // as a command to run the service's command under: a mount namespace of
  // its own (PrivateMounts=) with every mount read-only (ProtectSystem=
  // strict, which here also covers ProtectHome=read-only and the kernel's
  // and control groups' trees) but for the writable paths, a /dev of the
  // harmless devices (PrivateDevices=), a procfs that shows the service's
  // processes only (ProtectProc=invisible, ProcSubset=pid) and a host name
  // of its own (ProtectHostname=). Empty when the unit asks for none of it.
  // PrivateTmp= is left out: the tests' whole world lives in /tmp. The
  // system-call filters are not applied either.
  std::vector<std::string> sandboxPrefix(const Unit& u, const std::vector<std::string>& extraWritable) {
    if (u.settings.last("Service", "ProtectSystem").value_or("") != "strict") return {};
    // Where the test may not make mount namespaces the service starts
    // unconfined, as before; a test that checks the sandbox sees so.
    static const bool canConfine =
        std::system("/usr/bin/unshare --mount --propagation private /bin/sh -c 'mount -t tmpfs zvprobe /mnt' "
                    ">/dev/null 2>&1") == 0;
    if (!canConfine) return {};
    // Quotes a path for the shell script. A single quote inside closes the string, adds an escaped
    // quote and opens it again, so it's becomes 'it'\''s'.
    auto quote = [](const std::string& p) {
      std::string q = "'";
      for (char c : p) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return q + "'";
    };
    const std::string stage = opt.stateDir + "/sandbox-" + u.name;
    ::mkdir(stage.c_str(), 0700);
    std::string sh = "set -e\n";
    sh += "stage=" + quote(stage) + "\n";
    if (boolSetting(u, "PrivateDevices")) {
      // The real /dev is first bound aside, because the tmpfs mounted over /dev hides it. The
      // listed devices are then bound back from that copy, which is detached at the end.
      sh += "mkdir -p \"$stage/dev\"; mount --rbind /dev \"$stage/dev\"\n"
            "mount -t tmpfs -o mode=0755,nosuid zvdev /dev\n"
            "for n in null zero full random urandom tty; do touch /dev/$n; mount --bind \"$stage/dev/$n\" /dev/$n; done\n"
            "mkdir /dev/shm; mount -t tmpfs -o mode=1777,nosuid,nodev zvshm /dev/shm\n"
            "umount -l \"$stage/dev\"\n";
    }
    // Read-only: every mount but the API trees made anew below.
    sh += "awk '{print $5}' /proc/self/mountinfo | while read -r m; do m=$(printf '%b' \"$m\");\n"
          "  case \"$m\" in /proc|/proc/*|/dev|/dev/*) continue;; esac\n"
          "  mount -o remount,bind,ro \"$m\" 2>/dev/null || echo \"sandbox: $m stays writable\" >&2\n"
          "done\n";
    // A new procfs is mounted after the read-only pass, which skips /proc for this reason.
    if (u.settings.last("Service", "ProtectProc").value_or("") == "invisible") {
      const bool pids = u.settings.last("Service", "ProcSubset").value_or("") == "pid";
      sh += std::string("mount -t proc -o nosuid,nodev,noexec,hidepid=invisible") + (pids ? ",subset=pid" : "") +
            " zvproc /proc\n";
    }
    std::vector<std::pair<std::string, bool>> rw = pathSetting(u, "ReadWritePaths");
    for (const auto& p : pathSetting(u, "BindPaths")) rw.push_back(p);
    // The runtime and cache directories were just made by spawn, so they are required paths, not
    // optional ones.
    for (const auto& p : extraWritable) rw.emplace_back(p, false);
    // Binding a path onto itself makes it a mount of its own, which can then get its own rw or ro
    // flag apart from its surroundings. An optional path is wrapped in a test for its existence.
    const auto bindAll = [&](const std::vector<std::pair<std::string, bool>>& paths, const char* how) {
      for (const auto& [p, optional] : paths) {
        sh += (optional ? "if [ -e " + quote(p) + " ]; then " : std::string("{ ")) + "mount --bind " + quote(p) + " " +
              quote(p) + " && mount -o remount,bind," + how + " " + quote(p) + (optional ? "; fi\n" : "; }\n");
      }
    };
    // This must follow the read-only pass, which would otherwise close these mounts again. The
    // read-only binds come last, so a read-only path inside a writable one stays read-only.
    bindAll(rw, "rw");
    bindAll(pathSetting(u, "BindReadOnlyPaths"), "ro");
    if (boolSetting(u, "ProtectHostname")) sh += "hostname zelvane-sandbox\n";
    // Replaces the shell by the words that spawn appends after this prefix. The word "sandbox" at
    // the end of argv is the script's $0, so "$@" begins with the command itself.
    sh += "exec \"$@\"\n";
    std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
    // The host name belongs to a UTS namespace. Without one of its own, the hostname line in the
    // script would rename the test machine.
    if (boolSetting(u, "ProtectHostname")) argv.push_back("--uts");
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", sh, "sandbox"});
    return argv;
  }

  // Spawns the unit's first command; false (with the unit failed) when it
  // cannot run.
  void spawn(Unit& u) {
    // Not empty here: unitJob starts loaded units only, and loadUnit does not call a unit without
    // commands loaded.
    const std::vector<std::string>& cmd = u.execStart.front();
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[16384];
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    std::string home = "/";
    if (!u.user.empty()) {
      // An unknown user is not an error to getpwnam_r: it returns 0 and leaves found null, so both
      // are checked. The strings in pw point into buf.
      if (::getpwnam_r(u.user.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) {
        failStart(u, CLD_EXITED, 217, "failed");  // EXIT_USER
        return;
      }
      uid = found->pw_uid;
      gid = found->pw_gid;
      home = found->pw_dir;
    }
    // Makes stateDir/kind/name for the service's user and returns its path, or an empty string
    // when the setting is absent. A directory left from an earlier start is used again, and a
    // failed chown does not stop the start.
    auto makeDir = [&](const char* kind, const std::optional<std::string>& name) -> std::string {
      if (!name) return {};
      const std::string base = opt.stateDir + "/" + kind;
      ::mkdir(base.c_str(), 0755);
      const std::string dir = base + "/" + *name;
      ::mkdir(dir.c_str(), 0755);
      if (::chown(dir.c_str(), uid, gid) != 0) {
      }
      return dir;
    };
    // The whole environment of the service; nothing is inherited from the test program. The "@"
    // tells sd_notify that the socket is an abstract one.
    std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                    "LANG=C.UTF-8", "HOME=" + home, "INVOCATION_ID=" + randomHex(32),
                                    "NOTIFY_SOCKET=@" + notifyName};
    // Environment= assignments, each a word in systemd's quoting.
    if (const auto* assignments = u.settings.values("Service", "Environment")) {
      for (const auto& line : *assignments) {
        for (const auto& word : parseExecCommandLine(line, true).value_or(std::vector<std::string>{})) {
          if (word.find('=') != std::string::npos) env.push_back(word);
        }
      }
    }
    if (auto d = makeDir("run", u.settings.last("Service", "RuntimeDirectory")); !d.empty()) {
      env.push_back("RUNTIME_DIRECTORY=" + d);
    }
    if (auto d = makeDir("cache", u.settings.last("Service", "CacheDirectory")); !d.empty()) {
      env.push_back("CACHE_DIRECTORY=" + d);
    }
    std::vector<std::string> argv;
    std::string exe;
    // Changing the user takes root. Run by an ordinary user, or for a root service, the command
    // starts directly, without the sandbox, the filters or the umask.
    if (::geteuid() == 0 && uid != 0) {
      std::vector<std::string> writable;
      for (const auto& e : env) {
        // 18 and 16 are the lengths of the two names with their "=", so what is left is the path.
        if (e.starts_with("RUNTIME_DIRECTORY=")) writable.push_back(e.substr(18));
        if (e.starts_with("CACHE_DIRECTORY=")) writable.push_back(e.substr(16));
      }
      // The order of the chain matters: the mounts need root, so they come before setpriv, and the
      // filter needs no_new_privs, so it comes after. Each link executes the next in place, so the
      // pid from posix_spawn ends up being the service's own, as readNotify needs.
      argv = sandboxPrefix(u, writable);
      // posix_spawn does not search PATH, so this must be the full path of the first program in
      // the chain.
      exe = argv.empty() ? "/usr/bin/setpriv" : argv.front();
      argv.push_back("/usr/bin/setpriv");
      argv.insert(argv.end(), {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups"});
      if (boolSetting(u, "NoNewPrivileges")) argv.push_back("--no-new-privs");
      if (emptySetting(u, "CapabilityBoundingSet")) argv.push_back("--bounding-set=-all");
      if (emptySetting(u, "AmbientCapabilities")) argv.insert(argv.end(), {"--inh-caps=-all", "--ambient-caps=-all"});
      argv.push_back("--");
      const std::vector<std::string> confine = confinePrefix(u);
      argv.insert(argv.end(), confine.begin(), confine.end());
      // posix_spawn cannot set a umask, so a small shell sets it and then becomes the service.
      if (auto mask = u.settings.last("Service", "UMask")) {
        argv.insert(argv.end(), {"/bin/sh", "-c", "umask " + *mask + " && exec \"$@\"", "sh"});
      }
    } else {
      exe = unescapeExecDollars(cmd.front());
    }
    for (const auto& a : cmd) argv.push_back(unescapeExecDollars(a));
    // Checked before the spawn because with a prefix it is unshare or setpriv that starts. A
    // missing command would then show up as their exit and not as a failed start.
    if (::access(unescapeExecDollars(cmd.front()).c_str(), X_OK) != 0) {
      failStart(u, CLD_EXITED, 203, "failed");  // EXIT_EXEC
      return;
    }
    std::vector<char*> av, ev;
    // These pointers reach into the strings of argv and env, so neither vector may change from
    // here until the spawn.
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = opt.stateDir + "/" + u.name + ".log";
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Opened for appending, so the output of several starts collects in the one file that logOf
    // reads.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals pass through exec. The empty mask and the full default set keep
    // the service from inheriting those of the test, such as an ignored SIGTERM that would make it
    // unstoppable but for SIGKILL.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group 0 means a new group with the child's own pid as its id. That lets kill() reach the
    // service together with the processes it starts.
    posix_spawnattr_setpgroup(&attr, 0);
    // The mask, the defaults and the group set above take effect only through these flags.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int r = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (r != 0) {
      failStart(u, CLD_EXITED, 203, "failed");
      return;
    }
    u.pid = pid;
    u.killed = false;
    u.execMainCode = 0;
    u.execMainStatus = 0;
    // A notify service stays activating, with its job open, until READY=1 or the deadline. Any
    // other type counts as running as soon as it is spawned, and its job is done at once.
    if (u.type == "notify") {
      setState(u, "activating", "start");
      u.deadline = std::chrono::steady_clock::now() + u.startTimeout;
    } else {
      setState(u, "active", "running");
      emitJobRemoved(u, "done");
    }
  }

  void kill(Unit& u, int sig) {
    // The negative pid addresses the whole group. The check matters: with pid 0 the call would
    // signal the test's own process group.
    if (u.pid > 0) ::kill(-u.pid, sig);
  }

  // Called by tick once the main process has been reaped. It turns the wait status into the unit's
  // state and the job's result, which depend on whether a stop was under way.
  void onExit(Unit& u, int status) {
    const bool signalled = WIFSIGNALED(status);
    u.execMainCode = signalled ? CLD_KILLED : CLD_EXITED;
    u.execMainStatus = signalled ? WTERMSIG(status) : WEXITSTATUS(status);
    // Must come before pid is cleared, as kill() takes the group from it.
    kill(u, SIGKILL);  // what is left of its group
    u.pid = 0;
    u.readyAt.reset();
    if (u.activeState == "deactivating") {
      // During a stop, death by SIGTERM or exit code 0 is clean, unless the stop limit had to send
      // SIGKILL. The stop job is reported as done either way, since the unit has stopped.
      const bool clean = !u.killed && (signalled ? WTERMSIG(status) == SIGTERM : WEXITSTATUS(status) == 0);
      if (clean) {
        setState(u, "inactive", "dead");
      } else {
        setState(u, "failed", "failed");
      }
      emitJobRemoved(u, "done");
      return;
    }
    const bool clean = !signalled && WEXITSTATUS(status) == 0;
    // A service that exits with 0 while still activating has failed, as it did not report ready.
    // After it was active the same exit is a normal end.
    if (clean && u.activeState != "activating") {
      setState(u, "inactive", "dead");
    } else {
      setState(u, "failed", "failed");
    }
    emitJobRemoved(u, "failed");
  }

  void markReady(Unit& u) {
    // Drops a READY=1 that comes too late, for instance one held back until after the stop began.
    if (u.activeState != "activating") return;
    setState(u, "active", "running");
    emitJobRemoved(u, "done");
  }

  // Reads the waiting datagrams until the socket is empty and marks the units whose main process
  // reported ready. It must run under mu, as run() does, since it changes units.
  void readNotify() {
    char data[4096];
    // One byte is kept free for the zero written at data[n].
    struct iovec iov = {data, sizeof data - 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
    while (true) {
      // Set up anew for each datagram, because recvmsg overwrites the lengths in it.
      struct msghdr msg {};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(notifyFd, &msg, MSG_DONTWAIT);
      if (n < 0) return;
      data[n] = '\0';
      // The kernel fills in the sender's pid, as SO_PASSCRED was set on the socket, so the message
      // itself need not say which unit it is from.
      pid_t sender = 0;
      for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          struct ucred cred {};
          std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
          sender = cred.pid;
        }
      }
      std::istringstream lines(std::string(data, static_cast<std::size_t>(n)));
      std::string line;
      while (std::getline(lines, line)) {
        if (line != "READY=1") continue;
        for (auto& [name, u] : units) {
          // Only the main process counts, not its children. Units without a process are skipped,
          // so a datagram without credentials, whose sender stays 0, matches none of them.
          if (u->pid == 0 || u->pid != sender) continue;
          if (readyDelay.count() > 0) {
            // The state is left as it is; tick marks the unit ready once this time has come.
            u->readyAt = std::chrono::steady_clock::now() + readyDelay;
          } else {
            markReady(*u);
          }
        }
      }
    }
  }

  // Moves the units on by time: it reaps ended processes, lets held-back readiness through and
  // enforces the start and stop limits.
  void tick() {
    const auto now = std::chrono::steady_clock::now();
    for (auto& [name, u] : units) {
      if (u->pid > 0) {
        int status = 0;
        if (::waitpid(u->pid, &status, WNOHANG) == u->pid) {
          onExit(*u, status);
          // The exit has settled the unit's state, so the time checks below no longer apply to it.
          continue;
        }
      }
      if (u->readyAt && now >= *u->readyAt) {
        u->readyAt.reset();
        markReady(*u);
      }
      // A start that ran out of time is finished here and not in onExit, because its job has to
      // end with "timeout" instead of "failed". Waiting without WNOHANG is short, as SIGKILL
      // cannot be caught.
      if (u->pid > 0 && u->activeState == "activating" && now >= u->deadline) {
        kill(*u, SIGKILL);
        u->killed = true;
        int status = 0;
        ::waitpid(u->pid, &status, 0);
        u->pid = 0;
        u->execMainCode = CLD_KILLED;
        u->execMainStatus = SIGKILL;
        setState(*u, "failed", "failed");
        emitJobRemoved(*u, "timeout");
      }
      // Sends SIGKILL once. A later tick reaps the process, and onExit sees the flag and calls the
      // unit failed.
      if (u->pid > 0 && u->activeState == "deactivating" && now >= u->deadline && !u->killed) {
        u->killed = true;
        kill(*u, SIGKILL);
      }
    }
  }

  void run() {
    while (!stop.load()) {
      {
        // Held for one pass and released for the poll, so the test's calls can get in between.
        std::lock_guard<std::mutex> lock(mu);
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        // Comes before tick, so a service that reported ready and exited between two passes
        // becomes active first and is not taken for a failed start.
        readNotify();
        tick();
      }
      // Exits and deadlines do not wake the poll, so its limit of 20 ms bounds how late tick
      // notices them. It bounds the wait in the destructor's join as well.
      struct pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                              {notifyFd, POLLIN, 0}};
      ::poll(fds, 2, 20);
    }
  }

  void registerUnit(Unit& u);
};

namespace {
FakeSystemd::Impl* implOf(void* userdata) { return static_cast<FakeSystemd::Impl*>(userdata); }

// sd-bus hands a property callback a single pointer, but NeedDaemonReload needs the Impl besides
// the unit, so the pair travels together.
struct UnitRef {
  FakeSystemd::Impl* impl;
  Unit* unit;
};
// Owns the pairs for as long as sd-bus may use them, keyed by unit. The map is shared by the
// FakeSystemd objects of the process, and each erases its own entries when it ends.
std::map<Unit*, std::unique_ptr<UnitRef>>& unitRefs() {
  static std::map<Unit*, std::unique_ptr<UnitRef>> refs;
  return refs;
}

// Answers the properties of both interfaces by name. It runs inside sd_bus_process on the loop
// thread, so mu is already held and the values belong to one moment.
int unitProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                 sd_bus_error*) {
  auto* ref = static_cast<UnitRef*>(userdata);
  Unit& u = *ref->unit;
  const std::string p = property;
  if (p == "LoadState") return sd_bus_message_append(reply, "s", u.loadState.c_str());
  if (p == "ActiveState") return sd_bus_message_append(reply, "s", u.activeState.c_str());
  if (p == "SubState") return sd_bus_message_append(reply, "s", u.subState.c_str());
  if (p == "UnitFileState") return sd_bus_message_append(reply, "s", u.unitFileState.c_str());
  if (p == "FragmentPath") return sd_bus_message_append(reply, "s", u.fragmentPath.c_str());
  if (p == "Description") return sd_bus_message_append(reply, "s", u.description.c_str());
  // Worked out at each read from the file on disk, so a change shows without any call in between.
  if (p == "NeedDaemonReload") return sd_bus_message_append(reply, "b", ref->impl->needsReload(u) ? 1 : 0);
  if (p == "ExecMainCode") return sd_bus_message_append(reply, "i", u.execMainCode);
  if (p == "ExecMainStatus") return sd_bus_message_append(reply, "i", u.execMainStatus);
  if (p == "MainPID") return sd_bus_message_append(reply, "u", static_cast<std::uint32_t>(u.pid));
  if (p == "User") return sd_bus_message_append(reply, "s", u.user.c_str());
  if (p == "Group") return sd_bus_message_append(reply, "s", u.group.c_str());
  if (p == "ExecStart") {
    // An array with one struct per command. After a first error r stays negative, which skips the
    // remaining steps and is returned.
    int r = sd_bus_message_open_container(reply, 'a', "(sasbttttuii)");
    for (const auto& cmd : u.execStart) {
      if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "sasbttttuii");
      if (r >= 0) r = sd_bus_message_append(reply, "s", cmd.front().c_str());
      std::vector<char*> av;
      for (const auto& a : cmd) av.push_back(const_cast<char*>(a.c_str()));
      av.push_back(nullptr);
      if (r >= 0) r = sd_bus_message_append_strv(reply, av.data());
      if (r >= 0) {
        // After the path and the arguments come the ignore-failure flag and four timestamps, left
        // at zero, then the pid, the exit code and the status.
        r = sd_bus_message_append(reply, "bttttuii", 0, std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{0},
                                  std::uint64_t{0}, static_cast<std::uint32_t>(u.pid), u.execMainCode,
                                  u.execMainStatus);
      }
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }
  return -EINVAL;
}

// No property has a change flag and no change signal is sent, so a client has to read the state
// again, for instance after JobRemoved.
const sd_bus_vtable kUnitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LoadState", "s", unitProperty, 0, 0),
    SD_BUS_PROPERTY("ActiveState", "s", unitProperty, 0, 0),
    SD_BUS_PROPERTY("SubState", "s", unitProperty, 0, 0),
    SD_BUS_PROPERTY("UnitFileState", "s", unitProperty, 0, 0),
    SD_BUS_PROPERTY("FragmentPath", "s", unitProperty, 0, 0),
    SD_BUS_PROPERTY("Description", "s", unitProperty, 0, 0),
    SD_BUS_PROPERTY("NeedDaemonReload", "b", unitProperty, 0, 0),
    SD_BUS_VTABLE_END,
};
// Each signature here must match what unitProperty appends for that name, or the read fails.
const sd_bus_vtable kServiceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ExecMainCode", "i", unitProperty, 0, 0),
    SD_BUS_PROPERTY("ExecMainStatus", "i", unitProperty, 0, 0),
    SD_BUS_PROPERTY("MainPID", "u", unitProperty, 0, 0),
    SD_BUS_PROPERTY("User", "s", unitProperty, 0, 0),
    SD_BUS_PROPERTY("Group", "s", unitProperty, 0, 0),
    SD_BUS_PROPERTY("ExecStart", "a(sasbttttuii)", unitProperty, 0, 0),
    SD_BUS_VTABLE_END,
};

// Also serves GetUnit, so that call loads an unknown unit too, and both are logged and made to
// fail under the name LoadUnit.
int methodLoadUnit(sd_bus_message* m, void* userdata, sd_bus_error* e) {
  auto* impl = implOf(userdata);
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "s", &name);
  if (r < 0) return r;
  // With the error filled in, sd-bus answers with its name and text; the -EIO serves as the sign
  // of failure.
  if (impl->injectedFailure("LoadUnit", e)) return -EIO;
  return sd_bus_reply_method_return(m, "o", impl->unitNamed(name).path.c_str());
}

int methodSubscribe(sd_bus_message* m, void* userdata, sd_bus_error* e) {
  if (implOf(userdata)->injectedFailure("Subscribe", e)) return -EIO;
  return sd_bus_reply_method_return(m, "");
}

int methodReload(sd_bus_message* m, void* userdata, sd_bus_error* e) {
  auto* impl = implOf(userdata);
  if (impl->injectedFailure("Reload", e)) return -EIO;
  // Rereads the units known so far; others are read when first named.
  for (auto& [n, u] : impl->units) impl->loadUnit(*u);
  return sd_bus_reply_method_return(m, "");
}

// The common path of StartUnit and StopUnit: refuse, or make a job, reply with its path and act.
// The job may end at once or later, from the loop thread's tick or readNotify.
int unitJob(sd_bus_message* m, FakeSystemd::Impl* impl, bool start, sd_bus_error* e) {
  const char *name = nullptr, *mode = nullptr;
  int r = sd_bus_message_read(m, "ss", &name, &mode);
  if (r < 0) return r;
  if (impl->injectedFailure(start ? "StartUnit" : "StopUnit", e)) return -EIO;
  Unit& u = impl->unitNamed(name);
  if (u.loadState == "masked") {
    sd_bus_error_setf(e, "org.freedesktop.systemd1.UnitMasked", "Unit %s is masked.", name);
    return -ESHUTDOWN;
  }
  // Comes before the general check so that a missing unit gets its own error name. A stop is let
  // through, so a service whose file was removed while it ran can still be stopped.
  if (u.loadState == "not-found" && start) {
    sd_bus_error_setf(e, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.", name);
    return -ENOENT;
  }
  if (u.loadState != "loaded" && start) {
    sd_bus_error_setf(e, "org.freedesktop.systemd1.LoadFailed", "Unit %s failed to load properly.", name);
    return -EINVAL;
  }
  const std::string job = impl->newJob(u);
  // Sent before anything is done, because spawn may emit JobRemoved at once and the caller should
  // know the job's path by then.
  r = sd_bus_reply_method_return(m, "o", job.c_str());
  if (r < 0) return r;
  if (start) {
    // An active unit has nothing to do and its job is done. While it is still activating, the job
    // stays open and ends with the start already under way.
    if (u.activeState == "active" || u.activeState == "activating") {
      if (u.activeState == "active") impl->emitJobRemoved(u, "done");
      return r;
    }
    impl->spawn(u);
  } else {
    if (u.pid == 0) {
      impl->emitJobRemoved(u, "done");
      return r;
    }
    u.deadline = std::chrono::steady_clock::now() + u.stopTimeout;
    // onExit goes by this state when it takes a death by SIGTERM as a clean stop.
    impl->setState(u, "deactivating", "stop-sigterm");
    // When the test has SIGTERM ignored it is not sent at all, so the stop runs into its deadline
    // and tick sends SIGKILL.
    if (!impl->noSigterm) impl->kill(u, SIGTERM);
  }
  return r;
}

int methodStartUnit(sd_bus_message* m, void* userdata, sd_bus_error* e) { return unitJob(m, implOf(userdata), true, e); }
int methodStopUnit(sd_bus_message* m, void* userdata, sd_bus_error* e) { return unitJob(m, implOf(userdata), false, e); }

// The common path of EnableUnitFiles and DisableUnitFiles. It changes the remembered state alone,
// which loadUnit keeps across a reload.
int unitFiles(sd_bus_message* m, FakeSystemd::Impl* impl, bool enable, sd_bus_error* e) {
  char** names = nullptr;
  int r = sd_bus_message_read_strv(m, &names);
  if (r < 0) return r;
  std::vector<std::string> list;
  for (char** n = names; n && *n; ++n) {
    list.emplace_back(*n);
    // sd-bus allocates the array and each string in it for the caller. They are copied and freed
    // here, so the returns below have nothing to release.
    std::free(*n);
  }
  std::free(names);
  int runtime = 0, force = 0;
  // The two methods differ in their arguments: disabling has no force flag. The values are read
  // but do not change the outcome.
  r = enable ? sd_bus_message_read(m, "bb", &runtime, &force) : sd_bus_message_read(m, "b", &runtime);
  if (r < 0) return r;
  if (impl->injectedFailure(enable ? "EnableUnitFiles" : "DisableUnitFiles", e)) return -EIO;
  for (const auto& n : list) {
    Unit& u = impl->unitNamed(n);
    if (u.loadState == "masked") {
      sd_bus_error_setf(e, "org.freedesktop.systemd1.UnitMasked", "Unit file %s is masked.", n.c_str());
      return -ESHUTDOWN;
    }
    if (u.loadState == "not-found") {
      sd_bus_error_setf(e, "org.freedesktop.DBus.Error.FileNotFound", "Unit file %s does not exist.", n.c_str());
      return -ENOENT;
    }
    u.unitFileState = enable ? "enabled" : "disabled";
  }
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  // Enabling answers with a flag for install information before the list of changes. The list is
  // sent with a count of 0, as no links were made.
  if (enable) r = sd_bus_message_append(reply, "b", 1);
  if (r >= 0) r = sd_bus_message_append(reply, "a(sss)", 0);
  // With no bus given, the message goes out on the connection it was made for.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int methodEnable(sd_bus_message* m, void* userdata, sd_bus_error* e) { return unitFiles(m, implOf(userdata), true, e); }
int methodDisable(sd_bus_message* m, void* userdata, sd_bus_error* e) {
  return unitFiles(m, implOf(userdata), false, e);
}

// Ties the manager's methods to the handlers above. The signatures must agree with what the
// handlers read and append.
const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LoadUnit", "s", "o", methodLoadUnit, 0),
    SD_BUS_METHOD("GetUnit", "s", "o", methodLoadUnit, 0),
    SD_BUS_METHOD("Subscribe", "", "", methodSubscribe, 0),
    SD_BUS_METHOD("Reload", "", "", methodReload, 0),
    SD_BUS_METHOD("StartUnit", "ss", "o", methodStartUnit, 0),
    SD_BUS_METHOD("StopUnit", "ss", "o", methodStopUnit, 0),
    SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", methodEnable, 0),
    SD_BUS_METHOD("DisableUnitFiles", "asb", "a(sss)", methodDisable, 0),
    SD_BUS_SIGNAL("JobRemoved", "uoss", 0),
    SD_BUS_VTABLE_END,
};

// Answers polkit's question with what the test set for the action. Who asks plays no part: the
// subject is skipped, and the flags and the cancellation id are left unread.
int methodCheckAuthorization(sd_bus_message* m, void* userdata, sd_bus_error* e) {
  auto* impl = implOf(userdata);
  int r = sd_bus_message_skip(m, "(sa{sv})");
  const char* action = nullptr;
  if (r >= 0) r = sd_bus_message_read(m, "s", &action);
  if (r < 0) return r;
  std::map<std::string, std::string> details;
  if ((r = sd_bus_message_enter_container(m, 'a', "{ss}")) < 0) return r;
  const char *k = nullptr, *v = nullptr;
  while ((r = sd_bus_message_read(m, "{ss}", &k, &v)) > 0) details[k] = v;
  if (r < 0) return r;
  if (impl->injectedFailure("CheckAuthorization", e)) return -EIO;
  // Replaces the details of the last question for this action. An injected failure returns before
  // this, so it leaves the earlier ones in place.
  impl->polkitDetails[action] = details;
  // An action the test has not set gets the answer of a default PolkitAnswer.
  PolkitAnswer a;
  if (auto it = impl->polkit.find(action); it != impl->polkit.end()) a = it->second;
  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  // The result is one struct, so the two flags and the details are wrapped in a container of their
  // own.
  r = sd_bus_message_open_container(reply, 'r', "bba{ss}");
  if (r >= 0) r = sd_bus_message_append(reply, "bb", a.authorized ? 1 : 0, a.challenge ? 1 : 0);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{ss}");
  for (const auto& [dk, dv] : a.details) {
    if (r >= 0) r = sd_bus_message_append(reply, "{ss}", dk.c_str(), dv.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

const sd_bus_vtable kPolkitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", methodCheckAuthorization, 0),
    SD_BUS_VTABLE_END,
};
}  // namespace

// Puts the unit's two interfaces on one path with one shared pair as their data. Moving the
// pointer into the map does not move the pair, so the address given to sd-bus stays good.
void FakeSystemd::Impl::registerUnit(Unit& u) {
  auto ref = std::make_unique<UnitRef>(UnitRef{this, &u});
  sd_bus_add_object_vtable(bus, &u.unitSlot, u.path.c_str(), "org.freedesktop.systemd1.Unit", kUnitVtable, ref.get());
  sd_bus_add_object_vtable(bus, &u.serviceSlot, u.path.c_str(), "org.freedesktop.systemd1.Service", kServiceVtable,
                           ref.get());
  unitRefs()[&u] = std::move(ref);
}

// Sets up step by step and returns at the first failure with started still false, which the
// destructor can handle. The thread starts last, so nothing here needs the mutex.
FakeSystemd::FakeSystemd(FakeSystemdOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.opt = std::move(options);
  if (sd_bus_new(&im.bus) < 0) return;
  if (sd_bus_set_address(im.bus, im.opt.busAddress.c_str()) < 0 || sd_bus_set_bus_client(im.bus, 1) < 0 ||
      sd_bus_start(im.bus) < 0) {
    return;
  }
  // The objects are in place before the names are requested, so a client that sees a name appear
  // finds them there.
  if (sd_bus_add_object_vtable(im.bus, nullptr, "/org/freedesktop/systemd1", kManagerIface, kManagerVtable, &im) < 0 ||
      sd_bus_add_object_vtable(im.bus, nullptr, "/org/freedesktop/PolicyKit1/Authority",
                               "org.freedesktop.PolicyKit1.Authority", kPolkitVtable, &im) < 0 ||
      sd_bus_request_name(im.bus, "org.freedesktop.systemd1", 0) < 0 ||
      sd_bus_request_name(im.bus, "org.freedesktop.PolicyKit1", 0) < 0) {
    return;
  }
  im.notifyFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The random part keeps fakes that run at the same time from binding the same socket name.
  im.notifyName = "zelvane-fake-systemd-" + randomHex(16);
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  // The zero byte left in front makes this an abstract socket, so no file has to be removed. The
  // prefix has 21 characters and the random part 16, so the 37 bytes fit into sun_path.
  std::memcpy(sa.sun_path + 1, im.notifyName.data(), im.notifyName.size());
  // Must be exact: an abstract name is delimited by the length, and trailing zeros would become
  // part of it, so a sender's address would not match.
  const socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + im.notifyName.size());
  int one = 1;
  // SO_PASSCRED makes the kernel attach the sender's pid, by which readNotify finds the unit.
  if (::bind(im.notifyFd, reinterpret_cast<struct sockaddr*>(&sa), len) != 0 ||
      ::setsockopt(im.notifyFd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
    return;
  }
  im.started = true;
  im.loop = std::thread([&im] { im.run(); });
}

// The thread is joined first, so the rest can go without the lock. Each service left is then
// killed with its group and reaped.
FakeSystemd::~FakeSystemd() {
  Impl& im = *impl_;
  im.stop.store(true);
  if (im.loop.joinable()) im.loop.join();
  for (auto& [n, u] : im.units) {
    if (u->pid > 0) {
      ::kill(-u->pid, SIGKILL);
      int status = 0;
      ::waitpid(u->pid, &status, 0);
    }
    // The slots go before the pair they point to, and before the bus they are registered on.
    sd_bus_slot_unref(u->unitSlot);
    sd_bus_slot_unref(u->serviceSlot);
    unitRefs().erase(u.get());
  }
  if (im.notifyFd >= 0) ::close(im.notifyFd);
  if (im.bus) sd_bus_flush_close_unref(im.bus);
}

bool FakeSystemd::ok() const { return impl_->started; }

void FakeSystemd::failCall(const std::string& method, int nth, const std::string& errorName) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Counting starts from now: 1 fails the next call of this method, 2 the one after it. A new
  // request replaces an unfinished one for the same method.
  impl_->failures[method] = {nth, errorName};
}
void FakeSystemd::delayReady(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Applies to READY=1 messages read from now on; one already held back keeps its time. A delay
  // beyond the unit's start limit makes the start time out.
  impl_->readyDelay = delay;
}
void FakeSystemd::ignoreSigterm(bool ignore) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->noSigterm = ignore;
}
void FakeSystemd::setPolkitAnswer(const std::string& actionID, const PolkitAnswer& answer) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->polkit[actionID] = answer;
}
std::map<std::string, std::string> FakeSystemd::lastPolkitDetails(const std::string& actionID) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->polkitDetails.find(actionID);
  // An action nobody asked about gives an empty map, the same as one asked about without details.
  return it == impl_->polkitDetails.end() ? std::map<std::string, std::string>{} : it->second;
}
std::vector<std::string> FakeSystemd::calls() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Returns a copy, as the loop thread may add to the log once the lock is released.
  return impl_->callLog;
}
pid_t FakeSystemd::mainPID(const std::string& unit) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->units.find(unit);
  // 0 stands for an unknown unit as well as one without a process, and asking does not create the
  // unit.
  return it == impl_->units.end() ? 0 : it->second->pid;
}
std::string FakeSystemd::logOf(const std::string& unit) const {
  // Needs no lock, because the options do not change after the constructor. A unit that has not
  // been started gives an empty string, and a running one what it has written so far.
  std::ifstream in(impl_->opt.stateDir + "/" + unit + ".log");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace zelvane::platform::testing
