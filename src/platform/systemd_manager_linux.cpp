/*
 * Talks to systemd's manager and to polkit over sd-bus, with blocking calls on a connection that
 * lasts for one public call. Each bus request goes through connect(), and a negative return code
 * becomes a BusCallError through busErr(). Query() first turns the unit name into an object path,
 * then reads properties from that path one at a time. Starting and stopping share runJob(), which
 * has to listen for JobRemoved before it asks for the job. Small RAII types own the handles, so an
 * early return on an error releases what was acquired so far.
 */
#include <systemd/sd-bus.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "platform/systemd_manager.h"
#include "platform/systemd_unit.h"

namespace zelvane::platform {

namespace {
// The first three address the manager itself. The two property interfaces are used with the object
// path LoadUnit returns: LoadState and the like belong to the Unit interface, MainPID and
// ExecStart to the Service one.
constexpr char kDest[] = "org.freedesktop.systemd1";
constexpr char kPath[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnitIface[] = "org.freedesktop.systemd1.Unit";
constexpr char kServiceIface[] = "org.freedesktop.systemd1.Service";
// Limit for the reply to a single method call. It is separate from the wait given to runJob(),
// which starts to count once the job is queued.
constexpr auto kCallTimeout = std::chrono::seconds(25);

struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
// Strings read out of a message point into it, so they must be copied before its MsgPtr goes.
struct MsgUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MsgPtr = std::unique_ptr<sd_bus_message, MsgUnref>;

// Frees the name and message sd-bus may have stored, on success and on failure. busErr() builds
// its own strings from them, so the returned error outlives the holder.
struct ErrorHolder {
  sd_bus_error e{};  // SD_BUS_ERROR_NULL, without its C compound literal
  ~ErrorHolder() { sd_bus_error_free(&e); }
};

// r is a negative errno as sd-bus returns it and is stored positive, so -ETIMEDOUT is kept as
// ETIMEDOUT. When a D-Bus error is set, its name and message are used; otherwise the name stays
// empty and the text comes from the errno.
base::Error busErr(const std::string& what, int r, const sd_bus_error* e = nullptr) {
  if (e && sd_bus_error_is_set(e)) {
    return base::MakeError<BusCallError>(e->name, what + ": " + (e->message ? e->message : e->name), -r);
  }
  return base::MakeError<BusCallError>("", what + ": " + base::ErrnoText(-r), -r);
}

base::Result<BusPtr> connect(const std::string& address) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return busErr("bus", r);
  // Owned from here on, so the returns below release the handle.
  BusPtr bus(raw);
  // Address and client mode have to be set before sd_bus_start(); sd-bus refuses to change them on
  // a started connection.
  if ((r = sd_bus_set_address(raw, address.c_str())) < 0) return busErr("bus address", r);
  // Makes sd-bus do the Hello exchange with the bus daemon, which a client needs before the daemon
  // routes its messages.
  if ((r = sd_bus_set_bus_client(raw, 1)) < 0) return busErr("bus", r);
  (void)sd_bus_set_method_call_timeout(raw, std::chrono::duration_cast<std::chrono::microseconds>(kCallTimeout).count());
  if ((r = sd_bus_start(raw)) < 0) return busErr("connect to " + address, r);
  return bus;
}

// LoadUnit, unlike GetUnit, also gives a path for a unit that is not in memory, even for a name
// without a unit file. Query() can therefore report a missing unit as LoadState "not-found"
// instead of as an error.
base::Result<std::string> unitPath(sd_bus* bus, const std::string& unit) {
  ErrorHolder err;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, kDest, kPath, kManager, "LoadUnit", &err.e, &reply, "s", unit.c_str());
  if (r < 0) return busErr("LoadUnit", r, &err.e);
  MsgPtr m(reply);
  const char* path = nullptr;
  if ((r = sd_bus_message_read(reply, "o", &path)) < 0) return busErr("LoadUnit reply", r);
  return std::string(path);
}

// One round trip for one string property. On failure out keeps its old value.
base::Status getString(sd_bus* bus, const std::string& path, const char* iface, const char* name, std::string& out) {
  ErrorHolder err;
  char* value = nullptr;
  int r = sd_bus_get_property_string(bus, kDest, path.c_str(), iface, name, &err.e, &value);
  if (r < 0) return busErr(std::string("property ") + name, r, &err.e);
  out = value ? value : "";
  // sd-bus allocates the string for the caller.
  std::free(value);
  return {};
}

// For properties of fixed size. sd-bus writes through &out by the type letter, which the compiler
// cannot check against T: 'i' and 'u' need a 32-bit integer, and 'b' needs an int, not a bool.
template <typename T>
base::Status getTrivial(sd_bus* bus, const std::string& path, const char* iface, const char* name, char type,
                        T& out) {
  ErrorHolder err;
  int r = sd_bus_get_property_trivial(bus, kDest, path.c_str(), iface, name, &err.e, type, &out);
  if (r < 0) return busErr(std::string("property ") + name, r, &err.e);
  return {};
}

// Appends one argument vector to out for each command of the unit. The reply is already positioned
// inside the property's variant, so reading starts at the array.
base::Status getExecStart(sd_bus* bus, const std::string& path, std::vector<std::vector<std::string>>& out) {
  ErrorHolder err;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_get_property(bus, kDest, path.c_str(), kServiceIface, "ExecStart", &err.e, &reply,
                              "a(sasbttttuii)");
  if (r < 0) return busErr("property ExecStart", r, &err.e);
  MsgPtr m(reply);
  auto bad = [&](int rr) { return busErr("property ExecStart", rr); };
  if ((r = sd_bus_message_enter_container(reply, 'a', "(sasbttttuii)")) < 0) return bad(r);
  // Gives 1 for each struct entered, 0 at the end of the array and a negative value on an error,
  // which is told apart after the loop.
  while ((r = sd_bus_message_enter_container(reply, 'r', "sasbttttuii")) > 0) {
    // The executable's path comes before the argument vector. It has to be read to reach the
    // vector but is not kept.
    const char* exe = nullptr;
    if ((r = sd_bus_message_read(reply, "s", &exe)) < 0) return bad(r);
    char** argv = nullptr;
    if ((r = sd_bus_message_read_strv(reply, &argv)) < 0) return bad(r);
    std::vector<std::string> words;
    // The caller owns both the strings and the array of a strv, so each word is freed once copied
    // and the array after the loop. An empty vector may come back as null.
    for (char** a = argv; a && *a; ++a) {
      words.emplace_back(*a);
      std::free(*a);
    }
    std::free(argv);
    // The remaining fields must be skipped, because a container can be left only after its
    // contents have been consumed.
    if ((r = sd_bus_message_skip(reply, "bttttuii")) < 0) return bad(r);
    if ((r = sd_bus_message_exit_container(reply)) < 0) return bad(r);
    out.push_back(std::move(words));
  }
  if (r < 0) return bad(r);
  if ((r = sd_bus_message_exit_container(reply)) < 0) return bad(r);
  return {};
}

// Filled by onJobRemoved() and read by runJob(). Results are kept for all jobs seen, by job path,
// because a job can end before the reply has told us which path is ours.
struct JobWatch {
  std::string want;  // the job path, once the reply gave it
  std::map<std::string, std::string> ended;
};

// Runs inside sd_bus_process() or a blocking call's later dispatch, on the calling thread, so the
// map needs no lock. A signal that cannot be read is passed over, and returning 0 lets other
// handlers see the message.
int onJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* w = static_cast<JobWatch*>(userdata);
  std::uint32_t id = 0;
  const char *job = nullptr, *unit = nullptr, *result = nullptr;
  if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) >= 0 && job && result) w->ended[job] = result;
  return 0;
}
}  // namespace

SystemdManager::SystemdManager(std::string busAddress, std::string unitName)
    : address_(busAddress.empty() ? std::string(kSystemBusAddress) : std::move(busAddress)),
      unit_(std::move(unitName)) {}

// Each property is a separate call, so the result is not one atomic snapshot: a unit may change
// state between two reads. The first failure ends the query and no partial state is returned.
base::Result<ServiceUnitState> SystemdManager::Query() const {
  auto bus = connect(address_);
  if (!bus.ok()) return bus.error();
  sd_bus* b = bus->get();
  auto path = unitPath(b, unit_);
  if (!path.ok()) return path.error();
  ServiceUnitState s;
  base::Status st;
  if (!(st = getString(b, *path, kUnitIface, "LoadState", s.LoadState)).ok()) return st.error();
  if (!(st = getString(b, *path, kUnitIface, "ActiveState", s.ActiveState)).ok()) return st.error();
  if (!(st = getString(b, *path, kUnitIface, "SubState", s.SubState)).ok()) return st.error();
  if (!(st = getString(b, *path, kUnitIface, "UnitFileState", s.UnitFileState)).ok()) return st.error();
  if (!(st = getString(b, *path, kUnitIface, "FragmentPath", s.FragmentPath)).ok()) return st.error();
  if (!(st = getString(b, *path, kUnitIface, "Description", s.Description)).ok()) return st.error();
  // A D-Bus boolean is written as an int, so it cannot go straight into the bool member.
  int reload = 0;
  if (!(st = getTrivial(b, *path, kUnitIface, "NeedDaemonReload", 'b', reload)).ok()) return st.error();
  s.NeedDaemonReload = reload != 0;
  // A unit that was not found has no service properties to read, so those members keep their
  // defaults.
  if (s.LoadState == "not-found") return s;
  if (!(st = getTrivial(b, *path, kServiceIface, "ExecMainCode", 'i', s.ExecMainCode)).ok()) return st.error();
  if (!(st = getTrivial(b, *path, kServiceIface, "ExecMainStatus", 'i', s.ExecMainStatus)).ok()) return st.error();
  if (!(st = getTrivial(b, *path, kServiceIface, "MainPID", 'u', s.MainPID)).ok()) return st.error();
  if (!(st = getString(b, *path, kServiceIface, "User", s.User)).ok()) return st.error();
  if (!(st = getString(b, *path, kServiceIface, "Group", s.Group)).ok()) return st.error();
  if (!(st = getExecStart(b, *path, s.ExecStart)).ok()) return st.error();
  return s;
}

// Queues a job and waits for its JobRemoved signal. A job that ends as "failed" is still a
// successful Result; errors are for a refused call, a bus failure or an expired wait.
base::Result<std::string> SystemdManager::runJob(const char* method, std::chrono::milliseconds wait) const {
  auto bus = connect(address_);
  if (!bus.ok()) return bus.error();
  sd_bus* b = bus->get();
  JobWatch watch;
  // The match and the subscription come first: a job may end before its
  // reply reaches us.
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_match_signal(b, &slot, kDest, kPath, kManager, "JobRemoved", onJobRemoved, &watch);
  if (r < 0) return busErr("JobRemoved match", r);
  // Declared after watch and bus, so it is destroyed before them and the handler is gone before
  // the JobWatch it points to.
  std::unique_ptr<sd_bus_slot, sd_bus_slot* (*)(sd_bus_slot*)> slotOwner(slot, sd_bus_slot_unref);
  {
    ErrorHolder err;
    r = sd_bus_call_method(b, kDest, kPath, kManager, "Subscribe", &err.e, nullptr, "");
    if (r < 0) return busErr("Subscribe", r, &err.e);
  }
  {
    ErrorHolder err;
    sd_bus_message* reply = nullptr;
    // In "replace" mode a conflicting job already queued for the unit gives way to this one.
    r = sd_bus_call_method(b, kDest, kPath, kManager, method, &err.e, &reply, "ss", unit_.c_str(), "replace");
    if (r < 0) return busErr(method, r, &err.e);
    MsgPtr m(reply);
    const char* job = nullptr;
    if ((r = sd_bus_message_read(reply, "o", &job)) < 0) return busErr(method, r);
    watch.want = job;
  }
  // Setting up the connection and queueing the job do not count towards wait. With a wait of zero,
  // signals that have already arrived are still processed once.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    // One call handles at most one message, so the queue is drained before the map is looked at.
    while ((r = sd_bus_process(b, nullptr)) > 0) {
    }
    if (r < 0) return busErr("bus", r);
    if (auto it = watch.ended.find(watch.want); it != watch.ended.end()) return it->second;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return base::MakeError<BusCallError>("", std::string(method) + ": the job did not end in time", ETIMEDOUT);
    }
    // May return early for unrelated traffic or with 0 on a timeout. Either way the loop processes
    // and checks once more before it reports ETIMEDOUT.
    r = sd_bus_wait(b, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
    if (r < 0) return busErr("bus", r);
  }
}

base::Result<std::string> SystemdManager::Start(std::chrono::milliseconds wait) const { return runJob("StartUnit", wait); }
base::Result<std::string> SystemdManager::Stop(std::chrono::milliseconds wait) const { return runJob("StopUnit", wait); }

base::Status SystemdManager::Reload() const {
  auto bus = connect(address_);
  if (!bus.ok()) return bus.error();
  ErrorHolder err;
  int r = sd_bus_call_method(bus->get(), kDest, kPath, kManager, "Reload", &err.e, nullptr, "");
  if (r < 0) return busErr("Reload", r, &err.e);
  return {};
}

namespace {
// Shared body of Enable() and Disable(). It changes the unit file's links but neither starts nor
// stops the unit, and it sends no Reload.
base::Status unitFilesCall(const std::string& address, const std::string& unit, bool enable) {
  auto bus = connect(address);
  if (!bus.ok()) return bus.error();
  sd_bus* b = bus->get();
  sd_bus_message* call = nullptr;
  const char* method = enable ? "EnableUnitFiles" : "DisableUnitFiles";
  int r = sd_bus_message_new_method_call(b, &call, kDest, kPath, kManager, method);
  if (r < 0) return busErr(method, r);
  MsgPtr c(call);
  // A strv ends with a null pointer. The cast only fits the C signature; the strings are copied
  // into the message.
  const char* names[] = {unit.c_str(), nullptr};
  if ((r = sd_bus_message_append_strv(call, const_cast<char**>(names))) < 0) return busErr(method, r);
  if (enable) {
    // The flags are runtime and force: the links are persistent, and existing links that conflict
    // are replaced. DisableUnitFiles takes the runtime flag alone.
    r = sd_bus_message_append(call, "bb", 0, 1);
  } else {
    r = sd_bus_message_append(call, "b", 0);
  }
  if (r < 0) return busErr(method, r);
  ErrorHolder err;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(b, call, 0, &err.e, &reply);
  if (r < 0) return busErr(method, r, &err.e);
  sd_bus_message_unref(reply);
  return {};
}
}  // namespace

base::Status SystemdManager::Enable() const { return unitFilesCall(address_, unit_, true); }
base::Status SystemdManager::Disable() const { return unitFilesCall(address_, unit_, false); }

base::Result<PolkitAnswer> polkitCheckAuthorization(const std::string& busAddress, const PolkitSubject& subject,
                                                    const std::string& actionID,
                                                    const std::map<std::string, std::string>& details) {
  auto bus = connect(busAddress.empty() ? std::string(kSystemBusAddress) : busAddress);
  if (!bus.ok()) return bus.error();
  sd_bus* b = bus->get();
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(b, &call, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                         "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
  if (r < 0) return busErr("CheckAuthorization", r);
  MsgPtr c(call);
  auto fail = [](int rr) { return busErr("CheckAuthorization", rr); };
  // The arguments must be appended in signature order: the subject struct, the action, the
  // details, the flags and the cancellation id.
  if ((r = sd_bus_message_open_container(call, 'r', "sa{sv}")) < 0) return fail(r);
  if ((r = sd_bus_message_append(call, "s", "unix-process")) < 0) return fail(r);
  // The values travel as varargs, so their widths must match the letters: "u" 32 bits, "t" 64
  // bits, "i" 32 bits signed.
  if ((r = sd_bus_message_append(call, "a{sv}", 3, "pid", "u", subject.pid, "start-time", "t", subject.startTime,
                                 "uid", "i", subject.uid)) < 0) {
    return fail(r);
  }
  if ((r = sd_bus_message_close_container(call)) < 0) return fail(r);
  if ((r = sd_bus_message_append(call, "s", actionID.c_str())) < 0) return fail(r);
  // Opened even when details is empty, since the call still needs an empty dictionary there.
  if ((r = sd_bus_message_open_container(call, 'a', "{ss}")) < 0) return fail(r);
  for (const auto& [k, v] : details) {
    if ((r = sd_bus_message_append(call, "{ss}", k.c_str(), v.c_str())) < 0) return fail(r);
  }
  if ((r = sd_bus_message_close_container(call)) < 0) return fail(r);
  // Flags 0: no interaction, so a question is answered, never asked.
  if ((r = sd_bus_message_append(call, "us", 0u, "")) < 0) return fail(r);
  ErrorHolder err;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(b, call, 0, &err.e, &reply);
  if (r < 0) return busErr("CheckAuthorization", r, &err.e);
  MsgPtr rep(reply);
  PolkitAnswer out;
  int authorized = 0, challenge = 0;
  if ((r = sd_bus_message_enter_container(reply, 'r', "bba{ss}")) < 0) return fail(r);
  if ((r = sd_bus_message_read(reply, "bb", &authorized, &challenge)) < 0) return fail(r);
  if ((r = sd_bus_message_enter_container(reply, 'a', "{ss}")) < 0) return fail(r);
  const char *k = nullptr, *v = nullptr;
  while ((r = sd_bus_message_read(reply, "{ss}", &k, &v)) > 0) out.details[k] = v;
  if (r < 0) return fail(r);
  out.authorized = authorized != 0;
  out.challenge = challenge != 0;
  return out;
}

// The start time goes with the pid because pids are reused: together they name one process, not a
// later one with the same number.
base::Result<PolkitSubject> polkitSubjectForProcess(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself hold spaces and parentheses, as in "42 (a) b) S 1", so the last
  // closing parenthesis is the one that ends it.
  const auto close = text.rfind(')');
  if (!in.good() && text.empty()) return base::PathErr("open", path, ENOENT);
  if (close == std::string::npos) return base::NewError("process: unreadable " + path);
  // Fields after the command's closing parenthesis begin at field 3; the
  // start time is field 22.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  PolkitSubject s;
  s.pid = pid;
  // The first word read is field 3, the process state; the loop stops after field 22 or when the
  // text runs out.
  for (int f = 3; f <= 22 && (rest >> field); ++f) {
    if (f == 22) (void)std::from_chars(field.data(), field.data() + field.size(), s.startTime);
  }
  // Zero is the member's default, so it also shows that field 22 was absent or not a number.
  if (s.startTime == 0) return base::NewError("process: no start time in " + path);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line lists the real, effective, saved and filesystem uids. From "Uid: 1000 0 0 0" the
    // real one, 1000, is taken.
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream u(line.substr(4));
      std::string real;
      u >> real;
      (void)std::from_chars(real.data(), real.data() + real.size(), s.uid);
    }
  }
  return s;
}

}  // namespace zelvane::platform
