// The Secure Mode restore journal: a container turned back into the plain
// original at its recorded place, checkpointed stage by stage in the
// operations journal so that a crash, a cancellation or a lost drive is
// resumed at the next unlock. Nothing on disk is ever overwritten, and the
// output is proven byte-exact (size and SHA-256) before it takes the
// original's name and again before and after the container is deleted.
//
// Every file access goes through the confinement layer from a descriptor of
// the root; a name equal to the original's after simple lower-casing counts
// as taken, as the restore writer counts it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "library/folder_restore.h"
#include "library/restore_progress.h"
#include "library/service.h"
#include "library/startup.h"
#include "platform/confine.h"

namespace zelvane::operations {
struct Record;
}

namespace zelvane::library {

// A container back in the store after the journal removed it.
inline const base::Error ErrProtectedCopyReappeared = base::NewError(
    "library: protected copy reappeared after removal; both files were preserved for review");

// The name of the temporary output of a record, in its original's folder.
std::string secureRestoreTempName(std::string_view recordID);

// Passes one progress record with the phase, detail, name and counts (and
// nothing else) to progress; nothing without one.
void emitRestoreProgress(const RestoreProgressFunc& progress, const std::string& name, std::string_view phase,
                         std::string_view detail, std::uint64_t processed, std::uint64_t total);

// A (processed, total) callback for one pass that forwards at most one
// report per 125 ms of clock's steady time; a report at 0 and one at the
// total always go out. Null without progress.
PlaintextProgressFunc throttledRestoreProgress(const RestoreProgressFunc& progress, std::string name,
                                               std::string phase, std::string detail, const base::Clock& clock);

// "storage: destination exists" and the system's file-exists error become
// "Original filename already exists"; anything else passes unchanged.
base::Error mapRestorePublishError(const base::Error& err);

// Points of the journal that tests stop at or act on ("advance:before:<stage>",
// "advance:after:<stage>", "temp:first_piece", "temp:before_sync",
// "publish:before_rename").
using secureRestoreStepFunc = std::function<void(std::string_view point)>;

// Writes size bytes read through source into a new file name in folder
// (exclusive, write-only, 0600, no link followed), hashing as it goes; the
// digest must be sha256 ("cryptofile: authentication failed"), a source
// that ends early likewise. The file and its folder are flushed before it
// returns; on every failure the file is removed. Reads and writes go in
// 1 MiB pieces through one buffer, wiped when done.
base::Status writeSecureRestoreTemp(const base::Context& ctx, const base::ReaderAt& source,
                                    const platform::Dir& folder, const std::string& name, std::uint64_t size,
                                    const std::string& displayName, const RestoreProgressFunc& progress,
                                    const base::Clock& clock, const std::array<std::uint8_t, 32>& sha256,
                                    const secureRestoreStepFunc& step = nullptr);

// The journal's steps, which reach the Service's catalogue, leases and ring.
class secureRestoreJournal {
public:
  struct options {
    RestoreProgressFunc progress;
    // The start-up resume: the container is opened through the ring without
    // the Family gate, since a Family unlock resumes a hidden item's restore.
    bool anyScope = false;
  };
  // Runs a record from its stored stage to "complete"; on failure the record
  // keeps the last stage it reached.
  static base::Status resumeSecureRestoreLocked(Service& s, const base::Context& ctx, const options& o,
                                                const operations::Record& record) REQUIRES(s.mu);
  // The start-up resume of every incomplete Secure restore, oldest first;
  // per-record outcomes go into the report (secure_restore_resume.cpp).
  static base::Status resumeAllLocked(Service& s, const base::Context& ctx, ResumeReport& report) REQUIRES(s.mu);

private:
  struct run;
};

}  // namespace zelvane::library
