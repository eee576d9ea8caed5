// Places handed to child processes of the tests (helpers and the service a
// fake launcher or fake systemd starts): one "key=value" line each, the
// file named by ZELVANE_TEST_HOST_PLACES. Test programs only.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include "hostservice/places.h"

namespace zelvane::hostservice::testing {

inline constexpr char kPlacesFileEnv[] = "ZELVANE_TEST_HOST_PLACES";

inline void writePlacesFile(const std::string& path, const HostPlaces& p) {
  std::ofstream out(path);
  out << "runtimeDir=" << p.runtimeDir << "\nsealPublicKey=" << p.sealPublicKey
      << "\nsealPrivateKey=" << p.sealPrivateKey << "\nserviceUser=" << p.serviceUser
      << "\ncacheDir=" << p.cacheDir << "\nsystemdBus=" << p.systemdBus << "\nunitDir=" << p.unitDir << "\nprogramDataDir=" << p.programDataDir
      << "\nbootstrapDir=" << p.bootstrapDir << "\npolkitActionsDir=" << p.polkitActionsDir
      << "\nloginDefs=" << p.loginDefs << "\nuseradd=" << p.useradd << "\nelevationLauncher=" << p.elevationLauncher
      << "\n";
  for (const auto& e : p.launcherEnvironment) out << "launcherEnvironment=" << e << "\n";
}

// Reads the file named by the environment into the process's places;
// false when none is named.
inline bool usePlacesFileIfNamed() {
  const char* file = std::getenv(kPlacesFileEnv);
  if (!file || !*file) return false;
  HostPlaces p;
  p.launcherEnvironment.clear();
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "runtimeDir") p.runtimeDir = v;
    if (k == "sealPublicKey") p.sealPublicKey = v;
    if (k == "sealPrivateKey") p.sealPrivateKey = v;
    if (k == "serviceUser") p.serviceUser = v;
    if (k == "cacheDir") p.cacheDir = v;
    if (k == "systemdBus") p.systemdBus = v;
    if (k == "unitDir") p.unitDir = v;
    if (k == "programDataDir") p.programDataDir = v;
    if (k == "bootstrapDir") p.bootstrapDir = v;
    if (k == "polkitActionsDir") p.polkitActionsDir = v;
    if (k == "loginDefs") p.loginDefs = v;
    if (k == "useradd") p.useradd = v;
    if (k == "elevationLauncher") p.elevationLauncher = v;
    if (k == "launcherEnvironment") p.launcherEnvironment.push_back(v);
  }
  SetPlacesForTesting(p);
  return true;
}

}  // namespace zelvane::hostservice::testing
