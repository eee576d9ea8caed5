/*
 * Checks the naming functions with plain tables, then the linking of subtitles to videos against a
 * real catalogue. For the second part the fixture adds a storage root and builds assets, entries
 * and folder records; a test stores a record, runs associateSubtitles on it, and compares the
 * changed record with the stored one and with the subtitle assets. The order of entries in a
 * record matters, because unnamed subtitles are numbered in that order for each parent.
 */
#include "library/subtitles.h"

#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "library/folder_views_test_access.h"
#include "library/root_paths.h"
#include "library/test_support.h"

namespace zelvane::library {
namespace {

// The refusals each hit a different rule: "EN" and "Eng" are not lowered here, "english" has too
// long a first part, "e" too short a one, "en-u" a one-letter second part, "a-b-c-d" four parts,
// and "en-toolongpart" a part of eleven letters where eight is the limit.
TEST(SubtitleNames, LanguageWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"eng", "en"},       {"fre", "fr"},         {"ger", "de"},   {"chi", "zh"},    {"en", "en"},
      {"EN", ""},          {"en_us", "en-us"},    {" pt_br ", "pt-br"}, {"zh-hant-tw", "zh-hant-tw"},
      {"english", ""},     {"e", ""},             {"en-u", ""},    {"a-b-c-d", ""},  {"en-toolongpart", ""},
      {"", ""},            {"Eng", ""},           {"e1", ""},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(canonicalSubtitleLanguage(word), want) << word;
}

TEST(SubtitleNames, Suffixes) {
  // want lists language, forced, isDefault and ok in that order.
  struct row {
    std::string suffix;
    subtitleSuffix want;
  };
  // The empty suffix, "en..forced", ".en" and "en." all fail on an empty part. "extended" has too
  // many letters for a language code, which is what keeps "Movie.Extended.srt" from being taken as
  // a translation of "Movie".
  const std::vector<row> cases = {
      {"en.forced", {"en", true, false, true}},
      {"forced", {"", true, false, true}},
      {"default.forced", {"", true, true, true}},
      {"pt_br.default", {"pt-br", false, true, true}},
      {"EN", {"en", false, false, true}},  // lower-cased before the word is read
      {"", {}},
      {"en.fr", {}},
      {"en..forced", {}},
      {".en", {}},
      {"en.", {}},
      {"extended", {}},
  };
  // Compares the whole value, so a refused suffix must also come back without the language or
  // flags read before the bad word.
  for (const auto& c : cases) EXPECT_EQ(parseSubtitleSuffix(c.suffix), c.want) << c.suffix;
}

TEST(SubtitleNames, LabelsAndTheirMessages) {
  // An empty key means that no message is expected and params is not looked at.
  struct row {
    std::string language;
    bool forced, isDefault;
    int number;
    std::string label;
    std::string key;  // empty: no message
    localisation::ParameterMap params;
  };
  // The row with both flags shows that forced wins in the label and in the key. "EN" shows that
  // the name lookup ignores letter case, and the last two rows that the number counts only without
  // a language.
  const std::vector<row> cases = {
      {"en", true, false, 1, "English (Forced)", "target.subtitle.label.en.forced", {}},
      {"EN", false, false, 1, "English", "target.subtitle.label.en.plain", {}},
      {"de", false, true, 2, "German (Default)", "target.subtitle.label.de.default", {}},
      {"ja", true, true, 1, "Japanese (Forced)", "target.subtitle.label.ja.forced", {}},
      {"en-au", false, false, 1, "English (Australia)", "target.subtitle.label.en_au.plain", {}},
      {"pt-br", false, false, 1, "PT-BR", "", {}},
      {"pt-br", false, true, 1, "PT-BR (Default)", "target.subtitle.label.code.default", {{"language_code", "PT-BR"}}},
      {"nl", true, false, 1, "NL (Forced)", "target.subtitle.label.code.forced", {{"language_code", "NL"}}},
      {"", false, false, 3, "Subtitle 3", "target.subtitle.label.number.plain", {{"subtitle_number", "3"}}},
      {"", true, false, 12, "Subtitle 12 (Forced)", "target.subtitle.label.number.forced", {{"subtitle_number", "12"}}},
  };
  for (const auto& c : cases) {
    const std::string label = subtitleLabel(c.language, c.forced, c.isDefault, c.number);
    EXPECT_EQ(label, c.label) << c.language;
    auto m = subtitleLabelIdentity(c.language, c.forced, c.isDefault, c.number, label);
    if (c.key.empty()) {
      EXPECT_FALSE(m.has_value()) << c.language;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.language;
    // The message's Text must equal the label, besides the key and its parameters.
    EXPECT_EQ(*m, (localisation::Message{c.label, c.key, c.params})) << c.language;
  }
}

// The helpers write to the catalogue at once, so each call of addAsset or subtitle leaves a stored
// asset behind, even if its entry never joins a record.
class SubtitleAssociationTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // Has to come before cat() is used: the service answers ErrProfileLocked while it has no
    // catalogue.
    unlocked();
    catalogue::StorageRoot r;
    r.ID = catalogue::NewID();
    r.Path = "/media/films";
    ASSERT_TRUE(cat().AddStorageRoot(ctx, r).ok());
    rootID = r.ID;
  }
  // Makes a new id on each call, so the same path can be added twice as two rival assets. An empty
  // root stands for the fixture's own root.
  std::string addAsset(const std::string& rel, const std::string& state, const std::string& mime,
                       const std::string& kind = "", const std::string& root = "") {
    catalogue::Asset a;
    a.ID = catalogue::NewID();
    a.FormatVersion = 1;
    a.MetadataVersion = 1;
    a.State = state;
    a.StorageRootID = root.empty() ? rootID : root;
    a.OpaqueBasename = a.ID + ".bak";
    a.Private.Version = 1;
    a.Private.RelativePath = rel;
    a.Private.OriginalName = std::string(lastElement(rel));
    a.Private.Facts.MIMEType = mime;
    a.Private.ObjectKind = kind;
    // EXPECT and not ASSERT, because a GoogleTest ASSERT can only be used in a function that
    // returns void.
    EXPECT_TRUE(cat().PutAsset(ctx, a).ok());
    return a.ID;
  }
  // The state goes to the entry alone; the asset is stored as "encrypted" in either case. Its kind
  // and MIME type keep it from being taken for a video.
  catalogue::FolderEntry subtitle(const std::string& rel, const std::string& state = "protected") {
    catalogue::FolderEntry e;
    e.RelativePath = rel;
    e.Kind = "subtitle";
    e.State = state;
    e.AssetID = addAsset(rel, "encrypted", "application/x-subrip", "subtitle");
    return e;
  }
  catalogue::FolderRecord record(std::vector<catalogue::FolderEntry> entries) {
    catalogue::FolderRecord r;
    r.ID = catalogue::NewID();
    r.StorageRootID = rootID;
    r.MetadataVersion = 1;
    r.State = "FullyProtected";
    r.CreatedUnixMS = 1;
    // A time this small cannot be mistaken for the clock's, so a test can tell whether the record
    // was stored again.
    r.UpdatedUnixMS = 1;
    r.Private.Version = 1;
    r.Private.RequestedMode = "secure";
    r.Private.Entries = std::move(entries);
    return r;
  }
  std::string rootID;
};

// Each video and subtitle is there for one rule of the matching, and the second run at the end
// shows which values are kept.
TEST_F(SubtitleAssociationTest, LinksLabelsAndKeepsLabelsOnASecondRun) {
  const std::string movie = addAsset("Films\\Movie.mkv", "encrypted", "video/x-matroska");
  // "concealed" counts as active just like "encrypted", and the mixed-case MIME type must still be
  // seen as a video.
  const std::string part2 = addAsset("Films\\Movie.Part2.mkv", "concealed", "Video/X-Matroska");
  // The directory is spelt "films" here and "Films" in the subtitles, so the link expected below
  // holds only if both give the same path key.
  const std::string extended = addAsset("films\\Movie.Extended.mp4", "encrypted", "video/mp4", "playable_media");
  // Two videos share one stem; the encrypted one must win over the restored one, whichever id
  // sorts first.
  const std::string restoredOther = addAsset("Films\\Other.mkv", "restored", "video/x-matroska");
  const std::string activeOther = addAsset("Films\\Other.mkv", "encrypted", "video/x-matroska");
  // Not candidates: hidden, another kind, not a video, another root.
  addAsset("Films\\Hidden.mkv", "hidden", "video/x-matroska");
  addAsset("Films\\Side.mkv", "encrypted", "video/x-matroska", "media_sidecar");
  addAsset("Films\\Song.mp3", "encrypted", "audio/mpeg");
  catalogue::StorageRoot other;
  other.ID = catalogue::NewID();
  other.Path = "/media/other";
  ASSERT_TRUE(cat().AddStorageRoot(ctx, other).ok());
  addAsset("Films\\Lonely.mkv", "encrypted", "video/x-matroska", "", other.ID);

  catalogue::FolderEntry elsewhere = subtitle("Elsewhere\\Movie.srt");
  elsewhere.ParentAssetID = movie;  // an earlier link, now cleared
  // Not protected yet, so the run must pass over it although its name would match the movie.
  catalogue::FolderEntry pending = subtitle("Films\\Movie.fr.srt", "pending");
  // The first five entries belong to the movie and use up its numbers 1 to 5, though only the
  // first shows one. "Movie.en.fr.srt" has two language words and so finds no parent. "pt_BR" is
  // accepted because the stem is lowered before the suffix is read.
  catalogue::FolderRecord rec = record({
      subtitle("Films\\Movie.srt"),
      subtitle("Films\\Movie.en.forced.srt"),
      subtitle("Films\\Movie.eng.VTT"),
      subtitle("Films\\Movie.pt_BR.srt"),
      subtitle("Films\\Movie.pt_BR.default.srt"),
      subtitle("Films\\Movie.en.fr.srt"),
      subtitle("Films\\Movie.part2.srt"),
      subtitle("Films\\Movie.extended.srt"),
      subtitle("Films\\Other.srt"),
      subtitle("Films\\Hidden.srt"),
      subtitle("Films\\Side.srt"),
      subtitle("Films\\Lonely.srt"),
      elsewhere,
      pending,
  });
  ASSERT_TRUE(cat().PutFolderRecord(ctx, rec).ok());
  ASSERT_TRUE(folderViewsTestAccess::associateSubtitles(*s, ctx, rec).ok());

  // An empty key stands for an entry without a message, as for the plain "PT-BR".
  struct want {
    std::string parent, language, format;
    bool forced, isDefault;
    std::string label, key;
  };
  // One row per entry in the same order, except for the pending entry at the end, which is why the
  // loops below run over wants. Numbers restart for each video, while the five subtitles without
  // one count together from 1 to 5.
  const std::vector<want> wants = {
      {movie, "", "srt", false, false, "Subtitle 1", "target.subtitle.label.number.plain"},
      {movie, "en", "srt", true, false, "English (Forced)", "target.subtitle.label.en.forced"},
      {movie, "en", "vtt", false, false, "English", "target.subtitle.label.en.plain"},
      {movie, "pt-br", "srt", false, false, "PT-BR", ""},
      {movie, "pt-br", "srt", false, true, "PT-BR (Default)", "target.subtitle.label.code.default"},
      {"", "", "srt", false, false, "Subtitle 1", "target.subtitle.label.number.plain"},
      {part2, "", "srt", false, false, "Subtitle 1", "target.subtitle.label.number.plain"},
      {extended, "", "srt", false, false, "Subtitle 1", "target.subtitle.label.number.plain"},
      {activeOther, "", "srt", false, false, "Subtitle 1", "target.subtitle.label.number.plain"},
      {"", "", "srt", false, false, "Subtitle 2", "target.subtitle.label.number.plain"},
      {"", "", "srt", false, false, "Subtitle 3", "target.subtitle.label.number.plain"},
      {"", "", "srt", false, false, "Subtitle 4", "target.subtitle.label.number.plain"},
      {"", "", "srt", false, false, "Subtitle 5", "target.subtitle.label.number.plain"},
  };
  auto stored = cat().GetFolderRecordByRoot(ctx, rootID);
  ASSERT_TRUE(stored.ok());
  // The run changes rec in place and stores it, so both copies have to agree.
  EXPECT_EQ(stored->Private.Entries, rec.Private.Entries);
  for (std::size_t i = 0; i < wants.size(); ++i) {
    const catalogue::FolderEntry& e = rec.Private.Entries[i];
    const want& w = wants[i];
    EXPECT_EQ(e.ParentAssetID, w.parent) << e.RelativePath;
    EXPECT_EQ(e.SubtitleLanguage, w.language) << e.RelativePath;
    EXPECT_EQ(e.SubtitleFormat, w.format) << e.RelativePath;
    EXPECT_EQ(e.SubtitleForced, w.forced) << e.RelativePath;
    EXPECT_EQ(e.SubtitleDefault, w.isDefault) << e.RelativePath;
    EXPECT_EQ(e.SubtitleLabel, w.label) << e.RelativePath;
    EXPECT_EQ(e.SubtitleLabelIdentity ? e.SubtitleLabelIdentity->Key : "", w.key) << e.RelativePath;
    // The same values must have reached the subtitle's asset, not only its entry in the record.
    auto a = cat().GetAsset(ctx, e.AssetID);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->Private.ObjectKind, "subtitle");
    EXPECT_EQ(a->Private.ParentAssetID, w.parent) << e.RelativePath;
    EXPECT_EQ(a->Private.SubtitleLanguage, w.language) << e.RelativePath;
    EXPECT_EQ(a->Private.SubtitleLabel, w.label) << e.RelativePath;
    EXPECT_EQ(a->Private.SubtitleLabelIdentity, e.SubtitleLabelIdentity) << e.RelativePath;
  }
  const catalogue::FolderEntry& untouched = rec.Private.Entries.back();
  EXPECT_TRUE(untouched.SubtitleLabel.empty());
  EXPECT_TRUE(untouched.SubtitleFormat.empty());

  // A new subtitle ahead of the others shifts the numbering, but labels once
  // given stay.
  rec.Private.Entries.insert(rec.Private.Entries.begin(), subtitle("Films\\Movie.1.srt"));
  ASSERT_TRUE(folderViewsTestAccess::associateSubtitles(*s, ctx, rec).ok());
  EXPECT_EQ(rec.Private.Entries[0].ParentAssetID, "");
  EXPECT_EQ(rec.Private.Entries[0].SubtitleLabel, "Subtitle 1");
  for (std::size_t i = 0; i < wants.size(); ++i) {
    // Shifted by one for the entry just inserted at the front.
    EXPECT_EQ(rec.Private.Entries[i + 1].SubtitleLabel, wants[i].label) << rec.Private.Entries[i + 1].RelativePath;
  }
}

TEST_F(SubtitleAssociationTest, AMissingSubtitleAssetStopsBeforeTheRecordIsSaved) {
  addAsset("Movie.mkv", "encrypted", "video/x-matroska");
  catalogue::FolderEntry gone;
  gone.RelativePath = "Movie.en.srt";
  gone.Kind = "subtitle";
  gone.State = "protected";
  // A new id that no asset was stored under, so the lookup during the run fails.
  gone.AssetID = catalogue::NewID();
  catalogue::FolderRecord rec = record({gone});
  ASSERT_TRUE(cat().PutFolderRecord(ctx, rec).ok());
  EXPECT_EQ(folderViewsTestAccess::associateSubtitles(*s, ctx, rec).error(), catalogue::ErrNotFound);
  // Reads the catalogue and not rec, whose entry already got its label before the asset was looked
  // up.
  auto stored = cat().GetFolderRecordByRoot(ctx, rootID);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->UpdatedUnixMS, 1);
  EXPECT_TRUE(stored->Private.Entries[0].SubtitleLabel.empty());
}

}  // namespace
}  // namespace zelvane::library
