/*
 * Tests the managed FFmpeg installation with small ZIPs built on the fly, whose "programs" are
 * shell scripts. Most tests put a testArchive in place of the embedded archive, install into a
 * temporary folder and then inspect the files, modes and error texts. Races and sudden death are
 * tested by running this same program again as a child, filtered to one test and steered by
 * environment variables. The last test stages a copy under a tight umask and, when run as root,
 * starts it as another user.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/bytes.h"
#include "base/fs.h"
#include "base/text.h"
#include "childproc/childproc.h"
#include "crypto/crypto.h"
#include "testsupport/matchers.h"
#include "thumbnail/bundled.h"
#include "thumbnail/bundled_internal.h"
#include "thumbnail/extractor.h"
#include "thumbnail/test_util.h"

namespace zelvane::thumbnail {
namespace {

namespace fs = std::filesystem;
using testing_util::TempDir;

const std::string kPNG = std::string(ZELVANE_TESTDATA) + "/black16.png";
// Stands in for ffmpeg: with -version it prints a version line, otherwise it writes the PNG to its
// output whatever the arguments.
const std::string kGoodTool = "#!/bin/sh\nif [ \"$1\" = -version ]; then echo 'ffmpeg version managed'; exit 0; fi\n"
                              "exec /bin/cat '" + kPNG + "'\n";

struct zipEntry {
  std::string name;
  std::string data;
  // The type bits matter as well as the permissions: a test passes S_IFLNK here to make a link
  // entry.
  mode_t mode = S_IFREG | 0755;
};

// A ZIP written with libzip; folders are entries whose name ends in "/".
base::Bytes makeZip(const std::vector<zipEntry>& entries) {
  TempDir d;
  const std::string path = d.file("a.zip");
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const zipEntry& e : entries) {
    zip_int64_t i;
    if (!e.name.empty() && e.name.back() == '/') {
      i = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip does not copy the data but reads it during zip_close, so the entries must stay
      // alive until then.
      zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      EXPECT_GE(i, 0) << e.name;
      // Puts the mode in the upper 16 bits, where kindOf looks for it: 0120777 there marks a link.
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(e.mode) << 16);
    }
    EXPECT_GE(i, 0) << e.name;
  }
  // The archive is written out only at the close, so the file is read back after it.
  EXPECT_EQ(zip_close(z), 0);
  std::ifstream in(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Ten entries, of which an extraction keeps four: ffmpeg, ffprobe, libavutil.so.57 and the
// licence. ffplay, the header, the static library and the folders are there to be left out.
std::vector<zipEntry> goodEntries(const std::string& top = "ffmpeg-N-1-test/") {
  return {
      {top, ""},
      {top + "bin/", ""},
      {top + "bin/ffmpeg", kGoodTool},
      {top + "bin/ffprobe", "#!/bin/sh\nexit 0\n"},
      {top + "bin/libavutil.so.57", "not really a library"},
      {top + "bin/ffplay", "#!/bin/sh\nexit 0\n"},
      {top + "include/libavutil/avutil.h", "/* header */"},
      {top + "lib/libavutil.a", "archive"},
      {top + "doc/", ""},
      {top + "LICENSE.txt", "GNU Lesser General Public License"},
  };
}

// An archive for the tests, its digest computed (or given).
struct testArchive {
  // info.bytes refers to this member, and setBundledArchiveForTesting keeps a pointer to info, so
  // the object must stay in place and alive while it is installed from. A copy would still refer
  // to the first object's bytes.
  base::Bytes bytes;
  bundledArchive info;
  explicit testArchive(base::Bytes b, std::string digest = "") : bytes(std::move(b)) {
    info.bytes = bytes;
    // A given digest is taken as it is, which lets a test pair good bytes with a wrong digest.
    info.digest = digest.empty() ? base::HexEncode(crypto::Sha256(bytes)) : std::move(digest);
    info.buildID = "N-1-test-20260101";
    info.archiveName = "ffmpeg-N-1-test.zip";
    info.releaseURL = "https://example.invalid/ffmpeg/N-1";
  }
};

// Points XDG_CACHE_HOME at a temporary folder, so that the per-user copy is installed there and
// not in the real cache of whoever runs the tests.
class BundledTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_CACHE_HOME");
    // An unset variable is remembered apart from an empty one, so that TearDown can unset it
    // again.
    hadCache = old != nullptr;
    if (old) savedCache = old;
    ::setenv("XDG_CACHE_HOME", dir.file("cache").c_str(), 1);
  }
  void TearDown() override {
    // Drops the pointer to the test's archive, which is gone by now. The override stays on and
    // means "no archive"; it does not bring the embedded one back.
    setBundledArchiveForTesting(nullptr);
    setExtractionStepHook(nullptr);
    if (hadCache) {
      ::setenv("XDG_CACHE_HOME", savedCache.c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
  }
  TempDir dir;
  bool hadCache = false;
  std::string savedCache;
};

std::vector<std::string> listTree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  // Directory iteration has no fixed order, so the list is sorted before it is compared.
  std::sort(out.begin(), out.end());
  return out;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(BundledTest, InstallsOnlyWhatFFmpegNeedsAndMarksItComplete) {
  testArchive a(makeZip(goodEntries()));
  setBundledArchiveForTesting(&a.info);
  const std::string target = dir.file("tools/one");
  auto got = ensureBundledMediaToolsAt(target, false);
  ASSERT_THAT(got, base::IsOk());
  EXPECT_EQ(*got, target + "/bin/ffmpeg");
  // The whole tree is compared, so an extra file fails the test just as a missing one does.
  EXPECT_EQ(listTree(target), (std::vector<std::string>{".complete", "FFMPEG-LICENSE.txt", "SOURCE-NOTICE.txt", "bin",
                                                        "bin/ffmpeg", "bin/ffprobe", "bin/libavutil.so.57"}));
  EXPECT_EQ(readText(target + "/.complete"), a.info.digest);
  EXPECT_EQ(readText(target + "/SOURCE-NOTICE.txt"),
            "Zelvane QUARN24S managed media tools\r\nFFmpeg version: N-1-test-20260101\r\n"
            "Archive: ffmpeg-N-1-test.zip\r\nSHA-256: " + base::SimpleUpper(a.info.digest) +
                "\r\nBuild and corresponding-source information: https://example.invalid/ffmpeg/N-1\r\n");
  // Without staging, the copy is private to its owner: programs 0700, marker 0600, and the parent
  // folder made on the way 0700.
  EXPECT_EQ(fs::status(target + "/bin/ffmpeg").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(target + "/.complete").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir.file("tools")).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(bundledMediaInstallationComplete(target));
  // Nothing is left beside the target.
  EXPECT_EQ(listTree(dir.file("tools")).front(), "one");
  EXPECT_EQ(installationName(a.info), "N-1-test-20260101-" + a.info.digest.substr(0, 12));
}

TEST_F(BundledTest, EdgeCases) {
  auto withEntries = [](std::vector<zipEntry> extra, bool good = true) {
    std::vector<zipEntry> all = good ? goodEntries() : std::vector<zipEntry>{};
    all.insert(all.end(), extra.begin(), extra.end());
    return makeZip(all);
  };
  // The good entries come first and use four of the 64 places, so lib0 to lib59 fill the rest and
  // lib60 is the 65th chosen file.
  std::vector<zipEntry> many;
  for (int i = 0; i < 65; ++i) many.push_back({"ffmpeg-N-1-test/bin/lib" + std::to_string(i) + ".so", "x"});
  // With the ten good entries this makes 520, past the limit of 512, although none of the added
  // pages would be extracted.
  std::vector<zipEntry> crowd;
  for (int i = 0; i < 510; ++i) crowd.push_back({"ffmpeg-N-1-test/doc/" + std::to_string(i) + ".html", "x"});
  // Each error is the start of the expected message. "bin at the top" fails because a folder must
  // stand above bin; "two top folders" fails because both ffmpeg entries lead to the same new
  // file; the huge library is 134,217,729 bytes, one over the limit. In "backslashes and case",
  // the entry under BIN is skipped while LIBA.SO counts as the library.
  struct {
    const char* name;
    base::Bytes archive;
    std::string error;  // empty: installs
  } cases[] = {
      {"a climbing name", withEntries({{"tool/../../evil.so", "x"}}),
       "media tools: embedded archive contains an unsafe path"},
      {"an absolute name", withEntries({{"/bin/ffmpeg", "x"}}), "media tools: embedded archive contains an unsafe path"},
      {"a link entry", withEntries({{"ffmpeg-N-1-test/bin/libx.so", "/etc/passwd", S_IFLNK | 0777}}),
       "media tools: embedded archive contains a non-regular entry"},
      {"bin at the top", makeZip({{"bin/ffmpeg", kGoodTool}, {"bin/ffprobe", "x"}, {"bin/liba.so", "x"},
                                  {"LICENSE.txt", "x"}}),
       "media tools: embedded archive is missing a required executable, library or licence"},
      {"no library", makeZip({{"t/bin/ffmpeg", kGoodTool}, {"t/bin/ffprobe", "x"}, {"t/LICENSE.txt", "x"}}),
       "media tools: embedded archive is missing a required executable, library or licence"},
      {"two top folders", withEntries(goodEntries("second/")), "media tools: create private entry: "},
      {"65 libraries", withEntries(many), "media tools: embedded archive contains too many tool files"},
      {"513 entries", withEntries(crowd), "media tools: embedded archive contains too many entries"},
      {"a huge declared size", withEntries({{"ffmpeg-N-1-test/bin/libhuge.so", std::string((128 << 20) + 1, '\0')}}),
       "media tools: embedded archive exceeds the extraction limit"},
      {"not a ZIP", base::ToBytes("PK but not really"), "media tools: open embedded archive: "},
      {"backslashes and case", makeZip({{"t\\BIN\\x", "x"}, {"t\\bin\\ffmpeg", kGoodTool}, {"t/bin/ffprobe", "x"},
                                        {"t/bin/LIBA.SO", "x"}, {"t/License.TXT", "x"}}),
       ""},
      {"programs named in mixed case", makeZip({{"t/bin/fFmpeg", kGoodTool}, {"t/bin/FFPROBE", "x"},
                                                {"t/bin/liba.so", "x"}, {"t/LICENSE.txt", "x"}}),
       ""},
  };
  for (auto& c : cases) {
    testArchive a(std::move(c.archive));
    setBundledArchiveForTesting(&a.info);
    const std::string target = dir.file(std::string("edge/") + c.name);
    auto got = ensureBundledMediaToolsAt(target, false);
    if (c.error.empty()) {
      EXPECT_THAT(got, base::IsOk()) << c.name;
      EXPECT_TRUE(bundledMediaInstallationComplete(target)) << c.name;
      // The programs are run by these names, whatever case the archive gave.
      for (const char* program : {"/bin/ffmpeg", "/bin/ffprobe"}) {
        EXPECT_TRUE(fs::is_regular_file(target + program)) << c.name << ": " << program;
      }
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // rfind from position 0 tests for a prefix, since some messages go on with the text of the
      // underlying error.
      EXPECT_EQ(got.error().Text().rfind(c.error, 0), 0u) << c.name << ": " << got.error().Text();
      // A failed extraction has worked in the temporary folder, so the target must not exist even
      // when some files were written.
      EXPECT_FALSE(fs::exists(target)) << c.name;
    }
  }
  // No failure leaves its temporary folder behind.
  for (const auto& e : fs::directory_iterator(dir.file("edge"))) {
    // The temporary folders are made beside the targets, so a leftover would show up in this
    // listing.
    EXPECT_EQ(e.path().filename().string().rfind(".quarn24s-media-tools-", 0), std::string::npos) << e.path();
  }
}

// An archive the fuzzer found: its directory names "t/bin/fFmpeg". An
// extraction that answers success has written the programs under the
// names they are run by.
TEST_F(BundledTest, AnExtractionThatSucceedsHoldsThePrograms) {
  std::ifstream in(std::string(ZELVANE_TESTDATA) + "/archive-mixed-case-ffmpeg.zip", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  const std::string folder = dir.file("x");
  fs::create_directories(folder);
  // Calls the extraction on its own, without the digest check, so the notice and the marker, which
  // ensureBundledMediaToolsAt adds, are not expected below.
  ASSERT_THAT(extractBundledMediaTools(base::AsBytes(bytes), folder), base::IsOk());
  for (const char* required : {"/bin/ffmpeg", "/bin/ffprobe", "/FFMPEG-LICENSE.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(folder + required)) << required;
  }
  EXPECT_FALSE(fs::exists(folder + "/bin/fFmpeg"));
}

TEST_F(BundledTest, TargetsAreCheckedAndRebuilt) {
  testArchive a(makeZip(goodEntries()));
  setBundledArchiveForTesting(&a.info);
  const std::string target = dir.file("t/install");
  ASSERT_THAT(ensureBundledMediaToolsAt(target, false), base::IsOk());
  const std::string stray = target + "/stray";

  // A digest one bit off installs nothing and leaves the complete copy.
  std::string flipped = a.info.digest;
  // Changes the first digit to another valid one, so the digest keeps its form but no longer fits
  // the bytes.
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  testArchive wrong(a.bytes, flipped);
  setBundledArchiveForTesting(&wrong.info);
  // The stray file is a witness: a rebuild removes the whole target, so the file survives only if
  // the target was left alone.
  std::ofstream(stray) << "kept";
  EXPECT_EQ(ensureBundledMediaToolsAt(target, false).error().Text(), "media tools: embedded archive checksum mismatch");
  EXPECT_TRUE(fs::exists(stray));
  setBundledArchiveForTesting(&a.info);

  // Each case spoils one thing the completeness check looks at: the marker's exact text, a file's
  // size or its presence.
  struct {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"marker in upper case", [&] { std::ofstream(target + "/.complete") << base::SimpleUpper(a.info.digest); }},
      {"another digest", [&] { std::ofstream(target + "/.complete") << flipped; }},
      {"empty notice", [&] { std::ofstream(target + "/SOURCE-NOTICE.txt", std::ios::trunc); }},
      {"missing ffprobe", [&] { fs::remove(target + "/bin/ffprobe"); }},
  };
  for (const auto& c : cases) {
    // Written anew for each case, because the rebuild in the case before removed it.
    std::ofstream(stray) << "stale";
    c.spoil();
    EXPECT_FALSE(bundledMediaInstallationComplete(target)) << c.name;
    ASSERT_THAT(ensureBundledMediaToolsAt(target, false), base::IsOk()) << c.name;
    EXPECT_FALSE(fs::exists(stray)) << c.name << ": the incomplete copy is rebuilt, not patched";
    EXPECT_TRUE(bundledMediaInstallationComplete(target)) << c.name;
  }

  // A link at the target is refused and left alone; a link inside an old
  // copy is removed, never followed.
  const std::string outside = dir.file("outside");
  fs::create_directories(outside);
  std::ofstream(outside + "/precious") << "x";
  fs::create_symlink(outside, target + "/bin/link");
  // Force is needed here: the added link does not make the copy incomplete, so an unforced call
  // would return without removing anything.
  ASSERT_THAT(ensureBundledMediaToolsAt(target, true), base::IsOk());
  EXPECT_TRUE(fs::exists(outside + "/precious"));
  const std::string linked = dir.file("t/linked");
  fs::create_symlink(outside, linked);
  // The refusal comes from the link itself, not from what lies behind it, so the folder it leads
  // to keeps its file.
  EXPECT_EQ(ensureBundledMediaToolsAt(linked, false).error().Text(), "media tools: private installation target is a link");
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_TRUE(fs::exists(outside + "/precious"));
}

TEST_F(BundledTest, WithoutAnArchiveNothingIsTouched) {
  setBundledArchiveForTesting(nullptr);
  EXPECT_EQ(bundledFFmpegCandidate(), "");
  EXPECT_EQ(repairBundledFFmpeg(), "");
  EXPECT_FALSE(isBundledFFmpeg("/usr/bin/ffmpeg"));
  auto staged = StageBundledMediaTools(dir.file("service"));
  // Having no archive to stage is a success with an empty path, unlike a failed installation,
  // which gives an error.
  ASSERT_THAT(staged, base::IsOk());
  EXPECT_EQ(*staged, "");
  // Neither the cache nor the stage may be created, not even as an empty folder.
  EXPECT_FALSE(fs::exists(dir.file("cache")));
  EXPECT_FALSE(fs::exists(dir.file("service")));
}

TEST_F(BundledTest, StagedCopyServesOnlyTheServiceExecutable) {
  testArchive a(makeZip(goodEntries()));
  setBundledArchiveForTesting(&a.info);
  auto staged = StageBundledMediaTools(dir.file("svc"));
  ASSERT_THAT(staged, base::IsOk());
  const std::string want = dir.file("svc/MediaTools/" + installationName(a.info) + "/bin/ffmpeg");
  EXPECT_EQ(*staged, want);
  // Only the name and folder of the executable count; no such file is created here.
  EXPECT_EQ(stagedBundledFFmpegAt(dir.file("svc/") + std::string(kServiceExecutableName)), want);
  EXPECT_EQ(stagedBundledFFmpegAt(dir.file("svc/zelvane")), "");
  EXPECT_EQ(stagedBundledFFmpegAt(dir.file("svc/Zelvane-Service")), "");  // names compare exactly
  // Staging must not install a per-user copy as a side effect.
  EXPECT_FALSE(fs::exists(dir.file("cache")));
}

TEST_F(BundledTest, ABrokenManagedCopyIsRepairedByDetect) {
  testArchive a(makeZip(goodEntries()));
  setBundledArchiveForTesting(&a.info);
  // The first call finds nothing installed and so performs the installation.
  const std::string managed = bundledFFmpegCandidate();
  ASSERT_EQ(managed, dir.file("cache/Zelvane/MediaTools/" + installationName(a.info) + "/bin/ffmpeg"));
  EXPECT_TRUE(isBundledFFmpeg(managed));
  // The path is recognised although it is spelled differently and its folder x does not exist.
  EXPECT_TRUE(isBundledFFmpeg(dir.file("cache/Zelvane/MediaTools/x/../" + installationName(a.info) + "/bin/ffmpeg")));
  // Still marked complete, but the program no longer works.
  std::ofstream(managed, std::ios::trunc) << "#!/bin/sh\nexit 1\n";

  discoverySources s = processDiscoverySources();
  // Empties the other places a search could look in, so that an ffmpeg installed on the machine
  // cannot answer in place of the managed copy.
  s.hasPath = false;
  s.selfExecutable.clear();
  s.home.clear();
  s.fixedFolders.clear();
  Extractor e(std::chrono::seconds(5), {}, s);
  // This version line comes from kGoodTool, and the script written above prints nothing, so seeing
  // it means that the copy was installed again, at the same path.
  EXPECT_EQ(e.Detect(base::Context()), (Capability{"available", "ffmpeg version managed", false, true}));
  EXPECT_EQ(e.Executable(), managed);
}

// A packager's build proves its configuration: the embedded bytes have the
// digest the build fixed, so the managed copy can ever be installed.
TEST(BundledEmbedded, ArchiveMatchesItsDigest) {
  // Asks for the embedded archive directly, because the fixture's tests leave an override behind
  // in this process.
  const bundledArchive* a = embeddedBundledArchive();
  if (a == nullptr) GTEST_SKIP() << "this build embeds no FFmpeg archive";
  EXPECT_EQ(base::HexEncode(crypto::Sha256(a->bytes)), a->digest);
  EXPECT_FALSE(a->buildID.empty());
}

// ---- Between processes ----

std::string testBinary() {
  const char* b = std::getenv("ZELVANE_TEST_BINARY");
  // The variable names the program to run as the child; unset or empty, this process's own
  // executable is used.
  if (b && *b) return b;
  return fs::read_symlink("/proc/self/exe").string();
}

// Runs BundledChild.Run in a new process over the archive file and target.
childproc::RunResult runChild(const std::string& archive, const std::string& target, const std::string& mode) {
  childproc::Spec spec;
  spec.executable = testBinary();
  // The filter limits the child to the one test that reads the variables set below.
  spec.args = {"--gtest_filter=BundledChild.Run"};
  spec.env = childproc::MinimalEnvironment(spec.executable);
  spec.env.push_back("ZELVANE_BUNDLED_CHILD_ARCHIVE=" + archive);
  spec.env.push_back("ZELVANE_BUNDLED_CHILD_TARGET=" + target);
  spec.env.push_back("ZELVANE_BUNDLED_CHILD_MODE=" + mode);
  spec.timeout = std::chrono::seconds(60);
  return childproc::Run(base::Context(), spec);
}

// SIGKILL cannot be caught and runs no destructors, so the child stops as a crash would stop it,
// with its temporary folder still there.
void killAfterFirstFile(const char*) { ::kill(::getpid(), SIGKILL); }

TEST(BundledChild, Run) {
  const char* archive = std::getenv("ZELVANE_BUNDLED_CHILD_ARCHIVE");
  const char* target = std::getenv("ZELVANE_BUNDLED_CHILD_TARGET");
  const char* mode = std::getenv("ZELVANE_BUNDLED_CHILD_MODE");
  // In an ordinary run the variables are unset and the test skips itself.
  if (!archive || !target || !mode) GTEST_SKIP() << "runs only as the child of an installation test";
  std::ifstream in(archive, std::ios::binary);
  testArchive a{base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
  setBundledArchiveForTesting(&a.info);
  if (std::string(mode) == "kill") setExtractionStepHook(killAfterFirstFile);
  auto got = ensureBundledMediaToolsAt(target, false);
  ASSERT_THAT(got, base::IsOk());
  // The path goes out among the test framework's own output, so the parent searches for it instead
  // of comparing the whole text.
  std::printf("%s", got->c_str());
}

TEST_F(BundledTest, TwoProcessesInstallAtOnce) {
  const base::Bytes zip = makeZip(goodEntries());
  const std::string archive = dir.file("archive.zip");
  std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(zip.data()), static_cast<long>(zip.size()));
  const std::string target = dir.file("shared/install");
  // Each round starts without the parent folder, so both children have to install; several rounds
  // give the race more chances to fall differently.
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(dir.file("shared"));
    childproc::RunResult one, two;
    // runChild waits for its child to end, so one of the two runs on its own thread to make them
    // overlap.
    std::thread t([&] { one = runChild(archive, target, "install"); });
    two = runChild(archive, target, "install");
    t.join();
    // Both must succeed with the same path: the child whose rename is refused finds a complete
    // target and answers with it.
    for (const auto* r : {&one, &two}) {
      EXPECT_THAT(r->err, base::IsOk()) << std::string(r->stdoutData.begin(), r->stdoutData.end());
      const std::string out(r->stdoutData.begin(), r->stdoutData.end());
      EXPECT_NE(out.find(target + "/bin/ffmpeg"), std::string::npos) << out;
    }
    testArchive a(zip);
    // The completeness check compares the marker with the current archive's digest, so this
    // process needs the archive set as well.
    setBundledArchiveForTesting(&a.info);
    EXPECT_TRUE(bundledMediaInstallationComplete(target));
    EXPECT_EQ(listTree(dir.file("shared")).front(), "install") << "a temporary folder was left behind";
  }
}

TEST_F(BundledTest, AKillMidExtractionLeavesNoTarget) {
  const base::Bytes zip = makeZip(goodEntries());
  const std::string archive = dir.file("archive.zip");
  std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(zip.data()), static_cast<long>(zip.size()));
  const std::string target = dir.file("killed/install");
  childproc::RunResult killed = runChild(archive, target, "kill");
  // Confirms that the child died in the hook and did not simply fail, which would make the next
  // check prove nothing.
  EXPECT_EQ(killed.signal, SIGKILL);
  // The target gets its name from the final rename, which a child killed after the first file does
  // not reach.
  EXPECT_FALSE(fs::exists(target));
  testArchive a(zip);
  setBundledArchiveForTesting(&a.info);
  // The dead child's temporary folder does not get in the way, since mkdtemp picks a new name.
  ASSERT_THAT(ensureBundledMediaToolsAt(target, false), base::IsOk());
  EXPECT_TRUE(bundledMediaInstallationComplete(target));
}

}  // namespace
}  // namespace zelvane::thumbnail

namespace zelvane::thumbnail {
namespace {

// The stage is written by root, possibly under a 077 umask, and run by the
// service user: every folder and the two programs are 0755, the rest 0644,
// and another user runs the staged ffmpeg.
TEST_F(BundledTest, StagedToolsAreOpenToTheServiceUser) {
  testArchive a(makeZip(goodEntries()));
  setBundledArchiveForTesting(&a.info);
  const std::string stage = dir.file("stage");
  ASSERT_EQ(::mkdir(stage.c_str(), 0755), 0);
  // The other user has to pass through the temporary folder to reach the stage, so it is opened as
  // well.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Under 077 a new file or folder gets nothing for group and others, so the modes below must come
  // from explicit chmod calls. The umask belongs to the whole process and is put back before the
  // first assertion that could end the test.
  const mode_t old = ::umask(077);
  auto staged = StageBundledMediaTools(stage);
  ::umask(old);
  ASSERT_THAT(staged, base::IsOk());
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // Keeps the permission bits and drops the file type: 0100755 & 07777 is 0755.
    return st.st_mode & 07777;
  };
  const std::string top = stage + "/MediaTools/" + installationName(a.info);
  EXPECT_EQ(mode(stage + "/MediaTools"), 0755u);
  EXPECT_EQ(mode(top), 0755u);
  EXPECT_EQ(mode(top + "/bin"), 0755u);
  EXPECT_EQ(mode(top + "/bin/ffmpeg"), 0755u);
  EXPECT_EQ(mode(top + "/bin/ffprobe"), 0755u);
  // A library is 0644 even though it lies in bin beside the programs.
  EXPECT_EQ(mode(top + "/bin/libavutil.so.57"), 0644u);
  EXPECT_EQ(mode(top + "/FFMPEG-LICENSE.txt"), 0644u);
  EXPECT_EQ(mode(top + "/.complete"), 0644u);
  // Comes after the mode checks, so those still run without root.
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  childproc::Spec spec;
  spec.executable = "/usr/bin/setpriv";
  // Changes user and group and clears the supplementary groups, so that access rests on the
  // permissions for others.
  spec.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", *staged, "-version"};
  spec.env = {"PATH=/usr/bin:/bin"};
  spec.timeout = std::chrono::seconds(20);
  childproc::RunResult run = childproc::Run(base::Context::Background(), spec);
  EXPECT_FALSE(run.err) << run.err.Text() << std::string(run.stderrData.begin(), run.stderrData.end());
  // The tool is a shell script, so the other user needs to read it as well as execute it; 0755
  // grants both.
  EXPECT_EQ(std::string(run.stdoutData.begin(), run.stdoutData.end()), "ffmpeg version managed\n");
}

}  // namespace
}  // namespace zelvane::thumbnail
