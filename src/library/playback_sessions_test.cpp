/*
 * Takes one clip through the whole protected path: a job imports it into the library, a session
 * serves it over loopback, and a lock ends the session. The fixture supplies the unlocked service,
 * and ServiceTestAccess reaches the internal steps. Each stage needs the one before it, from
 * storage root to job to asset to token.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "catalogue/job_store.h"
#include "library/import_job.h"
#include "library/playback.h"
#include "library/test_support.h"
#include "playback/server.h"
#include "playback/source.h"
#include "storage/storage.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;

// Cuts at the first blank line only, so the same four bytes inside a binary payload stay in the
// result. A separator at offset 20 gives the text from offset 24; a response without one gives an
// empty string.
std::string body(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

class PlaybackSessionsTest : public ServiceFixture {};

TEST_F(PlaybackSessionsTest, AProtectedItemIsServedOverLoopbackUntilTheLock) {
  unlocked();
  const std::string rootPath = dir.file("root");
  fs::create_directories(rootPath);
  std::string plain(300000, '\0');
  // The fixed seed yields the same bytes on every run.
  std::mt19937 gen(7);
  for (auto& c : plain) c = static_cast<char>(gen());
  // The temporary stream closes at the end of this statement, so the file is complete before Lstat
  // reads it.
  std::ofstream(rootPath + "/clip.mp4", std::ios::binary) << plain;

  catalogue::StorageRoot root;
  root.ID = catalogue::NewID();
  root.Path = rootPath;
  root.Active = true;
  ASSERT_TRUE(cat().AddStorageRoot(ctx, root).ok());
  catalogue::CatalogueJobStore store(cat());
  jobs::Engine engine(store, base::SystemClock());
  jobs::Plan p;
  p.Version = 1;
  p.StorageRootID = root.ID;
  p.SourceRelative = "clip.mp4";
  p.OriginalName = "clip.mp4";
  p.SourceSize = plain.size();
  auto info = storage::NewLocalFileStorage(rootPath)->Lstat("clip.mp4");
  ASSERT_TRUE(info.ok());
  p.SourceModifiedUnixNano = info->modifiedUnixNano;
  p.RetireSource = true;
  auto job = engine.Create(ctx, p);
  ASSERT_TRUE(job.ok());
  jobOutcome done = ServiceTestAccess::processJob(*s, ctx, engine, *job);
  ASSERT_TRUE(done.ok()) << done.err.Text();

  auto started = ServiceTestAccess::startPlayback(*s, ctx, done.asset.ID);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  const std::uint16_t port = ServiceTestAccess::server(*s).Port();
  const std::string path = "/play/" + started->Token;
  EXPECT_EQ(body(fetchLoopback(port, path)), plain);
  std::string part = fetchLoopback(port, path, "Range: bytes=1000-1999\r\n");
  EXPECT_NE(part.find(" 206 "), std::string::npos);
  // Both ends of an HTTP byte range are included: 1000-1999 is 1000 bytes.
  EXPECT_EQ(body(part), plain.substr(1000, 1000));

  s->Lock();
  EXPECT_NE(fetchLoopback(port, path).find(" 404 "), std::string::npos);
  EXPECT_EQ(ServiceTestAccess::sessionCount(*s), 0u);
}

}  // namespace
}  // namespace zelvane::library
