/*
 * Looks up a built-in guide by name, writes its HTML into a folder and passes the path to an
 * opener; apart from that it passes a mailto: URI to an opener. OpenHelpGuide settles the folder
 * and openHelpGuide joins the two steps, while materialiseHelpGuide does the lookup, the folder
 * and the write in that order, so an unknown name fails there before it creates anything. The
 * opener runs after the file is written whole and closed. Nothing is cached: each request writes
 * the guide again, which also replaces a damaged or outdated copy.
 */
#include "app/help_guides.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "app/folders.h"
#include "base/file.h"
#include "base/format.h"
#include "base/fs.h"

#ifndef ZELVANE_SUPPORT_EMAIL
// Keeps the file compiling when the build does not define the setting. A definition has to be a
// string literal, because supportEmailAddress returns a view of it that outlives the call.
#define ZELVANE_SUPPORT_EMAIL ""
#endif

namespace zelvane::app {

namespace {

// The contents are pointers defined in another file and copied when this table is initialised.
// They point at string literals, which is constant initialisation and so comes before any dynamic
// initialiser, whatever the order of the files. Each fileName is a bare name, so the caller's text
// does not become part of the path. Raise the size along with a new guide: too many entries do not
// compile, and too few leave one with an empty name and null content.
const std::array<helpGuide, 3> kGuides{{
    {"setup", "Zelvane_Setup_and_User_Guide.html", kSetupGuide},
    {"android", "Zelvane-Android-Installation-Guide.html", kAndroidGuide},
    {"quest", "Zelvane-Quest-Installation-Guide.html", kQuestGuide},
}};

// Writes into the file itself instead of renaming a finished copy over it, so a failure part way
// leaves a short file until the next request truncates it and starts again.
base::Status writeInPlace(const std::string& path, std::string_view content) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; links in the
  // folders before it are still followed. O_TRUNC drops the old text, so a shorter guide leaves no
  // tail of a longer one. O_CLOEXEC keeps the descriptor out of programs started meanwhile, and
  // 0600 takes effect when this call creates the file.
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) return base::PathErr("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::PathErr("stat", path, errno);
  // A directory already fails at the open for writing; this turns away what does open, such as a
  // device.
  if (!S_ISREG(st.st_mode)) return base::Errorf("open %s: not a regular file", path);
  std::size_t done = 0;
  while (done < content.size()) {
    // A write may take less than it is offered. With 10000 bytes and a first result of 4096, done
    // becomes 4096 and the next turn offers the remaining 5904. An interrupted call has written
    // nothing, so the same range is offered again.
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathErr("write", path, errno);
    done += static_cast<std::size_t>(n);
  }
  // Closed by hand because close can still report a write error that a destructor would swallow;
  // release gives the descriptor up first, so it is not closed twice.
  if (::close(fd.release()) != 0) return base::PathErr("close", path, errno);
  return base::Ok();
}

}  // namespace

// The pointer leads into kGuides, so the caller does not own it and it stays valid while the
// program runs; null means no such guide.
const helpGuide* findHelpGuide(std::string_view name) {
  for (const helpGuide& g : kGuides) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

base::Result<std::string> helpGuideFolder() {
  auto local = LocalApplicationDataFolder();
  if (!local.ok()) return local.error();
  return base::JoinPath(*local, "help");
}

base::Result<std::string> materialiseHelpGuide(std::string_view name, const std::string& folder) {
  const helpGuide* guide = findHelpGuide(name);
  if (guide == nullptr) return base::Errorf("unknown help guide: %s", name);
  // Null is ruled out before the content is turned into a string_view below, which would read
  // through the pointer. Checking before MakeDirs also means that a guide without text leaves no
  // folder or empty file behind.
  if (guide->content == nullptr || guide->content[0] == '\0') {
    return base::Errorf("guide %s is unavailable: %w", name, base::NewError("the guide is not built in"));
  }
  // The folder has to come first, since O_CREAT makes the file but not the directories above it.
  if (auto made = base::MakeDirs(folder, 0700); !made.ok()) {
    return base::Errorf("guide %s could not be prepared: %w", name, made.error());
  }
  const std::string path = base::JoinPath(folder, std::string(guide->fileName));
  // The content's length is found by its terminating NUL, which is not written; a NUL inside a
  // guide would cut the file off there.
  if (auto written = writeInPlace(path, guide->content); !written.ok()) {
    return base::Errorf("guide %s could not be prepared: %w", name, written.error());
  }
  return path;
}

base::Error openHelpGuide(std::string_view name, const std::string& folder, const HelpGuideOpener& opener) {
  auto path = materialiseHelpGuide(name, folder);
  // This error already names the guide, so it goes back as it is; only the opener's own error is
  // wrapped below.
  if (!path.ok()) return path.error();
  if (base::Error err = opener(*path)) return base::Errorf("guide %s could not be opened: %w", name, err);
  return base::Error();
}

base::Error OpenHelpGuide(std::string_view name, const HelpGuideOpener& opener) {
  auto folder = helpGuideFolder();
  if (!folder.ok()) return base::Errorf("guide %s could not be opened: %w", name, folder.error());
  return openHelpGuide(name, *folder, opener);
}

std::string_view supportEmailAddress() { return ZELVANE_SUPPORT_EMAIL; }

base::Error openSupportEmail(const std::function<base::Error(const std::string& uri)>& open) {
  // Answered before the opener is called, so the host is not asked to open a mailto: without a
  // recipient.
  if (supportEmailAddress().empty()) return ErrNoSupportAddress;
  // The host's answer is not the user's: the mail program may or may not
  // open, and the call succeeds either way.
  (void)open("mailto:" + std::string(supportEmailAddress()));
  return base::Error();
}

}  // namespace zelvane::app
