/*
 * Checks the sealed record format from both sides: the exact bytes and JSON that stored rows
 * depend on, and the refusals. Each test gets a fresh catalogue in a temporary directory, and
 * reaches the private seal, open and database through CatalogueTestAccess where the public calls
 * do not suffice. The fixture and the direct sealRecord calls share one key, so a blob made
 * outside the catalogue can be opened by it.
 */
#include "catalogue/sealed.h"

#include <fstream>
#include <sstream>

#include "catalogue/test_util.h"

namespace zelvane::catalogue {
namespace {

const std::string kRootID = "00112233445566778899aabbccddeeff";
const std::string kGoldenJSON =
    R"({"version":1,"path":"/media/films","original_path":"/mnt/old films","volume_id":"uuid:1234",)"
    R"("volume_label":"Films","volume_capacity":500107862016,"volume_kind":"fixed","restricted":true})";

// Trailing newlines and spaces are dropped so that a final line break in the hex file does not
// upset the comparison.
std::string readGolden() {
  std::ifstream f(std::string(ZELVANE_TESTDATA) + "/golden_storage_root.hex");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class SealedTest : public testing::Test {
protected:
  void SetUp() override {
    auto opened = Open(dir.file("catalogue.sqlite3"), key);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    c = std::move(*opened);
  }
  TempDir dir;
  secureblob::Key key = TestKey(0);
  base::Context ctx;
  // Declared after dir, so it is destroyed before the directory that holds its database file.
  std::unique_ptr<Catalogue> c;
};

TEST_F(SealedTest, RecordAAD) {
  EXPECT_EQ(recordAAD("assets", "k", 1), "zelvane.catalogue.row.v1/assets/k/v1");
  // 65535 is the largest version the type holds, and the longest in digits.
  EXPECT_EQ(recordAAD("jobs", "abc", 65535), "zelvane.catalogue.row.v1/jobs/abc/v65535");
}

// A row sealed once with a fixed key and nonce must open in every later
// version of the program: the label, the blob format and the JSON form are
// fixed for good.
TEST_F(SealedTest, GoldenRowStillOpens) {
  // A fixed nonce in place of the system source makes the sealed bytes repeatable, so they can be
  // compared with the golden file.
  base::Bytes nonce(12, 0xA5);
  base::BytesReader random(nonce);
  // A copy, because sealRecord wipes the string it is given and kGoldenJSON is compared again at
  // the end.
  std::string json = kGoldenJSON;
  auto sealed = sealRecord(key, "storage_roots", kRootID, 1, json, &random);
  ASSERT_TRUE(sealed.ok());
  EXPECT_TRUE(json.find_first_not_of('\0') == std::string::npos) << "the JSON text is wiped";
  std::string golden = readGolden();
  EXPECT_EQ(base::HexEncode(*sealed), golden);

  auto goldenBytes = base::HexDecode(golden);
  ASSERT_TRUE(goldenBytes.ok());
  auto& db = CatalogueTestAccess::db(*c);
  // The row is written by SQL, not by AddStorageRoot, so that the golden bytes themselves are what
  // GetStorageRoot has to open.
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO storage_roots(id, protected, created_ms) VALUES(?, ?, 5)",
                      {kRootID, *goldenBytes})
                  .ok());
  auto root = c->GetStorageRoot(ctx, kRootID);
  ASSERT_TRUE(root.ok()) << root.error().Text();
  EXPECT_EQ(root->Path, "/media/films");
  EXPECT_EQ(root->OriginalPath, "/mnt/old films");
  EXPECT_EQ(root->VolumeID, "uuid:1234");
  EXPECT_EQ(root->VolumeLabel, "Films");
  EXPECT_EQ(root->VolumeCapacity, 500107862016u);
  EXPECT_EQ(root->VolumeKind, "fixed");
  EXPECT_TRUE(root->Restricted);
  EXPECT_TRUE(root->Active);
  EXPECT_EQ(root->CreatedUnixMS, 5);
  EXPECT_EQ(root->AvailabilityReason, "available_relocated");

  // The store writes exactly that JSON for the same root.
  StorageRoot same = *root;
  // A second ID avoids the row inserted above. It also changes the associated data, so the
  // plaintexts are compared and not the sealed bytes.
  same.ID = "ffeeddccbbaa99887766554433221100";
  same.AvailabilityReason.clear();
  ASSERT_TRUE(c->AddStorageRoot(ctx, same).ok());
  auto row = db.QueryRow(ctx, "SELECT protected FROM storage_roots WHERE id = ?", {same.ID});
  // Opened with secureblob directly because the catalogue's own open returns a parsed reader,
  // which would hide differences in field order or spacing.
  auto plain = secureblob::Open(*row->Blob(0), base::AsBytes(recordAAD("storage_roots", same.ID, 1)), key);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(base::AsString(plain->view()), kGoldenJSON);
}

TEST_F(SealedTest, ARecordOpensOnlyInItsTableUnderItsKeyAndVersion) {
  json::Writer w;
  w.Uint("version", 1);
  auto sealed = CatalogueTestAccess::seal(*c, "assets", "K", 1, w);
  ASSERT_TRUE(sealed.ok());
  EXPECT_TRUE(CatalogueTestAccess::open(*c, "assets", "K", 1, *sealed).ok());
  struct Case {
    std::string table, key;
    // Each case changes one part of the binding: version, row key, table, and the row key's letter
    // case.
    std::uint16_t version;
  } cases[] = {{"assets", "K", 2}, {"assets", "L", 1}, {"media_index", "K", 1}, {"assets", "k", 1}};
  for (const auto& cs : cases) {
    auto r = CatalogueTestAccess::open(*c, cs.table, cs.key, cs.version, *sealed);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(StartsWith(r.error(), "catalogue: open private record: ")) << r.error().Text();
    // The wrapping must keep the cause reachable, so callers can still tell an authentication
    // failure from other errors.
    EXPECT_TRUE(base::Is(r.error(), secureblob::ErrAuthenticationFailed));
    auto msg = localisation::Describe(r.error());
    EXPECT_EQ(msg->Key, "errors.internal_backend.catalogue_open_private_record_w");
    EXPECT_EQ(msg->Parameters.at("err"), "secureblob: authentication failed");
  }
  base::Bytes altered = *sealed;
  // One flipped bit in the last byte is enough to make the open fail, even with the right table,
  // key and version.
  altered.back() ^= 1;
  EXPECT_TRUE(StartsWith(CatalogueTestAccess::open(*c, "assets", "K", 1, altered).error(),
                         "catalogue: open private record: "));
}

TEST_F(SealedTest, APlaintextThatIsNotAnObjectIsInvalid) {
  std::string list = "[1,2,3]";
  // sealRecord does not look at the JSON, so a list seals and authenticates; it is the reader that
  // refuses it, and its error arrives without the open prefix.
  auto sealed = sealRecord(key, "assets", "K", 1, list, nullptr);
  ASSERT_TRUE(sealed.ok());
  auto r = CatalogueTestAccess::open(*c, "assets", "K", 1, *sealed);
  EXPECT_EQ(r.error(), ErrInvalidRecord);
}

TEST_F(SealedTest, InvalidUTF8IsRefusedBeforeAnythingIsWritten) {
  StorageRoot root;
  // The byte 0xFF cannot occur in valid UTF-8. A path must be exact, so it is refused and not
  // repaired.
  root.Path = "/media/\xff";
  auto st = c->AddStorageRoot(ctx, root);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "catalogue: encode private record: catalogue: invalid record");
  EXPECT_TRUE(base::Is(st.error(), ErrInvalidRecord));
  EXPECT_EQ(CountRows(CatalogueTestAccess::db(*c), "SELECT count(*) FROM storage_roots"), 0);
  // A volume label is a reported fact: a stray byte is replaced, the root kept.
  root.Path = "/media/usb";
  root.VolumeLabel = "USB\xff";
  ASSERT_TRUE(c->AddStorageRoot(ctx, root).ok());
  auto all = c->ListStorageRoots(ctx);
  ASSERT_EQ(all->size(), 1u);
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character.
  EXPECT_EQ((*all)[0].VolumeLabel, "USB\xef\xbf\xbd");
}

}  // namespace
}  // namespace zelvane::catalogue
