// ZELVANE_TESTDATA: the test data folder of the package whose test program
// this is. The build gives each test program that folder's path relative to
// the program's own folder (ZELVANE_TESTDATA_FROM_PROGRAM), never an
// absolute one: a test unit's command line and object then hold no path of
// the checkout, so ccache (with CCACHE_BASEDIR at the checkout) serves a
// clone in another folder from the same cache, and an object it serves
// still finds the data of the clone that runs it. Every test unit includes
// this header first (the build forces it in).
#pragma once

#include <filesystem>
#include <string>

namespace zelvane::testsupport {

inline const std::string& TestDataFolder() {
  // Never destroyed: a test's thread or child may read it while the program
  // exits.
  static const std::string* folder = new std::string(
      std::filesystem::weakly_canonical(std::filesystem::canonical("/proc/self/exe").parent_path() /
                                        ZELVANE_TESTDATA_FROM_PROGRAM)
          .string());
  return *folder;
}

}  // namespace zelvane::testsupport

#define ZELVANE_TESTDATA (::zelvane::testsupport::TestDataFolder().c_str())
