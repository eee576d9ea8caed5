/*
 * Stores acceptances of the licence agreement as small JSON files and answers whether one of them
 * fits the running program version. An acceptance goes from record to encoded text to a temporary
 * file that is renamed into place; a check goes the other way, from folder listing to bounded
 * read, decoding and comparison of the values. EULAAcceptance keeps the answer in memory, guarded
 * by eulaMu with the folder's path. initialiseEULAAcceptance has to run before AcceptEULA, because
 * it supplies that folder.
 */
#include "app/eula.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/creation_hook.h"
#include "base/file.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/gojson.h"
#include "base/random.h"
#include "base/text.h"
#include "crypto/crypto.h"

namespace zelvane::app {

// ordered_json keeps the order of insertion, so the order of this list is the order of the keys in
// the output.
void to_json(nlohmann::ordered_json& j, const EULAState& s) {
  j = nlohmann::ordered_json{{"required", s.Required},
                             {"accepted", s.Accepted},
                             {"documentId", s.DocumentID},
                             {"documentVersion", s.DocumentVersion},
                             {"internalVersion", s.InternalVersion},
                             {"buildCommit", s.BuildCommit},
                             {"content", s.Content}};
}

// The text is put together by hand, which fixes its bytes: indent, key order and final newline.
// Values go through AppendGoJSONString, which quotes and escapes them; keys are copied as they are
// and so must need no escaping.
std::string encodeEULAAcceptanceRecord(const eulaAcceptanceRecord& r) {
  auto field = [](std::string_view key, std::string_view value) {
    std::string out = "  \"";
    out += key;
    out += "\": ";
    base::AppendGoJSONString(out, value);
    return out;
  };
  std::string out = "{\n  \"schemaVersion\": " + std::to_string(r.SchemaVersion) + ",\n";
  out += field("documentId", r.DocumentID) + ",\n";
  out += field("documentVersion", r.DocumentVersion) + ",\n";
  out += field("internalVersion", r.InternalVersion) + ",\n";
  out += field("buildCommit", r.BuildCommit) + ",\n";
  out += field("acceptedAtUtc", r.AcceptedAtUTC) + "\n}\n";
  return out;
}

// Without the NULs, "ZV-LEG-001" with "1.1" and "ZV-LEG-0011" with ".1" would join to the same
// text and share a hash.
std::string eulaAcceptanceIdentity(std::string_view documentID, std::string_view documentVersion,
                                   std::string_view internalVersion) {
  std::string text(documentID);
  text.push_back('\0');
  text += documentVersion;
  text.push_back('\0');
  text += internalVersion;
  const crypto::Digest d = crypto::Sha256(base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The shortened hash only picks candidate files by name. hasEULAAcceptance still compares the
  // full values inside the record.
  return base::HexEncode(base::ByteView(d.data(), 12));
}

namespace {

// Refuses text that is no JSON object or has a field of the wrong type. A missing or null field
// keeps its default (0 or ""), which the caller's comparison then turns down; unknown keys are
// ignored.
std::optional<eulaAcceptanceRecord> decodeRecord(std::string_view text) {
  // With exceptions off, bad text gives a discarded value, which is not an object.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  eulaAcceptanceRecord r;
  auto str = [&](const char* key, std::string& out) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (const auto it = j.find("schemaVersion"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    // An unsigned number may be too large for int64. Any above 1 becomes 2, which is not the
    // accepted schema; 0, 1 and negative numbers are read as they stand.
    r.SchemaVersion = it->is_number_unsigned() && it->get<std::uint64_t>() > 1 ? 2 : it->get<std::int64_t>();
  }
  if (!str("documentId", r.DocumentID) || !str("documentVersion", r.DocumentVersion) ||
      !str("internalVersion", r.InternalVersion) || !str("buildCommit", r.BuildCommit) ||
      !str("acceptedAtUtc", r.AcceptedAtUTC)) {
    return std::nullopt;
  }
  return r;
}

// The record file's bytes: a regular file, never through a link, of 1 to
// 16,384 bytes.
std::optional<std::string> readRecord(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from waiting on a FIFO that
  // has no writer.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // The checks use the open descriptor, not the path, so they describe the very file that is read.
  // Testing for less than 1 first keeps a negative size out of the unsigned comparison.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > kEULARecordLimit) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // 0 here means that the file became shorter after the size was taken; a partial record is
    // refused.
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  // Grown since the check: read one more byte to know.
  char extra = 0;
  if (::read(fd.get(), &extra, 1) != 0) return std::nullopt;
  return text;
}

}  // namespace

bool hasEULAAcceptance(const std::string& folder, std::string_view documentID, std::string_view documentVersion,
                       std::string_view internalVersion) {
  // A folder that is missing or cannot be listed counts as holding no acceptance.
  auto names = base::ListDir(folder);
  if (!names.ok()) return false;
  const std::string prefix = "eula-" + eulaAcceptanceIdentity(documentID, documentVersion, internalVersion) + "-";
  for (const std::string& name : *names) {
    // The 5 is the length of ".json"; the length test keeps prefix and ending from overlapping.
    // Temporaries begin with "." and so fail the prefix test.
    if (name.size() < prefix.size() + 5 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 5, 5, ".json") != 0) {
      continue;
    }
    const auto text = readRecord(base::JoinPath(folder, name));
    // An unusable file is passed over, so it cannot hide a valid record beside it.
    if (!text) continue;
    const auto r = decodeRecord(*text);
    if (!r) continue;
    base::WallTime at;
    // The build commit only has to be non-blank: another build of the same program version keeps
    // the acceptance. The time is parsed for its form alone.
    if (r->SchemaVersion == kEULASchemaVersion && r->DocumentID == documentID &&
        r->DocumentVersion == documentVersion && r->InternalVersion == internalVersion &&
        !base::TrimSpace(r->BuildCommit).empty() && base::ParseRFC3339(r->AcceptedAtUTC, at)) {
      return true;
    }
  }
  return false;
}

base::Status writeEULAAcceptance(const std::string& folder, const eulaAcceptanceRecord& record) {
  if (auto made = base::MakeDirs(folder, 0700); !made.ok()) return made;
  // Eight random bytes give 16 hex digits, so repeated acceptances of one identity get names of
  // their own.
  std::uint8_t rnd[8];
  if (auto r = base::ReadRandom(nullptr, rnd); !r.ok()) return r;
  const std::string stem =
      "eula-" + eulaAcceptanceIdentity(record.DocumentID, record.DocumentVersion, record.InternalVersion) + "-" +
      base::HexEncode(rnd);
  const std::string tmp = base::JoinPath(folder, "." + stem + ".tmp");
  const std::string final = base::JoinPath(folder, stem + ".json");
  const std::string text = encodeEULAAcceptanceRecord(record);
  auto fail = [&](base::Error err) {
    ::unlink(tmp.c_str());
    return base::Status(std::move(err));
  };
  // O_EXCL refuses a name that exists. That failure returns without fail(), so a file this call
  // did not create is not deleted.
  auto file = base::File::Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!file.ok()) return file.error();
  // The mode given to open is reduced by the umask; this sets it to exactly 0600.
  if (base::Fchmod(file->fd(), 0600) != 0) return fail(base::PathErr("chmod", tmp, errno));
  if (auto [n, err] = file->Write(base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      err) {
    return fail(err);
  }
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an incomplete record.
  if (auto s = file->Sync(); !s.ok()) return fail(s.error());
  if (auto s = file->Close(); !s.ok()) return fail(s.error());
  if (::rename(tmp.c_str(), final.c_str()) != 0) return fail(base::PathErr("rename", tmp, errno));
  // Makes the new name itself durable. The temporary no longer exists here, so there is nothing to
  // remove.
  return base::SyncDir(folder);
}

// The clock is kept by reference, so one that is passed in must outlive this object; null selects
// the system clock.
EULAAcceptance::EULAAcceptance(std::string version, std::string commit, const base::Clock* c)
    : internalVersion(std::move(version)), buildCommit(std::move(commit)),
      clock(c != nullptr ? *c : base::SystemClock()) {}

void EULAAcceptance::initialiseEULAAcceptance(const std::string& dataDir) {
  const std::string folder = base::JoinPath(dataDir, "legal");
  const bool accepted = hasEULAAcceptance(folder, kEULADocumentID, kEULADocumentVersion, internalVersion);
  // The three fields change under one lock, so no reader sees eulaInitialised set beside an old
  // answer.
  base::MutexLock lock(eulaMu);
  eulaDirectory = folder;
  eulaInitialised = true;
  eulaAccepted = accepted;
}

base::Error EULAAcceptance::requireEULAAcceptance() {
  base::MutexLock lock(eulaMu);
  if (!eulaInitialised || eulaAccepted) return base::Error();
  return ErrEULARequired;
}

// Reads only constants and const members, so it needs no lock and can be called with eulaMu held,
// as AcceptEULA does.
EULAState EULAAcceptance::state(bool accepted) const {
  return EULAState{!accepted, accepted, std::string(kEULADocumentID), std::string(kEULADocumentVersion),
                   internalVersion, buildCommit, kEULAContent};
}

EULAState EULAAcceptance::GetEULAState() {
  bool accepted = false;
  {
    base::MutexLock lock(eulaMu);
    // Before the records are read this answers "not accepted", although requireEULAAcceptance lets
    // calls through at that stage.
    accepted = eulaInitialised && eulaAccepted;
  }
  return state(accepted);
}

base::Result<EULAState> EULAAcceptance::AcceptEULA() {
  // Held during the write as well: a second call at the same moment waits, then finds eulaAccepted
  // set and writes no second record.
  base::MutexLock lock(eulaMu);
  if (!eulaInitialised || eulaDirectory.empty()) {
    return base::NewError("software licence acceptance storage is not ready");
  }
  if (eulaAccepted) return state(true);
  const eulaAcceptanceRecord record{kEULASchemaVersion,
                                    std::string(kEULADocumentID),
                                    std::string(kEULADocumentVersion),
                                    internalVersion,
                                    buildCommit,
                                    base::FormatRFC3339Nano(clock.WallNow())};
  if (auto written = writeEULAAcceptance(eulaDirectory, record); !written.ok()) {
    return base::Errorf("record software licence acceptance: %w", written.error());
  }
  // Set only after the write has succeeded, so a failed attempt leaves the agreement open and can
  // be repeated.
  eulaAccepted = true;
  return state(true);
}

}  // namespace zelvane::app
