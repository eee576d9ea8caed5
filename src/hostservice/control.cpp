/*
 * Carries one JSON request and one JSON response over a Unix stream socket, from both ends. The
 * calling side encodes, connects, checks the peer's uid, writes, half-closes, then reads to the
 * end of input and decodes. The serving side runs an acceptor thread that polls the listening
 * socket and a wake pipe and gives each connection a thread, which checks the peer, reads,
 * decodes, executes and answers. Sockets are non-blocking, and waiting goes through poll against a
 * deadline. The connection list and the closed flag are shared under mu_, and shutdown depends on
 * the order in Close.
 */
#include "hostservice/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

#include "base/file.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/gojson.h"
#include "base/bytes.h"
#include "crypto/crypto.h"
#include "hostservice/authorisation.h"
#include "hostservice/json_forms.h"
#include "hostservice/places.h"
#include "servermode/strict_json.h"

namespace zelvane::hostservice {

using Clock = std::chrono::steady_clock;

// ---- Messages ----

base::SecretBuffer encodeControlRequest(const ControlRequest& r) {
  // The key's base64 text is appended to this buffer alone. The parts around it, head and tail,
  // are built in ordinary strings that never hold it.
  servermode::SecretText out;
  std::string head = "{\"version\":" + std::to_string(r.Version) + ",\"operation\":";
  base::AppendGoJSONString(head, r.Operation);
  out.Append(head);
  if (!r.Authorisation.empty()) {
    out.Append(",\"authorisation\":\"");
    // The quotes are written by hand because base64 text has no character that JSON needs escaped.
    servermode::AppendBase64(out, r.Authorisation.view());
    out.Append('"');
  }
  std::string tail;
  if (!r.Scope.empty()) {
    tail += ",\"scope\":";
    base::AppendGoJSONString(tail, r.Scope);
  }
  if (!r.Value.empty()) {
    tail += ",\"value\":";
    base::AppendGoJSONString(tail, r.Value);
  }
  if (r.Approve) tail += ",\"approve\":true";
  // Written whenever the optional is set, even if its three flags are false: "turn everything off"
  // and "no casting settings" are different requests.
  if (r.Casting) {
    tail += ",\"casting\":{\"enabled\":";
    tail += r.Casting->Enabled ? "true" : "false";
    tail += ",\"consentGranted\":";
    tail += r.Casting->ConsentGranted ? "true" : "false";
    tail += ",\"sendRealTitle\":";
    tail += r.Casting->SendRealTitle ? "true" : "false";
    if (!r.Casting->LastReceiver.empty()) {
      tail += ",\"lastReceiver\":";
      base::AppendGoJSONString(tail, r.Casting->LastReceiver);
    }
    tail += "}";
  }
  tail += "}\n";
  out.Append(tail);
  return base::SecretBuffer::CopyOf(out.view());
}

base::Result<ControlRequest> decodeControlRequest(std::string_view text) {
  ControlRequest r;
  // The struct's default is 1. Starting from 0 makes a request without "version" fail the check in
  // handle instead of passing as version 1.
  r.Version = 0;
  servermode::StrictReader rd(text);
  bool ok = rd.Object([&](std::string_view k) {
    if (k == "version") return rd.Int64(r.Version);
    if (k == "operation") return rd.String(r.Operation);
    if (k == "authorisation") return rd.SecretBytes(r.Authorisation);
    if (k == "scope") return rd.String(r.Scope);
    if (k == "value") return rd.String(r.Value);
    if (k == "approve") return rd.Bool(r.Approve);
    if (k == "casting") {
      CastingSettingsView c;
      bool one = rd.Object([&](std::string_view ck) {
        if (ck == "enabled") return rd.Bool(c.Enabled);
        if (ck == "consentGranted") return rd.Bool(c.ConsentGranted);
        if (ck == "sendRealTitle") return rd.Bool(c.SendRealTitle);
        if (ck == "lastReceiver") return rd.String(c.LastReceiver);
        return false;
      });
      // Taken over only once the nested object has parsed whole, so a broken one never leaves
      // half-filled settings in the request.
      if (one) r.Casting = c;
      return one;
    }
    return false;
  });
  if (!ok) {
    // The key may have been read before the part that failed, for example when an unknown field
    // follows "authorisation", so it is cleared before the error goes out.
    r.Authorisation.Clear();
    return base::NewError(rd.Failure());
  }
  if (!rd.End()) {
    r.Authorisation.Clear();
    return base::NewError("unexpected trailing local control request");
  }
  return r;
}

base::Result<std::string> encodeControlResponse(const ControlResponse& r) {
  std::string text = "{\"version\":" + std::to_string(r.Version) + ",\"status\":";
  text.reserve(1024);
  if (base::Status st = json_forms::appendStatus(text, r.Status); !st.ok()) return st.error();
  if (!r.Error.empty()) {
    text += ",\"error\":";
    base::AppendGoJSONString(text, r.Error);
  }
  text += "}\n";
  return text;
}

namespace {
const base::Error ErrTrailingResponse = base::NewError("invalid local control response");
const base::Error ErrIncompatibleProtocol = base::NewError("incompatible local control protocol");
}  // namespace

namespace {

// One JSON value and nothing after it but white space. An answer that
// parses whole is read straight from the text; any other is read again as a
// stream, which tells trailing bytes from a malformed value and words the
// error as before.
base::Result<nlohmann::json> parseResponse(std::string_view text) {
  // The last two arguments mean no callback and no exceptions: malformed text comes back as a
  // discarded value instead of a throw.
  nlohmann::json whole = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!whole.is_discarded()) return whole;
  std::istringstream in{std::string(text)};
  nlohmann::json j;
  try {
    in >> j;
  } catch (const std::exception& e) {
    return base::NewError(e.what());
  }
  in >> std::ws;
  // Reading stops after the first value. With two responses back to back, the second one's "{" is
  // still unread here, so the end is not reached and the trailing error is given.
  if (!in.eof()) return ErrTrailingResponse;
  return j;
}

}  // namespace

base::Result<ControlResponse> decodeControlResponse(std::string_view text) {
  auto parsed = parseResponse(text);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json& j = *parsed;
  ControlResponse r;
  // Zero instead of the default 1, so that a 1 seen by callControl can only have come from the
  // text.
  r.Version = 0;
  if (!j.is_object()) return base::NewError("json: cannot unmarshal into a local control response");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() != "version" && it.key() != "status" && it.key() != "error") {
      return base::NewError("json: unknown field \"" + it.key() + "\"");
    }
  }
  if (!json_forms::getInt(j, "version", r.Version) || !json_forms::getString(j, "error", r.Error)) {
    return base::NewError("json: cannot unmarshal into a local control response");
  }
  // A status that is absent or null is no error; r.Status then keeps the value it was constructed
  // with.
  if (auto s = j.find("status"); s != j.end() && !s->is_null()) {
    if (!json_forms::readStatusStrict(*s, r.Status)) return base::NewError("json: invalid local control status");
  }
  return r;
}

// ---- Errors ----

localControlError::localControlError(std::string phase, std::string pipeName, base::Error cause)
    : ErrorImpl("background service: local control " + phase + " failed: " + cause.Text(), {cause}),
      phase_(std::move(phase)),
      pipeName_(std::move(pipeName)) {}

std::string safeControlError(const base::Error& err) {
  std::string text = err.Text();
  constexpr std::string_view prefix = "background service: ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return std::string(prefix) + text;
}

// ---- Names and peers ----

std::string pipeName(const std::string& ownerSID) {
  // Eight bytes give 16 hex digits, so the file name is 25 characters (4 + 16 + 5) however long
  // the owner text is. That matters because sun_path holds just 108 bytes on Linux, folder
  // included.
  auto digest = crypto::Sha256(base::AsBytes(ownerSID));
  return base::JoinPath(Places().runtimeDir,
                        "ctl-" + base::HexEncode(base::ByteView(digest.data(), 8)) + ".sock");
}

std::optional<uid_t> parseOwnerUID(std::string_view sid) {
  // Ten digits are enough for a 32-bit uid and cannot overflow v. "0" is accepted but "007" is
  // not, which gives each uid a single spelling; pipeName hashes the text, so two spellings would
  // mean two sockets.
  if (sid.empty() || sid.size() > 10 || (sid.size() > 1 && sid[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(sid.data(), sid.data() + sid.size(), v);
  // The pointer check refuses "12a", where from_chars stops early without an error. 0xffffffff is
  // uid_t's -1, which system calls take as "no uid", so 4294967294 is the largest value accepted.
  if (ec != std::errc() || p != sid.data() + sid.size() || v >= 0xffffffffu) return std::nullopt;
  return static_cast<uid_t>(v);
}

bool PeerSet::allows(uid_t uid) const { return std::find(uids.begin(), uids.end(), uid) != uids.end(); }

base::Result<PeerSet> pipeSecurityDescriptor(const std::string& ownerSID) {
  auto owner = parseOwnerUID(ownerSID);
  if (!owner) return ErrInvalidOwnerIdentity;
  auto service = serviceUID();
  if (!service.ok()) return ErrServiceIdentity;
  // The same uid may be here twice, say when the service runs as the owner. That does no harm,
  // since allows only looks for a match.
  return PeerSet{{0, *owner, *service}};
}

// ---- Socket I/O with a deadline ----

namespace {

// Wraps ErrDeadlineExceeded so that readToEnd can recognise a timeout with base::Is and set its
// flag.
base::Error timedOut() { return base::Errorf("i/o timeout: %w", base::ErrDeadlineExceeded); }

// Waits for the event until the deadline or the context's end.
base::Error waitFor(int fd, short events, Clock::time_point deadline, const base::Context* ctx) {
  for (;;) {
    if (ctx && ctx->Err()) return ctx->Err();
    // Rounded up: a wait never ends before its deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return timedOut();
    pollfd p{fd, events, 0};
    // poll cannot see the context end, so with a context the wait is cut into slices of at most 50
    // ms and the context is looked at between them: 120 ms left becomes 50, 50 and 20. Without
    // one, the whole remainder is a single wait.
    int slice = ctx ? static_cast<int>(std::min<long long>(left, 50)) : static_cast<int>(left);
    int n = ::poll(&p, 1, slice);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SyscallErr("poll", errno);
    // Hang-up and error events also count as ready. The caller's next send or recv then reports
    // what happened.
    if (n > 0) return {};
  }
}

base::Error writeAll(int fd, base::ByteView data, Clock::time_point deadline, const base::Context* ctx) {
  std::size_t done = 0;
  while (done < data.size()) {
    // Sending is tried first and waitFor is called only when the socket buffer is full.
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error, where a SIGPIPE would end the
    // process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (base::Error e = waitFor(fd, POLLOUT, deadline, ctx)) return e;
      continue;
    }
    return base::SyscallErr("write", errno);
  }
  return {};
}

// Reads until the peer's end of input, at most max bytes. A reader that
// knows nothing can have come yet (the client, right after its request)
// waits first, rather than asking for bytes only to hear there are none.
struct readResult {
  // Holds whatever arrived before the end, so it may be a partial message when err is set.
  std::string data;
  base::Error err;
  // Set along with err when the deadline passed. handle needs the difference: a timeout gets no
  // answer, other read errors do.
  bool timedOut = false;
};
readResult readToEnd(int fd, std::size_t max, Clock::time_point deadline, const base::Context* ctx,
                     bool waitFirst = false) {
  readResult r;
  char buf[16384];
  if (waitFirst) {
    if (base::Error e = waitFor(fd, POLLIN, deadline, ctx)) {
      r.err = e;
      r.timedOut = base::Is(e, base::ErrDeadlineExceeded);
      return r;
    }
  }
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      r.data.append(buf, static_cast<std::size_t>(n));
      // Checked after the append, so data may briefly exceed max by up to one buffer. A message of
      // exactly max bytes is accepted.
      if (r.data.size() > max) {
        // The number is kMaxControlMessage written out (2 * 1024 * 1024), so a change of that
        // constant has to be made here as well.
        r.err = base::NewError("local control message exceeds 2097152 bytes");
        return r;
      }
      continue;
    }
    // The peer has closed or half-closed its side. This is the one exit without an error, and it
    // is what marks a message as complete.
    if (n == 0) return r;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (base::Error e = waitFor(fd, POLLIN, deadline, ctx)) {
        r.err = e;
        r.timedOut = base::Is(e, base::ErrDeadlineExceeded);
        return r;
      }
      continue;
    }
    r.err = base::SyscallErr("read", errno);
    return r;
  }
}

std::optional<uid_t> peerUID(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // For a stream socket these are the credentials from the time of connect or listen. The client
  // therefore sees who called listen, and the server who called connect.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

}  // namespace

// ---- Client ----

CallResult callControl(const base::Context& ctx, const std::string& socketPath, const ControlRequest& request,
                       const ControlTimeouts& t) {
  CallResult out{defaultStatus(), {}};
  // Gives a failure its phase name and puts the default status back. An error sent by the service
  // does not go through here, because its status must be kept.
  auto fail = [&](const char* phase, base::Error cause) {
    out.status = defaultStatus();
    out.err = base::MakeError<localControlError>(phase, socketPath, std::move(cause));
    return out;
  };
  // An ended context is returned as it is, with no phase around it, before a socket is made.
  if (ctx.Err()) {
    out.err = ctx.Err();
    return out;
  }
  auto cap = request.Operation == "authorise" ? t.authoriseCap : t.clientCap;
  Clock::time_point deadline = Clock::now() + cap;
  if (ctx.HasDeadline()) {
    if (ctx.Deadline() <= Clock::now()) {
      out.err = base::ErrDeadlineExceeded;
      return out;
    }
    // The earlier limit wins: a context with 2 s left shortens the 5 s cap, and one with 60 s left
    // does not stretch it. This one deadline covers dialling, writing and reading together.
    deadline = std::min(deadline, ctx.Deadline());
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path exactly as long as sun_path is refused too, because the copy below includes the closing
  // NUL.
  if (socketPath.size() >= sizeof addr.sun_path) return fail("dial", base::SyscallErr("connect", ENAMETOOLONG));
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  base::Fd sock;
  for (;;) {
    // Non-blocking, so that a full backlog makes connect return EAGAIN at once instead of blocking
    // past the deadline.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail("dial", base::SyscallErr("socket", errno));
    sock = base::Fd(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    int e = errno;
    // A full backlog is the busy pipe: try again shortly. Anything else
    // (no socket, nobody listening) fails at once.
    if (e != EAGAIN) return fail("dial", base::PathErr("dial", socketPath, e));
    // Gives up now if the next try could not start before the deadline: with 8 ms left and a 10 ms
    // pause, waiting would be pointless.
    if (Clock::now() + t.dialRetry >= deadline) return fail("dial", timedOut());
    if (ctx.WaitFor(t.dialRetry)) return fail("dial", ctx.Err());
  }
  // Nothing is written to a peer that is not the service (or root).
  auto peer = peerUID(sock.get());
  auto service = serviceUID();
  // A peer uid that cannot be read, or a service uid that cannot be resolved, counts as a
  // mismatch.
  if (!peer || !service.ok() || (*peer != 0 && *peer != *service)) {
    return fail("dial", base::NewError("the socket's owner is not the background service"));
  }
  base::SecretBuffer body = encodeControlRequest(request);
  base::Error w = writeAll(sock.get(), body.view(), deadline, &ctx);
  // Cleared before the write's result is looked at, so a failed write does not leave the encoded
  // key behind. The test hook then sees the buffer as "call".
  body.Clear();
  keyWiped("call", body.view());
  if (w) return fail("request_write", w);
  // This is how the server learns that the request is complete. Without it, readToEnd on the other
  // side would run into serverRead and the connection would close unanswered.
  if (::shutdown(sock.get(), SHUT_WR) != 0) return fail("request_half_close", base::SyscallErr("shutdown", errno));
  readResult r = readToEnd(sock.get(), kMaxControlMessage, deadline, &ctx, true);
  if (r.err) return fail("response_read", r.err);
  auto resp = decodeControlResponse(r.data);
  // A server that closes without answering leaves empty text, which does not parse and so is
  // reported as "response_read".
  if (!resp.ok()) {
    if (base::Is(resp.error(), ErrTrailingResponse)) return fail("response_validation", resp.error());
    return fail("response_read", resp.error());
  }
  // Looked at before the error and the status, so that neither is taken from an answer in another
  // protocol version.
  if (resp->Version != 1) return fail("protocol_version", ErrIncompatibleProtocol);
  if (!resp->Error.empty()) {
    out.status = std::move(resp->Status);
    out.err = base::MakeError<localControlError>("remote_response", socketPath, base::NewError(resp->Error));
    return out;
  }
  out.status = std::move(resp->Status);
  return out;
}

// ---- Server ----

base::Result<std::unique_ptr<ControlServer>> ControlServer::Listen(const std::string& path, PeerSet peers,
                                                                    Execute execute, Snapshot snapshot,
                                                                    ControlTimeouts t) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An empty path would leave sun_path starting with a NUL, which Linux takes as an abstract name
  // outside the file system.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return base::PathErr("listen", path, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::SyscallErr("socket", errno);
  // Closes the socket on the early returns below, until release hands the descriptor to the server
  // object.
  base::Fd owned(fd);
  // A socket left by an earlier run is stale: nobody else can make one in
  // the service's own folder.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathErr("remove", path, errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return base::PathErr("bind", path, errno);
  // connect needs write permission, which the service's umask would deny
  // the desktop; who may talk is settled by the peer check.
  if (::chmod(path.c_str(), 0666) != 0) return base::PathErr("chmod", path, errno);
  // Clients beyond the backlog get EAGAIN, the case that callControl retries.
  if (::listen(fd, 64) != 0) return base::PathErr("listen", path, errno);
  auto server = std::unique_ptr<ControlServer>(
      new ControlServer(owned.release(), path, std::move(peers), std::move(execute), std::move(snapshot), t));
  // The pipe must exist before the thread starts, as serve polls its read end. If this fails, the
  // destructor's Close copes with the -1 ends and the thread that never started.
  if (::pipe2(server->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return base::SyscallErr("pipe", errno);
  // The raw pointer stays valid because the object lives on the heap and its destructor joins this
  // thread.
  server->acceptor_ = std::thread([s = server.get()] { s->serve(); });
  return server;
}

ControlServer::ControlServer(int fd, std::string path, PeerSet peers, Execute execute, Snapshot snapshot,
                             ControlTimeouts t)
    : listenFd_(fd),
      path_(std::move(path)),
      peers_(std::move(peers)),
      execute_(std::move(execute)),
      snapshot_(std::move(snapshot)),
      timeouts_(t) {}

ControlServer::~ControlServer() { Close(); }

// Does not interrupt a handler that is inside execute_, but waits for it to return. It must not be
// called from execute_ or snapshot_, since it joins the thread they run on. The socket file stays
// in place for the next Listen to unlink.
void ControlServer::Close() {
  {
    base::MutexLock held(mu_);
    if (closed_) return;
    // Set under the same lock as the shutdowns. A connection accepted at this moment is either in
    // the list and shut down here, or finds closed_ set in serve and is dropped.
    closed_ = true;
    for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
  }
  if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
  // The acceptor goes first: once it has ended nothing can be added to conns_, so the reap after
  // it takes every connection.
  if (acceptor_.joinable()) acceptor_.join();
  reap(true);
  ::close(listenFd_);
  for (int& w : wake_) {
    if (w >= 0) ::close(w);
    w = -1;
  }
}

void ControlServer::reap(bool all) {
  std::vector<conn> done;
  {
    base::MutexLock held(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || it->done->load()) {
        done.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined after the lock is released, so a slow handler does not hold up others who need mu_.
  for (auto& c : done) {
    c.thread.join();
    ::close(c.fd);
  }
}

void ControlServer::serve() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The timeout lets finished threads be reaped about once a second even when no client comes.
    int n = ::poll(p, 2, 1000);
    if (n < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    reap(false);
    // An interrupted poll ends up here as well; revents start at 0, so it is not mistaken for a
    // wake-up.
    if (n <= 0 || !(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;  // tried again at once, unless closing
    // Shared by the thread and its record, so the flag stays put while the vector moves records
    // about. It is set as the thread's last act, which keeps the join in reap short.
    auto done = std::make_shared<std::atomic<bool>>(false);
    base::MutexLock held(mu_);
    if (closed_) {
      ::close(fd);
      return;
    }
    conns_.push_back(conn{std::thread([this, fd, done] {
                            handle(fd);
                            done->store(true);
                          }),
                          done, fd});
  }
}

void ControlServer::handle(int fd) {
  // Closed only once the thread is reaped, so Close never shuts down a
  // descriptor number that was reused meanwhile.
  auto peer = peerUID(fd);
  if (!peer || !peers_.allows(*peer)) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  Clock::time_point readDeadline = Clock::now() + timeouts_.serverRead;
  // No context is passed. Close ends this wait by shutting the socket down.
  readResult r = readToEnd(fd, kMaxControlMessage, readDeadline, nullptr);
  ControlResponse resp;
  bool answer = true;
  if (r.timedOut) {
    // No half-close within the deadline: the request is not complete, and
    // nothing is answered.
    answer = false;
  } else if (r.err) {
    // The request was never run, so the status comes from the snapshot; the client still learns
    // the current state along with the refusal.
    resp.Status = snapshot_();
    resp.Error = ErrInvalidControlRequest.Text();
  } else {
    auto req = decodeControlRequest(r.data);
    if (!req.ok() || req->Version != 1) {
      resp.Status = snapshot_();
      resp.Error = ErrInvalidControlRequest.Text();
    } else {
      CallResult done = execute_(*req);
      resp.Status = std::move(done.status);
      if (done.err) resp.Error = safeControlError(done.err);
    }
    // Clears the key whether the request was executed or refused for its version. When decoding
    // fails, decodeControlRequest has already cleared it.
    if (req.ok()) {
      req->Authorisation.Clear();
      keyWiped("handle", req->Authorisation.view());
    }
  }
  wipe(r.data);
  keyWiped("handle-read", base::AsBytes(r.data));
  if (answer) {
    // The time for the answer is counted from here, so a slow execute_ does not use it up. If
    // encoding fails nothing is sent, and the client sees an empty response.
    if (auto text = encodeControlResponse(resp); text.ok()) {
      (void)writeAll(fd, base::AsBytes(*text), Clock::now() + timeouts_.serverAnswer, nullptr);
    }
  }
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace zelvane::hostservice
