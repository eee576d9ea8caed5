// An existing library's catalogue is never started afresh: a file or log
// that is gone, empty or damaged is refused with its own error, and the
// files are left exactly as they were found.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/bytes.h"
#include "catalogue/existing.h"
#include "catalogue/store_test_util.h"
#include "cryptofile/key.h"

namespace zelvane::catalogue {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

cryptofile::Key ringKeyBytes(std::uint8_t fill) {
  cryptofile::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

class ExistingCatalogueTest : public testing::Test {
protected:
  // A catalogue as a process leaves it when it is killed: the schema and a
  // vault key, each committed, all of it still in the write-ahead log
  // (nothing copied into the file yet).
  void SetUp() override {
    const std::string live = dir.file("live.sqlite3");
    auto c = Open(live, TestKey());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    const cryptofile::Key k = ringKeyBytes(7);
    ASSERT_TRUE((*c)->EnsureInitialVaultKey(ctx, base::HexEncode(cryptofile::DeriveKeyID(k)), k).ok());
    file = readFile(live);
    log = readFile(live + "-wal");
    ASSERT_GT(log.size(), 32u + 24u);
    (void)(*c)->Close();
  }
  // Writes the image (with its changes) as catalogue.sqlite3 and its log.
  std::string place(const std::string& main, const std::optional<std::string>& wal) {
    const std::string path = dir.file("catalogue.sqlite3");
    writeFile(path, main);
    if (wal) writeFile(path + "-wal", *wal);
    return path;
  }
  base::Result<std::unique_ptr<Catalogue>> openExisting(const std::string& path, const secureblob::Key& key) {
    return OpenExisting(path, key);
  }

  TempDir dir;
  base::Context ctx;
  std::string file, log;
};

TEST_F(ExistingCatalogueTest, AFileOrLogThatLostItsLibraryIsRefusedUntouched) {
  const std::size_t frame = 24 + 4096;
  std::string flipped = log;
  flipped[32 + 24 + 100] ^= 0x01;  // inside the first frame's page
  std::string badSalt = log;
  badSalt[32 + 8] ^= 0x01;  // the first frame no longer names its log
  std::string badHeader = log;
  badHeader[12] ^= 0x01;  // the log header's checkpoint count
  struct {
    const char* name;
    std::optional<std::string> main;  // none: no file
    std::optional<std::string> wal;   // none: no log
    const base::Error& want;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt, ErrCatalogueMissing},
      {"no file beside its log", std::nullopt, log, ErrCatalogueMissing},
      {"an empty file", std::string(), std::nullopt, ErrCatalogueEmpty},
      {"a log cut to nothing", file, std::string(), ErrCatalogueEmpty},
      {"a log cut to its header", file, log.substr(0, 32), ErrCatalogueEmpty},
      {"the log gone", file, std::nullopt, ErrCatalogueEmpty},
      {"one bit flipped in the log", file, flipped, ErrCatalogueDamaged},
      {"a frame of another log", file, badSalt, ErrCatalogueDamaged},
      {"a log header that does not check", file, badHeader, ErrCatalogueDamaged},
      {"not a database", std::string(4096, 'x'), std::nullopt, ErrCatalogueDamaged},
  };
  ASSERT_GT(log.size(), 32 + 2 * frame) << "the image needs more than one frame";
  for (const auto& c : cases) {
    const std::string path = dir.file("catalogue.sqlite3");
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
    if (c.main) writeFile(path, *c.main);
    if (c.wal) writeFile(path + "-wal", *c.wal);
    auto got = openExisting(path, TestKey());
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(base::Is(got.error(), c.want)) << c.name << ": " << got.error().Text();
    // Nothing was created, written or removed.
    EXPECT_EQ(fs::exists(path), c.main.has_value()) << c.name;
    if (c.main) {
      EXPECT_EQ(readFile(path), *c.main) << c.name;
    }
    EXPECT_EQ(fs::exists(path + "-wal"), c.wal.has_value()) << c.name;
    if (c.wal) {
      EXPECT_EQ(readFile(path + "-wal"), *c.wal) << c.name;
    }
    EXPECT_FALSE(fs::exists(path + "-shm")) << c.name;
  }
}

TEST_F(ExistingCatalogueTest, AWholeImageOpensAndATornLastFrameIsNoDamage) {
  // The image as the kill left it opens with its key in place.
  for (const std::string& wal : {log, log.substr(0, log.size() - 100)}) {
    const std::string path = dir.file("catalogue.sqlite3");
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
    place(file, wal);
    auto c = openExisting(path, TestKey());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto ring = (*c)->ListVaultKeys(ctx);
    ASSERT_TRUE(ring.ok()) << ring.error().Text();
    // A last frame cut short is a commit that never finished (a crash while
    // it was written): the transactions before it are all there.
    EXPECT_EQ(ring->size(), wal.size() == log.size() ? 1u : 0u);
    ASSERT_TRUE((*c)->Close().ok());
  }
}

TEST_F(ExistingCatalogueTest, ACatalogueOfAnotherKeyIsNamedAsSuchUntouched) {
  const std::string path = place(file, log);
  auto got = openExisting(path, TestKey(0x10));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrCatalogueForeign)) << got.error().Text();
  EXPECT_EQ(readFile(path), file);
  EXPECT_EQ(readFile(path + "-wal"), log);
  // Its own key still opens it: the log it reads is the one found.
  auto own = openExisting(path, TestKey());
  ASSERT_TRUE(own.ok()) << own.error().Text();
  ASSERT_TRUE((*own)->Close().ok());
}

// A close copies the log into the file and empties it: the file alone (a
// copy, a backup) holds the library.
TEST_F(ExistingCatalogueTest, CloseLeavesTheDataInTheFileAndTheLogEmpty) {
  const std::string path = place(file, log);
  auto c = openExisting(path, TestKey());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_TRUE((*c)->Close().ok());
  EXPECT_GT(fs::file_size(path), file.size());
  EXPECT_TRUE(!fs::exists(path + "-wal") || fs::file_size(path + "-wal") == 0);
  // The file alone, without any log, opens with everything.
  const std::string copy = dir.file("copy.sqlite3");
  fs::copy_file(path, copy);
  auto alone = openExisting(copy, TestKey());
  ASSERT_TRUE(alone.ok()) << alone.error().Text();
  auto ring = (*alone)->ListVaultKeys(ctx);
  ASSERT_TRUE(ring.ok());
  EXPECT_EQ(ring->size(), 1u);
}

}  // namespace
}  // namespace zelvane::catalogue
