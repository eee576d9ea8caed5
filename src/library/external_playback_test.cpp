/*
 * Plays protected clips through an external player and checks what the service reports when that
 * player ends. In most tests the player is this same binary, started through a link named "vlc"
 * that the fixture puts on the provider's lookup path; the last pair uses an installed VLC. A test
 * writes the fake player's mode before it starts playback, because each start launches a player
 * that behaves by that mode. The end of a session reaches the test on the observer callback, which
 * fills an eventLog the test waits on. Idle time comes from a fake clock, while the waits
 * themselves are bounded in real time.
 */
#include <grp.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>

#include "catalogue/settings.h"
#include "library/playback_test_support.h"
#include "playback/adaptive_buffer.h"
#include "provider/fake_player.h"

// Initialised before main, so a process started through the "vlc" link can act as the player
// before any test runs. In an ordinary test process it must be false, which SetUp asserts.
static const bool fakePlayer = zelvane::provider::testing::runFakePlayerIfAsked();

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the observer callback received, waited for with a bound.
class eventLog {
public:
  // Notifies while the mutex is held, so a waiter cannot return, and let a log on its test's stack
  // go, while notify_all still uses the condition variable.
  void add(const ExternalPlaybackEvent& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    changed_.notify_all();
  }
  // Returns the earliest event without removing it, so a second call gives the same one again;
  // nullopt means the bound passed. The predicate also covers an event that arrived before the
  // wait began.
  std::optional<ExternalPlaybackEvent> waitFirst(std::chrono::seconds bound = 20s) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, bound, [&] { return !events_.empty(); })) return std::nullopt;
    return events_.front();
  }
  // Counts what has arrived so far and does not wait, so tests use it to show that no further
  // event was raised.
  std::size_t size() {
    std::lock_guard lock(mu_);
    return events_.size();
  }

private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<ExternalPlaybackEvent> events_;
};

class ExternalPlaybackTest : public PlaybackFixture {
protected:
  // Lets a test pass the idle limit with Advance instead of waiting for it.
  const base::Clock* clockForService() override { return &clock; }
  void SetUp() override {
    ASSERT_FALSE(fakePlayer);
    PlaybackFixture::SetUp();
    fs::create_directories(dir.file("bin"));
    // The link points at the resolved path of this binary. A link to /proc/self/exe itself would
    // mean whichever process follows it.
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), dir.file("bin") + "/vlc");
    // Stays empty when HOME was unset, so TearDown can tell that from an empty value and unset it
    // again.
    if (const char* old = std::getenv("HOME")) oldHome = old;
    ::setenv("HOME", dir.path().c_str(), 1);
    provider::searchSources sources;
    sources.hasPath = true;
    sources.pathValue = dir.file("bin");
    playbackTestAccess::setProvider(*s, std::make_shared<provider::VLC>(sources));
    // A short tick, so a test that moves the clock sees the result soon after and not at the
    // service's usual pace.
    playbackTestAccess::setObserverTick(*s, 20ms);
    // The default observer; tests that need their own log or callback replace it.
    s->SetExternalPlaybackObserver([this](const ExternalPlaybackEvent& e) { log.add(e); });
  }
  // The base tear-down comes first, so HOME still points into the test directory while it runs.
  void TearDown() override {
    PlaybackFixture::TearDown();
    oldHome ? ::setenv("HOME", oldHome->c_str(), 1) : ::unsetenv("HOME");
  }
  // Replaces the earlier mode. The stream is a temporary, so the text is on disk when the
  // statement ends, before a player can start.
  void mode(const std::string& text) { std::ofstream(dir.file("fake-vlc.txt")) << text << "\n"; }
  // Reads the asset and writes it back whole, so only the duration changes.
  void setDuration(const std::string& id, std::uint64_t ms) {
    auto a = cat().GetAsset(ctx, id);
    ASSERT_TRUE(a.ok());
    a->Private.Facts.DurationMS = ms;
    ASSERT_TRUE(cat().PutAsset(ctx, *a).ok());
  }
  // Keeps the order in which events() lists them, which the comparisons with several reasons rely
  // on.
  std::vector<std::string> reasonsOf(const std::string& event) {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.Name == event) out.push_back(*e.Fields.at("reason").text());
    }
    return out;
  }

  base::FakeClock clock;
  eventLog log;
  std::optional<std::string> oldHome;
};

TEST_F(ExternalPlaybackTest, ConsentPrebufferAndCompletionInference) {
  const base::Bytes bytes = randomBytes(300000, 8);
  const std::string id = protectFile("clip.mp4", bytes);
  ASSERT_FALSE(id.empty());
  // This mode ends as a completed play; the next test shows that changing either number closes the
  // session early.
  mode("fetch 2 0");

  auto status = s->SecurePlaybackProviderStatus(ctx);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->State, "available");
  EXPECT_FALSE(status->ConsentGranted);
  // No consent is stored yet and this call gives none, so it is refused. The next call passes
  // true, and that consent stays stored after the session ends.
  EXPECT_EQ(s->StartSecureExternalPlayback(ctx, id, false).error(), ErrSecureProviderConsentRequired);

  auto started = s->StartSecureExternalPlayback(ctx, id, true);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  EXPECT_EQ(started->Route, "secure_external");
  EXPECT_TRUE(started->External);
  EXPECT_EQ(started->Provider, "VLC media player");
  EXPECT_TRUE(playbackTestAccess::preparingToken(*s).empty());

  // The checks after this wait do not poll, so the session must have left the table and released
  // its lease before the callback runs.
  auto event = log.waitFirst();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Reason, "CompletionInference");
  EXPECT_TRUE(event->CompletionInferred);
  EXPECT_EQ(event->AssetID, id);
  EXPECT_FALSE(event->MessageIdentity);
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 0u);
  EXPECT_TRUE(leaseFree(id));

  for (const auto& e : events()) {
    if (e.Name == "VlcPrebufferThresholdReached") {
      EXPECT_EQ(*e.Fields.at("requiredBytes").integer(), playback::ExternalPlayerPrebufferBytes(300000));
      // A twentieth of 300000 bytes is 15000. The literal keeps this check independent of the
      // helper used above.
      EXPECT_GE(*e.Fields.at("availableDecryptedBytes").integer(), 15000);
    }
  }
  status = s->SecurePlaybackProviderStatus(ctx);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->ConsentGranted);
  EXPECT_FALSE(status->Active);
  ASSERT_TRUE(s->ResetSecurePlaybackProviderConsent(ctx).ok());
  EXPECT_FALSE(s->SecurePlaybackProviderStatus(ctx)->ConsentGranted);
}

TEST_F(ExternalPlaybackTest, AShortReadOrAFailedExitClosesEarly) {
  const std::string id = protectFile("clip.mp4", randomBytes(200000, 9));
  ASSERT_FALSE(id.empty());
  for (const char* pattern : {"fetch 1 0", "fetch 2 3"}) {
    // A fresh log for each round: waitFirst returns the front event, so a shared log would answer
    // the second round with the first one's event.
    eventLog local;
    s->SetExternalPlaybackObserver([&local](const ExternalPlaybackEvent& e) { local.add(e); });
    mode(pattern);
    auto started = s->StartSecureExternalPlayback(ctx, id, true);
    ASSERT_TRUE(started.ok()) << started.error().Text();
    auto event = local.waitFirst();
    ASSERT_TRUE(event) << pattern;
    EXPECT_EQ(event->Reason, "ProviderClosedEarly") << pattern;
    EXPECT_FALSE(event->CompletionInferred);
    // The callback refers to the local log, so it is detached before that log goes out of scope.
    s->SetExternalPlaybackObserver(nullptr);
  }
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 0u);
}

TEST_F(ExternalPlaybackTest, AnIdleSessionTimesOutAndAReplacedOneRaisesNoEvent) {
  const std::string a = protectFile("a.mp4", randomBytes(100000, 1));
  const std::string b = protectFile("b.mp4", randomBytes(100000, 2));
  mode("sleep");
  auto first = s->StartSecureExternalPlayback(ctx, a, true);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto second = s->StartSecureExternalPlayback(ctx, b, true);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  // The replaced session leaves a diagnostic event only. The single entry counted in the log
  // further down belongs to the second session.
  EXPECT_EQ(reasonsOf("SecureProviderStopped"), (std::vector<std::string>{"Replaced"}));
  EXPECT_EQ(playbackTestAccess::runningToken(*s), second->Token);

  // Thirty minutes without a delivery end it at the next tick.
  clock.Advance(31min);
  auto event = log.waitFirst();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Reason, "TimedOut");
  EXPECT_EQ(event->AssetID, b);
  // A timeout carries a message for the user, while the completed play in the first test carries
  // none.
  ASSERT_TRUE(event->MessageIdentity);
  EXPECT_EQ(event->MessageIdentity->Key,
            "player.status_message.the_secure_playback_session_timed_out_and_can_be_started");
  EXPECT_EQ(log.size(), 1u);
  EXPECT_TRUE(playbackTestAccess::runningToken(*s).empty());
  EXPECT_EQ(countEvents("SecureProviderTimedOut"), 1u);
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 0u);
}

TEST_F(ExternalPlaybackTest, StopsByReasonAndTheStartPositionRule) {
  const std::string id = protectFile("clip.mp4", randomBytes(100000, 3));
  setDuration(id, 5 * 60'000);
  mode("sleep");
  // Only the exact "Skip" is kept as a reason; "skip" and "anything" are both recorded as "Stop".
  // The StopPlayback call below adds the third "Stop".
  for (const char* given : {"Skip", "skip", "anything"}) {
    ASSERT_TRUE(s->StartSecureExternalPlayback(ctx, id, true).ok());
    s->StopSecureExternalPlayback(given);
  }
  auto started = s->StartSecureExternalPlayback(ctx, id, true);
  ASSERT_TRUE(started.ok());
  s->StopPlayback(started->Token);  // the external playback's token
  EXPECT_EQ(reasonsOf("SecureProviderStopped"), (std::vector<std::string>{"Skip", "Stop", "Stop", "Stop"}));
  // Stops that the caller asked for raise no observer event.
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 0u);

  // Ten minutes into a five-minute item starts at 4:55.
  mode("record");
  auto late = s->StartSecureExternalPlaybackAt(ctx, id, true, 10 * 60'000);
  ASSERT_TRUE(late.ok());
  // Waiting for the player's end first means its argument file is complete when it is read.
  ASSERT_TRUE(log.waitFirst());
  std::ifstream args(dir.file("fake-vlc.args"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(args, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 9u);
  // The duration is 300000 ms and the request 600000 ms, so the start is held five seconds before
  // the end: 300 - 5 = 295, passed in seconds with three decimals.
  EXPECT_EQ(lines[7], "--start-time=295.000");
  EXPECT_EQ(lines[8], late->URL);
  // A twentieth, rounded up: 100 bytes need 5, and 101 need 5.05, hence 6.
  EXPECT_EQ(playback::ExternalPlayerPrebufferBytes(100), 5);
  EXPECT_EQ(playback::ExternalPlayerPrebufferBytes(101), 6);
}

TEST_F(ExternalPlaybackTest, ALockDuringThePrebufferLaunchesNothing) {
  const std::string id = protectFile("clip.mp4", randomBytes(100000, 4));
  mode("record");
  // Locks the profile in the middle of the start, after its first checks have passed, so the start
  // has to notice the lock before it launches the player.
  playbackTestAccess::setPrebufferSeam(*s, [this] { s->Lock(); });
  auto started = s->StartSecureExternalPlayback(ctx, id, true);
  EXPECT_EQ(started.error(), ErrProfileLocked);
  // In this mode the player writes its arguments to this file, so its absence shows that no player
  // ran.
  EXPECT_FALSE(fs::exists(dir.file("fake-vlc.args")));
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 0u);
  EXPECT_EQ(s->SecurePlaybackProviderStatus(ctx).error(), ErrProfileLocked);
}

TEST_F(ExternalPlaybackTest, AFamilySessionMayUseButNotGiveConsent) {
  const std::string id = protectFile("clip.mp4", randomBytes(100000, 5));
  // The item is made visible to the Family scope, so the refusals below are about consent and not
  // about a hidden item.
  show(id);
  mode("sleep");
  familyScope();
  EXPECT_EQ(s->StartSecureExternalPlayback(ctx, id, true).error(), ErrFullScopeRequired);
  EXPECT_EQ(s->ResetSecurePlaybackProviderConsent(ctx).error(), ErrFullScopeRequired);
  fullScope();
  ASSERT_TRUE(s->StartSecureExternalPlayback(ctx, id, true).ok());
  familyScope();
  // Passing false works here because the Full scope gave the consent just before; the same scope
  // was refused when it passed true.
  EXPECT_TRUE(s->StartSecureExternalPlayback(ctx, id, false).ok());
}

TEST_F(ExternalPlaybackTest, ACallbackThatTakesTheLockDoesNotHang) {
  const std::string id = protectFile("clip.mp4", randomBytes(100000, 6));
  mode("fetch 2 0");
  // The callback calls back into the service, so it must run without the service's lock and after
  // the session has ended. It logs last, so the test goes on only once the status check is done.
  s->SetExternalPlaybackObserver([this](const ExternalPlaybackEvent& e) {
    auto status = s->SecurePlaybackProviderStatus(ctx);
    EXPECT_TRUE(status.ok() && !status->Active);
    log.add(e);
  });
  ASSERT_TRUE(s->StartSecureExternalPlayback(ctx, id, true).ok());
  ASSERT_TRUE(log.waitFirst());
}

// The real player, when it is installed. VLC refuses to run as root and the
// loopback server serves only its own user, so as root the scenario runs in
// a child that drops to an unprivileged user before it builds the Service.
TEST(ExternalPlaybackRealVLC, ASecureClipPlaysToTheEnd) {
  if (!fs::exists("/usr/bin/vlc")) GTEST_SKIP() << "VLC is not installed (scripts/install-deps.sh installs it)";
  if (findProgram("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  // A process of its own, because dropping root cannot be undone in this one. Its 120 seconds
  // leave room for the 60 the child waits for the player, plus the set-up.
  const int status = runTestChild("ExternalPlaybackRealVLC.Child", {"ZELVANE_REAL_VLC_CHILD=1"}, 120s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ExternalPlaybackRealVLC, Child) {
  if (std::getenv("ZELVANE_REAL_VLC_CHILD") == nullptr) GTEST_SKIP() << "runs only as the child of the test above";
  // The groups go first and the user last: once setuid has given up root, the other two calls
  // would be refused.
  if (::geteuid() == 0) {
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setgid(65534), 0);
    ASSERT_EQ(::setuid(65534), 0);
  }
  char tmpl[] = "/tmp/zelvane-real-vlc-XXXXXX";
  // mkdtemp fills in the name inside the array, so it is copied only afterwards. Coming after the
  // change of user, the directory belongs to the user who runs the player.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl;
  // The player's own settings keep it headless, so the nine arguments stay
  // exactly as they are.
  fs::create_directories(tmp + "/config/vlc");
  std::ofstream(tmp + "/config/vlc/vlcrc") << "intf=dummy\nvout=dummy\naout=dummy\n";
  ::setenv("HOME", tmp.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmp + "/config").c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");

  // The index at the end, as FFmpeg writes it by default: the player reads
  // the head, the index and the rest in more than one range response.
  const std::string clip = tmp + "/root/clip.mp4";
  fs::create_directories(tmp + "/root");
  // The test picture has no end of its own, so "-t 2" is what limits the clip to two seconds.
  ASSERT_EQ(runFFmpeg(findProgram("ffmpeg"),
                      {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
                       "sine=frequency=440:duration=2", "-t", "2", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a",
                       "aac", clip}),
            0);
  auto made = New(tmp + "/data", testServiceOptions());
  ASSERT_TRUE(made.ok()) << made.error().Text();
  std::unique_ptr<Service> s = std::move(*made);
  base::Context ctx;
  ASSERT_TRUE(s->CreateProfile(kTestPassword, tmp + "/recovery.zlvrecovery").ok());
  catalogue::StorageRoot root;
  root.ID = catalogue::NewID();
  root.Path = tmp + "/root";
  root.Active = true;
  auto c = ServiceTestAccess::catalogue(*s);
  ASSERT_TRUE(c->AddStorageRoot(ctx, root).ok());
  const std::string id = protectInPlace(*s, *c, root.Path, root.ID, "clip.mp4");
  ASSERT_FALSE(id.empty());

  // Switched on before playback, so that the listing printed after a wrong reason has events to
  // show.
  ASSERT_TRUE(s->SetDeveloperDiagnosticsEnabled(true).ok());
  eventLog log;
  s->SetExternalPlaybackObserver([&log](const ExternalPlaybackEvent& e) { log.add(e); });
  auto started = s->StartSecureExternalPlaybackAt(ctx, id, true, 0);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto event = log.waitFirst(60s);
  ASSERT_TRUE(event) << "the player did not exit";
  EXPECT_EQ(event->Reason, "CompletionInference");
  EXPECT_EQ(log.size(), 1u);
  if (event->Reason != "CompletionInference") {
    auto all = s->ListDeveloperDiagnosticEvents(ctx, {"Playback", "Range"});
    for (const auto& e : all.ok() ? *all : std::vector<diagnostics::Event>{}) {
      std::string fields;
      (void)diagnostics::AppendJSON(fields, e.Fields);
      std::cerr << e.Category << "/" << e.Name << " " << fields << "\n";
    }
  }
  (void)s->Shutdown(ctx);
  // The Service goes before its directory is removed and while the log its observer refers to
  // still exists.
  s.reset();
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace zelvane::library
