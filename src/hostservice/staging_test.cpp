// The staged service program: the small rules (versions, publisher, the
// update rule and its wait), the stage made and kept, every trust refusal,
// the service user's rights read back, and a staging run killed mid-copy.
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "hostservice/staging.h"
#include "hostservice/test_places_file.h"
#include "hostservice/test_stage_fixture.h"
#include "hostservice/update_plan.h"
#include "thumbnail/bundled.h"

namespace zelvane::hostservice {
namespace {

using namespace std::chrono_literals;
using testing::modeOf;
using testing::TempDir;

// Plain TEST without the fixture: these rules work on strings and a filled struct, so they are
// checked without root too.
TEST(StageRules, VersionsPublisherAndNames) {
  struct V {
    const char *a, *b;
    int want;
  };
  for (const V& v : {V{"0.38.2", "0.38.1.9", 1}, V{"1.2", "1.2.0.0", 0}, V{"1.x.3", "1.0.3", 0},
                     V{" 0.38.0.0 ", "0.38.1.0", -1}, V{"2", "10", -1}, V{"", "0", 0}}) {
    EXPECT_EQ(compareWindowsVersions(v.a, v.b), v.want) << v.a << " vs " << v.b;
  }
  EXPECT_EQ(sanitisedStageVersion("1.0 beta+2"), "1.0-beta-2");
  EXPECT_EQ(sanitisedStageVersion("0.38.1-quarn42a"), "0.38.1-quarn42a");
  // Taken from the build setting, so the subjects below follow a build made for another publisher.
  const std::string pub = kExpectedPublisher;
  EXPECT_TRUE(signerHasExpectedPublisher("CN=Someone Else, O=" + pub));
  // The attribute name matches in either letter case and blanks around the value are dropped, but
  // a blank before "=" belongs to the name and spoils the match. Only CN and O match here: an OU
  // or a bare name without an attribute is refused.
  EXPECT_TRUE(signerHasExpectedPublisher(" cn= " + pub + " "));
  EXPECT_FALSE(signerHasExpectedPublisher("CN =" + pub));  // the name is compared as it stands
  EXPECT_FALSE(signerHasExpectedPublisher("CN=Someone, OU=" + pub));
  EXPECT_FALSE(signerHasExpectedPublisher(pub));
  ServiceExecutableIdentity id;
  // Both flags are set so that the refusals below can come only from the version or the signer.
  id.Exists = id.SignatureValid = true;
  id.Signer = "O=" + pub;
  id.ProductVersion = "0.38.1.1";
  EXPECT_EQ(validateTrustedServiceIdentity(id).error().Text(),
            "background service: service source version \"0.38.1.1\" is not the expected version 0.38.1.0");
  id.ProductVersion = "0.38.1.0";
  EXPECT_TRUE(validateTrustedServiceIdentity(id).ok());
  id.Signer = "CN=Other";
  EXPECT_EQ(validateTrustedServiceIdentity(id).error().Text(),
            "background service: service source is not signed by the expected publisher");
  // The root counts as within itself. "/a/bc" begins with the same text but is a sibling, and
  // "/a/b/../c" really means "/a/c", so a plain prefix test would get both wrong.
  EXPECT_TRUE(pathWithin("/a/b", "/a/b"));
  EXPECT_TRUE(pathWithin("/a/b", "/a/b/c"));
  EXPECT_FALSE(pathWithin("/a/b", "/a/bc"));
  EXPECT_FALSE(pathWithin("/a/b", "/a/b/../c"));
}

TEST(UpdateRule, Cases) {
  const std::string staged = "/var/lib/zelvane/Service/0.38.1-quarn42a-0123456789ab/zelvane-service";
  struct C {
    const char* name;
    bool installed;
    std::string registered, expected;
    // 0 stands for a service that reports no contract. The second and third rows differ only in
    // this number, so it alone turns the answer to "update required".
    std::int64_t contract;
    bool want;
  };
  // Another folder under the same Service root needs no update when the contract is 1, while the
  // same kind of path under a different root does. In the last row the blank expected path makes
  // CurrentExecutable the target, which equals the registered path.
  const C cases[] = {
      {"not installed", false, "/elsewhere", staged, 0, false},
      {"the staged program, contract 1", true, staged, staged, 1, false},
      {"the staged program, no contract", true, staged, staged, 0, true},
      {"another stage folder of the root", true, "/var/lib/zelvane/Service/0.37.9-x-ffffffffffff/zelvane-service",
       staged, 1, false},
      {"another root's stage", true, "/opt/zelvane/Elsewhere/0.37.9-x/zelvane-service", staged, 1, true},
      {"letter case differs (paths compare exactly)", true,
       "/var/lib/zelvane/Service/0.38.1-QUARN42A-0123456789AB/Zelvane-Service", staged, 1, true},
      {"blank expected: the running program is the target", true, "/usr/bin/zelvane", " ", 1, false},
  };
  for (const C& c : cases) {
    ServiceUpdateFacts f;
    f.Installed = c.installed;
    f.RegisteredExecutable = c.registered;
    f.CurrentExecutable = "/usr/bin/zelvane";
    f.ExpectedStagedExecutable = c.expected;
    f.ServiceContract = c.contract;
    EXPECT_EQ(planServiceUpdate(f).Required, c.want) << c.name;
  }
  // The wait: completed without the postconditions until the limit is the
  // postconditions' failure; satisfied only at the last check is success.
  int calls = 0;
  // Checks every 10ms up to a limit of 60ms. The probe's first value is completed and its second
  // is satisfied.
  auto st = waitForServiceUpdateReconciliation(base::Context::Background(), 10ms, 60ms, [&] {
    ++calls;
    return ReconciliationProbe{true, false, {}};
  });
  EXPECT_TRUE(base::Is(st.error(), ErrUpdatePostconditions));
  // A completed but unsatisfied reading must not end the wait at once. The bound is only 2,
  // because a loaded machine may fit in far fewer checks than 60/10 suggests.
  EXPECT_GE(calls, 2);
  // Stays false for the whole wait, so nothing completes and nothing is satisfied; this ends in
  // the time-out error instead of the postconditions' one.
  bool last = false;
  st = waitForServiceUpdateReconciliation(base::Context::Background(), 10ms, 50ms, [&] {
    return ReconciliationProbe{false, last, {}};
  });
  EXPECT_TRUE(base::Is(st.error(), ErrUpdateHelperTimedOut));
  auto [bounded, cancel] = base::WithTimeout(base::Context::Background(), 40ms);
  // A named copy for the lambda to capture, since structured bindings can't be captured before
  // C++20.
  const base::Context ctx = bounded;
  st = waitForServiceUpdateReconciliation(ctx, 10ms, 5000ms, [&] {
    ReconciliationProbe p;
    // Becomes true only once the context has ended, at about 40ms and far below the 5000ms limit.
    // Success therefore needs one more probe after the end, before the context's own error is
    // returned.
    p.satisfied = ctx.Done();
    return p;
  });
  // Called only after the wait has returned; an earlier cancel would end the context at once and
  // satisfy the very first probe.
  cancel();
  EXPECT_TRUE(st.ok()) << st.error().Text();
}

// Gives each test its own temporary folder, places that point into it and a correctly signed
// program of the expected release. A test then breaks one thing at a time from that accepted
// state.
class StagingTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body. Ownership by root is part of what the stage
    // checks, and the tests call chown.
    if (::geteuid() != 0) GTEST_SKIP() << "the stage is root's";
    places = testing::stagePlacesIn(dir);
    // Must come before any call that works out a staged path, and is repeated for each test
    // because a test may install altered places.
    SetPlacesForTesting(places);
    ASSERT_EQ(::mkdir(dir.sub("build").c_str(), 0755), 0);
    source = dir.sub("build/zelvane");
    ASSERT_TRUE(testing::writeSignedProgram(source, kExpectedReleaseVersion));
  }
  // Looks the path up afresh on each call, so it sees whatever a test has just put at source.
  StageOutcome stage() { return stageCurrentServiceExecutable(source); }

  TempDir dir;
  HostPlaces places;
  std::string source;
};

TEST_F(StagingTest, MadeKeptAndReplaced) {
  // Under this umask a plain mkdir with 0755 would give 0700 and a file asked for as 0644 would
  // get 0600, so the modes checked below prove that they are set explicitly. The old mask is put
  // back before the first assertion, which could leave the test early.
  const mode_t old = ::umask(077);
  StageOutcome first = stage();
  ::umask(old);
  ASSERT_FALSE(first.err) << first.err.Text();
  const serviceStageResult& r = first.result;
  EXPECT_TRUE(r.CopyRequired);
  EXPECT_TRUE(r.HashMatch);
  EXPECT_TRUE(r.SignatureValid);
  EXPECT_EQ(r.SourcePath, source);
  EXPECT_EQ(r.StagedPath, expectedStagedServiceExecutable(source).value());
  EXPECT_EQ(base::BaseName(r.StagedPath), std::string(thumbnail::kServiceExecutableName));
  EXPECT_EQ(r.SourceHash, fileSHA256(source).value());
  EXPECT_EQ(r.SourceHash.size(), 64u);
  EXPECT_NE(r.SourcePathCategory, "");
  // Explicit modes whatever the umask: folders and the program 0755, the
  // signature 0644.
  const std::string stageDir = base::DirName(r.StagedPath);
  // The program-data folder is in the list because the staging run creates it as well.
  for (const std::string& p : {places.programDataDir, places.programDataDir + "/Service", stageDir, r.StagedPath}) {
    EXPECT_EQ(modeOf(p), 0755u) << p;
  }
  EXPECT_EQ(modeOf(r.StagedPath + ".sig"), 0644u);
  EXPECT_TRUE(checkServiceStageTree(r.StagedPath).ok());
  EXPECT_EQ(testing::readText(r.StagedPath), testing::readText(source));
  if (struct passwd* nobody = ::getpwnam("nobody")) {
    // 5 is read (4) plus execute (1). The program is root's with mode 0755, so nobody gets these
    // bits through the "other" entry.
    EXPECT_EQ(effectiveRights(r.StagedPath, nobody->pw_uid).value() & 5u, 5u);
  }

  StageOutcome again = stage();
  ASSERT_FALSE(again.err) << again.err.Text();
  // The second run finds a matching program in place and keeps it; HashMatch is still true because
  // it reports the comparison, not a copy.
  EXPECT_FALSE(again.result.CopyRequired);
  EXPECT_TRUE(again.result.HashMatch);

  // Truncating in place keeps the owner and the mode, so only the contents can tell the next run
  // that a copy is needed.
  std::ofstream(r.StagedPath, std::ios::trunc) << "other bytes";
  StageOutcome replaced = stage();
  ASSERT_FALSE(replaced.err) << replaced.err.Text();
  EXPECT_TRUE(replaced.result.CopyRequired);
  EXPECT_EQ(testing::readText(r.StagedPath), testing::readText(source));

  EXPECT_TRUE(removeServiceStage().ok());
  EXPECT_FALSE(base::Exists(places.programDataDir + "/Service").value());
  EXPECT_TRUE(removeServiceStage().ok());  // nothing there: no error
}

// The program as `cmake --install` or the Debian package puts it (named by
// the install checks): its stripped bytes and the signature installed
// beside them pass the trust check, and the stage holds both.
TEST_F(StagingTest, StagesAnInstalledProgram) {
  const char* installed = std::getenv("ZELVANE_INSTALLED_PROGRAM");
  if (installed == nullptr) GTEST_SKIP() << "the install checks name an installed program";
  // Called directly because stage() would use the fixture's source. The places still point into
  // the temporary folder, so the stage is made there and not in the system's program-data folder.
  StageOutcome out = stageCurrentServiceExecutable(installed);
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_TRUE(out.result.SignatureValid);
  EXPECT_TRUE(out.result.HashMatch);
  EXPECT_EQ(out.result.SourceHash, fileSHA256(installed).value());
  EXPECT_EQ(testing::readText(out.result.StagedPath + ".sig"), testing::readText(std::string(installed) + ".sig"));
  EXPECT_TRUE(removeServiceStage().ok());
}

// Each case's setup breaks one condition, staging must refuse with the wanted text, and undo
// restores the accepted state so that the next case fails for its own reason only.
TEST_F(StagingTest, TrustRefusals) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;
    std::function<void()> undo;
  };
  // Worked out while the source is intact: in a build without a commit the folder name comes from
  // the source's digest, and some cases change or hide that file.
  const std::string staged = expectedStagedServiceExecutable(source).value();
  const std::string stageDir = base::DirName(staged);
  const Case cases[] = {
      {"a link in a component of the source",
       [&] {
         // The program stays reachable under the same path with the same bytes, so the link is the
         // only thing left to refuse.
         fs::rename(dir.sub("build"), dir.sub("real-build"));
         fs::create_directory_symlink(dir.sub("real-build"), dir.sub("build"));
       },
       ErrReparseInStagingPath.Text(),
       [&] {
         fs::remove(dir.sub("build"));
         fs::rename(dir.sub("real-build"), dir.sub("build"));
       }},
      {"the source is a link",
       [&] {
         fs::rename(source, source + ".real");
         fs::create_symlink(source + ".real", source);
       },
       ErrReparseInStagingPath.Text(),
       [&] {
         fs::remove(source);
         fs::rename(source + ".real", source);
       }},
      {"a link in the staging path",
       [&] {
         fs::create_directory(dir.sub("elsewhere"));
         // Sits where staging would create the program-data folder. The undo removes the link
         // itself, not the folder it leads to.
         fs::create_directory_symlink(dir.sub("elsewhere"), places.programDataDir);
       },
       ErrReparseInStagingPath.Text(), [&] { fs::remove(places.programDataDir); }},
      {"a second hard link", [&] { fs::create_hard_link(source, dir.sub("second")); }, ErrHardLinkedExecutable.Text(),
       [&] { fs::remove(dir.sub("second")); }},
      {"another release", [&] { testing::writeSignedProgram(source, "0.38.1.1"); },
       "background service: service source version \"0.38.1.1\" is not the expected version 0.38.1.0",
       [&] { testing::writeSignedProgram(source, kExpectedReleaseVersion); }},
      {"no signature", [&] { fs::rename(source + ".sig", dir.sub("sig")); },
       "background service: service source does not have a valid Authenticode signature",
       [&] { fs::rename(dir.sub("sig"), source + ".sig"); }},
      {"changed after signing", [&] { std::ofstream(source, std::ios::app) << "#"; },
       "background service: service source does not have a valid Authenticode signature",
       [&] { testing::writeSignedProgram(source, kExpectedReleaseVersion); }},
      {"a stage folder another user owns",
       [&] {
         ASSERT_TRUE(base::MakeDirs(stageDir, 0755).ok());
         // chown takes a bare number, so no account with this id has to exist.
         ASSERT_EQ(::chown(stageDir.c_str(), 4242, 0), 0);
       },
       ErrStageNotProtected.Text(), [&] { fs::remove_all(places.programDataDir); }},
      {"a stage folder of mode 0700",
       [&] {
         ASSERT_TRUE(base::MakeDirs(stageDir, 0755).ok());
         // Tighter than 0755 and still refused: the mode must be the exact one, since a service
         // user other than root could not pass through a 0700 folder. Staging reports the folder
         // and does not correct it.
         ASSERT_EQ(::chmod(stageDir.c_str(), 0700), 0);
       },
       ErrStageNotProtected.Text(), [&] { fs::remove_all(places.programDataDir); }},
      {"an ACL entry that lets another user write",
       [&] {
         ASSERT_TRUE(base::MakeDirs(places.programDataDir + "/Service", 0755).ok());
         ::chmod(places.programDataDir.c_str(), 0755);
         ::chmod((places.programDataDir + "/Service").c_str(), 0755);
         // The chmod calls before this fix the modes whatever the umask, leaving the entry as the
         // only difference. setfacl also widens the mask to rwx, so the folder's mode then reads
         // 0775.
         ASSERT_EQ(std::system(("setfacl -m u:4242:rwx '" + places.programDataDir + "/Service'").c_str()), 0);
       },
       ErrStageNotProtected.Text(), [&] { fs::remove_all(places.programDataDir); }},
      {"an ancestor others may write",
       [&] { ASSERT_EQ(::chmod(dir.sub("varlib").c_str(), 0777), 0); }, ErrStageNotProtected.Text(),
       [&] { ::chmod(dir.sub("varlib").c_str(), 0755); }},
  };
  for (const Case& c : cases) {
    // An ASSERT inside a setup lambda returns from that lambda only; the loop goes on, and undo
    // still runs.
    c.setup();
    StageOutcome out = stage();
    EXPECT_TRUE(out.err) << c.name;
    if (out.err) {
      // Only the beginning is compared, so an error may add details such as a path after the fixed
      // text.
      EXPECT_THAT(out.err.Text(), ::testing::StartsWith(c.want)) << c.name;
    }
    c.undo();
  }
  // After every refusal the stage still works.
  StageOutcome ok = stage();
  EXPECT_FALSE(ok.err) << ok.err.Text();

  // The service user's rights are read back: a named entry that takes
  // them away is seen.
  HostPlaces p = places;
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  p.serviceUID = nobody->pw_uid;
  SetPlacesForTesting(p);
  EXPECT_TRUE(grantAndVerifyServiceStageAccess(staged).ok());
  // A named user entry is chosen before the "other" entry, so nobody loses read and execute
  // although the mode still grants r-x to others.
  ASSERT_EQ(std::system(("setfacl -m u:nobody:--- '" + staged + "'").c_str()), 0);
  EXPECT_TRUE(base::Is(grantAndVerifyServiceStageAccess(staged).error(), ErrStageAccessNotVerified));
  // The source is a good program, but it lies outside the Service folder, and that alone is
  // refused.
  EXPECT_TRUE(base::Is(grantAndVerifyServiceStageAccess(dir.sub("build/zelvane")).error(), ErrStagedOutsideRoot));

  // Removal checks the root's two last names.
  p.programDataDir = dir.sub("varlib/other");
  SetPlacesForTesting(p);
  // Nothing exists at this path, and removing a missing stage is otherwise no error, so the
  // refusal shows that the names are judged first.
  EXPECT_TRUE(base::Is(removeServiceStage().error(), ErrUnexpectedStagingPath));
}

// A staging run killed while it copies leaves no staged program; the next
// run removes its ".new" and stale bootstrap copies, and stages whole.
TEST_F(StagingTest, KilledMidCopy) {
  const std::string big = dir.sub("build/zelvane");
  ASSERT_TRUE(testing::writeSignedProgram(big, kExpectedReleaseVersion, 3u << 20));
  const std::string placesFile = dir.sub("places");
  // Places set in this process do not reach a spawned one, so they travel through a file named in
  // the child's environment.
  testing::writePlacesFile(placesFile, places);
  const char* self = std::getenv("ZELVANE_TEST_BINARY");
  std::string path = self ? self : "/proc/self/exe";
  // Limits the child to the one test that kills itself; without the filter it would run this test
  // again and spawn further children.
  std::string filter = "--gtest_filter=StageCrash.KillsItselfMidCopy";
  // argv and envp hold pointers into these strings, which must stay alive and unchanged until the
  // spawn returns. The null entry ends the list.
  std::vector<char*> argv{path.data(), filter.data(), nullptr};
  std::string e1 = std::string(testing::kPlacesFileEnv) + "=" + placesFile, e2 = "ZELVANE_STAGE_SOURCE=" + big;
  std::vector<char*> envp{e1.data(), e2.data(), nullptr};
  pid_t pid = 0;
  // envp replaces the whole environment, so the child sees just the two variables built above.
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by SIGKILL shows that the child reached the copy step; a skipped or failed child would
  // exit normally. The signal can't be caught, so no cleanup code ran.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const std::string staged = expectedStagedServiceExecutable(big).value();
  // The final name appears only through the rename after the copy is verified, so an interrupted
  // run leaves just the ".new" file.
  EXPECT_FALSE(base::Exists(staged).value());
  EXPECT_TRUE(base::Exists(staged + ".new").value());

  const std::string stale = dir.sub("varlib/") + kBootstrapPrefix + "0011223344556677";
  std::ofstream(stale) << "old copy";
  // big is passed as the running program and is no bootstrap copy, so the stale file is not spared
  // as its own.
  removeStaleBootstrapCopies(big);
  EXPECT_FALSE(base::Exists(stale).value());
  StageOutcome again = stageCurrentServiceExecutable(big);
  ASSERT_FALSE(again.err) << again.err.Text();
  EXPECT_FALSE(base::Exists(staged + ".new").value());
  EXPECT_EQ(fileSHA256(staged).value(), fileSHA256(big).value());
}

// Runs as the child of KilledMidCopy and skips in an ordinary run. It is no fixture test, because
// SetUp would install fresh places instead of the parent's.
TEST(StageCrash, KillsItselfMidCopy) {
  const char* source = std::getenv("ZELVANE_STAGE_SOURCE");
  if (!source || !testing::usePlacesFileIfNamed()) GTEST_SKIP() << "run by KilledMidCopy";
  (void)stageCurrentServiceExecutable(source, [](const char* step) {
    // The parent expects ".new" to exist afterwards, so this step must be announced once that file
    // has been created and before it is renamed.
    if (std::string_view(step) == "copy") ::kill(::getpid(), SIGKILL);
  });
  // Reached only if no step named "copy" was announced; the child then exits normally and the
  // parent's signal check fails too.
  FAIL() << "the copy never began";
}

}  // namespace
}  // namespace zelvane::hostservice
