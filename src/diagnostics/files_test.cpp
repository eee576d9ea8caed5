#include "diagnostics/files.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zelvane::diagnostics {
namespace {

// Session file names sort in start order only because every one has the
// same length: nine fraction digits always, trailing zeros kept.
TEST(SessionFileNameTest, NineFractionDigitsAlways) {
  using std::chrono::nanoseconds;
  const std::string id(32, 'a');
  struct Case {
    std::int64_t unixNanos;
    const char* name;
  } cases[] = {
      {1741943702048213700LL, "session-20250314T091502.048213700Z-"},
      {1741943702000000000LL, "session-20250314T091502.000000000Z-"},
      {1741943702000000001LL, "session-20250314T091502.000000001Z-"},
      {-1, "session-19691231T235959.999999999Z-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sessionFileName(base::WallTime{nanoseconds(c.unixNanos)}, id), c.name + id + ".jsonl");
  }
}

}  // namespace
}  // namespace zelvane::diagnostics
