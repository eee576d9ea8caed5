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
#include "library/test_support.h"
#include "playback/server.h"
#include "playback/source.h"
#include "storage/storage.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;

// One HTTP/1.1 request on loopback; the whole answer as text.
std::string fetch(std::uint16_t port, const std::string& path, const std::string& extra = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
                    "Connection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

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
  std::mt19937 gen(7);
  for (auto& c : plain) c = static_cast<char>(gen());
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
  EXPECT_EQ(body(fetch(port, path)), plain);
  std::string part = fetch(port, path, "Range: bytes=1000-1999\r\n");
  EXPECT_NE(part.find(" 206 "), std::string::npos);
  EXPECT_EQ(body(part), plain.substr(1000, 1000));

  s->Lock();
  EXPECT_NE(fetch(port, path).find(" 404 "), std::string::npos);
  EXPECT_EQ(ServiceTestAccess::sessionCount(*s), 0u);
}

}  // namespace
}  // namespace zelvane::library
