// The folder planner's walk, its plan and the planning operations of the
// Service.
#include "library/folder_plan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/fault_seam.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/text.h"
#include "fastconceal/inspect.h"
#include "library/root_paths.h"
#include "mediafile/capability.h"
#include "library/service.h"
#include "paths/paths.h"
#include "platform/confine.h"
#include "platform/reparse.h"

namespace zelvane::library {
namespace {

// Shared by the whole file, so a fault set through the test hook affects the walk and both file
// checks. A result other than 0 makes the step count as failed.
base::FaultSeam walkFaults;

int injected(std::string_view op, std::string_view rel) { return walkFaults.Injected(op, rel); }

// Mount ids tell apart two mounts of one device, which share a dev value. They are compared only
// if both sides have one; otherwise the device numbers decide.
bool sameMount(const platform::MountKey& a, const platform::MountKey& b) {
  if (a.hasMountId && b.hasMountId) return a.mountId == b.mountId;
  return a.dev == b.dev;
}

// The extension of the last element, lower-cased, with its dot.
std::string lowerExtension(std::string_view rel) {
  // The dot is sought in the last element, so a dot in a folder's name does not count.
  // "Show.S01\Clip.MKV" gives ".mkv", and "Show.S01\README" gives an empty string.
  const std::string_view name = lastElement(rel);
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : base::SimpleLower(name.substr(dot));
}

// Expects a name already in lower case. The first match wins: "._a.bak" is system metadata
// although it ends in .bak, and ".zelvane-x.bak" is an unknown backup, which blocks, and not an
// artifact, which is skipped.
std::string_view statusOfFileName(const std::string& lowerName) {
  if (lowerName == ".ds_store" || lowerName.starts_with("._")) return "system_metadata";
  const std::size_t dot = lowerName.rfind('.');
  if (dot != std::string::npos && std::string_view(lowerName).substr(dot) == ".bak") return "unknown_backup";
  if (lowerName.starts_with(".zelvane-") || lowerName.ends_with(".restore.tmp")) return "app_artifact";
  return "candidate";
}

// The readability check and the fast plan on an open root.
bool readableIn(const platform::ConfinedRoot& root, std::string_view rel, std::int64_t size) {
  if (injected("open", rel) != 0) return false;
  auto file = root.OpenFile(paths::ToNative(rel), O_RDONLY);
  if (!file.ok()) return false;
  // Reading one byte shows that the content can be read, which a successful open alone does not
  // prove.
  std::uint8_t byte = 0;
  base::IOResult r = file->ReadAt(base::MutableByteView(&byte, 1), 0);
  const bool atEnd = r.n == 0 && base::Is(r.err, base::ErrEOF);
  const bool readOK = !r.err || base::Is(r.err, base::ErrEOF);
  const bool closeOK = file->Close().ok();
  if (!readOK || !closeOK) return false;
  // A file seen as empty must still be at its end; a byte read from it means that it has grown
  // since the walk.
  return size > 0 || atEnd;
}

// Tells whether the fast method can handle the file by running its inspection without keeping the
// result. Close comes first in the return, so the file is closed even when the inspection failed.
bool fastPlanIn(const platform::ConfinedRoot& root, std::string_view rel, std::int64_t size) {
  if (injected("open", rel) != 0) return false;
  auto file = root.OpenFile(paths::ToNative(rel), O_RDONLY);
  if (!file.ok()) return false;
  const bool planned = fastconceal::Inspect(&*file, size).ok();
  return file->Close().ok() && planned;
}

// A folder found but not yet opened. The device and inode come from its parent's listing and are
// compared after the open, so a folder swapped in between is noticed.
struct pendingFolder {
  std::string rel;  // canonical; empty for the planned folder
  dev_t dev = 0;
  ino_t ino = 0;
};

}  // namespace

// Adds field by field; a new counter must be added here and in the JSON below, or it is missing
// from sums and output without an error.
FolderPlanCounts& FolderPlanCounts::operator+=(const FolderPlanCounts& o) {
  Eligible += o.Eligible;
  PlayableMedia += o.PlayableMedia;
  Subtitles += o.Subtitles;
  MediaSidecars += o.MediaSidecars;
  Ancillary += o.Ancillary;
  FastObjects += o.FastObjects;
  SecureObjects += o.SecureObjects;
  Blocked += o.Blocked;
  Changing += o.Changing;
  Inaccessible += o.Inaccessible;
  UnknownBackups += o.UnknownBackups;
  Links += o.Links;
  EmptyDirectories += o.EmptyDirectories;
  Excluded += o.Excluded;
  return *this;
}

void to_json(nlohmann::ordered_json& j, const FolderPlanCounts& c) {
  j = nlohmann::ordered_json{{"eligible", c.Eligible},
                             {"playableMedia", c.PlayableMedia},
                             {"subtitles", c.Subtitles},
                             {"mediaSidecars", c.MediaSidecars},
                             {"ancillary", c.Ancillary},
                             {"fastObjects", c.FastObjects},
                             {"secureObjects", c.SecureObjects},
                             {"blocked", c.Blocked},
                             {"changing", c.Changing},
                             {"inaccessible", c.Inaccessible},
                             {"unknownBackups", c.UnknownBackups},
                             {"links", c.Links},
                             {"emptyDirectories", c.EmptyDirectories},
                             {"excluded", c.Excluded}};
}

void to_json(nlohmann::ordered_json& j, const FolderPlanItemView& v) {
  j = nlohmann::ordered_json{
      {"relativePath", v.RelativePath}, {"kind", v.Kind}, {"method", v.Method}, {"status", v.Status}, {"size", v.Size}};
}

void to_json(nlohmann::ordered_json& j, const FolderPlanView& v) {
  // Starting from an explicit array makes a plan without items come out as [] and not as null.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& i : v.Items) items.push_back(i);
  j = nlohmann::ordered_json{{"root", v.Root},
                             {"requestedMode", v.RequestedMode},
                             {"expectedState", v.ExpectedState},
                             {"canProtect", v.CanProtect},
                             {"requiredTempBytes", v.RequiredTempBytes},
                             {"counts", v.Counts},
                             {"items", std::move(items)}};
}

// The checks run from top to bottom and the first match wins, so an extension that the capability
// table marks as supported is media even if it is named further down. A file without an extension
// falls through to ancillary.
std::string objectKindForPath(std::string_view rel) {
  static const std::unordered_set<std::string> playable = {".avi", ".flac", ".jpeg", ".jpg", ".m4a", ".m4v", ".mkv",
                                                           ".mov", ".mp3",  ".mp4",  ".png", ".wav", ".webm"};
  const std::string ext = lowerExtension(rel);
  if (playable.contains(ext)) return "playable_media";
  // Every other kind of file the library plays, shows or reads (books,
  // further pictures) is media too: an ancillary object is counted apart and
  // never listed in the library.
  if (auto row = mediafile::ForExtension(ext); row && row->Status == mediafile::StatusSupported) {
    return "playable_media";
  }
  if (ext == ".srt" || ext == ".vtt") return "subtitle";
  if (ext == ".cue" || ext == ".nfo" || ext == ".torrent") return "media_sidecar";
  return "ancillary";
}

// Counts the elements of a path, in POSIX form when it starts with a slash and in Windows form
// otherwise. "/a/b" and "a\b" both give 2; "/" and "." give 0. The path is cleaned first, so that
// extra separators do not raise the depth.
int pathDepth(std::string_view path) {
  if (!path.empty() && path.front() == '/') {
    const std::string clean = base::CleanPOSIX(std::string(path));
    if (clean == "/") return 0;
    return static_cast<int>(std::count(clean.begin(), clean.end(), '/'));
  }
  const std::string clean = paths::WindowsClean(path);
  if (clean.empty() || clean == ".") return 0;
  return 1 + static_cast<int>(std::count(clean.begin(), clean.end(), '\\'));
}

// Adds 20 bytes for each started chunk and a fixed 65728. For 4194305 bytes that is 2 chunks, so
// 4194305 + 40 + 65728 = 4260073; an empty file still gives 65728. The saturating sums stay at the
// maximum instead of wrapping to a small estimate.
std::uint64_t secureTempEstimate(std::uint64_t size) {
  constexpr std::uint64_t chunk = 4194304;
  const std::uint64_t chunks = size / chunk + (size % chunk != 0 ? 1 : 0);
  return saturatingAdd(saturatingAdd(size, chunks * 20), 65728);
}

// Joins two folder lists into one without duplicates, deepest folders first, so that a child comes
// before its parent. Folders of equal depth are ordered by their lower-cased form, which makes the
// result independent of the hash map's order.
std::vector<std::string> mergeDirectoryManifest(const std::vector<std::string>& stored,
                                                const std::vector<std::string>& added) {
  std::unordered_map<std::string, std::string> byKey;
  for (const auto* list : {&stored, &added}) {
    for (const std::string& p : *list) {
      if (p.empty()) continue;
      auto canonical = paths::CanonicalRelative(p);
      // A path that has no canonical form is kept in its cleaned form rather than dropped from the
      // list.
      const std::string clean = canonical.ok() ? *canonical : paths::WindowsClean(p);
      if (clean == "." || base::EqualFold(clean, kHiddenStore)) continue;
      // Later entries overwrite earlier ones, so when two spellings share a key the one from the
      // added list wins.
      byKey[pathKey(clean)] = clean;
    }
  }
  std::vector<std::pair<std::string, std::string>> out;  // lower-cased, form
  out.reserve(byKey.size());
  // The move is only a cast at this point; the lower-cased copy is made before the pair takes over
  // the string.
  for (auto& [key, form] : byKey) out.emplace_back(base::SimpleLower(form), std::move(form));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const int da = pathDepth(a.second), db = pathDepth(b.second);
    if (da != db) return da > db;
    return a.first < b.first;
  });
  std::vector<std::string> result;
  result.reserve(out.size());
  for (auto& p : out) result.push_back(std::move(p.second));
  return result;
}

// Matches the excluded folder itself and what lies below it. The separator check keeps "a\bc" from
// counting as part of "a\b". The comparison is exact in case, so both sides must be in canonical
// form.
bool folderPathExcluded(std::string_view rel, const std::vector<std::string>& exclusions) {
  for (const std::string& ex : exclusions) {
    if (rel == ex || (rel.size() > ex.size() && rel.starts_with(ex) && rel[ex.size()] == '\\')) return true;
  }
  return false;
}

// Turns the user's absolute paths into canonical paths relative to the planned folder. The first
// bad entry fails the whole list, so a plan is not made with part of the exclusions left out.
base::Result<std::vector<std::string>> normaliseFolderExclusions(const std::string& folder,
                                                                 const std::vector<std::string>& exclusions) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : exclusions) {
    auto abs = absoluteFolderPath(base::TrimSpace(raw));
    if (!abs.ok()) return abs.error();
    std::string rel;
    // The root already ends in its slash, so the test below, which looks for a slash after the
    // folder's name, cannot serve it.
    if (folder == "/") {
      rel = abs->substr(1);
    } else if (abs->size() > folder.size() && abs->starts_with(folder) && (*abs)[folder.size()] == '/') {
      // For the folder "/media/films", "/media/films/old" gives "old". "/media/films2" and the
      // folder itself leave rel empty and are refused below.
      rel = abs->substr(folder.size() + 1);
    }
    if (rel.empty()) return ErrExclusionNotDescendant;
    struct stat st {};
    // lstat looks at the entry itself, so a link is refused even when it points to a folder.
    if (::lstat(abs->c_str(), &st) != 0) return base::PathErr("lstat", *abs, errno);
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return ErrExclusionNotFolder;
    auto canonical = paths::CanonicalRelative(rel);
    if (!canonical.ok()) return canonical.error();
    // An exclusion given twice is kept once, which also keeps the Excluded count right.
    if (seen.insert(*canonical).second) kept.push_back(std::move(*canonical));
  }
  std::sort(kept.begin(), kept.end(),
            [](const std::string& a, const std::string& b) { return base::SimpleLower(a) < base::SimpleLower(b); });
  return kept;
}

// Lists the tree with an explicit stack instead of recursion, so deep nesting does not use up the
// call stack. A planned folder that cannot be opened gives an empty result; trouble further down
// becomes an entry that blocks, and the walk goes on.
folderWalk observeFolderTree(const std::string& folder, const std::vector<std::string>& exclusions) {
  folderWalk out;
  // A planned folder that is itself a link passed the folder check, but
  // the walk follows no link, so it sees nothing.
  struct stat self {};
  if (::lstat(folder.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return out;
  auto root = platform::ConfinedRoot::Open(folder);
  if (!root.ok()) return out;
  auto top = root->OpenDir("");
  if (!top.ok()) return out;
  auto rootMount = platform::MountKeyOf(top->fd());
  if (!rootMount.ok()) return out;

  // Stores one line for a path under its lower-cased form; a second line with the same key
  // replaces the first. Links, inaccessible entries and the store keep size and time at their
  // defaults, even when the entry's information is at hand.
  auto record = [&](std::string rel, std::string_view status, const platform::EntryInfo* info = nullptr) {
    folderObservation o;
    o.relative = rel;
    o.status = std::string(status);
    if (info) {
      o.mode = info->mode;
      if (status != "link" && status != "inaccessible" && status != "protected_store") {
        o.size = info->size;
        o.modifiedUnixNano = info->modifiedUnixNano;
      }
    }
    std::string key = base::SimpleLower(rel);
    out.entries.insert_or_assign(std::move(key), std::move(o));
  };
  std::unordered_set<std::string> unlisted;  // folders found but not listable

  std::vector<pendingFolder> stack{{"", 0, 0}};
  while (!stack.empty()) {
    const pendingFolder f = std::move(stack.back());
    stack.pop_back();
    platform::Dir dir;
    if (f.rel.empty()) {
      dir = std::move(*top);
    } else {
      auto opened = injected("opendir", f.rel) == 0 ? root->OpenDir(paths::ToNative(f.rel))
                                                     : base::Result<platform::Dir>(base::NewError("injected"));
      struct stat st {};
      // The folder is opened by path some time after it was listed. If device or inode differ,
      // another folder has taken its place, and its content must not be planned under the old
      // name.
      if (!opened.ok() || ::fstat(opened->fd(), &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) {
        record(f.rel, "inaccessible");
        unlisted.insert(f.rel);
        continue;
      }
      dir = std::move(*opened);
    }
    auto names = injected("readdir", f.rel) == 0 ? dir.Names()
                                                  : base::Result<std::vector<std::string>>(base::NewError("injected"));
    if (!names.ok()) {
      // The planned folder itself that cannot be listed is no line at all.
      if (!f.rel.empty()) {
        record(f.rel, "inaccessible");
        unlisted.insert(f.rel);
      }
      continue;
    }
    // The names are counted before the loop below, so that the first of two twins is already known
    // to clash when its turn comes.
    std::unordered_map<std::string, int> folds;
    for (const std::string& n : *names) ++folds[paths::FoldName(n)];

    for (const std::string& name : *names) {
      const bool topLevel = f.rel.empty();
      std::string rel = topLevel ? name : f.rel + "\\" + name;
      // Tested before the name check and the lookup, so nothing inside an excluded folder can add
      // a blocking line.
      if (folderPathExcluded(rel, exclusions)) continue;
      if (!paths::CheckName(name, topLevel).ok()) {
        // Never planned and never skipped unseen: it blocks the folder.
        record(base::ReplaceInvalidUTF8(rel), "inaccessible");
        continue;
      }
      if (folds[paths::FoldName(name)] > 1) {
        // Twins share one path key, so the pair is one blocking line.
        record(std::move(rel), "inaccessible");
        continue;
      }
      if (injected("lstat", rel) != 0) {
        record(std::move(rel), "inaccessible");
        continue;
      }
      auto info = dir.Lstat(name);
      if (!info.ok()) {
        record(std::move(rel), "inaccessible");
        continue;
      }
      if (info->IsSymlink()) {
        record(std::move(rel), "link", &*info);
        continue;
      }
      const std::string lowerName = base::SimpleLower(name);
      if (info->IsDir()) {
        if (lowerName == ".appledouble") continue;
        // The store is noted but not entered. The exact spelling must be tested before the
        // lower-cased one, which would match it too.
        if (name == kHiddenStore) {
          record(std::move(rel), "protected_store", &*info);
          continue;
        }
        if (lowerName == kHiddenStore) {
          // A user's folder that only looks like the store: planning around
          // it would leave its files unprotected under a "fully protected"
          // folder, so it blocks instead.
          record(std::move(rel), "inaccessible", &*info);
          continue;
        }
        auto mount = platform::MountKeyAt(dir.fd(), name);
        if (!mount.ok()) {
          record(std::move(rel), "inaccessible", &*info);
          continue;
        }
        // Another volume mounted inside the folder is treated like a link: it is not entered, and
        // it counts as blocked in the plan.
        if (!sameMount(*mount, *rootMount)) {
          record(std::move(rel), "link", &*info);
          continue;
        }
        // The path is copied here before the next line moves it onto the stack; swapping the two
        // would store an emptied string.
        out.directories.push_back(rel);
        stack.push_back(pendingFolder{std::move(rel), info->dev, info->ino});
        continue;
      }
      const std::string_view status = statusOfFileName(lowerName);
      // Pipes, sockets and devices block whatever they are called; the status taken from the name
      // applies to regular files alone.
      if (!info->IsRegular()) {
        record(std::move(rel), "inaccessible", &*info);
        continue;
      }
      record(std::move(rel), status, &*info);
    }
  }
  // A folder joins the list when its parent is read, before its own listing is tried. Those that
  // failed are taken out again, since their content is unknown.
  if (!unlisted.empty()) {
    std::erase_if(out.directories, [&](const std::string& d) { return unlisted.contains(d); });
  }
  return out;
}

std::int64_t countEmptyOriginalDirectories(const std::string& folder, const std::vector<std::string>& directories) {
  auto root = platform::ConfinedRoot::Open(folder);
  if (!root.ok()) return 0;
  std::int64_t empty = 0;
  for (const std::string& d : directories) {
    auto dir = root->OpenDir(paths::ToNative(d));
    if (!dir.ok()) continue;
    auto names = dir->Names();
    if (names.ok() && names->empty()) ++empty;
  }
  return empty;
}

// Opens the folder anew for a single check. The planner holds one open root for its whole loop and
// calls readableIn directly.
bool ordinaryFileReadable(const std::string& folder, std::string_view rel, std::int64_t size) {
  auto root = platform::ConfinedRoot::Open(folder);
  return root.ok() && readableIn(*root, rel, size);
}

bool hasFastPlan(const std::string& folder, std::string_view rel, std::int64_t size) {
  auto root = platform::ConfinedRoot::Open(folder);
  return root.ok() && fastPlanIn(*root, rel, size);
}

namespace testhooks {
// The seam is shared by the process, so a test must clear its fault again or later walks will see
// it.
void SetFolderPlanFault(std::function<int(std::string_view, std::string_view)> fault) { walkFaults.Set(std::move(fault)); }
}  // namespace testhooks

// Walks the folder twice with a pause between and plans the files that look the same both times,
// so that a file still being written is held back. Trouble with single entries ends up as lines
// and counts in the plan; bad arguments, a folder that cannot be used and cancellation end it with
// an error.
base::Result<folderPlan> Service::planFolderWithExclusions(const base::Context& ctx, std::string_view path,
                                                            const std::vector<std::string>& exclusions,
                                                            std::string_view mode) {
  if (mode != "fast" && mode != "secure") return ErrInvalidProtectionMode;
  auto abs = absoluteFolderPath(path);
  if (!abs.ok()) return abs.error();
  const std::string folder = std::move(*abs);
  struct stat st {};
  // stat follows links, so a link to a folder passes here; the walk then sees nothing, and the
  // plan has no items.
  if (::stat(folder.c_str(), &st) != 0) return base::PathErr("stat", folder, errno);
  if (!S_ISDIR(st.st_mode)) return ErrRootNotFolder;
  auto excluded = normaliseFolderExclusions(folder, exclusions);
  if (!excluded.ok()) return excluded.error();

  const folderWalk first = observeFolderTree(folder, *excluded);
  if (auto err = ctx.Err()) return err;
  // A delay of zero or less becomes 1 ms, so there is a pause between the walks in any case.
  const auto delay = stableDelay > std::chrono::nanoseconds::zero() ? stableDelay : std::chrono::milliseconds(1);
  if (ctx.WaitFor(delay)) return ctx.Err();
  const folderWalk second = observeFolderTree(folder, *excluded);

  folderPlan plan;
  // A folder seen in just one of the walks is kept as well; where the spelling differs, that of
  // the second walk wins.
  plan.Directories = mergeDirectoryManifest(first.directories, second.directories);
  FolderPlanView& view = plan.View;
  view.Root = folder;
  view.RequestedMode = std::string(mode);
  view.ExpectedState = "FullyProtected";
  view.Counts.Excluded = static_cast<std::int64_t>(excluded->size());
  FolderPlanCounts& c = view.Counts;

  auto root = platform::ConfinedRoot::Open(folder);
  auto line = [&](const std::string& rel, std::string status) {
    view.Items.push_back(FolderPlanItemView{rel, "", "", std::move(status), 0});
  };
  for (const auto& [key, o] : second.entries) {
    if (auto err = ctx.Err()) return err;
    if (o.status == "link") {
      ++c.Links;
      ++c.Blocked;
      line(o.relative, "link");
    } else if (o.status == "candidate") {
      // A file seen only by the second walk is not stable either. One that grew from 100 to 120
      // bytes, or kept its size but has a new time, is reported as changing and gets no plan item.
      auto before = first.entries.find(key);
      const bool stable = before != first.entries.end() && before->second.status == "candidate" &&
                          before->second.size == o.size && before->second.modifiedUnixNano == o.modifiedUnixNano;
      // Checking root here also covers its use for the fast plan further down.
      if (!stable || !root.ok() || !readableIn(*root, o.relative, o.size)) {
        ++c.Changing;
        ++c.Blocked;
        line(o.relative, "changing");
        continue;
      }
      const std::string kind = objectKindForPath(o.relative);
      // The costly inspection comes last and runs only for media in fast mode. Files it turns down
      // are planned as secure, so a fast plan can hold both methods.
      const bool fast = mode == "fast" && kind == "playable_media" && fastPlanIn(*root, o.relative, o.size);
      const std::string method = fast ? "fast" : "secure";
      const auto size = static_cast<std::uint64_t>(o.size);
      plan.Items.push_back(folderPlanItem{o.relative, kind, method, size, o.modifiedUnixNano, "ready"});
      view.Items.push_back(FolderPlanItemView{o.relative, kind, method, "ready", size});
      ++c.Eligible;
      if (kind == "playable_media") ++c.PlayableMedia;
      if (kind == "subtitle") ++c.Subtitles;
      if (kind == "media_sidecar") ++c.MediaSidecars;
      if (kind == "ancillary") ++c.Ancillary;
      if (fast) {
        ++c.FastObjects;
      } else {
        ++c.SecureObjects;
        // The estimates of all secure files are added up, as if their temporary copies existed at
        // the same time; fast files add nothing.
        view.RequiredTempBytes = saturatingAdd(view.RequiredTempBytes, secureTempEstimate(size));
      }
    } else if (o.status == "app_artifact" || o.status == "protected_store") {
      continue;
    } else if (o.status == "inaccessible") {
      ++c.Inaccessible;
      ++c.Blocked;
      line(o.relative, o.status);
    } else if (o.status == "unknown_backup") {
      ++c.UnknownBackups;
      ++c.Blocked;
      line(o.relative, o.status);
    } else {
      // System metadata arrives here: it is listed for the user but neither counted nor blocking.
      line(o.relative, o.status);
    }
  }
  // Finds what vanished between the walks. The status does not matter, apart from the store's, so
  // even a vanished artifact counts as changing and blocks.
  for (const auto& [key, o] : first.entries) {
    if (second.entries.contains(key) || o.status == "protected_store") continue;
    ++c.Changing;
    ++c.Blocked;
    line(o.relative, "changed_or_missing");
  }
  c.EmptyDirectories = countEmptyOriginalDirectories(folder, plan.Directories);
  // One ready file is enough to go ahead; blocked entries only lower the expected state to
  // partial.
  view.CanProtect = !plan.Items.empty();
  if (c.Blocked > 0) view.ExpectedState = "PartiallyProtected";

  auto byLower = [](const std::string& a, const std::string& b) { return base::SimpleLower(a) < base::SimpleLower(b); };
  // Paths come from entries keyed by their lower-cased form, so no two compare equal and the order
  // is the same each time.
  std::sort(plan.Items.begin(), plan.Items.end(),
            [&](const folderPlanItem& a, const folderPlanItem& b) { return byLower(a.RelativePath, b.RelativePath); });
  std::sort(view.Items.begin(), view.Items.end(), [&](const FolderPlanItemView& a, const FolderPlanItemView& b) {
    return byLower(a.RelativePath, b.RelativePath);
  });
  return plan;
}

// Plans a whole folder without exclusions for display. The mode is checked before the scope, so a
// wrong mode is reported as such even in a family session.
base::Result<FolderPlanView> Service::PlanFolder(const base::Context& ctx, std::string_view path,
                                                 std::string_view mode) {
  if (mode != "fast" && mode != "secure") return ErrInvalidProtectionMode;
  if (sessionScope() == kScopeFamily) return ErrFullScopeRequired;
  auto plan = planFolderWithExclusions(ctx, path, {}, mode);
  if (!plan.ok()) return plan.error();
  const FolderPlanView& v = plan->View;
  const FolderPlanCounts& c = v.Counts;
  diagnostic("Scanner", "FolderPlanCompleted",
             {{"path", v.Root},
              {"requestedMode", v.RequestedMode},
              {"eligible", c.Eligible},
              {"playableMedia", c.PlayableMedia},
              {"subtitles", c.Subtitles},
              {"ancillary", c.Ancillary},
              {"fastObjects", c.FastObjects},
              {"secureObjects", c.SecureObjects},
              {"blocked", c.Blocked},
              {"changing", c.Changing},
              {"inaccessible", c.Inaccessible},
              {"unknownBackups", c.UnknownBackups},
              {"links", c.Links},
              {"expectedState", v.ExpectedState}});
  // Only the view leaves; the planner's own items and folder list are dropped with the plan. The
  // move must come last, because v and c refer into it.
  return std::move(plan->View);
}

}  // namespace zelvane::library
