/*
 * Builds a second network namespace and runs code in it. Start spawns a holder process, waits
 * until it has left the caller's namespace, opens that namespace, moves the peer link there and
 * configures it. After that, Run and Spawn start programs there through nsenter, using the
 * holder's process id, while InThread moves a thread there through the open descriptor. Start must
 * therefore succeed before the others are used, and the holder must stay alive as long as programs
 * are to be started.
 */
#include "discovery/peer_namespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "childproc/childproc.h"

extern char** environ;

namespace zelvane::discovery::testing {
namespace {

// The pointers borrow the strings' own buffers, so args must outlive the result and stay
// unchanged. The closing null is how posix_spawn finds the end.
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (std::string& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

base::Result<std::string> findTool(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
    const std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return base::Errorf("no %s program", name);
}

// argv must not be empty. A failure carries the whole command line and the program's error output,
// so a skipped test says why.
base::Result<std::string> capture(const std::vector<std::string>& argv) {
  childproc::Spec spec;
  spec.executable = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.env = childproc::MinimalEnvironment(argv.front());
  spec.timeout = std::chrono::seconds(10);
  childproc::RunResult r = childproc::Run(base::Context::Background(), spec);
  std::string out(r.stdoutData.begin(), r.stdoutData.end());
  if (r.err) {
    std::string line;
    for (const std::string& a : argv) line += a + " ";
    return base::Errorf("%s: %w: %s", line, r.err, std::string(r.stderrData.begin(), r.stderrData.end()));
  }
  return out;
}

}  // namespace

base::Status SetLooseSourceCheck(const std::string& name) {
  // Linux applies the larger of the "all" value and the interface's own, so clearing just one of
  // them could leave the filter on.
  for (const std::string& n : {std::string("all"), std::string("default"), name}) {
    const std::string path = "/proc/sys/net/ipv4/conf/" + n + "/rp_filter";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return base::SyscallErr("open " + path, errno);
    const bool ok = ::write(fd, "0\n", 2) == 2;
    ::close(fd);
    if (!ok) return base::SyscallErr("write " + path, errno);
  }
  return base::Ok();
}

PeerNamespace::~PeerNamespace() {
  if (nsFd_ >= 0) ::close(nsFd_);
  // The check matters: kill with -1 would signal every process the caller may signal. Waiting
  // afterwards leaves no zombie.
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    int status = 0;
    ::waitpid(holder_, &status, 0);
  }
}

base::Status PeerNamespace::Start(const testsupport::LANNamespace& lan) {
  auto unshare = findTool("unshare");
  auto nsenter = findTool("nsenter");
  auto ip = findTool("ip");
  auto sleep = findTool("sleep");
  if (!unshare.ok() || !nsenter.ok() || !ip.ok() || !sleep.ok()) return base::NewError("unshare, nsenter, ip or sleep missing");
  nsenter_ = *nsenter;
  ip_ = *ip;
  // The holder sleeps for 600 s, which bounds how long Run and Spawn can work: they enter the
  // namespace through its process id.
  std::vector<std::string> args{*unshare, "-nm", *sleep, "600"};
  auto argv = argvOf(args);
  if (int rc = ::posix_spawn(&holder_, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0) {
    // posix_spawn returns the error number instead of setting errno. Resetting the id keeps the
    // destructor from signalling a process that was never started.
    holder_ = -1;
    return base::SyscallErr("posix_spawn unshare", rc);
  }
  // unshare enters the new namespace and then becomes sleep; wait until
  // the holder's namespace is no longer ours.
  std::error_code ec;
  const auto mine = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  const std::string theirs = "/proc/" + std::to_string(holder_) + "/ns/net";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto now = std::filesystem::read_symlink(theirs, ec);
    if (!ec && now != mine) break;
    if (std::chrono::steady_clock::now() > deadline) return base::NewError("the peer namespace did not appear");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Opened only after the wait; any earlier, the path could still name the caller's own namespace.
  nsFd_ = ::open(theirs.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd_ < 0) return base::SyscallErr("open " + theirs, errno);

  const std::string pid = std::to_string(holder_);
  const std::string peer = testsupport::kPeerInterfaceName;
  // The move comes first because the kernel takes a link down and drops its addresses when it
  // changes namespace.
  ZV_TRY(lan.Ip({"link", "set", peer, "netns", pid}));
  ZV_TRY(Run({ip_, "link", "set", "lo", "up"}));
  ZV_TRY(Run({ip_, "addr", "add", std::string(testsupport::kPeerAddress) + "/24", "dev", peer}));
  ZV_TRY(Run({ip_, "link", "set", peer, "up"}));
  base::Status rp;
  // /proc/sys/net shows the settings of the calling thread's namespace, so the write has to happen
  // on a thread inside the peer.
  InThread([&] { rp = SetLooseSourceCheck(testsupport::kPeerInterfaceName); });
  ZV_TRY(rp);
  const auto upBy = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto mineUp = operstate(false);
    auto peerUp = operstate(true);
    if (mineUp.ok() && peerUp.ok() && *mineUp == "UP" && *peerUp == "UP") break;
    if (std::chrono::steady_clock::now() > upBy) return base::NewError("the veth ends did not come up within 5 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The index is looked up inside the peer namespace, where it can differ from the one the link
  // had before the move.
  InThread([this] { peerIndex_ = static_cast<int>(::if_nametoindex(testsupport::kPeerInterfaceName)); });
  if (peerIndex_ == 0) return base::NewError("the peer interface has no index in its namespace");
  return base::Ok();
}

// The link's operstate as `ip -o link` prints it ("state UP").
base::Result<std::string> PeerNamespace::operstate(bool peer) const {
  std::vector<std::string> argv;
  if (peer) argv = {nsenter_, "-t", std::to_string(holder_), "-n"};
  argv.insert(argv.end(), {ip_, "-o", "link", "show", "dev",
                           peer ? testsupport::kPeerInterfaceName : testsupport::kLANInterfaceName});
  auto out = capture(argv);
  if (!out.ok()) return out.error();
  // The marker is 7 characters long: in " state UP mode" it is found at 0, the next space is at 9,
  // and the 2 characters from 7 are "UP". Without the marker the result is empty, so Start keeps
  // polling.
  const std::size_t at = out->find(" state ");
  if (at == std::string::npos) return std::string();
  const std::size_t end = out->find(' ', at + 7);
  return out->substr(at + 7, end - at - 7);
}

base::Status PeerNamespace::Run(const std::vector<std::string>& argv) const {
  std::vector<std::string> full{nsenter_, "-t", std::to_string(holder_), "-n"};
  full.insert(full.end(), argv.begin(), argv.end());
  auto out = capture(full);
  if (!out.ok()) return out.error();
  return base::Ok();
}

void PeerNamespace::InThread(const std::function<void()>& fn) const {
  // setns changes the calling thread alone, so a thread of its own leaves the caller where it was.
  // If it fails the process aborts, as fn would otherwise act on the wrong namespace.
  std::thread t([&] {
    if (::setns(nsFd_, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "setns: %s\n", std::strerror(errno));
      std::abort();
    }
    fn();
  });
  t.join();
}

base::Result<PeerNamespace::Child> PeerNamespace::Spawn(const std::vector<std::string>& argv) const {
  // Close-on-exec keeps the child from inheriting the caller's ends; holding the write end of its
  // own input, it would never see that input end. The copies made by dup2 lack the flag, so 0 and
  // 1 stay open.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::SyscallErr("pipe", errno);
  if (::pipe2(out, O_CLOEXEC) != 0) return base::SyscallErr("pipe", errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> full{nsenter_, "-t", std::to_string(holder_), "-n"};
  full.insert(full.end(), argv.begin(), argv.end());
  auto args = argvOf(full);
  Child c;
  const int rc = ::posix_spawn(&c.pid, args[0], &fa, nullptr, args.data(), environ);
  // The child has its own copies, so its pipe ends are closed here; otherwise a read from out
  // would not end when the child exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return base::SyscallErr("posix_spawn nsenter", rc);
  }
  c.in = in[1];
  c.out = out[0];
  return c;
}

// Each field goes back to -1 once released, so a second call does nothing.
void PeerNamespace::Reap(Child& c) {
  if (c.in >= 0) ::close(c.in);
  c.in = -1;
  if (c.pid > 0) {
    // Closing its input asks it to end; it is killed if it does not.
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      // 100 tries 50 ms apart give the child about 5 s to end by itself.
      if (::waitpid(c.pid, &status, WNOHANG) == c.pid) {
        c.pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (c.pid > 0) {
      ::kill(c.pid, SIGKILL);
      int status = 0;
      ::waitpid(c.pid, &status, 0);
      c.pid = -1;
    }
  }
  // Closed last, so the child can still write while it finishes.
  if (c.out >= 0) ::close(c.out);
  c.out = -1;
}

// Reads one byte at a time so that nothing after the line end is consumed and the next call starts
// at the next line. A timeout, an end of input and a blank line all give "", and a partial line is
// dropped.
std::string ReadLine(int fd, int timeoutMs) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return "";
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace zelvane::discovery::testing
