/*
 * Builds small MP4 files in memory from bare boxes and runs the layout check on them. One table
 * holds the accepted and the refused layouts, with the expected offsets or error, and one loop
 * compares the results.
 */
#include "library/finalised_mp4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvane::library {
namespace {

// A box of the given total size (filled with zeros after its header).
std::string box(const char* type, std::uint32_t size) {
  // A declared size below 8 still gets a full 8-byte header, so sizes 0 and 4 can be written as
  // they stand.
  std::string b(size < 8 ? 8 : size, '\0');
  b[0] = static_cast<char>(size >> 24);
  b[1] = static_cast<char>(size >> 16);
  b[2] = static_cast<char>(size >> 8);
  b[3] = static_cast<char>(size);
  b.replace(4, 4, type, 4);
  return b;
}

// Size field 1 sends the reader to the 64-bit size in bytes 8 to 15. The size must be at least 16,
// or the last resize cuts into that header.
std::string wideBox(const char* type, std::uint64_t size) {
  std::string b = box(type, 1);
  b.resize(16, '\0');
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<char>(size >> (56 - 8 * i));
  b.resize(static_cast<std::size_t>(size), '\0');
  return b;
}

base::Result<finalisedMP4Layout> check(const std::string& file) {
  base::BytesReader r(base::ByteView(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  return validateFinalisedMP4(&r, static_cast<std::int64_t>(file.size()));
}

TEST(ValidateFinalisedMP4, BoxTable) {
  std::string many;
  // The mdat at index 4499 lies beyond the limit of 4096 examined boxes, so the walk stops before
  // reaching it.
  for (int i = 0; i < 5000; ++i) many += box(i == 0 ? "ftyp" : i == 1 ? "moov" : i == 4499 ? "mdat" : "free", 8);
  std::string sizeZero = box("ftyp", 16) + box("moov", 16) + box("mdat", 0);
  sizeZero += std::string(100, 'm');
  std::string hugeWide = box("ftyp", 16) + box("moov", 16) + wideBox("mdat", 16);
  // 2^64 - 8: an offset + size sum would wrap back into the file.
  for (int i = 0; i < 8; ++i) hugeWide[32 + 8 + i] = static_cast<char>(i == 7 ? 0xF8 : 0xFF);
  // A null err means success is expected; moov and mdat are compared in that case alone.
  struct row {
    const char* name;
    std::string file;
    const base::Error* err;
    std::int64_t moov, mdat;
  } rows[] = {
      {"15 bytes", std::string(15, '\0'), &ErrFinalisedMP4Empty, 0, 0},
      {"fast start", box("ftyp", 24) + box("moov", 40) + box("mdat", 64), nullptr, 24, 64},
      {"mdat before moov", box("ftyp", 24) + box("mdat", 64) + box("moov", 40), &ErrFinalisedMP4NotReady, 0, 0},
      {"no ftyp", box("moov", 40) + box("mdat", 64), &ErrFinalisedMP4NotReady, 0, 0},
      {"ftyp after moov", box("moov", 40) + box("ftyp", 24) + box("mdat", 64), nullptr, 0, 64},
      {"size 0 runs to the end", sizeZero, nullptr, 16, 32},
      {"size 4", box("ftyp", 24) + box("moov", 4) + box("mdat", 64), &ErrFinalisedMP4Layout, 0, 0},
      {"size beyond the file", box("ftyp", 24) + box("moov", 40) + box("mdat", 65).substr(0, 64), &ErrFinalisedMP4Layout, 0, 0},
      {"size 1 with a 64-bit size", box("ftyp", 16) + wideBox("moov", 24) + wideBox("mdat", 40), nullptr, 16, 40},
      {"size 1 near 2^64", hugeWide, &ErrFinalisedMP4Layout, 0, 0},
      {"trailing bytes end the walk", box("ftyp", 16) + box("moov", 16) + box("mdat", 16) + "1234567", nullptr, 16,
       32},
      {"5000 boxes, mdat the 4500th", many, &ErrFinalisedMP4NotReady, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = check(r.file);
    if (r.err) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Is(got.error(), *r.err)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->moovOffset, r.moov);
    EXPECT_EQ(got->mdatOffset, r.mdat);
  }
  // A size of 100 passes the minimum, so the null reader alone must cause the error.
  EXPECT_TRUE(base::Is(validateFinalisedMP4(nullptr, 100).error(), ErrFinalisedMP4Empty));
}

}  // namespace
}  // namespace zelvane::library
