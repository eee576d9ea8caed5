/*
 * Reads, checks and writes the service's configuration as strict JSON. Validate stands on both
 * paths: decoding runs it after parsing and saving runs it before encoding, so an invalid record
 * is neither returned by a load nor written by a save. The functions that change a stored field
 * load the whole record, alter it in memory and save it whole. Building a record for a mode and
 * merging grants only return a value, which the caller has to save.
 */
#include <algorithm>

#include "base/format.h"
#include "base/file.h"
#include "base/fs.h"
#include "base/gojson.h"
#include "base/text.h"
#include "hostservice/authorisation.h"
#include "hostservice/json_forms.h"
#include "hostservice/owner_folder.h"
#include "hostservice/types.h"
#include "servermode/strict_json.h"

namespace zelvane::hostservice {

namespace {
bool blank(const std::string& s) { return base::TrimSpace(s).empty(); }
std::string configPath(const std::string& dir) { return base::JoinPath(dir, kConfigFileName); }
}  // namespace

bool validMode(const std::string& m) { return m == kModeOff || m == kModeUnlockAfterRestart || m == kModeAlwaysOn; }

// The first broken rule is the one reported, so a record with version 2 and port 80 fails for its
// version. Ports 1024 and 65535 are both allowed.
base::Status Config::Validate() const {
  if (Version != 1) return ErrUnsupportedConfigVersion;
  if (!validMode(Mode)) return ErrInvalidMode;
  if (blank(DataDir)) return ErrEmptyDataDir;
  if (blank(OwnerSID)) return ErrEmptyOwner;
  if (Port < 1024 || Port > 65535) return ErrInvalidPort;
  // An empty ID is valid and means there is none; only a non-empty one must have the right form.
  if (!ServiceModeChangeID.empty() && !validModeChangeID(ServiceModeChangeID)) return ErrInvalidCorrelationID;
  if (ManagedAccess.size() > kMaxManagedAccessGrants) return ErrTooManyGrants;
  for (const auto& g : ManagedAccess) {
    if (blank(g.Path) || blank(g.Class) || blank(g.SID)) return ErrInvalidGrant;
  }
  return base::Ok();
}

// Optional fields are written only when they differ from empty, false or zero. Does no checking
// itself; saveConfig validates first.
base::Result<std::string> encodeConfig(const Config& c) {
  json_forms::ojson j = json_forms::ojson::object();
  j["version"] = c.Version;
  j["mode"] = c.Mode;
  j["dataDir"] = c.DataDir;
  j["ownerSid"] = c.OwnerSID;
  j["port"] = c.Port;
  if (!c.ServiceModeChangeID.empty()) j["serviceModeChangeId"] = c.ServiceModeChangeID;
  if (c.TransitionPending) j["transitionPending"] = true;
  if (!c.ManagedAccess.empty()) {
    json_forms::ojson list = json_forms::ojson::array();
    for (const auto& g : c.ManagedAccess) {
      json_forms::ojson o = json_forms::ojson::object();
      o["path"] = g.Path;
      o["class"] = g.Class;
      o["sid"] = g.SID;
      list.push_back(o);
    }
    j["managedAccess"] = list;
  }
  if (c.ServiceContract != 0) j["serviceContract"] = c.ServiceContract;
  auto text = base::EncodeGoJSON(j);
  if (!text.ok()) return text.error();
  return *text + "\n";
}

base::Result<Config> decodeConfig(std::string_view text) {
  Config c;
  servermode::StrictReader r(text);
  bool ok = r.Object([&](std::string_view key) {
    if (key == "version") return r.Int64(c.Version);
    if (key == "mode") return r.String(c.Mode);
    if (key == "dataDir") return r.String(c.DataDir);
    if (key == "ownerSid") return r.String(c.OwnerSID);
    if (key == "port") return r.Int64(c.Port);
    if (key == "serviceModeChangeId") return r.String(c.ServiceModeChangeID);
    if (key == "transitionPending") return r.Bool(c.TransitionPending);
    if (key == "serviceContract") return r.Int64(c.ServiceContract);
    if (key == "managedAccess") {
      // Starts from an empty list, so the result holds only what this array contains.
      c.ManagedAccess.clear();
      return r.Array([&] {
        ManagedAccessGrant g;
        bool one = r.Object([&](std::string_view k) {
          if (k == "path") return r.String(g.Path);
          if (k == "class") return r.String(g.Class);
          if (k == "sid") return r.String(g.SID);
          return false;
        });
        // A grant is added only once its whole object was read; returning false makes the read
        // fail, so no partial grant gets through.
        if (one) c.ManagedAccess.push_back(std::move(g));
        return one;
      });
    }
    // An unknown key fails the whole read.
    return false;
  });
  if (!ok) return base::Errorf("background service: decode configuration: %w", base::NewError(r.Failure()));
  if (!r.End()) return ErrConfigTrailingData;
  ZV_TRY(c.Validate());
  return c;
}

base::Result<Config> loadConfig(const std::string& dataDir) {
  auto bytes = base::ReadFileBounded(configPath(dataDir), 1 << 20);
  if (!bytes.ok()) return bytes.error();
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto c = decodeConfig(text);
  // The decoder's text is a view into these bytes, so they are overwritten only after it has
  // returned.
  std::fill(bytes->begin(), bytes->end(), 0);
  return c;
}

base::Status saveConfig(const Config& c) {
  // Runs before anything touches the disk, so a refused record leaves the existing file as it was.
  ZV_TRY(c.Validate());
  auto text = encodeConfig(c);
  if (!text.ok()) return text.error();
  base::Status s;
  if (writingForOwner(c.OwnerSID)) {
    // A privileged helper writes only into the owner's own folder, as the
    // owner's file.
    s = replaceInOwnerFolder(base::CleanPOSIX(c.DataDir), kConfigFileName, base::AsBytes(*text), c.OwnerSID);
  } else {
    // Here the process writes on its own behalf, so a first save may create the folder, open to
    // its user only.
    ZV_TRY(base::MakeDirs(c.DataDir, 0700));
    s = base::ReplaceStateFile(configPath(c.DataDir), base::AsBytes(*text), 0600);
  }
  std::fill(text->begin(), text->end(), '\0');
  return s;
}

// Carries over only the grants and the service contract. The port goes back to the default even if
// the file held another. If loading fails for whatever reason, both carried fields start empty.
Config configForMode(const std::string& dataDir, const std::string& ownerSID, const Mode& mode,
                     const std::string& correlationID) {
  Config c;
  if (auto loaded = loadConfig(dataDir); loaded.ok()) {
    c.ManagedAccess = loaded->ManagedAccess;
    c.ServiceContract = loaded->ServiceContract;
  }
  c.Version = 1;
  c.Mode = mode;
  c.DataDir = dataDir;
  c.OwnerSID = ownerSID;
  c.Port = kDefaultPort;
  c.ServiceModeChangeID = correlationID;
  // Switching to either active mode marks a transition as pending; switching off does not.
  c.TransitionPending = mode != kModeOff;
  return c;
}

Config mergeManagedAccess(const std::vector<ManagedAccessGrant>& grants, Config c) {
  // Stored grants come first, so they keep their order and an equal new one is the one dropped.
  std::vector<ManagedAccessGrant> all = c.ManagedAccess;
  all.insert(all.end(), grants.begin(), grants.end());
  std::vector<ManagedAccessGrant> out;
  // Takes each grant by value, because it is cleaned in place and then moved into the result.
  for (auto g : all) {
    g.Path = base::CleanPOSIX(std::string(base::TrimSpace(g.Path)));
    g.Class = std::string(base::TrimSpace(g.Class));
    g.SID = std::string(base::TrimSpace(g.SID));
    // Incomplete grants are dropped here without an error, whereas Validate would refuse the whole
    // record for one. The limit on their number is left to Validate.
    if (g.Path == "." || g.Path.empty() || g.Class.empty() || g.SID.empty()) continue;
    // Paths and uids compare exactly, as the file system and the account
    // database do.
    if (std::find(out.begin(), out.end(), g) != out.end()) continue;
    out.push_back(std::move(g));
  }
  c.ManagedAccess = std::move(out);
  return c;
}

base::Status persistManagedAccess(const std::string& dataDir, const std::string& ownerSID,
                                  const std::vector<ManagedAccessGrant>& grants) {
  // With nothing to add this succeeds without reading the file, so a missing configuration is no
  // error here.
  if (grants.empty()) return base::Ok();
  auto c = loadConfig(dataDir);
  if (!c.ok()) return c.error();
  // Grants go only into the configuration of the owner they were made for; spaces around either
  // identity do not count.
  if (base::TrimSpace(c->OwnerSID) != base::TrimSpace(ownerSID)) return ErrOwnerMismatch;
  return saveConfig(mergeManagedAccess(grants, std::move(*c)));
}

// Needs an existing configuration: a load error is returned and no file is created.
base::Status recordServiceContract(const std::string& dataDir, std::int64_t value) {
  auto c = loadConfig(dataDir);
  if (!c.ok()) return c.error();
  c->ServiceContract = value;
  return saveConfig(*c);
}

void removeServiceSpecificFiles(const std::string& dataDir) {
  // The sealed key goes first, so stopping between the two steps leaves a configuration without a
  // key, not a key without a configuration. Neither removal reports failure.
  clearPersistentAuthorisation(dataDir);
  (void)base::RemoveStateFile(configPath(dataDir));
}

}  // namespace zelvane::hostservice
