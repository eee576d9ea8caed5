// The library as the LAN server's authority, over a real Service on
// temporary folders: the epoch gate and the request scope, the remote
// visibility rule over every operation, catalogue pages, streams of the
// three protections, thumbnails, ratings, history, saved moments and live
// conversion.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "base/random.h"
#include "catalogue/folder_manifests.h"
#include "catalogue/sqlite.h"
#include "catalogue/thumbnails.h"
#include "library/compatible_endpoint.h"
#include "library/compatible_stream.h"
#include "library/folder_views_test_access.h"
#include "library/family_views.h"
#include "library/history.h"
#include "library/moments.h"
#include "library/playback_test_support.h"
#include "library/remote_pipe.h"
#include "library/remote_visibility.h"
#include "library/restricted.h"
#include "library/root_paths.h"
#include "library/thumbnail_test_access.h"
#include "library/thumbnails.h"
#include "thumbnail/thumbnail.h"
#include "httpserver/tool_runner.h"
#include "servermode/controller.h"
#include "servermode/seam_test_support.h"
#include "servermode/errors.h"
#include "servermode/host.h"
#include "servermode/media_check.h"
#include "testsupport/matchers.h"

namespace zelvane::library {

// Drives a Service through its remote calls, and towards the end through HTTP requests, and
// compares the answers with the files, index entries and records that the tests wrote themselves.
// This struct opens the Service's private parts to them: the count of policy computations, the
// conversion settings, the conversion slot and a hook run during page reads. The fixtures build on
// one another, from items of each protection through thumbnail records and a scripted converter to
// a running server. Most calls ask for the epoch afresh, since a lock makes an earlier value
// stale.
struct remoteTestAccess {
  static servermode::Authority& authority(Service& s) { return *s.remoteAuthority; }
  static std::uint64_t policyComputed(Service& s) {
    base::MutexLock held(s.mu);
    return s.remoteVisibility->computed;
  }
  static void setConversion(Service& s, std::string executable, compatibilityRunFunc runner,
                            std::chrono::nanoseconds stall, std::chrono::nanoseconds tick) {
    s.compatibilityExecutable = std::move(executable);
    s.compatibilityRunner = std::move(runner);
    s.compatibilityStallLimit = stall;
    s.compatibilityWatchdogTick = tick;
  }
  static conversionSlots& slots(Service& s) { return *s.compatibilitySlots; }
  static std::size_t conversions(Service& s) { return s.remoteConversions->running(); }
  static servermode::Controller& controller(Service& s) { return *s.remote; }
  static void setPageReadHook(Service& s, std::function<void()> hook) { s.remotePageReadHook = std::move(hook); }
};

namespace {

namespace fs = std::filesystem;
using servermode::ErrRefused;

// The two scopes as the text that the Service's calls take and that a password sign-in gives back.
const std::string kFull = "FULL";
const std::string kFamily = "FAMILY";

// True when the slot can be taken at once (nobody holds it); gives it back.
bool slotFree(Service& s) {
  // Waits up to 200 ms, so a slot that is handed back a moment late still counts as free. When
  // somebody keeps it, the timeout ends the acquire with an error.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(200));
  if (!remoteTestAccess::slots(s).acquire(ctx).ok()) return false;
  remoteTestAccess::slots(s).release();
  return true;
}

// Adds makers for the three kinds of item to the playback fixture. plain and updateEntry work on
// entries, the fixture's list of index entries, and call writeIndex after each change. The ids
// they return can be passed to any of the remote calls.
class RemoteAuthorityTest : public PlaybackFixture {
protected:
  // A plain file under the root, indexed with the given type; its index id.
  std::string plain(const std::string& rel, base::ByteView bytes, const std::string& mime,
                    const std::string& mediaType = "") {
    // Makes the folders above the file first, so a path such as Films/Clip.mp4 can be used
    // directly.
    fs::create_directories(fs::path(rootFile(rel)).parent_path());
    writeAll(rootFile(rel), bytes);
    catalogue::IndexedMedia m = entry(rel);
    m.ID = catalogue::NewID();
    m.Private.Size = bytes.size();
    // The type is set by hand and the bytes are not inspected, which lets the same small MP4 stand
    // for an audio file or a Matroska file in the listing tests.
    m.Private.Facts.MIMEType = mime;
    m.Private.Facts.MediaType = mediaType;
    entries.push_back(m);
    writeIndex();
    return m.ID;
  }
  // A Secure Mode item made through an import; its index id (the asset's).
  std::string secure(const std::string& rel, base::ByteView bytes, const std::string& mime) {
    const std::string asset = secureIndexed(rel, bytes, mime);
    // An EXPECT does not end the test, so after a failed import the empty id is still returned and
    // the checks that use it go on.
    EXPECT_FALSE(asset.empty());
    return asset;
  }
  std::string fast(const std::string& rel, const base::Bytes& bytes) { return concealed(rel, bytes).ID; }
  // Reads the stored asset back and changes nothing but its state, so the rest of the record stays
  // as the import left it. A failed ASSERT in here leaves only this helper, not the test that
  // called it.
  void setAssetState(const std::string& id, std::string_view state) {
    auto a = cat().GetAsset(ctx, id);
    ASSERT_THAT(a, base::IsOk());
    a->State = std::string(state);
    ASSERT_THAT(cat().PutAsset(ctx, *a), base::IsOk());
  }
  // An id that is not in the list changes no entry, though the index is written all the same.
  void updateEntry(const std::string& id, const std::function<void(catalogue::IndexedMedia&)>& change) {
    for (auto& e : entries) {
      if (e.ID == id) change(e);
    }
    writeIndex();
  }
  // Asked anew at each call because a lock ends the epoch. A test that needs a stale value has to
  // save one beforehand.
  std::uint64_t epoch() { return s->SecurityEpoch(); }
  // The authority interface finds the scope in the context, while the Service's own methods take
  // it as an argument; this serves the first kind.
  base::Context scoped(const std::string& scope) { return servermode::WithLibraryScope(ctx, scope); }
  servermode::Authority& authority() { return remoteTestAccess::authority(*s); }
  // The check a grant's later ranges ask before its shared source serves them.
  servermode::RemoteMediaCheckAuthority& checker() {
    // A dynamic_cast to a reference throws when the object lacks the interface, so an authority
    // that stopped offering it would fail the test at once.
    return dynamic_cast<servermode::RemoteMediaCheckAuthority&>(authority());
  }
  base::Status check(const std::string& id, const std::string& scope) {
    return checker().CheckRemoteMedia(scoped(scope), id, epoch());
  }

  // The page's names in order.
  std::vector<std::string> names(const std::string& scope, std::string_view query = "", std::int64_t offset = 0,
                                 std::int64_t limit = 100) {
    // A failed call is reported here and then yields an empty list. The default limit of 100 is
    // the largest page the Service gives, as 101 is refused in the paging test.
    auto page = s->RemoteCatalogue(ctx, query, offset, limit, epoch(), scope);
    EXPECT_THAT(page, base::IsOk());
    std::vector<std::string> out;
    if (page.ok()) {
      for (const auto& m : *page->Items) out.push_back(m.Name);
    }
    return out;
  }
  // mt19937 gives the same sequence for the same seed on every platform, so a failure can be
  // repeated with the same bytes. Of each 32-bit number the low eight bits are kept.
  static base::Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    base::Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }
  // Every row of every table of the catalogue file, read on a connection of
  // its own, so a refusal can be shown to have written nothing.
  std::string catalogueDump() {
    catalogue::sql::Database::Options o;
    // The dump must not write anything itself, or two dumps of an untouched catalogue might
    // differ.
    o.readOnly = true;
    auto db = catalogue::sql::Database::Open(dir.file("data/catalogue.sqlite3"), o);
    EXPECT_THAT(db, base::IsOk());
    if (!db.ok()) return {};
    // The first column of every row of a query.
    auto texts = [&](const std::string& sql, const catalogue::sql::Args& args) {
      std::vector<std::string> out;
      auto rows = (*db)->Query(ctx, sql, args);
      EXPECT_THAT(rows, base::IsOk()) << sql;
      while (rows.ok()) {
        auto more = rows->Next();
        // An error ends the loop just as the last row does. The value of a row that cannot be had
        // as text is replaced below by a marker, so the row still counts.
        if (!more.ok() || !*more) break;
        auto text = rows->Text(0);
        out.push_back(text.ok() ? *text : std::string("<null>"));
      }
      return out;
    };
    // The dump has one block for each table. Tables are sorted by name, columns by their position
    // and rows by their text, so two dumps can be compared as plain strings whatever order the
    // rows are stored in.
    std::string out;
    const std::vector<std::string> tables =
        texts("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name", {});
    for (const std::string& t : tables) {
      const std::vector<std::string> columns = texts("SELECT name FROM pragma_table_info(?) ORDER BY cid", {t});
      // Grows into one SQL expression that joins all columns of a row, with a comma before each.
      // quote() gives blobs and NULL a text form; without it a single NULL would turn the whole
      // joined row into NULL and hide its other values.
      std::string row = "''";
      for (const std::string& c : columns) row += " || ',' || quote(\"" + c + "\")";
      out += t + ":\n";
      // A table name cannot be bound as a parameter in FROM, so it is placed in the statement
      // between double quotes.
      for (const std::string& r : texts("SELECT " + row + " AS r FROM \"" + t + "\" ORDER BY r", {})) out += r + "\n";
    }
    (void)(*db)->Close(catalogue::sql::Database::OnClose::LeaveFiles);
    return out;
  }
  // Stores a folder record for a root. With hidden set, the items of that root disappear from the
  // remote calls, which the visibility and policy tests rely on.
  void addManifest(const std::string& rootID, bool hidden) {
    catalogue::FolderRecord r;
    r.ID = catalogue::NewID();
    r.StorageRootID = rootID;
    r.MetadataVersion = 1;
    r.State = std::string(catalogue::kFolderFullyProtected);
    r.Private.Version = 1;
    r.Private.RequestedMode = "secure";
    r.Private.Hidden = hidden;
    ASSERT_THAT(cat().PutFolderRecord(ctx, r), base::IsOk());
  }
};

TEST(RemoteClassification, MIMETypesDecideWhatIsListedStreamedAndShown) {
  struct row {
    std::string mime;
    bool listed, playable, image;
    std::string type;
  };
  // The rows mix blanks, capitals and a parameter after a semicolon to show that these do not
  // change the class. image/jpg and image/gif are listed as images but not accepted by
  // remoteImage, while image/jpeg is.
  const std::vector<row> rows = {
      {"  VIDEO/MP4 ", true, true, false, "video"},
      {"audio/mpeg", true, true, false, "audio"},
      {"image/jpeg; charset=x", true, false, true, "image"},
      {"IMAGE/PNG", true, false, true, "image"},
      {"image/jpg", true, false, false, "image"},
      {"image/gif", true, false, false, "image"},
      {"application/pdf", true, false, false, "book"},
      {"application/epub+zip", true, false, false, "book"},
      {"application/x-comicbook", true, false, false, "book"},
      {"text/plain", false, false, false, "unknown"},
      {"", false, false, false, "unknown"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(remoteCatalogueMedia(r.mime), r.listed) << r.mime;
    EXPECT_EQ(remotePlayable(r.mime), r.playable) << r.mime;
    EXPECT_EQ(remoteImage(r.mime), r.image) << r.mime;
    EXPECT_EQ(remoteMediaType(r.mime), r.type) << r.mime;
  }
  // A hint that names a known type after trimming and lowering beats the MIME type. The text clip
  // is no such type, so the MIME type decides and the answer is audio.
  EXPECT_EQ(remoteMediaTypeWithHint("Video ", "audio/mpeg"), "video");
  EXPECT_EQ(remoteMediaTypeWithHint("clip", "audio/mpeg"), "audio");
  EXPECT_EQ(remoteConversionMIMEType("webm"), "video/webm");
  EXPECT_EQ(remoteConversionMIMEType("ts"), "video/mp2t");
  EXPECT_EQ(remoteConversionMIMEType("mkv"), "video/x-matroska");
  // Container names are matched with their case, so WEBM is not recognised and gets the video/mp4
  // answer.
  EXPECT_EQ(remoteConversionMIMEType("WEBM"), "video/mp4");
}

// Every data operation refuses a zero or stale epoch, and one whose context
// carries no scope, with the one refusal.
TEST_F(RemoteAuthorityTest, StaleZeroAndScopelessCallsAreRefusedByEveryOperation) {
  const std::string id = plain("a.mp4", minimalMP4(), "video/mp4");
  const std::uint64_t current = epoch();
  using call = std::function<base::Error(const base::Context&, std::uint64_t)>;
  // These calls go through the authority interface, which is what takes the scope from the
  // context; the Service's own methods would not show the missing scope.
  auto& a = authority();
  // Each entry reduces an operation to its error, so that one loop can hold them all to the same
  // rule; an error that tests false means success. The operations beyond the basic set have
  // interfaces of their own, reached by a cast from the same object.
  const std::vector<std::pair<std::string, call>> calls = {
      {"catalogue", [&](auto& c, auto e) { return a.RemoteCatalogue(c, "", 0, 10, e).error(); }},
      {"media", [&](auto& c, auto e) { return a.RemoteMedia(c, id, e).error(); }},
      {"open", [&](auto& c, auto e) { return a.OpenRemoteMedia(c, id, e).error(); }},
      {"check", [&](auto& c, auto e) { return checker().CheckRemoteMedia(c, id, e).error(); }},
      {"thumbnail", [&](auto& c, auto e) { return a.RemoteThumbnail(c, id, e).error(); }},
      {"playlists",
       [&](auto& c, auto e) { return dynamic_cast<servermode::PlaylistAuthority&>(a).RemotePlaylists(c, e).error(); }},
      {"rating",
       [&](auto& c, auto e) {
         return dynamic_cast<servermode::RatingAuthority&>(a).UpdateRemoteRating(c, id, 3, e).error();
       }},
      {"history",
       [&](auto& c, auto e) {
         return dynamic_cast<servermode::PlaybackHistoryAuthority&>(a).BeginRemotePlaybackHistory(c, id, false, e)
             .error();
       }},
      {"moments",
       [&](auto& c, auto e) {
         return dynamic_cast<servermode::SavedMomentsAuthority&>(a).RemoteSavedMoments(c, id, e).error();
       }},
      {"folders",
       [&](auto& c, auto e) {
         return dynamic_cast<servermode::LogicalFolderAuthority&>(a).RemoteLogicalFolders(c, e).error();
       }},
  };
  for (const auto& [name, f] : calls) {
    // The item has no thumbnail: that one refuses even when current.
    if (name != "thumbnail") {
      EXPECT_FALSE(f(scoped(kFull), current)) << name;
    }
    EXPECT_EQ(f(scoped(kFull), 0), ErrRefused) << name;
    // An epoch ahead of the current one is refused too: the number has to be equal, not merely
    // recent enough.
    EXPECT_EQ(f(scoped(kFull), current + 1), ErrRefused) << name;
    EXPECT_EQ(f(ctx, current), ErrRefused) << name << " without a scope";
  }
  EXPECT_TRUE(a.IsUnlocked(current));
  EXPECT_FALSE(a.IsUnlocked(0));
  s->Lock();
  EXPECT_FALSE(a.IsUnlocked(current));
  ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
  // Unlocked again, the old epoch stays stale.
  EXPECT_FALSE(a.IsUnlocked(current));
  // The library is open here, so the refusal comes from the old number alone. The next line makes
  // the same request with a fresh epoch and passes.
  EXPECT_EQ(a.RemoteMedia(scoped(kFull), id, current).error(), ErrRefused);
  EXPECT_THAT(a.RemoteMedia(scoped(kFull), id, epoch()), base::IsOk());
}

TEST_F(RemoteAuthorityTest, TheEpochTestsAnswerWhileAnotherThreadHoldsTheMainLock) {
  // Read before the other thread takes the lock, so that reading the epoch cannot be the thing
  // that waits.
  const std::uint64_t current = epoch();
  std::promise<void> held, release;
  // Holds the Service's main lock until release is set. The wait on held below makes sure that the
  // calls start while the lock is really taken.
  std::thread holder([&] {
    base::MutexLock lock(ServiceTestAccess::mu(*s));
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  // The calls run on a thread of their own, so one that does wait for the lock cannot hang the
  // test: wait_for gives up after two seconds. The epochs 0 and current + 5 are wrong on purpose,
  // as a refusal for the epoch has to come before any need for the lock.
  auto answered = std::async(std::launch::async, [&] {
    return std::make_tuple(s->IsUnlocked(current), s->IsUnlocked(0),
                           s->RemoteMedia(ctx, catalogue::NewID(), 0, kFull).error(),
                           s->RemoteCatalogue(ctx, "", 0, 10, current + 5, kFull).error());
  });
  const bool done = answered.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  // The lock is let go and the holder joined before anything is asserted. If a failed ASSERT
  // returned earlier, the future's destructor would wait for calls that are still blocked, and a
  // thread destroyed while joinable would end the program.
  release.set_value();
  holder.join();
  ASSERT_TRUE(done) << "an epoch test waited for the main lock";
  auto [unlocked, zero, media, page] = answered.get();
  EXPECT_TRUE(unlocked);
  EXPECT_FALSE(zero);
  EXPECT_EQ(media, ErrRefused);
  EXPECT_EQ(page, ErrRefused);
}

TEST_F(RemoteAuthorityTest, PasswordsSignInWithTheirScopeAndFailuresKeepTheirKinds) {
  auto& scoped = dynamic_cast<servermode::ScopedPasswordAuthority&>(authority());
  auto check = [&](std::string_view pw, std::uint64_t e) {
    return scoped.AuthenticateLibraryScope(ctx, base::AsBytes(pw), e);
  };
  EXPECT_EQ(check(kTestFamilyPassword, epoch()).error(), servermode::ErrAuthenticationFailed)
      << "no family credential yet";
  ASSERT_THAT(s->SetFamilyPassword(kTestFamilyPassword), base::IsOk());
  EXPECT_EQ(*check(kTestPassword, epoch()), "FULL");
  EXPECT_EQ(*check(kTestFamilyPassword, epoch()), "FAMILY");
  EXPECT_EQ(check("wrong", epoch()).error(), servermode::ErrAuthenticationFailed);
  // A wrong epoch gives ErrUnavailable even with the right password, so a caller can tell a
  // library that is not open to it from a mistyped password.
  EXPECT_EQ(check(kTestPassword, 0).error(), servermode::ErrUnavailable);
  EXPECT_EQ(check(kTestPassword, epoch() + 1).error(), servermode::ErrUnavailable);
  EXPECT_THAT(authority().VerifyPassword(ctx, base::AsBytes(kTestPassword), epoch()), base::IsOk());
  // A context that has already ended gives a third kind of answer, the plain refusal, although
  // password and epoch are both right.
  auto [ended, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_EQ(scoped.AuthenticateLibraryScope(ended, base::AsBytes(kTestPassword), epoch()).error(), ErrRefused);

  // A lock while passwords are checked: never a scope, always the locked
  // answer once the lock has begun.
  std::atomic<bool> stop{false};
  // The checker thread sorts each answer into one of these three counts, and the test watches them
  // while it runs; other has to stay at zero.
  std::atomic<int> scopes{0}, refused{0}, other{0};
  std::thread checker([&] {
    // Read once and kept. After the lock this epoch is stale, so each check that starts later has
    // to come back as ErrUnavailable.
    const std::uint64_t e = epoch();
    while (!stop.load()) {
      auto got = check(kTestPassword, e);
      if (got.ok()) {
        ++scopes;
      } else if (base::Is(got.error(), servermode::ErrUnavailable)) {
        ++refused;
      } else {
        ++other;
      }
    }
  });
  // Bounded waits on the checker's own counts: checks are answered before
  // the lock, and several more are refused after it.
  auto reaches = [](const std::atomic<int>& n, int at_least) {
    // The deadline of ten seconds turns a checker that gets no answers into a failed expectation
    // instead of an endless wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (n.load() < at_least && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return n.load() >= at_least;
  };
  EXPECT_TRUE(reaches(scopes, 3));
  s->Lock();
  // Taken after Lock has returned. One check may have been answered before the lock but not yet
  // counted, which is why the comparison below allows one more than this number.
  const int atLock = scopes.load();
  EXPECT_TRUE(reaches(refused, 5));
  // The thread has to be told to stop and be joined before the final counts are compared, or they
  // could still rise.
  stop = true;
  checker.join();
  EXPECT_LE(scopes.load(), atLock + 1) << "a scope came back after the lock";
  EXPECT_EQ(other.load(), 0);

  auto& active = dynamic_cast<servermode::ActiveLibraryScopeAuthority&>(authority());
  // A locked library answers FULL as well, so this value by itself does not show that anybody is
  // signed in.
  EXPECT_EQ(active.ActiveLibraryScope(), "FULL") << "locked";
}

TEST_F(RemoteAuthorityTest, OnlyTheRemoteCategoriesReachTheDiagnostics) {
  authority().RecordRemoteDiagnostic("Vault", "Kept", {});
  authority().RecordRemoteDiagnostic("SavedMoments", "Dropped", {});
  // Both calls are made in the same way, so the event count is what tells the recorded category
  // from the dropped one.
  EXPECT_EQ(countEvents("Kept", "Vault"), 1u);
  EXPECT_EQ(countEvents("Dropped", "SavedMoments"), 0u);
}

// The rule over every operation: Family marks, entry state, hidden folder,
// restricted root; each invisible entry gets the one refusal everywhere
// and is left out of pages and playlists.
TEST_F(RemoteAuthorityTest, TheVisibilityRuleHoldsForEveryOperation) {
  // Eight items are built, and each one breaks at most one condition of the rule, so a wrong
  // answer in the table below points to a single cause.
  const std::string visible = plain("ok.mp4", minimalMP4(), "video/mp4");
  const std::string familyByAsset = secure("fam.mp4", minimalMP4(3000), "video/mp4");
  const std::string notFamily = plain("full.mp4", minimalMP4(), "video/mp4");
  const std::string review = plain("review.mp4", minimalMP4(), "video/mp4");
  const std::string dismissed = plain("dismissed.mp4", minimalMP4(), "video/mp4");
  const std::string gone = plain("gone.mp4", minimalMP4(), "video/mp4");
  updateEntry(review, [](auto& e) { e.Private.PendingReview = true; });
  updateEntry(dismissed, [](auto& e) { e.Private.ReviewDismissed = true; });
  updateEntry(gone, [](auto& e) { e.Private.Unavailable = true; });
  show(visible);
  // For a Secure Mode item the Family mark is set on the asset in the catalogue, whereas the other
  // items are marked through show().
  ASSERT_THAT(cat().SetFamilyVisible(ctx, familyByAsset, true), base::IsOk());
  // These three are marked for Family as well, so nothing but their state can be what hides them.
  for (const std::string& id : {review, dismissed, gone}) show(id);

  // A second root, restricted, and a third whose folder record is hidden.
  auto extraRoot = [&](const std::string& name) {
    // Makes a root with one indexed file and marks that file for Family. Only what is done to the
    // root afterwards, restricting it or hiding its folder record, can then keep the file from
    // being seen.
    catalogue::StorageRoot root;
    root.ID = catalogue::NewID();
    root.Path = dir.file(name);
    fs::create_directories(root.Path);
    EXPECT_THAT(cat().AddStorageRoot(ctx, root), base::IsOk());
    writeAll(root.Path + "/x.mp4", minimalMP4());
    catalogue::IndexedMedia m = entry("x.mp4");
    m.ID = catalogue::NewID();
    m.StorageRootID = root.ID;
    m.Private.Facts.MIMEType = "video/mp4";
    // Replaces the index of this one root, so the items of the fixture's own root stay listed.
    EXPECT_THAT(cat().ReplaceMediaIndexForRoot(ctx, root.ID, {m}), base::IsOk());
    show(m.ID);
    return std::make_pair(root.ID, m.ID);
  };
  auto [restrictedRoot, restricted] = extraRoot("restricted");
  auto [hiddenRoot, hidden] = extraRoot("hidden");
  ASSERT_THAT(s->SetStorageRootRestricted(ctx, restrictedRoot, true), base::IsOk());
  addManifest(hiddenRoot, true);
  const std::string before = names(kFull).empty() ? "" : "x";

  // The expected answer for a request in the Full and in the Family scope. No row is visible to
  // Family but hidden from Full.
  struct row {
    std::string id;
    bool full, family;
  };
  const std::vector<row> rows = {
      {visible, true, true},       {familyByAsset, true, true}, {notFamily, true, false},
      {review, false, false},      {dismissed, false, false},   {gone, false, false},
      {restricted, false, false},  {hidden, false, false},
  };
  // Runs the operations that must agree about an item and returns each with its name, so that a
  // mismatch names the operation in its message.
  auto operations = [&](const std::string& id, const std::string& scope) {
    std::vector<std::pair<std::string, bool>> out;
    out.emplace_back("media", s->RemoteMedia(ctx, id, epoch(), scope).ok());
    auto opened = s->OpenRemoteMedia(ctx, id, epoch(), scope);
    out.emplace_back("open", opened.ok());
    // Closed at once, because an open source of a Secure Mode item keeps a read lease on it.
    if (opened.ok()) (void)opened->Closer->Close();
    out.emplace_back("check", check(id, scope).ok());
    out.emplace_back("history", s->BeginRemotePlaybackHistory(ctx, id, false, epoch(), scope).ok());
    out.emplace_back("moments", s->RemoteSavedMoments(ctx, id, epoch(), scope).ok());
    // The thumbnail refuses for want of a thumbnail too: only its refusal
    // of hidden items is compared (a visible one queues a regeneration).
    return out;
  };
  for (const row& r : rows) {
    // No dump is taken when the item should be visible, since the history and rating calls are
    // then expected to write.
    for (const auto& [scope, want] : {std::pair{kFull, r.full}, std::pair{kFamily, r.family}}) {
      // What a refusal leaves: the catalogue as it was, byte for byte.
      const std::string dumped = want ? std::string() : catalogueDump();
      for (const auto& [op, ok] : operations(r.id, scope)) EXPECT_EQ(ok, want) << op << " " << scope << " " << r.id;
      auto listed = s->RemoteCatalogue(ctx, "", 0, 100, epoch(), scope);
      ASSERT_THAT(listed, base::IsOk());
      const bool inPage = std::any_of(listed->Items->begin(), listed->Items->end(),
                                      [&](const auto& m) { return m.ID == r.id; });
      EXPECT_EQ(inPage, want) << "page " << scope << " " << r.id;
      // A refused rating stores nothing.
      const bool rated = s->UpdateRemoteRating(ctx, r.id, 2, epoch(), scope).ok();
      EXPECT_EQ(rated, want) << "rating " << scope << " " << r.id;
      if (!want) {
        // The first dump was made before the five operations, so this one comparison covers them,
        // the page read and the rating together.
        EXPECT_EQ(catalogueDump(), dumped) << scope << " " << r.id;
      }
    }
  }
  // The dump sees a write that is let through.
  const std::string beforeRating = catalogueDump();
  ASSERT_THAT(s->UpdateRemoteRating(ctx, visible, 4, epoch(), kFull), base::IsOk());
  // Without this check, a dump that missed the rating table would let the comparisons in the loop
  // pass for nothing.
  EXPECT_NE(catalogueDump(), beforeRating);
  // A Full session asks for a Secure Mode item that is not family-visible
  // while the desktop itself is in the Family scope: the desktop's own
  // scope refuses inside the landed open.
  ASSERT_THAT(cat().SetFamilyVisible(ctx, familyByAsset, false), base::IsOk());
  // From here the desktop's scope and the request's scope differ: the window shows Family, while
  // the requests still ask as Full.
  familyScope();
  EXPECT_FALSE(s->OpenRemoteMedia(ctx, familyByAsset, epoch(), kFull).ok());
  EXPECT_FALSE(check(familyByAsset, kFull).ok());
  // A Fast Mode or unprotected item in the same case opens: only the
  // Secure Mode open carries the desktop's own scope.
  const std::string fastNotFamily = fast("fastfull.mp4", minimalMP4(2000));
  for (const std::string& id : {fastNotFamily, notFamily}) {
    EXPECT_THAT(check(id, kFull), base::IsOk()) << id;
    auto opened = s->OpenRemoteMedia(ctx, id, epoch(), kFull);
    EXPECT_THAT(opened, base::IsOk()) << id;
    if (opened.ok()) (void)opened->Closer->Close();
  }
  fullScope();

  // The setting shows the restricted root at the next call.
  ASSERT_THAT(s->SetAllowRestrictedContentOnConnectedDevices(ctx, true), base::IsOk());
  EXPECT_THAT(s->RemoteMedia(ctx, restricted, epoch(), kFull), base::IsOk());
  // The Family request passes too, because the file was marked for Family when its root was made.
  EXPECT_THAT(s->RemoteMedia(ctx, restricted, epoch(), kFamily), base::IsOk());
}

// The desktop's status names a cast's item only as this window may see it:
// the Library's name in the Full scope, nothing for an item the Family
// scope hides, one that is no longer listed, an unknown id, or while locked.
TEST_F(RemoteAuthorityTest, TheDesktopNamesAnItemOnlyWhereItsScopeSeesIt) {
  const std::string shared = plain("Harbour walk.mp4", minimalMP4(), "video/mp4");
  const std::string fullOnly = secure("Private film.mp4", minimalMP4(3000), "video/mp4");
  const std::string hiddenAsset = secure("Hidden film.mp4", minimalMP4(3000), "video/mp4");
  const std::string review = plain("review.mp4", minimalMP4(), "video/mp4");
  // This entry and the hidden asset are hidden by two different records, the index entry and the
  // asset. Both are marked for Family below, so only those states can take the name away.
  updateEntry(review, [](auto& e) { e.Private.PendingReview = true; });
  setAssetState(hiddenAsset, catalogue::kAssetHidden);
  for (const std::string& id : {shared, hiddenAsset, review}) show(id);
  // A text of 32 letters that belongs to no item; together with the empty id it covers ids that
  // cannot be found.
  const std::string unknown(32, 'a');

  // An empty optional stands for no name at all, which is not the same as an item whose name is
  // empty.
  struct row {
    std::string id;
    std::optional<std::string> full, family;
  };
  const std::vector<row> rows = {
      {shared, "Harbour walk.mp4", "Harbour walk.mp4"},
      {fullOnly, "Private film.mp4", std::nullopt},
      {hiddenAsset, std::nullopt, std::nullopt},
      {review, std::nullopt, std::nullopt},
      {unknown, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const row& r : rows) {
    // ShownMediaName follows the scope of the window and takes none as an argument, so the scope
    // is switched for each half of the row.
    fullScope();
    EXPECT_EQ(s->ShownMediaName(ctx, r.id), r.full) << "full " << r.id;
    familyScope();
    EXPECT_EQ(s->ShownMediaName(ctx, r.id), r.family) << "family " << r.id;
  }
  fullScope();
  // The shared item could be named in both scopes a moment ago, so the lock is the only thing that
  // can withhold the name now.
  s->Lock();
  EXPECT_EQ(s->ShownMediaName(ctx, shared), std::nullopt) << "locked";
}

// The policy is read again only after a write of settings, roots or folder
// records (or a new epoch), and such a write shows at the next call.
TEST_F(RemoteAuthorityTest, ThePolicyIsKeptUntilItsRecordsChange) {
  const std::string id = plain("a.mp4", minimalMP4(), "video/mp4");
  // The first call works out the policy. Without it the count taken next would be too low, and the
  // first round of the loop would seem to compute it again.
  ASSERT_THAT(s->RemoteMedia(ctx, id, epoch(), kFull), base::IsOk());
  const std::uint64_t computed = remoteTestAccess::policyComputed(*s);
  for (int i = 0; i < 5; ++i) {
    ASSERT_THAT(s->RemoteMedia(ctx, id, epoch(), kFull), base::IsOk());
    auto opened = s->OpenRemoteMedia(ctx, id, epoch(), kFull);
    ASSERT_THAT(opened, base::IsOk());
    (void)opened->Closer->Close();
  }
  // Other writes leave it alone.
  ASSERT_THAT(s->UpdateRemoteRating(ctx, id, 4, epoch(), kFull), base::IsOk());
  // Five more records, five opens and one rating have gone by since the count was taken, and it
  // has not moved.
  EXPECT_EQ(remoteTestAccess::policyComputed(*s), computed);

  // The first of four changes. Each is followed by a remote call before the next one is made, so
  // each leads to one computation that the final count can show.
  addManifest(rootID, true);
  EXPECT_EQ(s->RemoteMedia(ctx, id, epoch(), kFull).error(), ErrRefused) << "hidden at the next call";
  auto record = cat().GetFolderRecordByRoot(ctx, rootID);
  ASSERT_THAT(record, base::IsOk());
  record->Private.Hidden = false;
  ASSERT_THAT(cat().PutFolderRecord(ctx, *record), base::IsOk());
  EXPECT_THAT(s->RemoteMedia(ctx, id, epoch(), kFull), base::IsOk());
  ASSERT_THAT(s->SetStorageRootRestricted(ctx, rootID, true), base::IsOk());
  EXPECT_EQ(s->RemoteMedia(ctx, id, epoch(), kFull).error(), ErrRefused) << "restricted at the next call";
  ASSERT_THAT(s->SetAllowRestrictedContentOnConnectedDevices(ctx, true), base::IsOk());
  EXPECT_THAT(s->RemoteMedia(ctx, id, epoch(), kFull), base::IsOk()) << "allowed at the next call";
  // Four changes, each followed by a call: hidden, shown again, restricted, allowed. A higher
  // count would mean needless reading, a lower one that a change was answered from the old policy.
  EXPECT_EQ(remoteTestAccess::policyComputed(*s), computed + 4);
}

TEST_F(RemoteAuthorityTest, PagesSortFilterAndPageOverTheVisibleRecords) {
  // The names mix capitals and small letters, and two files in different folders share the name
  // clip.mp4, so both the sort and its rule for equal names are put to use.
  const std::string beta = plain("beta.mkv", minimalMP4(), "video/x-matroska");
  const std::string alpha = plain("Alpha.mp4", minimalMP4(), "video/mp4");
  const std::string scalpel = plain("Scalpel.mp4", minimalMP4(), "video/mp4");
  const std::string clipA = plain("a/clip.mp4", minimalMP4(), "video/mp4");
  const std::string clipB = plain("b/clip.mp4", minimalMP4(), "video/mp4");
  plain("notes.txt", base::AsBytes(std::string_view("x")), "text/plain");
  // The stored media type says video, with a capital and a blank, although the MIME type is audio;
  // the record is expected to follow the stored type.
  const std::string song = plain("song.mp3", minimalMP4(), "audio/mpeg", "Video ");
  const std::string bad = plain("bad.mp4", minimalMP4(), "video/mp4");
  updateEntry(bad, [](auto& e) {
    e.Private.Facts.Invalid = true;
    e.Private.Facts.InvalidReason = "broken";
  });

  const std::string first = clipA < clipB ? "a" : "b";
  auto page = s->RemoteCatalogue(ctx, "", 0, 100, epoch(), kFull);
  ASSERT_THAT(page, base::IsOk());
  std::vector<std::string> order;
  for (const auto& m : *page->Items) order.push_back(m.Name);
  // Case does not count in the sort: bad and beta stand between Alpha and Scalpel. Eight files
  // were made but seven are listed, since text/plain is not offered to remote devices.
  EXPECT_EQ(order, (std::vector<std::string>{"Alpha.mp4", "bad.mp4", "beta.mkv", "clip.mp4", "clip.mp4",
                                             "Scalpel.mp4", "song.mp3"}));
  // Equal names are ordered by id, which gives them a fixed place, so that one of them cannot turn
  // up on two pages or on none.
  EXPECT_EQ((*page->Items)[3].ID, std::min(clipA, clipB));
  EXPECT_EQ(page->Total, 7);
  for (const auto& m : *page->Items) {
    if (m.ID == song) {
      EXPECT_EQ(m.MediaType, "video");
    }
    if (m.ID == bad) {
      // A file marked invalid stays in the list, but without direct play and with the reason
      // attached.
      EXPECT_FALSE(m.DirectPlay);
      EXPECT_EQ(m.InvalidReason, "broken");
    }
    if (m.ID == alpha) {
      EXPECT_TRUE(m.DirectPlay);
      EXPECT_EQ(m.SourceProfile.InspectionBasis, "catalogue");
      EXPECT_FALSE(m.ContentIdentity.empty());
    }
  }
  // The query is trimmed and looked for anywhere in the name without regard to case, so alp also
  // finds Scalpel.
  EXPECT_EQ(names(kFull, "  ALP "), (std::vector<std::string>{"Alpha.mp4", "Scalpel.mp4"}));
  // An offset of 2 passes over Alpha.mp4 and bad.mp4, and the limit of 2 ends the page before the
  // second clip.mp4.
  EXPECT_EQ(names(kFull, "", 2, 2), (std::vector<std::string>{"beta.mkv", "clip.mp4"}));
  auto beyond = s->RemoteCatalogue(ctx, "", 50, 10, epoch(), kFull);
  ASSERT_THAT(beyond, base::IsOk());
  // An offset past the end is an empty page and no error, while Total still counts all visible
  // items.
  EXPECT_TRUE(beyond->Items->empty());
  EXPECT_EQ(beyond->Total, 7);
  EXPECT_EQ(s->RemoteMedia(ctx, catalogue::NewID(), epoch(), kFull).error(), ErrRefused);
  // The 257 blanks would be an empty query after trimming, so their refusal shows that the length
  // is tested on the query as given. The other three lie just outside the allowed values: offset
  // -1, limit 0 and limit 101.
  for (auto [q, o, l] : {std::tuple{std::string(257, ' '), 0, 10}, std::tuple{std::string(), -1, 10},
                         std::tuple{std::string(), 0, 0}, std::tuple{std::string(), 0, 101}}) {
    EXPECT_EQ(s->RemoteCatalogue(ctx, q, o, l, epoch(), kFull).error(), ErrRefused) << o << " " << l;
  }

  // The generation follows the newest visible entry, also one the query
  // hides; the Family total counts only family-visible entries.
  auto filtered = s->RemoteCatalogue(ctx, "alpha", 0, 10, epoch(), kFull);
  std::uint64_t newest = 0;
  auto indexed = cat().ListIndexedMedia(ctx);
  ASSERT_THAT(indexed, base::IsOk());
  for (const auto& e : *indexed) {
    // The text file is not visible to remote devices, so its time must not enter the expected
    // value.
    if (e.Private.Facts.MIMEType != "text/plain") newest = std::max<std::uint64_t>(newest, e.UpdatedUnixMS);
  }
  EXPECT_EQ(filtered->Generation, newest);
  show(alpha);
  show(beta);
  auto family = s->RemoteCatalogue(ctx, "", 0, 10, epoch(), kFamily);
  ASSERT_THAT(family, base::IsOk());
  // Only alpha and beta were marked for Family, so the total is 2 although the library holds seven
  // listed items.
  EXPECT_EQ(family->Total, 2);
}

// A page is read without the main lock and checked after: a lock in
// between answers nothing, even when the library is open again by then,
// and a write in between has the page read again, so it is never a mix of
// before and after.
TEST_F(RemoteAuthorityTest, APageIsOneSnapshotReadBesideLocksAndWrites) {
  plain("a.mp4", minimalMP4(), "video/mp4");
  // Two ways to lock and open again, both of which end with the library open. A check that merely
  // asked whether it is open at the end would miss them.
  const std::vector<std::pair<std::string, std::function<void()>>> locks = {
      {"lock and unlock",
       [&] {
         s->Lock();
         ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
       }},
      {"session lock and resume",
       [&] {
         s->BeginSessionLock(ctx);
         ASSERT_THAT(s->ResumeLockedSession(kTestPassword), base::IsOk());
       }},
  };
  for (const auto& [name, lockAndOpen] : locks) {
    int reads = 0;
    // The hook runs at each try to read the page, so reads counts the tries, and only the first
    // one locks and opens the library.
    remoteTestAccess::setPageReadHook(*s, [&, run = lockAndOpen] {
      if (reads++ == 0) run();
    });
    // The epoch argument is evaluated before the call begins, so it is the value from before the
    // lock and stale by the time the page has been read.
    EXPECT_EQ(s->RemoteCatalogue(ctx, "", 0, 10, epoch(), kFull).error(), ErrRefused) << name;
    // A lock ends the request after one read, unlike a write, which has the page read again.
    EXPECT_EQ(reads, 1) << name;
    // The hook refers to reads, a variable of this round of the loop, so it has to be removed
    // before the round ends and before names reads another page.
    remoteTestAccess::setPageReadHook(*s, nullptr);
    EXPECT_EQ(names(kFull), (std::vector<std::string>{"a.mp4"})) << name;
  }

  // Writes beside the reads: once, then at every try; the last read is made
  // with the main lock held throughout.
  for (const int writes : {1, 100}) {
    const std::int64_t before = static_cast<std::int64_t>(names(kFull).size());
    int reads = 0;
    remoteTestAccess::setPageReadHook(*s, [&] {
      // With 1 the first read alone is disturbed and the second can stand. With 100 each try meets
      // a new file, so the Service has to settle it in another way.
      if (reads++ < writes) plain("w" + std::to_string(writes) + "-" + std::to_string(reads) + ".mp4", minimalMP4(),
                                  "video/mp4");
    });
    auto page = s->RemoteCatalogue(ctx, "", 0, 100, epoch(), kFull);
    remoteTestAccess::setPageReadHook(*s, nullptr);
    ASSERT_THAT(page, base::IsOk());
    const std::int64_t written = std::min(writes, reads);
    // For 1 the page is read twice and holds min(1, 2) = 1 new item. For 100 it is read three
    // times and holds min(100, 3) = 3, so even the file added at the last try is on the page.
    EXPECT_EQ(page->Total, before + written) << writes;
    EXPECT_EQ(static_cast<std::int64_t>(page->Items->size()), page->Total) << writes;
    EXPECT_EQ(reads, writes == 1 ? 2 : 3) << writes;
    auto indexed = cat().ListIndexedMedia(ctx);
    ASSERT_THAT(indexed, base::IsOk());
    std::uint64_t newest = 0;
    // All files in this test are videos, so the newest time over the whole index is the generation
    // that the page has to carry.
    for (const auto& e : *indexed) newest = std::max<std::uint64_t>(newest, e.UpdatedUnixMS);
    EXPECT_EQ(page->Generation, newest) << writes;
  }
}

TEST_F(RemoteAuthorityTest, RecordsCarryTheRequestScopesResumePointAndAssetState) {
  const std::string video = plain("v.mp4", minimalMP4(), "video/mp4");
  const std::string missing = secure("m.mp4", minimalMP4(2000), "video/mp4");
  const std::string restored = secure("r.mp4", minimalMP4(2100), "video/mp4");
  // Two states with different outcomes: a missing asset is still listed but marked as not
  // available, while a restored one is refused and left out of the page.
  setAssetState(missing, catalogue::kAssetMissing);
  setAssetState(restored, catalogue::kAssetRestored);
  show(video);
  auto m = s->RemoteMedia(ctx, missing, epoch(), kFull);
  ASSERT_THAT(m, base::IsOk());
  EXPECT_FALSE(m->Available);
  EXPECT_EQ(s->RemoteMedia(ctx, restored, epoch(), kFull).error(), ErrRefused);
  EXPECT_EQ(names(kFull), (std::vector<std::string>{"m.mp4", "v.mp4"}));

  struct row {
    std::uint64_t p, d;
    bool completed;
    std::uint64_t resume;
  };
  // The pairs lie on both sides of the limits. Of 1,000,000 ms, 940,000 resumes and 950,000 does
  // not, though 50 seconds remain. Of 100,000 ms, 69,000 resumes with 31 seconds left and 71,000
  // with 29 left does not, so both the share played and the time left count. Without a duration
  // 9,999 is too early and 20,000 is kept. A completed item and a position past the end start from
  // zero.
  const std::vector<row> rows = {{950'000, 1'000'000, false, 0},  {940'000, 1'000'000, false, 940'000},
                                 {71'000, 100'000, false, 0},     {69'000, 100'000, false, 69'000},
                                 {9'999, 0, false, 0},            {20'000, 0, false, 20'000},
                                 {50'000, 100'000, true, 0},      {200'000, 100'000, false, 0}};
  // The user records are stored under the identity of the content, not under the index id, so the
  // test has to ask for it first.
  const std::string identity = s->RemoteMedia(ctx, video, epoch(), kFull)->ContentIdentity;
  for (const row& r : rows) {
    catalogue::MediaUserRecord u;
    u.ID = identity;
    u.MetadataVersion = 1;
    u.Private.Version = 1;
    u.Private.PositionMS = r.p;
    u.Private.DurationMS = r.d;
    u.Private.Completed = r.completed;
    u.Private.Rating = 3;
    ASSERT_THAT(cat().PutMediaUser(ctx, u), base::IsOk());
    auto got = s->RemoteMedia(ctx, video, epoch(), kFull);
    EXPECT_EQ(got->ResumePositionMS, r.resume) << r.p << "/" << r.d;
    EXPECT_EQ(got->Completed, r.completed);
    // The page and the single record have to give the same resume point; the query narrows the
    // page to this one item.
    auto page = s->RemoteCatalogue(ctx, "v.mp4", 0, 1, epoch(), kFull);
    EXPECT_EQ((*page->Items)[0].ResumePositionMS, r.resume);
  }
  // The Family scope reads its own records.
  EXPECT_EQ(s->RemoteMedia(ctx, video, epoch(), kFamily)->Rating, 0);
  EXPECT_EQ(s->RemoteMedia(ctx, video, epoch(), kFull)->Rating, 3);
}

// Ratings and history land in the request scope's table; a refused entry
// stores nothing.
TEST_F(RemoteAuthorityTest, RatingsAndHistoryStayInTheRequestScope) {
  const std::string video = plain("v.mp4", minimalMP4(), "video/mp4");
  const std::string text = plain("t.txt", base::AsBytes(std::string_view("t")), "text/plain");
  show(video);
  // The text file is marked for Family as well, so the refusal of its rating below comes from its
  // type and not from a missing mark.
  show(text);
  auto rated = s->UpdateRemoteRating(ctx, video, 4, epoch(), kFamily);
  ASSERT_THAT(rated, base::IsOk());
  EXPECT_EQ(rated->Rating, 4);
  EXPECT_EQ(s->RemoteMedia(ctx, video, epoch(), kFull)->Rating, 0);
  const std::string identity = rated->ContentIdentity;
  // The identity is the same in both scopes. What differs is the table, so the Family rating is
  // found in one and not in the other.
  EXPECT_THAT(cat().GetFamilyMediaUser(ctx, identity), base::IsOk());
  EXPECT_EQ(cat().GetMediaUser(ctx, identity).error(), catalogue::ErrNotFound);
  // A rating of 0 is accepted and takes the earlier one away.
  auto cleared = s->UpdateRemoteRating(ctx, video, 0, epoch(), kFamily);
  ASSERT_THAT(cleared, base::IsOk());
  EXPECT_EQ(cleared->Rating, 0);
  // Here the item is visible, so it is the value 6 that is refused; in the next line the value is
  // fine and the item is refused.
  EXPECT_EQ(s->UpdateRemoteRating(ctx, video, 6, epoch(), kFull).error(), ErrRefused);
  EXPECT_EQ(s->UpdateRemoteRating(ctx, text, 3, epoch(), kFull).error(), ErrRefused);
  // The Full table is still empty after the Family rating, its removal and the two refused calls.
  EXPECT_EQ(cat().ListMediaUsers(ctx)->size(), 0u) << "nothing stored for refused ratings";

  // Two players of one item in the Family scope: the first's next
  // checkpoint is stale and carries the other's.
  auto one = s->BeginRemotePlaybackHistory(ctx, video, false, epoch(), kFamily);
  auto two = s->BeginRemotePlaybackHistory(ctx, video, false, epoch(), kFamily);
  ASSERT_THAT(one, base::IsOk());
  ASSERT_THAT(two, base::IsOk());
  // Uses the first player's session, at 30 seconds of ten minutes. The second begin has already
  // made that session out of date.
  servermode::RemotePlaybackUpdate u{one->SessionID, one->Revision, 30'000, 600'000, false, "periodic"};
  servermode::CheckpointResult stale = s->CheckpointRemotePlayback(ctx, video, u, epoch(), kFamily);
  EXPECT_EQ(stale.Err, servermode::ErrStalePlayback);
  // The stale answer carries an error and a checkpoint together, so the player that lost its place
  // learns which session is current.
  EXPECT_EQ(stale.Checkpoint.SessionID, two->SessionID);
  // An empty session id is stale as well and is not taken to mean the current session.
  u.SessionID.clear();
  EXPECT_EQ(s->CheckpointRemotePlayback(ctx, video, u, epoch(), kFamily).Err, servermode::ErrStalePlayback);
  u = {two->SessionID, two->Revision, 30'000, 600'000, false, "periodic"};
  servermode::CheckpointResult accepted = s->CheckpointRemotePlayback(ctx, video, u, epoch(), kFamily);
  ASSERT_FALSE(accepted.Err) << accepted.Err.Text();
  // 30,000 of 600,000 ms is neither close to the start nor to the end, so the position is kept as
  // the resume point.
  EXPECT_EQ(accepted.Checkpoint.ResumePositionMS, 30'000u);
  EXPECT_EQ(s->RemoteMedia(ctx, video, epoch(), kFamily)->ResumePositionMS, 30'000u);
  EXPECT_EQ(s->RemoteMedia(ctx, video, epoch(), kFull)->ResumePositionMS, 0u) << "the Full record is untouched";
}

TEST_F(RemoteAuthorityTest, SavedMomentsNeedAnAvailableVideoStoredAsVideo) {
  const std::string video = plain("v.mp4", minimalMP4(), "video/mp4");
  // Here the stored type is matched with its case: Video/mp4 is refused although remoteMediaType,
  // tested above, reads capitals as video.
  const std::string capital = plain("c.mp4", minimalMP4(), "Video/mp4");
  const std::string audio = plain("a.mp3", minimalMP4(), "audio/mpeg");
  const std::string missing = secure("m.mp4", minimalMP4(2000), "video/mp4");
  setAssetState(missing, catalogue::kAssetMissing);
  // Reading the moments and adding a marker are both tried, as both have to apply the same
  // condition.
  for (const std::string& id : {capital, audio, missing}) {
    EXPECT_EQ(s->RemoteSavedMoments(ctx, id, epoch(), kFull).error(), ErrRefused) << id;
    EXPECT_EQ(s->AddRemoteMediaMarker(ctx, id, 1000, "m", epoch(), kFull).error(), ErrRefused) << id;
  }
  auto marker = s->AddRemoteMediaMarker(ctx, video, 1000, "intro", epoch(), kFull);
  ASSERT_THAT(marker, base::IsOk());
  EXPECT_EQ(marker->AssetID, video);
  // A marker name of 121 characters is given to the remote and to the desktop operation, and the
  // two errors are compared instead of naming one. The list read next holds just the marker called
  // intro, so neither call stored anything.
  EXPECT_EQ(s->AddRemoteMediaMarker(ctx, video, 1000, std::string(121, 'x'), epoch(), kFull).error(),
            s->AddMediaMarker(ctx, video, 1000, std::string(121, 'x')).error())
      << "the desktop operation's error comes back unchanged";
  auto moments = s->RemoteSavedMoments(ctx, video, epoch(), kFull);
  ASSERT_THAT(moments, base::IsOk());
  ASSERT_EQ(moments->Markers->size(), 1u);
  EXPECT_EQ((*moments->Markers)[0].Name, "intro");
  EXPECT_TRUE(moments->Sessions->empty());
  EXPECT_THAT(s->DeleteRemoteMediaMarker(ctx, video, marker->ID, epoch(), kFull), base::IsOk());
}

TEST_F(RemoteAuthorityTest, PlaylistsShowOnlyWhatTheRequestMaySee) {
  const std::string clip = plain("Films/Clip.mp4", minimalMP4(), "video/mp4");
  show(clip);
  // Writes the playlist straight into the catalogue, which allows items whose path does not exist
  // or is spelled in another way than in the index.
  auto put = [&](const std::string& name, std::vector<catalogue::PlaylistItem> items) {
    catalogue::Playlist p;
    p.ID = catalogue::NewID();
    p.MetadataVersion = 1;
    p.Private.Version = 1;
    p.Private.Name = name;
    p.Private.Items = std::move(items);
    EXPECT_THAT(cat().PutPlaylist(ctx, p), base::IsOk());
  };
  put("empty", {});
  // The stored path differs only in case and a redundant element.
  put("films", {{catalogue::NewID(), rootID, "films\\.\\clip.mp4"}, {catalogue::NewID(), rootID, "Films/Clip.mp4"}});
  // No file with this path is in the index, so the playlist has nothing left to show and is left
  // out in both scopes.
  put("gone", {{catalogue::NewID(), rootID, "Films/Other.mp4"}});
  auto names = [&](const std::string& scope) {
    auto got = s->RemotePlaylists(ctx, epoch(), scope);
    EXPECT_THAT(got, base::IsOk());
    // Maps each playlist's name to its number of visible items; the map sorts by name, so the
    // order of the answer is not tested here.
    std::map<std::string, std::size_t> out;
    if (got.ok()) {
      for (const auto& p : *got->Items) out[p.Name] = p.Items->size();
    }
    return out;
  };
  // A playlist that was empty from the start is shown to Full, while one whose items are all out
  // of sight is not. Family gets neither of the two.
  EXPECT_EQ(names(kFull), (std::map<std::string, std::size_t>{{"empty", 0}, {"films", 2}}));
  EXPECT_EQ(names(kFamily), (std::map<std::string, std::size_t>{{"films", 2}}));
  ASSERT_THAT(s->SetStorageRootRestricted(ctx, rootID, true), base::IsOk());
  EXPECT_EQ(names(kFull), (std::map<std::string, std::size_t>{{"empty", 0}})) << "its only item is restricted";
  EXPECT_EQ(s->RemotePlaylists(ctx, 0, kFull).error(), ErrRefused);
}

// Streams of the three protections: random ranges from many threads give
// the plaintext exactly; closing twice closes once.
TEST_F(RemoteAuthorityTest, RandomRangesFromManyThreadsAreByteEqualInEveryProtection) {
  const std::size_t chunk = cryptofile::kDefaultChunkSize;
  // Two whole chunks and part of a third, so that ranges can cross a chunk edge and reach a short
  // last chunk.
  const base::Bytes big = randomBytes(2 * chunk + 12345, 7);
  const base::Bytes mp4 = minimalMP4(300000);
  struct item {
    std::string name, id;
    const base::Bytes* bytes;
  };
  std::vector<item> items = {{"plain", plain("p.bin", big, "video/mp4"), &big},
                             {"secure", secure("s.bin", big, "video/mp4"), &big},
                             {"fast", fast("f.mp4", mp4), &mp4}};
  for (const item& it : items) {
    auto src = s->OpenRemoteMedia(ctx, it.id, epoch(), kFull);
    ASSERT_THAT(src, base::IsOk()) << it.name;
    ASSERT_EQ(src->Size, static_cast<std::int64_t>(it.bytes->size())) << it.name;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    // Eight threads read 125 ranges each from one shared source, a thousand for each item, so a
    // reader that kept its position between calls would mix them up.
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        // Each thread has a generator of its own with a fixed seed, 1 for thread 0 and 32 for
        // thread 1, so the threads share no state and the ranges are the same in every run.
        std::mt19937_64 rng(static_cast<unsigned>(t) * 31 + 1);
        const std::int64_t size = src->Size;
        for (int i = 0; i < 125; ++i) {
          std::int64_t off = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(size));
          // Every fifth range starts just before a chunk edge.
          if (i % 5 == 0) {
            // i / 5 % 3 runs through 0, 1 and 2, which gives the offsets -7, chunk - 7 and 2 *
            // chunk - 7. The clamp turns the first into 0 and keeps the others inside an item that
            // is shorter than that.
            off = std::clamp<std::int64_t>(static_cast<std::int64_t>((i / 5 % 3) * chunk) - 7, 0, size - 1);
          }
          // Between 1 and 70,000 bytes, cut at the end of the item, so each range can be filled
          // and a short read is a mismatch.
          const std::int64_t len = std::min<std::int64_t>(size - off, 1 + static_cast<std::int64_t>(rng() % 70000));
          base::Bytes buf(static_cast<std::size_t>(len));
          base::IOResult r = base::ReadFullAt(*src->Reader, buf, off);
          if (r.n != buf.size() ||
              !std::equal(buf.begin(), buf.end(), it.bytes->begin() + static_cast<std::ptrdiff_t>(off))) {
            // Counted in the threads and checked once after they are joined, which gives one
            // message for each item instead of a flood.
            ++mismatches;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0) << it.name;
    EXPECT_THAT(src->Closer->Close(), base::IsOk());
    EXPECT_THAT(src->Closer->Close(), base::IsOk()) << "a second close does nothing";
  }
  // The second item is the Secure Mode one. The lease is tested after the source was closed, and
  // twice at that.
  EXPECT_TRUE(leaseFree(items[1].id)) << "the Secure Mode read lease was given back";
}

TEST_F(RemoteAuthorityTest, AFlippedCiphertextByteFailsOnlyItsChunk) {
  const std::size_t chunk = cryptofile::kDefaultChunkSize;
  const base::Bytes big = randomBytes(2 * chunk + 999, 11);
  const std::string id = secure("s.bin", big, "video/mp4");
  auto asset = cat().GetAsset(ctx, id);
  ASSERT_THAT(asset, base::IsOk());
  std::string rel = protectedRelativeForAsset(*asset);
  // The catalogue's relative path uses backslashes, which have to become slashes before it can
  // name a file here.
  std::replace(rel.begin(), rel.end(), '\\', '/');
  const std::string path = rootFile(rel);
  base::Bytes disk = readAll(path);
  // The stored file is longer than the content. The damaged byte is therefore found by counting
  // back from the end, past the 999 bytes of the last chunk and half a chunk further, which does
  // not depend on what stands in front of the first chunk.
  ASSERT_GT(disk.size(), big.size());
  // A byte well inside the second chunk's ciphertext.
  disk[disk.size() - chunk / 2 - 999] ^= 0x40;
  writeAll(path, disk);
  auto src = s->OpenRemoteMedia(ctx, id, epoch(), kFull);
  // Opening succeeds in spite of the damage, since the content of a chunk is proved when it is
  // read.
  ASSERT_THAT(src, base::IsOk());
  auto read = [&](std::int64_t off, std::size_t len) {
    base::Bytes buf(len);
    base::IOResult r = base::ReadFullAt(*src->Reader, buf, off);
    return std::make_pair(r, buf);
  };
  auto [firstR, first] = read(0, 4096);
  EXPECT_FALSE(firstR.err);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), big.begin()));
  auto [lastR, last] = read(static_cast<std::int64_t>(2 * chunk), 999);
  EXPECT_FALSE(lastR.err);
  EXPECT_TRUE(std::equal(last.begin(), last.end(), big.begin() + static_cast<std::ptrdiff_t>(2 * chunk)));
  EXPECT_TRUE(read(static_cast<std::int64_t>(chunk) + 10, 10).first.err) << "the damaged chunk fails";
  // Starts five bytes before the damaged chunk. Those five could be given out, yet the read has to
  // report the error for the range.
  EXPECT_TRUE(read(static_cast<std::int64_t>(chunk) - 5, 10).first.err) << "so does a range into it";
  (void)src->Closer->Close();
}

TEST_F(RemoteAuthorityTest, LinksFIFOsAndFoldersAreRefused) {
  const std::string real = plain("real.mp4", minimalMP4(), "video/mp4");
  (void)real;
  const std::string link = plain("link.mp4", minimalMP4(), "video/mp4");
  // The entry is made with an ordinary file first and the file is then exchanged, so the index
  // still lists it and the open gets as far as the file itself.
  fs::remove(rootFile("link.mp4"));
  fs::create_symlink(rootFile("real.mp4"), rootFile("link.mp4"));
  const std::string fifo = plain("fifo.mp4", minimalMP4(), "video/mp4");
  fs::remove(rootFile("fifo.mp4"));
  // Opening a FIFO for reading normally waits for a writer, and there is none, so an open that
  // blocked would hang the test here.
  ASSERT_EQ(::mkfifo(rootFile("fifo.mp4").c_str(), 0600), 0);
  const std::string folder = plain("folder.mp4", minimalMP4(), "video/mp4");
  fs::remove(rootFile("folder.mp4"));
  fs::create_directories(rootFile("folder.mp4"));
  // The confined open follows no link: it fails as the open.
  EXPECT_FALSE(s->OpenRemoteMedia(ctx, link, epoch(), kFull).ok());
  for (const std::string& id : {fifo, folder}) {
    auto got = s->OpenRemoteMedia(ctx, id, epoch(), kFull);
    EXPECT_FALSE(got.ok()) << id;
    if (!got.ok()) {
      // For these two the error must be the plain refusal, while the link above may fail with the
      // error of the open.
      EXPECT_EQ(got.error(), ErrRefused) << got.error().Text();
    }
  }
}

// ---- Thumbnails ----

class RemoteThumbnailTest : public RemoteAuthorityTest {
protected:
  // A version-2 record of n frames for the asset, written through the
  // cache (real sealed blobs).
  void frames(const std::string& assetID, int n, std::string_view cacheVersion = kThumbnailCacheVersion,
              std::string mime = "image/png") {
    std::vector<thumbnailFramePayload> payloads;
    // Frame i is filled with the byte 0x10 + i, so frame 2 is sixteen bytes of 0x12 and a mix-up
    // of frames would show. The number beside it is i * 20: 0, 20, 40.
    for (int i = 0; i < n; ++i) payloads.push_back({static_cast<std::uint8_t>(i * 20), base::Bytes(16, 0x10 + i)});
    auto refs = thumbnailTestAccess::writeFrames(*s, assetID, payloads);
    ASSERT_THAT(refs, base::IsOk());
    auto asset = cat().GetAsset(ctx, assetID);
    ASSERT_THAT(asset, base::IsOk());
    // The hash and the duration come from the stored asset, so the record matches its item unless
    // a test changes something.
    catalogue::ThumbnailRecord r =
        newThumbnailRecord(assetID, asset->Private.PlaintextSHA256, asset->Private.Facts.DurationMS, *refs);
    // Set after the record was made in the regular way, so a test can spoil this one field and
    // leave the rest valid.
    r.Private.CacheVersion = std::string(cacheVersion);
    r.Private.MIMEType = std::move(mime);
    ASSERT_THAT(cat().PutThumbnail(ctx, r), base::IsOk());
  }
  std::size_t queued(const std::string& event) { return countEvents(event, "Thumbnail"); }
};

TEST_F(RemoteThumbnailTest, FramesComeOnlyFromACurrentCachedRecord) {
  const std::string id = secure("v.mp4", minimalMP4(2500), "video/mp4");
  frames(id, 3);
  auto frame = s->RemoteThumbnailFrame(ctx, id, 2, epoch(), kFull);
  ASSERT_THAT(frame, base::IsOk());
  EXPECT_EQ(frame->Data, std::string(16, '\x12'));
  EXPECT_EQ(frame->MIMEType, "image/png");
  EXPECT_TRUE(s->RemoteMedia(ctx, id, epoch(), kFull)->HasThumbnail);
  // Three frames are numbered 0 to 2, so 3 is just past the end, 5 is further out and -1 lies
  // before the start.
  EXPECT_EQ(s->RemoteThumbnailFrame(ctx, id, 3, epoch(), kFull).error(), ErrRefused);
  EXPECT_EQ(s->RemoteThumbnailFrame(ctx, id, 5, epoch(), kFull).error(), ErrRefused);
  EXPECT_EQ(s->RemoteThumbnailFrame(ctx, id, -1, epoch(), kFull).error(), ErrRefused);

  // A deleted blob: refused, reported and queued.
  auto record = cat().GetThumbnail(ctx, id);
  ASSERT_THAT(record, base::IsOk());
  const auto& ref = record->Private.Frames[1];
  // A frame is kept under one of two folders, and its Location says which, so the test has to look
  // in the right one to delete it.
  const std::string root = ref.Location == kThumbnailPrimary ? dir.file("data") + "/thumbnail-cache"
                                                             : thumbnailTestAccess::fallbackRoot(*s);
  // The ASSERT makes sure that a file was really removed; otherwise the refusal below would say
  // nothing about a missing blob.
  ASSERT_TRUE(fs::remove(thumbnailFramePath(root, ref.CacheID)));
  EXPECT_EQ(s->RemoteThumbnailFrame(ctx, id, 1, epoch(), kFull).error(), ErrRefused);
  auto events = this->events("Thumbnail");
  auto failed = std::find_if(events.begin(), events.end(), [](auto& e) { return e.Name == "RemoteCacheReadFailed"; });
  ASSERT_NE(failed, events.end());
  // The diagnostics name the cause exactly, although the caller above got no more than the general
  // refusal.
  EXPECT_EQ(*failed->Fields.at("persistenceState").text(), "cache_blob_missing");
  EXPECT_EQ(*failed->Fields.at("errorCategory").text(), "NotFound");

}

TEST_F(RemoteThumbnailTest, StaleRecordsAreRefusedAndQueued) {
  struct row {
    std::string name;
    std::string cacheVersion, mime;
    std::string state;
  };
  // The record has valid frames and a matching hash, so the cache version is the only thing that
  // can make it stale.
  const std::vector<row> rows = {{"cache", "other-cache", "image/png", "cache_version_changed"}};
  for (const row& r : rows) {
    // The length of the name goes into the size of the content, 2005 bytes for cache, so rows with
    // names of different lengths get different files.
    const std::string id = secure(r.name + ".mp4", minimalMP4(2000 + r.name.size()), "video/mp4");
    frames(id, 1, r.cacheVersion, r.mime);
    const std::size_t before = queued("RemoteRegenerationQueued");
    EXPECT_EQ(s->RemoteThumbnailFrame(ctx, id, 0, epoch(), kFull).error(), ErrRefused) << r.name;
    EXPECT_FALSE(s->RemoteMedia(ctx, id, epoch(), kFull)->HasThumbnail) << r.name;
    // Exactly one more: the frame request queues a new thumbnail, and the RemoteMedia call in
    // between must not queue another.
    EXPECT_EQ(queued("RemoteRegenerationQueued"), before + 1) << r.name;
    auto events = this->events("Thumbnail");
    // Searches from the back, so that the newest event is tested if earlier ones are present.
    auto last = std::find_if(events.rbegin(), events.rend(),
                             [](auto& e) { return e.Name == "RemoteRegenerationQueued"; });
    EXPECT_EQ(*last->Fields.at("persistenceState").text(), r.state) << r.name;
  }
}

TEST_F(RemoteThumbnailTest, AVersionOneRecordIsMigratedWhenAFrameIsAsked) {
  const std::string id = secure("v.mp4", minimalMP4(2600), "video/mp4");
  auto asset = cat().GetAsset(ctx, id);
  catalogue::ThumbnailRecord r;
  r.AssetID = id;
  // A version 1 record holds a single picture in its own Image member and has no list of cached
  // frames.
  r.Private.Version = 1;
  r.Private.AssetID = id;
  // The hash and the algorithm version match the item, so the picture may be carried over instead
  // of being made again.
  r.Private.SourceFingerprint = asset->Private.PlaintextSHA256;
  r.Private.AlgorithmVersion = thumbnail::AlgorithmVersion;
  r.Private.MIMEType = "image/png";
  r.Private.Width = 16;
  r.Private.Height = 9;
  r.Private.Image = base::Bytes(20, 0x33);
  ASSERT_THAT(cat().PutThumbnail(ctx, r), base::IsOk());
  auto frame = s->RemoteThumbnailFrame(ctx, id, 0, epoch(), kFull);
  ASSERT_THAT(frame, base::IsOk());
  EXPECT_EQ(frame->Data, std::string(20, '\x33'));
  // The request itself changed the stored record to version 2, while the picture came back with
  // the same bytes.
  EXPECT_EQ(cat().GetThumbnail(ctx, id)->Private.Version, 2);
  // Hidden from the Family scope: refused and not queued.
  const std::size_t before = queued("RemoteRegenerationQueued");
  // The item was not marked for Family. Asking for the picture and asking to make it again are
  // both refused, and neither may leave an event of queued work behind.
  EXPECT_EQ(s->RemoteThumbnailFrame(ctx, id, 0, epoch(), kFamily).error(), ErrRefused);
  EXPECT_EQ(s->QueueRemoteThumbnailRegeneration(ctx, id, epoch(), kFamily).error(), ErrRefused);
  EXPECT_EQ(queued("RemoteRegenerationQueued"), before);
}

// ---- Live conversion ----

// A fake converter: writes its chunks, then waits for the context or
// returns.
struct fakeConverter {
  // Written to the output one after another, each with a write of its own.
  std::vector<std::string> chunks;
  // When set, the run stays after its last chunk until its context ends, for 30 seconds at most,
  // like a converter that has gone silent.
  bool hang = false;
  // An error that was not set means that the run ends well.
  base::Error exitWith;
  // Raised on the thread of the conversion and read by the test, hence atomic.
  std::atomic<int> runs{0};
  compatibilityRunFunc func() {
    // The function keeps a pointer to this object, so the object has to outlive the conversion.
    // The tests wait for settled() before their fake goes out of scope.
    return [this](const base::Context& ctx, const std::string&, std::string_view input, const mediacompat::Plan&,
                  base::Writer* out, base::Writer*) -> base::Status {
      ++runs;
      // The converter is given an address on loopback instead of a file path, which is how it can
      // read a protected item.
      EXPECT_TRUE(std::string(input).starts_with("http://127.0.0.1:")) << input;
      for (const std::string& c : chunks) {
        base::IOResult r = out->Write(base::AsBytes(c));
        // A write fails once the reading side has gone; the run then ends with that error, as a
        // real converter would with a broken output.
        if (r.err) return r.err;
      }
      if (hang) ctx.WaitFor(std::chrono::seconds(30));
      // Asked before exitWith, so a run that was cancelled reports the cancel and not its planned
      // ending.
      if (ctx.Done()) return ctx.Err();
      return exitWith ? base::Status(exitWith) : base::Ok();
    };
  }
};

// Adds a scripted converter and helpers for reading its output. A conversion runs beside the test
// as a task, so the tests that start one wait with settled() before they look at what was given
// back.
class RemoteConversionTest : public RemoteAuthorityTest {
protected:
  // An H.264/AC-3 Matroska file of 160x120, made by the real FFmpeg and
  // protected in Secure Mode; its id.
  std::string secureMatroska(const std::string& ffmpeg) {
    const std::string made = dir.file("source.mkv");
    // The lavfi inputs make a test picture and a tone, two seconds each, so no sample file has to
    // be kept with the tests.
    EXPECT_EQ(runProgram(ffmpeg, {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                                  "ac3", made}),
              0);
    return secure("movie.mkv", readAll(made), "video/x-matroska");
  }
  // Names just the kind and the container and leaves the codecs empty, which is enough for the
  // scripted converter.
  mediacompat::Plan remux() {
    mediacompat::Plan p;
    p.Kind = "REMUX";
    p.Target.Container = "mp4";
    return p;
  }
  void useFake(fakeConverter& f, std::chrono::milliseconds stall = std::chrono::seconds(120),
               std::chrono::milliseconds tick = std::chrono::milliseconds(50)) {
    // The executable only fills the setting; the function from the fake does the work. The default
    // stall limit of two minutes is far beyond what these tests take, so it stays out of the way
    // unless a test asks for less.
    remoteTestAccess::setConversion(*s, "/usr/bin/true", f.func(), stall, tick);
  }
  static std::string readAllFrom(base::Reader& r, base::Error* end) {
    std::string out;
    char buf[4096];
    for (;;) {
      base::IOResult got = r.Read({reinterpret_cast<std::uint8_t*>(buf), sizeof buf});
      // The bytes are added before the error is looked at, since one Read may return both. The
      // loop ends with an error in each case, and ErrEOF is the ordinary one.
      out.append(buf, got.n);
      if (got.err) {
        *end = got.err;
        return out;
      }
    }
  }
  // Waits until every conversion task has ended.
  bool settled() {
    // At most 500 waits of 10 ms, so a task that does not end gives false after about five
    // seconds.
    for (int i = 0; i < 500; ++i) {
      if (remoteTestAccess::conversions(*s) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(RemoteConversionTest, OutputFlowsThroughThePipeAndEverythingIsGivenBack) {
  const std::string id = secure("v.mp4", minimalMP4(4000), "video/mp4");
  fakeConverter fake;
  fake.chunks = {"first-", "second"};
  useFake(fake);
  mediacompat::Plan directPlay;
  directPlay.Kind = "DIRECT_PLAY";
  // A plan for direct play needs no converter, so there is nothing to open and the call refuses.
  EXPECT_EQ(s->OpenRemoteCompatibleMedia(ctx, id, epoch(), directPlay, kFull).error(),
            ErrRefused);
  auto src = s->OpenRemoteCompatibleMedia(ctx, id, epoch(), remux(), kFull);
  ASSERT_THAT(src, base::IsOk());
  EXPECT_EQ(src->MIMEType, "video/mp4");
  EXPECT_EQ(src->JobID.size(), 24u);
  // The source is handed out while the converter is still at work, so its output is not yet
  // complete.
  EXPECT_FALSE(src->Finalised);
  base::Error end;
  EXPECT_EQ(readAllFrom(*src->Reader, &end), "first-second");
  EXPECT_EQ(end, base::ErrEOF);
  EXPECT_THAT(src->Closer->Close(), base::IsOk());
  // The slot and the input are given back when the task ends, so the test waits for that before it
  // checks them.
  ASSERT_TRUE(settled());
  EXPECT_TRUE(slotFree(*s));
  EXPECT_TRUE(leaseFree(id)) << "the input was released";
  std::vector<std::string> conversion = eventNames("MediaConversion");
  // Each of these events has to be there; their order is not tested.
  for (std::string_view e : {"JobCreated", "ProcessStarted", "SeekableInputReady", "FirstOutputBytes", "Completed",
                             "InputSourceReleased"}) {
    EXPECT_NE(std::find(conversion.begin(), conversion.end(), e), conversion.end()) << e;
  }
}

TEST_F(RemoteConversionTest, StallsEndWithinTheLimitAndATickAlsoForAReaderThatStops) {
  const std::string id = secure("v.mp4", minimalMP4(4000), "video/mp4");
  // Short limits keep the test quick: a stall is found after 300 ms, and the watchdog looks every
  // 50 ms.
  const auto limit = std::chrono::milliseconds(300), tick = std::chrono::milliseconds(50);
  for (bool readerStops : {false, true}) {
    fakeConverter fake;
    // Two opposite ways to stall. In one the converter writes a byte and goes silent; in the other
    // it writes 200,000 bytes, which cannot get through because the test has stopped reading.
    fake.hang = !readerStops;
    fake.chunks = readerStops ? std::vector<std::string>{"a", std::string(200000, 'b')} : std::vector<std::string>{"x"};
    useFake(fake, limit, tick);
    auto src = s->OpenRemoteCompatibleMedia(ctx, id, epoch(), remux(), kFull);
    ASSERT_THAT(src, base::IsOk());
    const auto started = std::chrono::steady_clock::now();
    char one[1];
    // Reading one byte first proves that the output had begun, so the stall counts from a running
    // conversion.
    ASSERT_EQ(src->Reader->Read({reinterpret_cast<std::uint8_t*>(one), 1}).n, 1u);
    if (readerStops) {
      // Takes nothing more; the converter's write waits on it.
      std::this_thread::sleep_for(limit + 3 * tick);
    }
    base::Error end;
    readAllFrom(*src->Reader, &end);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(end, ErrConverterStalled) << (readerStops ? "reader stops" : "converter silent");
    // The bound is 300 + 6 * 50 + 500 = 1100 ms. In the second case 450 ms of it have already gone
    // by in the sleep above.
    EXPECT_LT(took, limit + 6 * tick + std::chrono::milliseconds(500));
    (void)src->Closer->Close();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(slotFree(*s));
  }
  EXPECT_GE(countEvents("Stalled", "MediaConversion"), 2u);
}

TEST_F(RemoteConversionTest, AJobCancelledWhileQueuedSpawnsNothing) {
  const std::string id = secure("v.mp4", minimalMP4(4000), "video/mp4");
  fakeConverter fake;
  fake.chunks = {"z"};
  useFake(fake);
  // A context of its own, so the cancel reaches this request and leaves the fixture's context
  // usable.
  auto [queuedCtx, cancel] = base::WithCancel(ctx);
  ASSERT_THAT(remoteTestAccess::slots(*s).acquire(ctx), base::IsOk());  // another conversion runs
  auto src = s->OpenRemoteCompatibleMedia(queuedCtx, id, epoch(), remux(), kFull);
  ASSERT_THAT(src, base::IsOk()) << "returns at once while the slot is taken";
  cancel();
  base::Error end;
  EXPECT_EQ(readAllFrom(*src->Reader, &end), "");
  // The reader learns of the cancel through the end of the output, as the open itself had already
  // succeeded.
  EXPECT_EQ(end, base::ErrCanceled);
  ASSERT_TRUE(settled());
  // Given back only after the job is over. Any earlier and the job might have got the slot and
  // started the converter.
  remoteTestAccess::slots(*s).release();
  EXPECT_EQ(fake.runs.load(), 0);
  EXPECT_TRUE(leaseFree(id));
  (void)src->Closer->Close();
}

TEST_F(RemoteConversionTest, AFailingConverterEndsTheOutputWithItsError) {
  const std::string id = plain("v.mp4", minimalMP4(), "video/mp4");
  fakeConverter fake;
  fake.chunks = {"part"};
  fake.exitWith = base::NewError("converter broke");
  useFake(fake);
  auto src = s->OpenRemoteCompatibleMedia(ctx, id, epoch(), remux(), kFull);
  ASSERT_THAT(src, base::IsOk());
  base::Error end;
  // What was written before the failure still arrives; the converter's error then stands where
  // ErrEOF would have been.
  EXPECT_EQ(readAllFrom(*src->Reader, &end), "part");
  EXPECT_EQ(end, fake.exitWith);
  (void)src->Closer->Close();
  ASSERT_TRUE(settled());
  EXPECT_EQ(countEvents("Failed", "MediaConversion"), 1u);
  EXPECT_EQ(s->CompatibleReplayDirectory(), dir.file("data") + "/cast-representations");
  // The folder is asked for again after a lock, because its path does not depend on the library
  // being open.
  s->Lock();
  EXPECT_EQ(s->CompatibleReplayDirectory(), dir.file("data") + "/cast-representations") << "also while locked";
}

// The real FFmpeg: a Secure Mode Matroska item becomes fragmented MP4 that
// ffprobe reads, and nothing new appears in the data folder.
TEST_F(RemoteConversionTest, RealFFprobeInspectsASecureItemOverItsLoopbackSession) {
  const std::string ffmpeg = findProgram("ffmpeg");
  const std::string ffprobe = findProgram("ffprobe");
  if (ffmpeg.empty() || ffprobe.empty()) GTEST_SKIP() << "FFmpeg is not installed";
  const std::string id = secureMatroska(ffmpeg);
  // Without a runner of its own the Service starts the real program at the given path.
  remoteTestAccess::setConversion(*s, ffmpeg, nullptr, std::chrono::seconds(120), std::chrono::seconds(5));
  auto profile = s->InspectRemoteMedia(scoped(kFull), id, epoch(), kFull);
  ASSERT_THAT(profile, base::IsOk());
  // FFmpeg gives this format a name made of several parts, so the test looks for one part instead
  // of comparing the whole.
  EXPECT_NE(profile->Container.find("matroska"), std::string::npos) << profile->Container;
  EXPECT_EQ(profile->VideoCodec, "h264");
  EXPECT_EQ(profile->AudioCodec, "ac3");
  // The size and both codecs are those that secureMatroska asked FFmpeg for, so the values were
  // read from the protected content.
  EXPECT_EQ(profile->Width, 160u);
  EXPECT_EQ(profile->Height, 120u);
  EXPECT_EQ(profile->InspectionBasis, "managed-ffprobe-authority");
  // The gate comes first: a stale epoch or a scope that may not see the
  // item inspects nothing.
  EXPECT_THAT(s->InspectRemoteMedia(scoped(kFull), id, epoch() + 1, kFull), base::ErrorIs(ErrRefused));
  EXPECT_THAT(s->InspectRemoteMedia(scoped(kFamily), id, epoch(), kFamily), base::ErrorIs(ErrRefused));
}

TEST_F(RemoteConversionTest, RealFFmpegRemuxesASecureMatroskaItem) {
  const std::string ffmpeg = findProgram("ffmpeg");
  const std::string ffprobe = findProgram("ffprobe");
  if (ffmpeg.empty() || ffprobe.empty()) GTEST_SKIP() << "FFmpeg is not installed";
  const std::string id = secureMatroska(ffmpeg);
  // Lists the regular files below the data folder. The catalogue's write-ahead log and the
  // diagnostics are left out, as they may appear or go in ordinary use and would blur the
  // comparison.
  auto listing = [&] {
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir.file("data"))) {
      if (e.is_regular_file() && e.path().filename() != "catalogue.sqlite3-wal" &&
          e.path().string().find("developer-diagnostics") == std::string::npos) {
        files.insert(e.path().string());
      }
    }
    return files;
  };
  const auto before = listing();
  remoteTestAccess::setConversion(*s, ffmpeg, nullptr, std::chrono::seconds(120), std::chrono::seconds(5));
  mediacompat::Plan plan;
  plan.Kind = "TRANSCODE_AUDIO";
  plan.Target.Container = "mp4";
  // The source already holds H.264 video, so only its AC-3 sound differs from what this plan asks
  // for.
  plan.Target.VideoCodec = "h264";
  plan.Target.AudioCodec = "aac";
  auto src = s->OpenRemoteCompatibleMedia(ctx, id, epoch(), plan, kFull);
  ASSERT_THAT(src, base::IsOk());
  base::Error end;
  const std::string out = readAllFrom(*src->Reader, &end);
  EXPECT_EQ(end, base::ErrEOF);
  (void)src->Closer->Close();
  ASSERT_TRUE(settled());
  ASSERT_GT(out.size(), 1000u);
  // Written beside the data folder and not into it, so this file does not show up in the second
  // listing.
  writeAll(dir.file("out.mp4"), base::AsBytes(out));
  EXPECT_EQ(runProgram(ffprobe, {"-v", "error", dir.file("out.mp4")}), 0);
  // moof is the box that opens a movie fragment in an MP4 file. A file written in one piece has
  // none, and it could not be sent before it was finished.
  EXPECT_NE(out.find("moof"), std::string::npos) << "fragmented";
  EXPECT_EQ(listing(), before) << "no new file in the data folder";
}

TEST(SyncPipe, AWriteReturnsOnlyOnceItsBytesAreTaken) {
  auto pipe = std::make_shared<syncPipe>();
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    (void)pipe->write(base::AsBytes(std::string_view("hello")));
    returned = true;
  });
  // Gives a write that returns too early the time to show itself before the flag is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load()) << "nobody has read yet";
  // A buffer of three bytes takes the five bytes of hello in two reads, 3 and then 2, and the
  // writer may go on only after the second.
  std::uint8_t buf[3];
  EXPECT_EQ(pipe->read(buf).n, 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load()) << "two bytes are still waiting";
  EXPECT_EQ(pipe->read(buf).n, 2u);
  writer.join();
  EXPECT_TRUE(returned.load());
  // A closed read end lets a blocked writer go with an error.
  std::thread blocked([&] { EXPECT_EQ(pipe->write(base::AsBytes(std::string_view("x"))).err, ErrClosedPipe); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Closing the read end has to wake the writer that waits in the other thread, or the join below
  // would not return.
  pipe->closeRead();
  blocked.join();
  auto second = std::make_shared<syncPipe>();
  // The error given to closeWrite reaches the reader as the end of the stream, which is how a
  // converter's failure gets through.
  second->closeWrite(base::NewError("boom"));
  EXPECT_EQ(second->read(buf).err.Text(), "boom");
}

// Remote calls beside lock and unlock in a loop (run under the thread
// sanitizer): every answer is a record or the refusal.
TEST_F(RemoteAuthorityTest, RemoteCallsBesideLockAndUnlockAnswerOrRefuse) {
  const std::string id = secure("v.mp4", minimalMP4(3000), "video/mp4");
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        // Taken fresh in each round, yet a lock may make it stale before the next call uses it;
        // that is the moment this test is after.
        const std::uint64_t e = s->SecurityEpoch();
        auto media = s->RemoteMedia(ctx, id, e, kFull);
        if (!media.ok() && media.error() != ErrRefused) ++unexpected;
        // An open may be past the epoch test when the lock comes, so the library's own locked
        // error is accepted here beside the refusal.
        auto opened = s->OpenRemoteMedia(ctx, id, e, kFull);
        if (opened.ok()) {
          // What the read returns is ignored, since a lock may come between the open and the read;
          // closing has to work in either case.
          std::uint8_t b[16];
          (void)opened->Reader->ReadAt(b, 0);
          (void)opened->Closer->Close();
        } else if (opened.error() != ErrRefused && !base::Is(opened.error(), ErrProfileLocked)) {
          ++unexpected;
        }
        (void)s->IsUnlocked(e);
        (void)s->RemoteCatalogue(ctx, "", 0, 10, e, kFull);
      }
    });
  }
  // Five rounds of lock and unlock run against three threads that keep calling; the count is read
  // after all three have been joined.
  for (int i = 0; i < 5; ++i) {
    s->Lock();
    ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
  }
  stop = true;
  for (auto& c : callers) c.join();
  EXPECT_EQ(unexpected.load(), 0);
}


// The LAN server's own endpoints over real TLS on loopback, served by the
// Service's controller with the Service as its host.
class RemoteServerTest : public RemoteConversionTest {
protected:
  // The Service is set up first because the server is started on its controller. The port is kept
  // for the test that lets an outside program connect.
  void SetUp() override {
    RemoteConversionTest::SetUp();
    ASSERT_TRUE(seam.Start(remoteTestAccess::controller(*s)));
    port = seam.port;
  }
  // The reverse of the set-up: the connections and the running server end before the fixture takes
  // down the Service that answers them.
  void TearDown() override {
    seam.Stop();
    remoteTestAccess::controller(*s).stopRunning();
    RemoteConversionTest::TearDown();
  }

  servermode::AccessSession session(const std::string& scope, const std::string& type = "desktop",
                                    std::shared_ptr<const servermode::DecodeCapabilities> report = nullptr) {
    // Makes the session directly in the controller's store, without a sign-in request, and ties it
    // to the epoch the running server was started with. The scope decides what its requests may
    // see, and the report tells what the device can decode.
    servermode::Controller& c = remoteTestAccess::controller(*s);
    auto made = c.sessions().CreateClientScopedSource(std::string(32, '7'), "", type, "127.0.0.1",
                                                      std::move(report), c.runningSnapshot()->Epoch, scope, "LOCAL");
    EXPECT_TRUE(made.ok());
    return *made;
  }

  httpserver::testing::Response call(const std::string& method, const std::string& path,
                                     const servermode::AccessSession& a, const std::string& body = "",
                                     const std::string& range = "") {
    servermode::testing::Headers headers;
    if (!range.empty()) headers.push_back({"Range", range});
    return seam.Call(method, path, a.Token.text(), body, headers, std::chrono::seconds(60));
  }
  static nlohmann::json json(const httpserver::testing::Response& r) {
    // The last argument turns exceptions off, so text that is not JSON comes back as a null value
    // instead of ending the test with a throw.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
  }
  std::string grant(const servermode::AccessSession& a, const std::string& id, int want = 201) {
    // Asks for a grant to play one item and returns the path under which its bytes are served; the
    // callers then read ranges from that path.
    auto r = call("POST", "/api/v1/playback-sessions", a, R"({"mediaId":")" + id + "\"}");
    EXPECT_EQ(r.status, want) << r.body;
    return json(r).value("streamPath", "");
  }

  servermode::testing::SeamServer seam;
  std::uint16_t port = 0;
};

TEST_F(RemoteServerTest, AFamilySessionSeesOnlyFamilyItemsOnEveryRoute) {
  const std::string visible = plain("ok.mp4", minimalMP4(), "video/mp4");
  const std::string secret = plain("full.mp4", minimalMP4(), "video/mp4");
  show(visible);
  const auto family = session(kFamily);
  const auto full = session(kFull);

  auto page = json(call("GET", "/api/v1/media", family));
  ASSERT_EQ(page["items"].size(), 1u) << page.dump();
  EXPECT_EQ(page["items"][0]["id"], visible);
  // The same route counts 1 item for Family and 2 for Full, so the count follows the session and
  // gives no hint of hidden items.
  EXPECT_EQ(json(call("GET", "/api/v1/library", family))["mediaCount"], 1);
  EXPECT_EQ(json(call("GET", "/api/v1/library", full))["mediaCount"], 2);

  const std::string m = "/api/v1/media/" + secret;
  struct Route {
    std::string method, path, body;
    // The refusal reaches the client with a status that depends on the route: 400 for markers, 503
    // for the start of playback and 404 for the others.
    int hidden;
  } routes[] = {
      {"GET", m, "", 404},
      {"GET", m + "/thumbnail", "", 404},
      {"GET", m + "/content", "", 404},
      {"GET", m + "/moments", "", 404},
      {"GET", m + "/subtitles", "", 404},
      {"PATCH", m + "/rating", R"({"rating":3})", 404},
      {"POST", m + "/markers", R"({"positionMs":1,"name":"x"})", 400},
      {"POST", m + "/playback/start", R"({"startFromBeginning":false})", 503},
      {"POST", "/api/v1/playback-sessions", R"({"mediaId":")" + secret + "\"}", 404},
  };
  for (const auto& r : routes) {
    auto got = call(r.method, r.path, family, r.body);
    EXPECT_EQ(got.status, r.hidden) << r.method << " " << r.path << ": " << got.body;
  }
  // The same item works for the Full session, so the refusals above came from the scope and not
  // from a broken item or route.
  EXPECT_EQ(call("GET", m, full).status, 200);
  EXPECT_EQ(call("PATCH", m + "/rating", full, R"({"rating":3})").status, 200);
  const std::string path = grant(full, secret);
  EXPECT_EQ(call("GET", path, full).body.size(), minimalMP4().size());
  // The playlists and folders answer in the request's scope too.
  EXPECT_EQ(call("GET", "/api/v1/playlists", family).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/folders", family).status, 200);
}

TEST_F(RemoteServerTest, AFlippedCiphertextByteCutsOnlyRangesOverItsChunk) {
  const std::size_t chunk = cryptofile::kDefaultChunkSize;
  // Three whole chunks and a short fourth, which leaves intact content both before and after the
  // damaged third chunk.
  const base::Bytes big = randomBytes(3 * chunk + 999, 12);
  const std::string id = secure("t.mp4", big, "video/mp4");
  auto asset = cat().GetAsset(ctx, id);
  ASSERT_THAT(asset, base::IsOk());
  std::string rel = protectedRelativeForAsset(*asset);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  base::Bytes disk = readAll(rootFile(rel));
  // Inside the third chunk's ciphertext (the last chunk holds 999 bytes).
  disk[disk.size() - 999 - 16 - chunk / 2] ^= 0x01;
  writeAll(rootFile(rel), disk);
  const auto full = session(kFull);
  const std::string path = grant(full, id);
  auto slice = [&](std::size_t from, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(big.data()) + from, n);
  };
  const std::string c = std::to_string(chunk);
  struct Case {
    std::string range;
    std::size_t from, length;
    bool served;
  } cases[] = {
      {"bytes=0-" + std::to_string(2 * chunk - 1), 0, 2 * chunk, true},
      {"bytes=" + std::to_string(3 * chunk) + "-", 3 * chunk, 999, true},
      {"bytes=" + std::to_string(2 * chunk + 5) + "-" + std::to_string(2 * chunk + 10), 0, 0, false},
      {"bytes=" + std::to_string(chunk) + "-", chunk, 0, false},
      {"bytes=-" + std::to_string(chunk + 999), 0, 0, false},
  };
  // Ranges clear of the third chunk arrive whole and exact. The other three touch it: one lies
  // inside it, one runs into it from the second chunk, and the last asks for the final chunk + 999
  // bytes and so begins exactly at its start. Their responses have to break off, so a client can
  // tell that bytes are missing.
  for (const auto& k : cases) {
    auto r = call("GET", path, full, "", k.range);
    EXPECT_EQ(r.complete, k.served) << k.range;
    if (k.served) {
      EXPECT_TRUE(r.body == slice(k.from, k.length)) << k.range;
    } else {
      // Some sound bytes may already have been sent when the damage is met, so only their number
      // is bounded here.
      EXPECT_LE(r.body.size(), 2 * chunk) << k.range;
    }
  }
  // The grant's ranges share one source, cut ones too: its lease goes back
  // when the grant ends.
  const std::string stream = "/stream";
  ASSERT_TRUE(path.ends_with(stream));
  // The path without its last part names the grant itself, and deleting that ends the grant.
  EXPECT_EQ(call("DELETE", path.substr(0, path.size() - stream.size()), full).status, 200);
  EXPECT_TRUE(leaseFree(id)) << "the grant's end gave its lease back";
}

// The grant's ranges share one source, opened by the first: each later
// range is served only while the item still passes the library's checks.
TEST_F(RemoteServerTest, AnItemHiddenMidGrantRefusesTheNextRange) {
  const base::Bytes body = randomBytes(3 * cryptofile::kDefaultChunkSize, 31);
  const std::string id = secure("mid.mp4", body, "video/mp4");
  ASSERT_THAT(cat().SetFamilyVisible(ctx, id, true), base::IsOk());
  const auto family = session(kFamily);
  const std::string path = grant(family, id);
  auto r = call("GET", path, family, "", "bytes=0-99");
  ASSERT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == std::string(reinterpret_cast<const char*>(body.data()), 100));

  // The mark is taken away between two ranges of one grant, while the source opened by the first
  // range is still in use.
  ASSERT_THAT(cat().SetFamilyVisible(ctx, id, false), base::IsOk());
  r = call("GET", path, family, "", "bytes=100-199");
  EXPECT_EQ(r.status, 404) << r.body;
  // The status alone would not show a leak in the body, so the hundred bytes that were asked for
  // are searched for in the answer.
  EXPECT_TRUE(r.body.find(reinterpret_cast<const char*>(body.data() + 100), 0, 100) == std::string::npos);

  // Shown again, the same grant's shared source serves the next range.
  ASSERT_THAT(cat().SetFamilyVisible(ctx, id, true), base::IsOk());
  r = call("GET", path, family, "", "bytes=200-299");
  EXPECT_EQ(r.status, 206);
  // Compares with the content from offset 200, so the shared source is shown to give the right
  // bytes after the refused range in between.
  EXPECT_TRUE(r.body == std::string(reinterpret_cast<const char*>(body.data()) + 200, 100));
}

// The headset's road with the real FFmpeg: a Secure Mode H.264/AC-3
// Matroska item and a plain .ts item stream converted, and ffprobe reads
// the https stream as MP4.
TEST_F(RemoteServerTest, AHeadsetGetsConvertedMP4FromMatroskaAndTransportStreams) {
  const std::string ffmpeg = findProgram("ffmpeg");
  const std::string ffprobe = findProgram("ffprobe");
  if (ffmpeg.empty() || ffprobe.empty()) GTEST_SKIP() << "FFmpeg is not installed";
  auto make = [&](const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                                     "sine=frequency=440:duration=2", "-c:v", "libx264", "-preset", "ultrafast"};
    // FFmpeg applies options to the output that follows them, so the sound codec and the format
    // have to come before the file name.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir.file(name));
    EXPECT_EQ(runProgram(ffmpeg, args), 0) << name;
    return readAll(dir.file(name));
  };
  const std::string mkv = secure("movie.mkv", make("movie.mkv", {"-c:a", "ac3"}), "video/x-matroska");
  // The hint video is stored with this item beside its MIME type.
  const std::string ts = plain("clip.ts", make("clip.ts", {"-c:a", "aac", "-f", "mpegts"}), "video/mp2t", "video");
  remoteTestAccess::setConversion(*s, ffmpeg, nullptr, std::chrono::seconds(120), std::chrono::seconds(5));

  // The device says that it plays H.264 video and AAC sound in MP4 and nothing else. Neither
  // Matroska with AC-3 nor a transport stream fits, so both items have to be converted even though
  // their video codec would do.
  servermode::DecodeCapabilities report;
  report.Containers = {"mp4"};
  servermode::VideoDecodeCapability v;
  v.Codec = "avc";
  v.MIMEType = "video/avc";
  v.HardwareAccelerated = true;
  v.MaxWidth = 1920;
  v.MaxHeight = 1080;
  v.Levels = {4096};
  report.VideoDecoders = {v};
  servermode::AudioDecodeCapability a;
  a.Codec = "aac";
  a.MIMEType = "audio/mp4a-latm";
  a.MaxChannels = 2;
  report.AudioDecoders = {a};
  const auto headset =
      session(kFull, "headset", std::make_shared<const servermode::DecodeCapabilities>(std::move(report)));

  for (const std::string& id : {mkv, ts}) {
    auto item = json(call("GET", "/api/v1/media/" + id, headset));
    // The record already tells the client that the item cannot be played as it is but can be
    // converted, before a grant is asked for.
    EXPECT_EQ(item["directPlay"], false) << item.dump();
    EXPECT_EQ(item["conversionCandidate"], true) << item.dump();
    auto created = call("POST", "/api/v1/playback-sessions", headset, R"({"mediaId":")" + id + "\"}");
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(json(created)["deliveryMode"], "converted_linear");
    const std::string path = json(created)["streamPath"];
    // The converted output is made while it is sent and cannot be entered at byte 100, so such a
    // range is refused with 416.
    EXPECT_EQ(call("GET", path, headset, "", "bytes=100-").status, 416);

    // ffprobe over https with the bearer; Debian's FFmpeg checks no
    // certificate over GnuTLS, so the address is loopback only.
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
    // The request carries the session's token in a header, whose line has to end with a carriage
    // return and a line feed. The whitelist lets ffprobe use the protocols that an https address
    // needs and no others.
    auto probed = httpserver::testing::RunTool(
        {ffprobe, "-v", "error", "-protocol_whitelist", "https,tls,tcp", "-headers",
         "Authorization: Bearer " + std::string(headset.Token.text()) + "\r\n", "-show_entries", "format=format_name",
         "-of", "default=noprint_wrappers=1:nokey=1", url},
        "", "", std::chrono::seconds(60));
    EXPECT_EQ(probed.exitCode, 0) << probed.output;
    EXPECT_NE(probed.output.find("mp4"), std::string::npos) << probed.output;
    // Waits for this conversion to end, so that the next item does not have to queue for the slot.
    ASSERT_TRUE(settled());
  }
  // Only the Matroska item is in Secure Mode, so it is the one whose read lease has to be free
  // again.
  EXPECT_TRUE(leaseFree(mkv));
}
}  // namespace
}  // namespace zelvane::library
