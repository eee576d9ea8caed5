/*
 * Checks the licence records on real temporary folders: how they are named, which files count,
 * what accepting writes and what a failed write leaves behind. A further test compares the
 * agreement's text with the constants it is stored under. Crash behaviour takes two tests working
 * together: one starts the test program again as a child that writes records without end, has it
 * killed, and examines what remains; the other is that child's body and skips itself in an
 * ordinary run.
 */
#include "app/eula.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "library/service.h"
#include "library/test_crash_child.h"
#include "library/test_support.h"
#include "platform/testutil/tempdir.h"

namespace zelvane::app {
namespace {

const std::string kVersion(library::kProductVersion);

// Computed from the present constants, so the file names in these tests follow a change of program
// version.
std::string identity() { return eulaAcceptanceIdentity(kEULADocumentID, kEULADocumentVersion, kVersion); }

// The document id and version are written out, not taken from the constants. If a constant
// changes, the cases that expect a match fail until this record is looked at.
eulaAcceptanceRecord validRecord() {
  return eulaAcceptanceRecord{1, "ZV-LEG-001", "1.1", kVersion, "0123456789ab", "2026-12-15T10:00:00.5Z"};
}

// The unnamed stream closes at the end of the statement, so the file is complete on return. Binary
// mode keeps the byte count exact, which the size cases rely on.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(EULA, IdentityIsTheFirstTwelveBytesOfTheHash) {
  // Fixed for this document and version: the names of stored records
  // depend on it.
  EXPECT_EQ(eulaAcceptanceIdentity("ZV-LEG-001", "1.1", "0.38.1-quarn42a"), "51548bc78fa2346e87ce41a2");
  EXPECT_EQ(identity().size(), 24u);
  EXPECT_NE(eulaAcceptanceIdentity("ZV-LEG-001", "1.1", "0.38.2"), identity());
  // Both pairs would read "ZV-LEG-0011.1" if joined directly.
  EXPECT_NE(eulaAcceptanceIdentity("ZV-LEG-0011", ".1", kVersion), identity()) << "the NUL separates the parts";
}

// Each row is one file with a name, a text and whether it counts as an acceptance.
TEST(EULA, WhichRecordsCount) {
  struct Case {
    const char* what;
    std::string name;
    std::string text;
    bool counts;
  };
  const std::string id = identity();
  const std::string good = encodeEULAAcceptanceRecord(validRecord());
  // Changes one field of a record that is otherwise valid, so a refusal can only be due to that
  // field. The parameter is auto because each lambda has its own type.
  auto with = [&](auto change) {
    eulaAcceptanceRecord r = validRecord();
    change(r);
    return encodeEULAAcceptanceRecord(r);
  };
  std::string at16384 = good;
  // Blanks go in before the final newline until the length is good.size() + (16384 - good.size())
  // = 16384. Blanks after the closing brace are still valid JSON.
  at16384.insert(at16384.size() - 1, std::string(16384 - good.size(), ' '));
  // One more blank in front leaves the JSON valid, so only the size limit can refuse this text.
  const std::string at16385 = " " + at16384;
  const std::vector<Case> cases = {
      {"a valid record", "eula-" + id + "-a1.json", good, true},
      {"16,384 bytes padded with blanks", "eula-" + id + "-b.json", at16384, true},
      {"16,385 bytes", "eula-" + id + "-c.json", at16385, false},
      {"empty", "eula-" + id + "-d.json", "", false},
      {"a blank build commit", "eula-" + id + "-e.json", with([](auto& r) { r.BuildCommit = " \t"; }), false},
      {"a time that is not RFC 3339", "eula-" + id + "-f.json",
       with([](auto& r) { r.AcceptedAtUTC = "15/12/2026 10:00"; }), false},
      {"a numeric offset", "eula-" + id + "-g.json",
       with([](auto& r) { r.AcceptedAtUTC = "2026-12-15T10:00:00+01:00"; }), true},
      {"another program version", "eula-" + id + "-h.json", with([](auto& r) { r.InternalVersion = "0.38.0"; }),
       false},
      {"schema 2", "eula-" + id + "-i.json", with([](auto& r) { r.SchemaVersion = 2; }), false},
      {"a document id in other letter case", "eula-" + id + "-j.json",
       with([](auto& r) { r.DocumentID = "zv-leg-001"; }), false},
      {"renamed without the identity", "eula-renamed.json", good, false},
      {"not .json", "eula-" + id + "-k.txt", good, false},
      {"not JSON", "eula-" + id + "-l.json", "{\"schemaVersion\":", false},
      {"a wrong type", "eula-" + id + "-m.json", R"({"schemaVersion":"1"})", false},
  };
  for (const Case& c : cases) {
    // A folder for each row: in a shared one, a single valid record would make the later rows
    // count too.
    platform::testutil::TempDir dir;
    writeText(dir / c.name, c.text);
    EXPECT_EQ(hasEULAAcceptance(dir.path(), kEULADocumentID, kEULADocumentVersion, kVersion), c.counts) << c.what;
  }
  // A link to a valid record does not count; a missing folder is no record.
  platform::testutil::TempDir dir;
  // This name lacks the "eula-" prefix, so the target is no candidate itself and only the link
  // could make the folder count.
  writeText(dir / "elsewhere.json", good);
  ASSERT_EQ(::symlink((dir / "elsewhere.json").c_str(), (dir / ("eula-" + id + "-link.json")).c_str()), 0);
  EXPECT_FALSE(hasEULAAcceptance(dir.path(), kEULADocumentID, kEULADocumentVersion, kVersion));
  EXPECT_FALSE(hasEULAAcceptance(dir / "missing", kEULADocumentID, kEULADocumentVersion, kVersion));
}

// Follows one object from before its records are read, through two acceptances, to later objects
// that read the same folder.
TEST(EULA, AcceptingWritesOneRecordOnce) {
  platform::testutil::TempDir dir;
  // The extra 250 milliseconds show up as ".25" in the stored time: trailing zeros are dropped.
  base::FakeClock clock(base::WallTime(std::chrono::seconds(1765792800) + std::chrono::milliseconds(250)));
  EULAAcceptance eula(kVersion, "0123456789ab", &clock);
  EXPECT_FALSE(eula.GetEULAState().Accepted);
  auto early = eula.AcceptEULA();
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().Text(), "software licence acceptance storage is not ready");
  EXPECT_FALSE(eula.requireEULAAcceptance()) << "lets calls through before the records were read";

  // "legal" does not exist yet. That is read as "no acceptance", and from here on the requirement
  // applies.
  eula.initialiseEULAAcceptance(dir.path());
  EXPECT_TRUE(eula.GetEULAState().Required);
  EXPECT_EQ(eula.requireEULAAcceptance(), ErrEULARequired);
  auto accepted = eula.AcceptEULA();
  ASSERT_TRUE(accepted.ok()) << accepted.error().Text();
  EXPECT_TRUE(accepted->Accepted);
  EXPECT_FALSE(accepted->Required);
  // Answered from memory, since the first call set eulaAccepted; the listing below confirms that
  // no second file was made.
  ASSERT_TRUE(eula.AcceptEULA().ok());
  auto names = base::ListDir(dir / "legal");
  ASSERT_TRUE(names.ok());
  ASSERT_EQ(names->size(), 1u) << "the second acceptance writes nothing";
  const std::string name = names->front();
  // The 16 digits are the eight random bytes in hex.
  EXPECT_TRUE(std::regex_match(name, std::regex("eula-" + identity() + "-[0-9a-f]{16}\\.json"))) << name;
  std::ifstream in(dir / ("legal/" + name));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole text is compared, so a change in indent, key order or final newline fails here.
  EXPECT_EQ(text, "{\n  \"schemaVersion\": 1,\n  \"documentId\": \"ZV-LEG-001\",\n  \"documentVersion\": \"1.1\",\n"
                  "  \"internalVersion\": \"" + kVersion + "\",\n  \"buildCommit\": \"0123456789ab\",\n"
                  "  \"acceptedAtUtc\": \"2025-12-15T10:00:00.25Z\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "legal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / ("legal/" + name)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new process finds it; another program version does not.
  EULAAcceptance again(kVersion, "other", &clock);
  // Its build commit "other" differs from the recorded one, which does not matter: the commit is
  // not part of the identity.
  again.initialiseEULAAcceptance(dir.path());
  EXPECT_TRUE(again.GetEULAState().Accepted);
  EULAAcceptance newer("0.39.0", "other", &clock);
  // Another version gives another hash and so another file prefix; the stored record is not even
  // opened.
  newer.initialiseEULAAcceptance(dir.path());
  EXPECT_FALSE(newer.GetEULAState().Accepted);
}

TEST(EULA, AFailedWriteIsReportedAndLeavesNothing) {
  platform::testutil::TempDir dir;
  // With a file in this place the folder can be neither listed nor created, so the write fails
  // before a temporary exists.
  writeText(dir / "legal", "a file where the folder should be");
  EULAAcceptance eula(kVersion, "0123456789ab");
  // Still counts as initialised, with nothing accepted. AcceptEULA therefore gets as far as the
  // write and does not stop at "not ready".
  eula.initialiseEULAAcceptance(dir.path());
  auto r = eula.AcceptEULA();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("record software licence acceptance: ", 0), 0u) << r.error().Text();
  EXPECT_FALSE(eula.GetEULAState().Accepted);
}

TEST(EULA, TheAgreementHeaderMatchesTheConstants) {
  const std::string text = kEULAContent;
  EXPECT_EQ(text.rfind("# Zelvane Software Licence Agreement\n", 0), 0u);
  EXPECT_NE(text.find("\nDocument ID: " + std::string(kEULADocumentID) + "\n"), std::string::npos);
  EXPECT_NE(text.find("\nVersion: " + std::string(kEULADocumentVersion) + "\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex("\nEffective date: [0-9]{1,2} [A-Z][a-z]+ [0-9]{4}\n")));
  int sections = 0;
  // The search resumes one character after the last match. The pattern is four characters long, so
  // at + 4 is where the number begins. The point is compared as well: for section 1 the text must
  // read "1.", which "10." does not.
  for (std::size_t at = text.find("\n## "); at != std::string::npos; at = text.find("\n## ", at + 1)) {
    ++sections;
    EXPECT_EQ(text.compare(at + 4, std::to_string(sections).size() + 1, std::to_string(sections) + "."), 0)
        << "section " << sections << " is numbered in order";
  }
  EXPECT_EQ(sections, 27);
  // The conversion finds to_json through the type's namespace, and ordered_json hands the keys
  // back in the order they were inserted.
  nlohmann::ordered_json j = EULAAcceptance(kVersion, "c").GetEULAState();
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"required", "accepted", "documentId", "documentVersion", "internalVersion",
                                            "buildCommit", "content"}));
}

// Crash safety: a process killed while it records acceptances leaves only
// whole records under their final names.
TEST(EULACrashChild, RecordsUntilKilled) {
  // The variable both marks the child process and tells it where to write.
  const char* folder = std::getenv("ZELVANE_EULA_CRASH_FOLDER");
  if (folder == nullptr) GTEST_SKIP() << "run by the crash test";
  // There is no way out of this loop; the child ends by being killed.
  for (;;) {
    // Reported only after a write has fully succeeded, so the parent's count stands for finished
    // records.
    if (writeEULAAcceptance(folder, validRecord()).ok()) library::reportTestPoint();
  }
}

TEST(EULA, KilledMidWriteLeavesWholeRecords) {
  platform::testutil::TempDir dir;
  const std::string folder = dir / "legal";
  // Killed once it has written a few records whole, while it writes the
  // next.
  const int status = library::runTestChildKilledAt("EULACrashChild.RecordsUntilKilled",
                                                   {"ZELVANE_EULA_CRASH_FOLDER=" + folder}, 3);
  // Any other ending means that the child stopped by itself, and the folder would say nothing
  // about a kill.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  auto names = base::ListDir(folder);
  ASSERT_TRUE(names.ok());
  int records = 0;
  for (const std::string& name : *names) {
    if (name[0] == '.') continue;  // a temporary the kill left behind
    ++records;
    // Each record is checked alone, because in the common folder one whole record would hide a
    // damaged one. A hard link is used since readRecord refuses symbolic links.
    platform::testutil::TempDir one;
    ASSERT_EQ(::link((folder + "/" + name).c_str(), (one / name).c_str()), 0);
    EXPECT_TRUE(hasEULAAcceptance(one.path(), kEULADocumentID, kEULADocumentVersion, kVersion)) << name;
  }
  // Guards against a loop that found no record and so checked nothing.
  EXPECT_GT(records, 0);
}

}  // namespace
}  // namespace zelvane::app
