// The control socket: the exchange, its refusals, the client's phases, and
// the peer checks both ways.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cstring>
#include <thread>

#include "base/fs.h"
#include "base/gojson.h"
#include "hostservice/authorisation.h"
#include "hostservice/control.h"
#include "hostservice/json_forms.h"
#include "hostservice/test_support.h"

namespace zelvane::hostservice {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A raw client: sends the bytes (half-closing when asked) and returns all
// it gets back until the server closes.
std::string rawExchange(const std::string& path, const std::string& bytes, bool halfClose = true) {
  // A blocking socket, so the recv loop below simply waits until the server closes the connection.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<connect failed>";
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // A failed send is not the end of the exchange: the server may have stopped reading an
    // oversized request, and its answer is still worth collecting.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (halfClose) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // End of input and an error both stop the loop, so a connection dropped without an answer
    // gives "".
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Runs a real ControlServer for owner uid 1000 in a temporary folder. Its stub handler records
// what reached it, so tests can check both the answer and whether the handler ran at all.
class ControlTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Has to come before pipeName, which builds the path from the runtime folder set here.
    testing::usePlacesIn(dir);
    path = pipeName("1000");
    start(ControlTimeouts{});
  }
  void start(ControlTimeouts t) {
    // The old server is closed, with its threads joined, before a new one binds the same path.
    server.reset();
    timeouts = t;
    auto peers = pipeSecurityDescriptor("1000");
    ASSERT_TRUE(peers.ok());
    auto s = ControlServer::Listen(
        path, *peers,
        [this](ControlRequest& r) {
          ++executed;
          lastApprove = r.Approve;
          // 32 is the length of the key that the tests send, so this shows it came through the
          // base64 whole.
          keyWasThere = r.Authorisation.size() == 32;
          // This error already begins with the service's prefix, which lets a test see that the
          // prefix is not doubled in the answer.
          if (r.Operation == "fail") return CallResult{current(), base::NewError("background service: it broke")};
          if (r.Operation != "status" && r.Operation != "pairing" && r.Operation != "authorise") {
            return CallResult{current(), ErrUnsupportedControlOperation};
          }
          return CallResult{current(), {}};
        },
        [this] { return current(); }, t);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server = std::move(*s);
  }
  Status current() {
    Status s = defaultStatus();
    // Differs from the default "NOT_INSTALLED", so a test can tell a status sent by the server
    // from the one callControl fills in itself.
    s.Installation = "INSTALLED_RUNNING";
    s.ServiceRunning = true;
    return s;
  }
  TempDir dir;
  std::string path;
  ControlTimeouts timeouts;
  std::unique_ptr<ControlServer> server;
  // Written by the server's connection threads.
  std::atomic<int> executed{0};
  std::atomic<bool> lastApprove{false};
  std::atomic<bool> keyWasThere{false};
};

TEST_F(ControlTest, TheSocketIsInTheRuntimeFolderOpenToConnect) {
  EXPECT_THAT(path, ::testing::MatchesRegex(".*/run/ctl-[0-9a-f]{16}\\.sock"));
  EXPECT_NE(pipeName("1000"), pipeName("1001"));
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The exact mode shows that the chmod took effect whatever the umask of the test run is.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // A stale socket from an earlier run is replaced.
  server.reset();
  // Closing the server leaves the file behind, which gives the next Listen something stale to
  // unlink.
  ASSERT_TRUE(*base::Exists(path));
  start(ControlTimeouts{});
  ControlRequest r;
  r.Operation = "status";
  EXPECT_FALSE(callControl({}, path, r).err);
}

TEST_F(ControlTest, AnExchangeAndTheServicesErrors) {
  ControlRequest r;
  r.Operation = "status";
  CallResult ok = callControl({}, path, r);
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.status.Installation, "INSTALLED_RUNNING");

  r.Operation = "fail";
  CallResult failed = callControl({}, path, r);
  ASSERT_TRUE(failed.err);
  // The prefix appears twice because there are two layers: the client's wrapper adds one, and the
  // handler's own text, passed on unchanged by safeControlError, brings the other.
  EXPECT_EQ(failed.err.Text(), "background service: local control remote_response failed: background service: it broke");
  const auto* e = base::As<localControlError>(failed.err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->phase(), "remote_response");
  EXPECT_EQ(e->pipeName(), path);
  EXPECT_EQ(failed.status.Installation, "INSTALLED_RUNNING");  // the answer's status

  r.Operation = "pairing";
  (void)callControl({}, path, r);
  EXPECT_FALSE(lastApprove);  // no "approve": rejected

  EXPECT_EQ(safeControlError(base::NewError("background service: x")), "background service: x");
  EXPECT_EQ(safeControlError(base::NewError("library: profile is locked")),
            "background service: library: profile is locked");
}

TEST_F(ControlTest, BadRequestsGetTheInvalidRequestAnswer) {
  const std::string status = R"({"version":1,"operation":"status"})";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // in the answer; "" for none
  };
  // All but the last are refused by the read limit, the decoder or the version check, and must not
  // reach the handler. The last is well formed; the handler refuses it because operation names are
  // matched by case. In the 2 MiB case the value alone is 2097152 bytes, so the JSON around it
  // takes the message over the limit.
  const Case cases[] = {
      {"an unknown key", R"({"version":1,"operation":"status","extra":true})",
       "background service: invalid local control request"},
      {"version 2", R"({"version":2,"operation":"status"})", "background service: invalid local control request"},
      {"two objects", status + status, "background service: invalid local control request"},
      {"more than 2 MiB", R"({"version":1,"operation":"status","value":")" + std::string(2 << 20, 'a') + "\"}",
       "background service: invalid local control request"},
      {"not JSON", "hello", "background service: invalid local control request"},
      {"Status with a capital S", R"({"version":1,"operation":"Status"})",
       "background service: unsupported local control operation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on through the loop, so each case compares with its value just before.
    const int before = executed;
    std::string answer = rawExchange(path, c.bytes);
    auto resp = decodeControlResponse(answer);
    ASSERT_TRUE(resp.ok()) << answer.substr(0, 200);
    EXPECT_EQ(resp->Error, c.error);
    EXPECT_EQ(resp->Status.Installation, "INSTALLED_RUNNING");  // the current status
    // Picks out the cases refused before execution. The "unsupported" text does not contain
    // "invalid", so the last case, which does run the handler, is left out.
    if (c.error.find("invalid") != std::string::npos) {
      EXPECT_EQ(executed, before);
    }
  }
}

TEST_F(ControlTest, WithoutAHalfCloseThereIsNoAnswer) {
  ControlTimeouts t;
  // Short, because the test has to sit through the whole deadline, which is 15 s by default.
  t.serverRead = 200ms;
  start(t);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(rawExchange(path, R"({"version":1,"operation":"status"})", false), "");
  // The lower bound holds because waitFor rounds its wait up and began is taken before the
  // server's clock starts.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  // The bytes were a complete JSON request, but without the half-close the server cannot know that
  // and does not run it.
  EXPECT_EQ(executed, 0);
}

TEST_F(ControlTest, TheClientsOwnLimits) {
  ControlRequest r;
  r.Operation = "status";
  // A context that has ended: its error, the default status, no connection.
  auto [expired, cancel] = base::WithTimeout({}, -1ms);
  CallResult late = callControl(expired, path, r);
  EXPECT_TRUE(base::Is(late.err, base::ErrDeadlineExceeded));
  EXPECT_EQ(late.status.Installation, "NOT_INSTALLED");
  EXPECT_EQ(executed, 0);
  cancel();

  // No service: "dial" at once, for a missing socket and for a stale one.
  server.reset();
  // The order matters: closing the server leaves the file, so the stale case comes first and the
  // file is removed for the second pass. Connecting gives "refused" and then "no such file", and
  // neither is the EAGAIN that is retried.
  for (bool stale : {true, false}) {
    if (!stale) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    auto began = std::chrono::steady_clock::now();
    CallResult none = callControl({}, path, r);
    // Far below the 5 s client cap, so a pass shows that there was no retrying until the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms);
    const auto* e = base::As<localControlError>(none.err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->phase(), "dial");
    EXPECT_EQ(none.status.Installation, "NOT_INSTALLED");
  }
}

TEST_F(ControlTest, TheKeyIsWipedOnBothSides) {
  // The hook runs on the client's thread and the server's.
  static std::mutex mu;
  // Static because the hook captures nothing and has to reach them by name. They outlive one run
  // of the test, hence the clearing below.
  static std::vector<std::string> wipedNonZero;
  static std::vector<std::string> wiped;
  wipedNonZero.clear();
  wiped.clear();
  SetKeyWipeHookForTesting([](const char* where, base::ByteView buf) {
    std::lock_guard<std::mutex> held(mu);
    wiped.push_back(where);
    // The hook is called after the wipe, so one byte other than zero means key material was left.
    // An emptied buffer passes.
    for (auto b : buf) {
      if (b != 0) {
        wipedNonZero.push_back(where);
        break;
      }
    }
  });
  ControlRequest r;
  r.Operation = "authorise";
  // Every byte is non-zero, so any part of the key left unwiped would be noticed.
  r.Authorisation = base::SecretBuffer::CopyOf(base::Bytes(32, 0xAB));
  r.Scope = "FULL";
  EXPECT_FALSE(callControl({}, path, r).err);
  EXPECT_TRUE(keyWasThere);
  SetKeyWipeHookForTesting(nullptr);
  std::lock_guard<std::mutex> held(mu);
  // A superset, as the server also reports "handle-read". Both names must be present by now:
  // handle reports its wipe before it writes the answer that callControl waited for.
  EXPECT_THAT(wiped, ::testing::IsSupersetOf({"call", "handle"}));
  EXPECT_TRUE(wipedNonZero.empty());
}

// The peer checks need a second uid, so they run as root: a thread that
// drops to nobody with the raw system call (the credential is per thread)
// plays the outsider.
void asNobody(const std::function<void()>& body) {
  std::thread t([&] {
    // The group is changed first, because a thread that has given up root's uid may no longer
    // change its gid. If either call fails the body is not run, and the callers' starting values
    // make their tests fail.
    if (::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 || ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
      return;
    }
    body();
  });
  t.join();
}

TEST_F(ControlTest, AClientOutsideTheSetGetsNoAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Lets the outsider pass through the temporary folder. Otherwise connect would fail on the
  // folder's mode and the peer check would never be reached.
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  // The expected answer is "", so the starting value must be something else to show that the body
  // ran.
  std::string answer = "<not run>";
  asNobody([&] { answer = rawExchange(path, R"({"version":1,"operation":"status"})"); });
  EXPECT_EQ(answer, "");
  EXPECT_EQ(executed, 0);
}

TEST_F(ControlTest, AServerOfAnotherUserGetsNothingFromTheClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  server.reset();
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  // The impostor runs as nobody and needs write permission in this folder to create its socket.
  ASSERT_EQ(::chmod(Places().runtimeDir.c_str(), 0777), 0);
  ::unlink(path.c_str());
  std::atomic<bool> listening{false};
  // Starts at -1 to keep "never accepted a connection" apart from the expected 0 bytes.
  std::atomic<long> received{-1};
  std::thread impostor([&] {
    asNobody([&] {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, path.c_str());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) return;
      listening = true;
      pollfd p{fd, POLLIN, 0};
      // Bounded, so that the join below cannot hang if the client never connects.
      if (::poll(&p, 1, 5000) != 1) return;
      int c = ::accept(fd, nullptr, nullptr);
      long total = 0;
      char buf[256];
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // Ends when the client closes its side, so total is then everything it sent.
        if (n <= 0) break;
        total += n;
      }
      received = total;
      ::close(c);
      ::close(fd);
    });
  });
  // Waits up to 2.5 s (500 times 5 ms) for the impostor to listen, as dialling earlier would fail
  // for want of a socket and prove nothing about the peer check.
  for (int i = 0; i < 500 && !listening; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(listening);
  ControlRequest r;
  r.Operation = "authorise";
  // A real key is in the request, so the count of 0 below shows that it did not leave the client.
  r.Authorisation = base::SecretBuffer::CopyOf(base::Bytes(32, 0xAB));
  r.Scope = "FULL";
  CallResult got = callControl({}, path, r);
  // Joined before received is read, since the thread stores it last.
  impostor.join();
  const auto* e = base::As<localControlError>(got.err);
  ASSERT_NE(e, nullptr);
  // The connection itself succeeded; the refusal of the peer's uid is reported under the same
  // phase as a failed connect.
  EXPECT_EQ(e->phase(), "dial");
  EXPECT_EQ(received, 0);
}

TEST(ControlMessages, RequestAndResponseForms) {
  ControlRequest r;
  r.Operation = "casting";
  // The empty receiver must vanish from the text, while the false consent flag must still be
  // written.
  r.Casting = CastingSettingsView{true, false, true, ""};
  base::SecretBuffer text = encodeControlRequest(r);
  EXPECT_EQ(std::string(text.view().begin(), text.view().end()),
            "{\"version\":1,\"operation\":\"casting\",\"casting\":{\"enabled\":true,\"consentGranted\":false,"
            "\"sendRealTitle\":true}}\n");
  auto back = decodeControlRequest(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->Casting->SendRealTitle);

  ControlResponse resp;
  resp.Status = defaultStatus();
  auto encoded = encodeControlResponse(resp);
  ASSERT_TRUE(encoded.ok());
  auto decoded = decodeControlResponse(*encoded);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
  EXPECT_EQ(decoded->Status.Host.State, "Off");
  // The same valid answer twice: it is the second value that gets refused.
  EXPECT_FALSE(decodeControlResponse(*encoded + *encoded).ok());
  // Unknown keys are refused inside the status too, not just at the top level.
  EXPECT_FALSE(decodeControlResponse(R"({"version":1,"status":{"version":1,"surprise":1}})").ok());
}

// The answer is written field by field: the same text as the status's tree
// through the Go encoder, whatever the fields hold.
TEST(ControlMessages, TheAnswerIsTheTextOfTheStatusTree) {
  // Each piece is one that a JSON encoder treats specially: the HTML characters that Go escapes, a
  // quote, a backslash, a control character, U+2028 in UTF-8, and a lone 0xff byte that is not
  // valid UTF-8.
  const std::string odd = "<a&b> \"q\" \\ \x01 \xe2\x80\xa8 \xff end";
  // Case 0 stays the plain default. The others each change one group: flags and lists, text
  // fields, the optional mode change, and the host's JSON, once valid and once not.
  std::vector<Status> cases(6, defaultStatus());
  cases[1].Installation = "INSTALLED_RUNNING";
  cases[1].ServiceRunning = true;
  cases[1].UnlockRequired = true;
  cases[1].RemoteAccess.Addresses = {"192.0.2.1", "2001:db8::1"};
  cases[1].RemoteAccess.DiagnosticCode = "NO_ROUTE";
  for (std::string* f : {&cases[2].Mode, &cases[2].LastError, &cases[2].ServiceVersion, &cases[2].InstalledFileVersion,
                         &cases[2].ServiceBuild, &cases[2].ServiceIdentityBasis, &cases[2].ServiceExecutable,
                         &cases[2].RegisteredExecutable, &cases[2].CurrentVersion, &cases[2].CurrentBuild,
                         &cases[2].UpdateStage, &cases[2].RemoteAccess.Provider}) {
    *f = odd;
  }
  cases[2].UpdateElapsedMS = -5;
  cases[3].LastModeChange = ServiceModeDiagnostic{};
  cases[3].LastModeChange->Reason = odd;
  // Too large for 32 bits, so a narrowing on either path would show up as a difference.
  cases[3].UpdateElapsedMS = 1234567890123;
  // Fractions, a very small number, nesting and null, where two encoders could easily differ in
  // form.
  cases[4].Host.JSON = R"({"state":"On","port":8443,"rate":0.5,"tiny":1e-7,"addresses":["a"],"nested":{"x":[1,null]}})";
  cases[5].Host.JSON = "not an object {";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each status is tried with and without an error, because the key is left out when the text is
    // empty.
    for (const std::string& error : {std::string(), odd}) {
      ControlResponse resp;
      resp.Status = cases[i];
      resp.Error = error;
      json_forms::ojson tree = json_forms::ojson::object();
      // The keys are set in the order in which encodeControlResponse writes them, and the
      // comparison below is byte for byte.
      tree["version"] = resp.Version;
      tree["status"] = json_forms::status(resp.Status);
      if (!error.empty()) tree["error"] = error;
      auto want = base::EncodeGoJSON(tree);
      auto got = encodeControlResponse(resp);
      ASSERT_TRUE(want.ok() && got.ok()) << i;
      // The encoded tree has no line feed of its own; the one that ends a control message is added
      // for the comparison.
      EXPECT_EQ(*got, *want + "\n") << i;
    }
  }
}

}  // namespace
}  // namespace zelvane::hostservice
