// The licence agreement: the text this build carries, and the records of
// its acceptance in the application data folder's "legal" folder, one file
// per acceptance, each named after the identity of the document and the
// program version it accepts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "localisation/localisation.h"

namespace zelvane::app {

inline constexpr std::string_view kEULADocumentID = "ZV-LEG-001";
inline constexpr std::string_view kEULADocumentVersion = "1.1";
inline constexpr std::int64_t kEULASchemaVersion = 1;
inline constexpr std::size_t kEULARecordLimit = 16384;

// The agreement as Markdown: a title, the header lines (document id,
// version, effective date) and 27 numbered sections.
extern const char* const kEULAContent;

struct EULAState {
  bool Required = true;
  bool Accepted = false;
  std::string DocumentID;
  std::string DocumentVersion;
  std::string InternalVersion;
  std::string BuildCommit;
  std::string Content;
};
// "required", "accepted", "documentId", "documentVersion",
// "internalVersion", "buildCommit", "content".
void to_json(nlohmann::ordered_json& j, const EULAState& s);

struct eulaAcceptanceRecord {
  std::int64_t SchemaVersion = 0;
  std::string DocumentID;
  std::string DocumentVersion;
  std::string InternalVersion;
  std::string BuildCommit;
  std::string AcceptedAtUTC;
};
// Indented two spaces, keys in order, one newline at the end.
std::string encodeEULAAcceptanceRecord(const eulaAcceptanceRecord& r);

// The first 12 bytes of SHA-256(documentId NUL documentVersion NUL
// internalVersion) in lower-case hex: 24 digits.
std::string eulaAcceptanceIdentity(std::string_view documentID, std::string_view documentVersion,
                                   std::string_view internalVersion);

// Whether the folder holds a valid record of that identity: a regular file
// (no link) named "eula-<identity>-*.json" of 1 to 16,384 bytes whose
// record has schema 1, the three values exactly, a build commit that is
// not blank and an RFC 3339 acceptance time.
bool hasEULAAcceptance(const std::string& folder, std::string_view documentID, std::string_view documentVersion,
                       std::string_view internalVersion);

// Writes one record: ".eula-<identity>-<random>.tmp" (0600, fsync) renamed to
// "eula-<identity>-<random>.json", then the folder fsynced; the folder is
// created 0700; the temporary is removed on every failure.
base::Status writeEULAAcceptance(const std::string& folder, const eulaAcceptanceRecord& record);

inline const base::Error ErrEULARequired = localisation::Identify(
    base::NewError("the software licence agreement must be accepted before continuing"),
    "errors.legal.the_software_licence_agreement_must_be_accepted_before_continuing");

// The licence-agreement check of the unlock paths and the page's licence
// calls, as the App sees them. This stand-in (tests of the App) has no
// records: it lets every call through and cannot record an acceptance.
class EulaGate {
public:
  virtual ~EulaGate() = default;
  virtual void initialiseEULAAcceptance(const std::string& dataDir) { (void)dataDir; }
  virtual base::Error requireEULAAcceptance() { return {}; }
  virtual EULAState GetEULAState() { return {}; }
  virtual base::Result<EULAState> AcceptEULA() {
    return base::NewError("software licence acceptance storage is not ready");
  }
};

// The acceptance state of this process, as the App keeps it.
class EULAAcceptance final : public EulaGate {
public:
  // The program version accepted, and the build's source revision.
  EULAAcceptance(std::string internalVersion, std::string buildCommit, const base::Clock* clock = nullptr);

  // Reads the records of dataDir/legal (outside the lock), then stores the
  // result.
  void initialiseEULAAcceptance(const std::string& dataDir) override EXCLUDES(eulaMu);
  // ErrEULARequired once the records were read and none accepts this
  // build; nil before they were read (the start-up gate refuses then).
  base::Error requireEULAAcceptance() override EXCLUDES(eulaMu);

  EULAState GetEULAState() override EXCLUDES(eulaMu);
  base::Result<EULAState> AcceptEULA() override EXCLUDES(eulaMu);
  // The state with the answer already made (accepted or not).
  EULAState state(bool accepted) const;

private:
  const std::string internalVersion;
  const std::string buildCommit;
  const base::Clock& clock;
  base::Mutex eulaMu;
  std::string eulaDirectory GUARDED_BY(eulaMu);
  bool eulaInitialised GUARDED_BY(eulaMu) = false;
  bool eulaAccepted GUARDED_BY(eulaMu) = false;
};

}  // namespace zelvane::app
