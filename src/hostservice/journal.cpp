/*
 * Keeps the diagnostic journal of a mode change as JSON lines in the data folder, and turns errors
 * into Windows-style codes for it. beginServiceDiagnostic empties the journal and stores the
 * active id; writers then build events and append them, possibly from several processes. Loading
 * reads the whole file, keeps the events of one id and sorts them by time, passing over lines it
 * cannot decode. The same id check guards the begin, append and active-id paths.
 */
#include "hostservice/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "base/clock.h"
#include "base/context.h"
#include "base/creation_hook.h"
#include "base/file.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/gojson.h"
#include "base/random.h"
#include "base/text.h"
#include "hostservice/json_forms.h"

namespace zelvane::hostservice {

base::Error NewWindowsError(std::uint32_t code, std::string text) {
  return base::MakeError<WindowsError>(code, std::move(text));
}

// Zero means no code and gives an empty symbol. A number without an entry keeps its value in the
// text, so 1234 becomes "WIN32_1234".
std::string windowsErrorSymbol(std::uint32_t code) {
  switch (code) {
    case 0: return "";
    case 2: return "ERROR_FILE_NOT_FOUND";
    case 3: return "ERROR_PATH_NOT_FOUND";
    case 5: return "ERROR_ACCESS_DENIED";
    case 1053: return "ERROR_SERVICE_REQUEST_TIMEOUT";
    case 1056: return "ERROR_SERVICE_ALREADY_RUNNING";
    case 1058: return "ERROR_SERVICE_DISABLED";
    case 1060: return "ERROR_SERVICE_DOES_NOT_EXIST";
    case 1063: return "ERROR_FAILED_SERVICE_CONTROLLER_CONNECT";
    case 1066: return "ERROR_SERVICE_SPECIFIC_ERROR";
    case 1068: return "ERROR_SERVICE_DEPENDENCY_FAIL";
    case 1069: return "ERROR_SERVICE_LOGON_FAILED";
    case 1072: return "ERROR_SERVICE_MARKED_FOR_DELETE";
    case 1073: return "ERROR_SERVICE_EXISTS";
    case 1223: return "ERROR_CANCELLED";
    default: return "WIN32_" + std::to_string(code);
  }
}

namespace {
// Zero means no counterpart, which findCode takes as a reason to search further down the chain.
std::uint32_t windowsCodeOfErrno(int e) {
  switch (e) {
    case EACCES:
    case EPERM: return 5;
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    default: return 0;
  }
}

// The first Windows number in the chain, depth first as Go's errors.As.
std::uint32_t findCode(const base::Error& err) {
  if (!err) return 0;
  // An explicit Windows error wins over anything it wraps, even if its own code is 0.
  if (const auto* w = dynamic_cast<const WindowsError*>(err.impl())) return w->code();
  if (dynamic_cast<const base::SyscallError*>(err.impl()) || dynamic_cast<const base::PathError*>(err.impl())) {
    // A path error with EACCES gives 5 and ends the search. One with EIO has no mapping, so the
    // wrapped errors are tried next.
    if (std::uint32_t c = windowsCodeOfErrno(base::ErrnoOf(err))) return c;
  }
  for (const auto& w : err.Wrapped()) {
    if (std::uint32_t c = findCode(w)) return c;
  }
  return 0;
}
}  // namespace

WindowsErrorDetail windowsErrorDetail(const base::Error& err) {
  WindowsErrorDetail d;
  if (!err) return d;
  d.Message = err.Text();
  d.Code = findCode(err);
  d.Symbol = windowsErrorSymbol(d.Code);
  // Timeouts and cancellations replace the symbol but leave the code alone. Cancellation is tested
  // last, so it wins when both are in the chain.
  if (base::Is(err, base::ErrDeadlineExceeded)) d.Symbol = "TIMEOUT";
  if (base::Is(err, base::ErrCanceled)) d.Symbol = "CANCELLED";
  return d;
}

// ---- Details values ----

DetailValue DetailValue::Text(std::string_view s) {
  // A DetailValue holds finished JSON, so text is quoted and escaped here and can be placed in an
  // event as it is.
  DetailValue v;
  base::AppendGoJSONString(v.JSON, s);
  return v;
}
DetailValue DetailValue::Int(std::int64_t n) { return DetailValue{std::to_string(n)}; }
DetailValue DetailValue::Bool(bool b) { return DetailValue{b ? "true" : "false"}; }
DetailValue DetailValue::Texts(const std::vector<std::string>& list) {
  DetailValue v;
  v.JSON = "[";
  // The comma goes before each element but the first, so an empty list gives [] without a special
  // case.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) v.JSON += ",";
    base::AppendGoJSONString(v.JSON, list[i]);
  }
  v.JSON += "]";
  return v;
}
std::optional<double> DetailValue::Number() const {
  // Parsing runs with exceptions off, and bad JSON comes back as discarded. A number stored
  // through Text is a quoted string, so it yields nullopt.
  auto j = nlohmann::json::parse(JSON, nullptr, false);
  if (j.is_discarded() || !j.is_number()) return std::nullopt;
  return j.get<double>();
}

// ---- Times ----

std::string formatJournalTime(std::chrono::system_clock::time_point t) {
  return base::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

std::optional<std::int64_t> parseJournalTime(std::string_view text) {
  base::WallTime t;
  if (!base::ParseRFC3339(text, t)) return std::nullopt;
  return t.time_since_epoch().count();
}

// ---- Correlation ids ----

std::string NewModeChangeID() {
  // Six random bytes become twelve hex digits, sixteen characters with the prefix, well inside the
  // 8 to 40 that validModeChangeID allows.
  std::uint8_t b[6];
  if (!base::ReadRandom(nullptr, b).ok()) {
    // Without random bytes the clock stands in. Its decimal digits also pass the validation, but
    // two ids made in the same clock tick would be equal.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return "25p-" + std::to_string(ns);
  }
  static const char hex[] = "0123456789abcdef";
  std::string id = "25p-";
  for (std::uint8_t x : b) {
    // High half first: the byte 0xa7 is written as "a7".
    id += hex[x >> 4];
    id += hex[x & 15];
  }
  return id;
}

bool validModeChangeID(std::string_view id) {
  // The length test comes first, so cutting off the four-character prefix below is within bounds.
  if (id.size() < 8 || id.size() > 40) return false;
  static constexpr std::string_view prefixes[] = {"25p-", "25o-", "25m-", "25l-", "25j-", "25h-", "25f-"};
  if (std::find(std::begin(prefixes), std::end(prefixes), id.substr(0, 4)) == std::end(prefixes)) return false;
  for (char c : id.substr(4)) {
    // Only lower-case hex digits and dashes may follow the prefix: "25p-0a1f" passes with exactly
    // eight characters, "25p-0A1F" does not. This also keeps line breaks out of the active file.
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---- Files ----

namespace {
std::string journalPath(const std::string& dir) { return base::JoinPath(dir, kJournalFileName); }
std::string activePath(const std::string& dir) { return base::JoinPath(dir, kActiveFileName); }

base::Status writeWhole(const std::string& path, std::string_view data) {
  // Truncates the file in place. O_NOFOLLOW makes the open fail if the last part of the path is a
  // symbolic link.
  auto f = base::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!f.ok()) return f.error();
  if (!data.empty()) {
    base::IOResult w = f->Write(base::AsBytes(data));
    if (w.err) return w.err;
  }
  ZV_TRY(f->Sync());
  return f->Close();
}
}  // namespace

base::Status beginServiceDiagnostic(const std::string& dataDir, const std::string& id) {
  if (!validModeChangeID(id)) return ErrInvalidCorrelationID;
  ZV_TRY(base::MakeDirs(dataDir, 0700));
  // The journal is emptied before the new id becomes active. If this fails, the active file still
  // holds its former content.
  ZV_TRY(writeWhole(journalPath(dataDir), ""));
  return writeWhole(activePath(dataDir), id + "\n");
}

// A missing, oversized, unreadable or invalid file gives an empty string, so callers see one "no
// active id" answer for all of them.
std::string activeServiceDiagnosticID(const std::string& dataDir) {
  auto bytes = base::ReadFileBounded(activePath(dataDir), 4096);
  if (!bytes.ok()) return "";
  std::string text(bytes->begin(), bytes->end());
  std::fill(bytes->begin(), bytes->end(), 0);
  std::string id(base::TrimSpace(text));
  std::fill(text.begin(), text.end(), '\0');
  return validModeChangeID(id) ? id : "";
}

base::Status appendServiceDiagnosticEvent(const std::string& dataDir, ServiceDiagnosticEvent& entry) {
  if (!validModeChangeID(entry.CorrelationID)) return ErrInvalidCorrelationID;
  // The caller's entry is changed in place: the version is always overwritten, the timestamp only
  // if it was empty.
  entry.FormatVersion = 2;
  if (entry.Timestamp.empty()) entry.Timestamp = formatJournalTime(std::chrono::system_clock::now());
  auto encoded = encodeServiceDiagnosticEvent(entry);
  if (!encoded.ok()) return encoded.error();
  // The leading line feed ends whatever a killed writer left half written,
  // so a torn line never swallows this entry.
  std::string line = "\n" + *encoded + "\n";
  const std::string path = journalPath(dataDir);
  // O_APPEND places each write at the current end of the file, even when another process has just
  // added to it. The entry goes out in a single write call to keep its bytes together.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathErr("open", path, errno);
  // The desktop and the service both append: the other's entry stays in
  // effect where the folder grants it.
  base::RunCreationHook(fd, 0600);
  base::Error err;
  ssize_t n = ::write(fd, line.data(), line.size());
  if (n < 0) {
    err = base::PathErr("write", path, errno);
  } else if (static_cast<std::size_t>(n) != line.size()) {
    // A short write is reported and not retried, since another writer may have appended by then
    // and the rest would land after its entry.
    err = base::ErrShortWrite;
  } else if (::fdatasync(fd) < 0) {
    err = base::PathErr("sync", path, errno);
  }
  // The descriptor is closed on every path, but a close error is kept only when nothing failed
  // before it.
  if (::close(fd) < 0 && !err) err = base::PathErr("close", path, errno);
  return err ? base::Status(err) : base::Ok();
}

base::Result<std::vector<ServiceDiagnosticEvent>> decodeServiceDiagnosticEvents(std::string_view text,
                                                                               const std::string& id) {
  std::vector<std::pair<std::int64_t, ServiceDiagnosticEvent>> kept;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // What follows the last line feed is not a whole line (a writer still
    // writing, or one killed mid-write): skipped.
    if (nl == std::string_view::npos) {
      // The length limit applies to the unfinished tail as well, so an endless line is an error
      // and not a quiet skip.
      if (text.size() - pos > kMaxJournalLine) return base::NewError("bufio.Scanner: token too long");
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.size() > kMaxJournalLine) return base::NewError("bufio.Scanner: token too long");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Empty lines are normal here: with a line feed on both sides, two entries A and B lie in the
    // file as "\nA\n\nB\n".
    if (line.empty()) continue;
    auto e = decodeServiceDiagnosticEvent(line);
    // Undecodable lines and entries of other ids are passed over, so one damaged line does not
    // cost the rest of the journal.
    if (!e || e->CorrelationID != id) continue;
    auto t = parseJournalTime(e->Timestamp);
    // An entry whose time cannot be parsed is kept and sorts to the end.
    kept.emplace_back(t ? *t : INT64_MAX, std::move(*e));
  }
  // Entries are stamped before they are appended, so file order can differ from time order. The
  // stable sort keeps file order for equal times.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ServiceDiagnosticEvent> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.second));
  return out;
}

base::Result<std::vector<ServiceDiagnosticEvent>> loadServiceDiagnosticEvents(const std::string& dataDir,
                                                                             const std::string& id) {
  const std::string path = journalPath(dataDir);
  auto f = base::File::Open(path, O_RDONLY | O_NOFOLLOW);
  if (!f.ok()) return f.error();
  std::string text;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    base::IOResult r = f->Read(buf);
    // Bytes are taken before the error is looked at, so data delivered together with the end of
    // the file is not lost.
    text.append(reinterpret_cast<const char*>(buf.data()), r.n);
    // Every operation empties the journal; one this large is not ours.
    if (text.size() > kMaxJournalFile) return base::NewError("background service: diagnostic journal is too large");
    if (r.err) {
      if (base::Is(r.err, base::ErrEOF)) break;
      return r.err;
    }
  }
  return decodeServiceDiagnosticEvents(text, id);
}

ServiceDiagnosticEvent diagnosticStageEvent(const std::string& id, const std::string& source, const std::string& stage,
                                            std::chrono::system_clock::time_point started,
                                            std::chrono::nanoseconds timeout, const base::Error& err,
                                            Details details) {
  // The end time is taken at the call, so this must be called right after the stage finishes for
  // the elapsed time to be true.
  auto end = std::chrono::system_clock::now();
  ServiceDiagnosticEvent e;
  e.CorrelationID = id;
  e.OperationID = id;
  e.Timestamp = formatJournalTime(end);
  e.CompletedAt = e.Timestamp;
  e.StartedAt = formatJournalTime(started);
  // Whole milliseconds, rounded down: 1,999,999 ns is recorded as 1.
  e.ElapsedMS = std::chrono::duration_cast<std::chrono::nanoseconds>(end - started).count() / 1000000;
  // Zero stands for no timeout, and a negative one is recorded the same way. A timeout under one
  // millisecond also comes out as 0.
  e.TimeoutMS = timeout.count() > 0 ? timeout.count() / 1000000 : 0;
  e.Source = source;
  e.Stage = stage;
  e.Details = std::move(details);
  if (err) {
    e.Result = "FAILED";
    e.Message = err.Text();
  } else {
    e.Result = "SUCCESS";
  }
  return e;
}

base::Result<std::string> encodeServiceDiagnosticEvent(const ServiceDiagnosticEvent& e) {
  return base::EncodeGoJSON(json_forms::event(e));
}

std::optional<ServiceDiagnosticEvent> decodeServiceDiagnosticEvent(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  ServiceDiagnosticEvent e;
  // A line that is not JSON, or that readEvent rejects, yields nothing, so a partly filled event
  // is not handed out.
  if (j.is_discarded() || !json_forms::readEvent(j, e)) return std::nullopt;
  return e;
}

}  // namespace zelvane::hostservice
