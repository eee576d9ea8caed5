// Where the background host keeps what is not in the owner's data folder,
// and whom it runs as: one record, which only tests redirect.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace zelvane::hostservice {

struct HostPlaces {
  // The service's RuntimeDirectory= (owned by the service user); the
  // control socket lies in it.
  std::string runtimeDir = "/run/zelvane";
  // The public half of the service's sealing key (SubjectPublicKeyInfo
  // DER): root-owned, writable by nobody else. The desktop seals to it.
  std::string sealPublicKey = "/var/lib/zelvane/host.pub";
  // Its private half (PKCS#8 DER): the service user's, mode 0600, in a
  // folder of the service user's (0700).
  std::string sealPrivateKey = "/var/lib/zelvane/host/host-seal.key";
  // The service's system user.
  std::string serviceUser = "zelvane";
  // The service user's uid when set, else looked up by name.
  std::optional<uid_t> serviceUID;
  // The bus systemd (and polkit) answer on, handed to every connection;
  // the environment is never asked.
  std::string systemdBus = "unix:path=/run/dbus/system_bus_socket";
  // Where the unit file, the registration, is written.
  std::string unitDir = "/etc/systemd/system";
  // The service's CacheDirectory= (the service user's).
  std::string cacheDir = "/var/cache/zelvane";
  // The machine-wide program-data folder; the staged program lives in its
  // "Service" folder.
  std::string programDataDir = "/var/lib/zelvane";
  // Where a one-time root-owned copy of the desktop's program is made when
  // no trusted program exists yet (an existing folder only root writes).
  std::string bootstrapDir = "/var/lib";
  // Where the helper's polkit action is written.
  std::string polkitActionsDir = "/usr/share/polkit-1/actions";
  // The system-account range (SYS_UID_MIN, SYS_UID_MAX) is read here.
  std::string loginDefs = "/etc/login.defs";
  // The program that makes the service user: run with the arguments of
  // useradd(8) for a system account without a home.
  std::string useradd = "/usr/sbin/useradd";
  // The privileged launcher: run with the program and its words.
  std::string elevationLauncher = "/usr/bin/pkexec";
  // Entries added to the launcher's minimal environment (tests only).
  std::vector<std::string> launcherEnvironment;
};

const HostPlaces& Places();
void SetPlacesForTesting(HostPlaces places);
// In the service process as the service manager started it: the runtime
// folder is the one it made for us (RUNTIME_DIRECTORY, its first entry),
// and the service user is the user we run as.
void UseServiceManagerPlaces();

// The service user's uid; an error when the account does not exist.
base::Result<uid_t> serviceUID();

}  // namespace zelvane::hostservice
