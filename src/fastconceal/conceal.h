// Concealing and restoring header bytes in place, checking either state and
// repairing a half-written file.
#pragma once

#include <cstddef>
#include <functional>

#include "base/io.h"
#include "fastconceal/plan.h"

namespace zelvane::fastconceal {

// Original to concealed; any other starting state is ErrFileChanged and
// nothing is written.
IOCounts Conceal(readWriterAt f, const RecoveryPlan& plan);
// Concealed to original, likewise.
IOCounts Restore(readWriterAt f, const RecoveryPlan& plan);
// The regions hold the concealed (or original) bytes and the fingerprint is
// unchanged; BytesWritten stays 0.
IOCounts VerifyConcealed(const base::ReaderAt* r, const RecoveryPlan& plan);
IOCounts VerifyRestored(const base::ReaderAt* r, const RecoveryPlan& plan);
// Writes every region's original bytes back, whatever they hold now, once
// the fingerprint shows the file is still the planned one.
IOCounts RepairOriginal(readWriterAt f, const RecoveryPlan& plan);

namespace testhooks {
// Called after each region's bytes are written and before the next one's,
// with the region's index and whether the original bytes were written, so
// a crash test can stop a process between two writes. Null clears it; set
// it only while no concealment runs.
void SetRegionWritten(std::function<void(std::size_t index, bool original)> hook);
}  // namespace testhooks

IOCounts verify(const base::ReaderAt* r, const RecoveryPlan& plan, bool expectOriginal);
IOCounts apply(readWriterAt f, const RecoveryPlan& plan, bool restore);

}  // namespace zelvane::fastconceal
