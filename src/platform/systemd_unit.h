// systemd's own text forms, for the one unit file the background host is
// registered by: ExecStart= quoting and its reading back (systemd's word
// splitting, C escapes, "%%" and "$$"), and a small reader of unit files
// with their drop-ins.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelvane::platform {

// One argument as ExecStart= carries it: always double-quoted, with "\\",
// "\"" and control bytes as C escapes inside the quotes, "%" as "%%" and
// "$" as "$$", so systemd hands the process exactly these bytes.
std::string quoteExecArgument(std::string_view arg);
// The arguments joined by single blanks.
std::string execCommandLine(const std::vector<std::string>& argv);
// systemd's reading of an ExecStart= value (after its prefix characters):
// words split at blanks, quotes removed, C escapes undone, "%%" to "%" and
// "$$" to "$". Unknown specifiers, "$NAME" expansions, a dangling quote or a
// bad escape give nullopt: what we did not write is not ours to guess.
// Without expandVariables "$$" stays doubled, as systemd keeps a loaded
// command until it runs it.
std::optional<std::vector<std::string>> parseExecCommandLine(std::string_view line, bool expandVariables = true);
// "$$" to "$": the expansion systemd does at exec time, for argument
// vectors read back from its ExecStart property (specifiers are already
// expanded there, variables are not).
std::string unescapeExecDollars(std::string_view word);

// A unit file's settings: section, then key, then its values in order. An
// empty assignment resets the list, as systemd does for list settings.
struct UnitSettings {
  std::map<std::string, std::map<std::string, std::vector<std::string>>> sections;
  // The last value of the key, or nullopt when unset.
  std::optional<std::string> last(const std::string& section, const std::string& key) const;
  const std::vector<std::string>* values(const std::string& section, const std::string& key) const;
};
// Reads the text into the settings (merging over what they hold). Comment
// lines ("#", ";"), blank lines and trailing-backslash continuations as
// systemd reads them; a line that is neither a section, a comment nor an
// assignment fails.
base::Status parseUnitText(std::string_view text, UnitSettings& into);
// The unit file and then its drop-ins ("<unit>.d/*.conf", in name order)
// from one folder. A missing unit file is ErrNotExist.
base::Result<UnitSettings> loadUnitWithDropIns(const std::string& folder, const std::string& unitName);

// systemd's object path for a unit name ("zelvane-host.service" ->
// "/org/freedesktop/systemd1/unit/zelvane_2dhost_2eservice").
std::string unitObjectPath(std::string_view unitName);

}  // namespace zelvane::platform
