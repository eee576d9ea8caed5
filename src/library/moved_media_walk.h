// The walk of a moved-media scan: one search root's tree, depth first, the
// names of each folder in byte order, the root first. The root is opened
// without following a link and held; every folder is opened beneath it,
// read whole and closed before its subfolders are visited, so no more than
// two descriptors are open at any time and no link is ever followed.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace zelvane::library {

// The most names one folder may hold: a bigger folder is a walk error, so
// no outside folder makes the scan hold an unbounded list.
inline constexpr std::size_t kMaxWalkFolderNames = 1000000;

struct movedWalkEntry {
  std::string path;  // absolute
  std::string name;  // last element ("" for the search root)
  bool isDir = false;
  bool isLink = false;
  // A folder on another mount than the search root's (never entered).
  bool otherMount = false;
  // The mount test of a folder failed.
  base::Error mountErr;
};

enum class movedWalkStep { Continue, SkipFolder };

// Called for every entry, and a second time for a folder whose contents
// could not be read (with the error). An error ends the walk.
using movedWalkFunc =
    std::function<base::Result<movedWalkStep>(const movedWalkEntry* entry, const base::Error& walkErr)>;

// A fault to inject before a folder is opened (tests); none returns no
// error.
using movedWalkFault = std::function<base::Error(const std::string& folder)>;

// Walks the folder at root (an absolute, cleaned path that the caller has
// seen to be a folder and no link). Only the callback's error ends it.
base::Status walkMovedMediaTree(const std::string& root, const movedWalkFunc& visit, const movedWalkFault& fault);

}  // namespace zelvane::library
