// The help guides built into the program: written on request to a private
// folder under the local application-data folder and opened with the
// user's default program for HTML, so they read offline in a browser.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace zelvane::app {

extern const char* const kSetupGuide;
extern const char* const kAndroidGuide;
extern const char* const kQuestGuide;

struct helpGuide {
  std::string_view name;      // as the page asks for it, matched exactly
  std::string_view fileName;  // in the output folder
  const char* content;
};

// "setup", "android" and "quest".
const helpGuide* findHelpGuide(std::string_view name);

// The local application-data folder's "help".
base::Result<std::string> helpGuideFolder();

// Writes the guide into the folder (created 0700) in place: opened with
// O_NOFOLLOW, created 0600 or truncated, checked to be a regular file, then
// written whole. The file's path.
base::Result<std::string> materialiseHelpGuide(std::string_view name, const std::string& folder);

using HelpGuideOpener = std::function<base::Error(const std::string& path)>;

// materialiseHelpGuide, then the opener on the written path.
base::Error openHelpGuide(std::string_view name, const std::string& folder, const HelpGuideOpener& opener);

// The App's OpenHelpGuide: the folder from helpGuideFolder.
base::Error OpenHelpGuide(std::string_view name, const HelpGuideOpener& opener);

// The support address of this build (the CMake setting
// ZELVANE_SUPPORT_EMAIL); empty when the build has none.
std::string_view supportEmailAddress();

// The App's OpenSupportEmail once its window context exists: "mailto:" and
// the address through the host's opener. A build without an address
// answers ErrNoSupportAddress.
inline const base::Error ErrNoSupportAddress =
    base::NewError("support email could not be opened: this build has no support address");
base::Error openSupportEmail(const std::function<base::Error(const std::string& uri)>& open);

}  // namespace zelvane::app
