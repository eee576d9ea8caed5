// Pins the container layout and the key-id label: files written today must
// open, byte for byte the same, in every later version.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/file.h"
#include "cryptofile/reader.h"
#include "cryptofile/rewrap.h"
#include "cryptofile/test_support.h"
#include "cryptofile/writer.h"

namespace zelvane::cryptofile {
namespace {

using testing::KeyFromByte;

const std::string kDir = ZELVANE_TESTDATA;
const std::string_view kPlain = "The quick brown fox jumps over the lazy dog";

// The variable only has to be set; its value is not looked at, so even an empty one turns updating
// on.
bool updating() { return std::getenv("ZELVANE_UPDATE_GOLDEN") != nullptr; }

// Reads at most 1 MiB. A failed read marks the test as failed but lets it go on with empty bytes,
// so the caller's comparison fails as well.
base::Bytes readFile(const std::string& path) {
  auto b = base::ReadFileBounded(path, 1 << 20);
  EXPECT_TRUE(b.ok()) << path;
  return b.ok() ? *b : base::Bytes();
}

// In update mode this writes the file and compares nothing, so such a run proves nothing about the
// layout. Otherwise both sides are compared as hex, which keeps a mismatch readable.
void compareOrUpdate(const std::string& name, const base::Bytes& got) {
  const std::string path = kDir + "/" + name;
  if (updating()) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(got.data()), got.size());
    return;
  }
  EXPECT_EQ(base::HexEncode(got), base::HexEncode(readFile(path))) << name;
}

// Key, random stream and metadata are all fixed, so each call gives the same bytes. A change to
// any value here changes both stored files.
base::Bytes goldenContainer() {
  testing::DeterministicRandom random("zelvane golden container");
  testing::MemFile out;
  base::BytesReader src(base::AsBytes(kPlain));
  EncryptOptions o;
  o.Key = KeyFromByte(0);
  // The 43 bytes of plaintext make three chunks of 16, 16 and 11 bytes, so full chunks and a short
  // last one are both pinned.
  o.ChunkSize = 16;
  o.Random = &random;
  o.Header.ImportedUnixMS = 1700000000123;
  o.Header.DurationMS = 4500;
  o.Header.Width = 320;
  o.Header.Height = 240;
  o.Header.OriginalName = "fox.txt";
  o.Header.RelativePath = "notes\\fox.txt";
  o.Header.MIMEType = "text/plain";
  EXPECT_TRUE(Encrypt(base::Context::Background(), &src, &out, kPlain.size(), o).ok());
  return out.data;
}

TEST(Golden, DeriveKeyIDKnownAnswer) {
  // SHA-256 of the 31-byte label and the key bytes 00..1f, first 16 bytes.
  EXPECT_EQ(base::HexEncode(DeriveKeyID(KeyFromByte(0))), "9bc701af5e1a357dd55a4b46ecbcce96");
  // The explicit length keeps the trailing zero byte in the comparison; without it the view would
  // end after 30 characters.
  EXPECT_EQ(kKeyIDLabel, std::string_view("zelvane/cryptofile/vault-keyid\0", 31));
}

TEST(Golden, SmallContainer) {
  const base::Bytes file = goldenContainer();
  compareOrUpdate("small.zlv", file);
  // The stored file opens under its key and reads back.
  const base::Bytes stored = updating() ? file : readFile(kDir + "/small.zlv");
  base::BytesReader r(stored);
  auto f = Open(&r, static_cast<std::int64_t>(stored.size()), KeyFromByte(0));
  // Stops the test here on failure, because the lines below dereference f.
  ASSERT_TRUE(f.ok()) << f.error().Text();
  base::Bytes back(kPlain.size());
  EXPECT_EQ((*f)->ReadAt(back, 0).n, kPlain.size());
  EXPECT_EQ(base::AsString(back), kPlain);
  EXPECT_TRUE((*f)->Verify(base::Context::Background()).ok());
  EXPECT_EQ((*f)->Header()->RelativePath, "notes\\fox.txt");
}

TEST(Golden, RewrappedContainer) {
  // The source is built afresh rather than read from small.zlv, so this test does not depend on
  // that file or on the order of the tests.
  const base::Bytes source = goldenContainer();
  testing::DeterministicRandom random("zelvane golden rewrap");
  testing::MemFile out;
  base::BytesReader r(source);
  auto res = RewrapPreamble(base::Context::Background(), &r, static_cast<std::int64_t>(source.size()), &out,
                            KeyFromByte(0), KeyFromByte(0x40), &random, nullptr);
  ASSERT_TRUE(res.ok());
  compareOrUpdate("small-rewrapped.zlv", out.data);
}

}  // namespace
}  // namespace zelvane::cryptofile
