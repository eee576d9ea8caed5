/*
 * Checks the picture engine mostly on plain synthetic pictures whose right answer can be worked
 * out by hand. Pictures are filled and marked in memory, and the placement checks pass the encoded
 * canvas back through Decode, so they compare pixels and not PNG bytes. The still tests fetch over
 * a real socket from a small server that runs in its own thread on 127.0.0.1. That server takes
 * one connection in its life, so each fetch gets a new one.
 */
#include "thumbnail/thumbnail.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "thumbnail/errors.h"

namespace zelvane::thumbnail {
namespace {

// Pixels holds four bytes a point in the order red, green, blue, alpha, so its length is w * h *
// 4.
Image solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
  Image img;
  img.Width = w;
  img.Height = h;
  for (int i = 0; i < w * h; ++i) img.Pixels.insert(img.Pixels.end(), {r, g, b, a});
  return img;
}

// The byte offset is (y * Width + x) * 4: in a picture 3 wide, the point (2, 1) starts at byte 20.
// Nothing checks the range, so x and y must lie inside the picture.
void setPixel(Image& img, int x, int y, std::array<std::uint8_t, 4> c) {
  std::memcpy(img.Pixels.data() + (static_cast<std::size_t>(y) * img.Width + x) * 4, c.data(), 4);
}

std::array<std::uint8_t, 4> pixel(const Image& img, int x, int y) {
  std::array<std::uint8_t, 4> c;
  std::memcpy(c.data(), img.Pixels.data() + (static_cast<std::size_t>(y) * img.Width + x) * 4, 4);
  return c;
}

TEST(Engine, AlgorithmVersionIsTheDescriptorDigest) {
  // The version text is pinned here because a new value makes the stored thumbnails stale; a
  // deliberate change has to update this literal too.
  EXPECT_EQ(AlgorithmVersion, "quarn14.1-04916b66b65a15da13e13731");
}

TEST(Engine, LoopbackRuleIsTheStrictPlaybackURL) {
  const std::string token(64, 'a');
  EXPECT_TRUE(loopbackSourceURL("http://127.0.0.1:8080/play/" + token));
  // Each entry breaks one part of the rule: host name, userinfo, scheme, port, path, and token
  // length. The last is spelled as a std::string because the braced list must deduce a single
  // element type.
  for (const std::string& bad : {"http://localhost:8080/play/" + token, "http://127.0.0.1:1@host/play/" + token,
                                 "https://127.0.0.1:8080/play/" + token, "http://127.0.0.1:x/play/" + token,
                                 "http://127.0.0.1:8080/other/play/" + token, std::string("http://127.0.0.1:8080/play/abc")}) {
    EXPECT_FALSE(loopbackSourceURL(bad)) << bad;
  }
}

TEST(Engine, ScoreOfTinyAndCheckerboardImages) {
  CandidateScore one = Score(solid(1, 1, 255, 255, 255));
  EXPECT_EQ(one.Total, 0);
  EXPECT_FALSE(one.Usable);
  EXPECT_FALSE(one.Acceptable);

  // Two white points of four give the mean of 0.5, and each point is the opposite of its neighbour
  // in the row and in the column.
  Image checker = solid(2, 2, 0, 0, 0);
  setPixel(checker, 1, 0, {255, 255, 255, 255});
  setPixel(checker, 0, 1, {255, 255, 255, 255});
  CandidateScore s = Score(checker);
  EXPECT_DOUBLE_EQ(s.MeanLuma, 0.5);
  EXPECT_DOUBLE_EQ(s.Brightness, 1);
  EXPECT_DOUBLE_EQ(s.Contrast, 1);
  EXPECT_DOUBLE_EQ(s.Sharpness, 1);
  EXPECT_DOUBLE_EQ(s.Detail, 1);
  EXPECT_DOUBLE_EQ(s.Total, 1);
  EXPECT_TRUE(s.Usable && s.Acceptable);

  // Transparent white counts as black: the values are premultiplied.
  EXPECT_EQ(Score(solid(4, 4, 255, 255, 255, 0)).MeanLuma, 0);
  // 128 of 255 is a mean of about 0.5, close to the checkerboard's, so this case shows that Usable
  // and Acceptable are separate verdicts.
  CandidateScore grey = Score(solid(4, 4, 128, 128, 128));
  EXPECT_TRUE(grey.Usable);
  EXPECT_FALSE(grey.Acceptable);  // no contrast
}

TEST(Engine, ContainPlacesTheImage) {
  struct placed {
    int w, h, drawnW, drawnH, offX, offY;
  };
  // The smaller of the two scales decides. For 1080 by 1920 that is 360 / 1920 = 0.1875, so the
  // width is 202.5, drawn as 203, and the left bar is (640 - 203) / 2, cut to 218. For 100 by 100
  // it is 3.6, which leaves bars of 140.
  for (const placed& c : {placed{1920, 1080, 640, 360, 0, 0}, placed{1080, 1920, 203, 360, 218, 0},
                          placed{100, 100, 360, 360, 140, 0}}) {
    auto png = ContainAndEncode(solid(c.w, c.h, 200, 10, 10));
    ASSERT_TRUE(png.ok());
    auto img = Decode(*png);
    ASSERT_TRUE(img.ok());
    ASSERT_EQ(img->Width, 640);
    ASSERT_EQ(img->Height, 360);
    std::array<std::uint8_t, 4> red{200, 10, 10, 255}, black{0, 0, 0, 255};
    EXPECT_EQ(pixel(*img, c.offX, c.offY), red) << c.w;
    EXPECT_EQ(pixel(*img, c.offX + c.drawnW - 1, c.offY + c.drawnH - 1), red) << c.w;
    // A picture that fills the width has no bar, and offX - 1 would fall outside the canvas.
    if (c.offX > 0) {
      EXPECT_EQ(pixel(*img, c.offX - 1, 0), black) << c.w;
      EXPECT_EQ(pixel(*img, c.offX + c.drawnW, 0), black) << c.w;
    }
  }
  // Transparent pixels stay transparent: nothing is blended over the black.
  auto png = ContainAndEncode(solid(64, 36, 9, 9, 9, 0));
  ASSERT_TRUE(png.ok());
  auto img = Decode(*png);
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(pixel(*img, 10, 10)[3], 0);
  EXPECT_TRUE(base::Is(ContainAndEncode(Image{}).error(), ErrCandidateDecode));
}

TEST(Engine, OrientationTurnsAndMirrors) {
  Image src = solid(3, 2, 0, 0, 0);
  setPixel(src, 0, 0, {1, 0, 0, 255});  // marks the top-left corner
  struct turn {
    int o, w, h, x, y;  // where the marked corner lands
  };
  // Orientations 5 to 8 swap the sides, so 3 by 2 becomes 2 by 3. Orientation 6 is a quarter turn
  // clockwise: the top-left mark moves to the top right, which is (1, 0) at the new width of 2.
  for (const turn& t : {turn{1, 3, 2, 0, 0}, turn{2, 3, 2, 2, 0}, turn{3, 3, 2, 2, 1}, turn{4, 3, 2, 0, 1},
                        turn{5, 2, 3, 0, 0}, turn{6, 2, 3, 1, 0}, turn{7, 2, 3, 1, 2}, turn{8, 2, 3, 0, 2}}) {
    Image out = applyEXIFOrientation(src, t.o);
    ASSERT_EQ(out.Width, t.w) << t.o;
    ASSERT_EQ(out.Height, t.h) << t.o;
    EXPECT_EQ(pixel(out, t.x, t.y)[0], 1) << t.o;
  }
}

TEST(Engine, DecodeAndPrepareScoresWithoutTurning) {
  auto png = ContainAndEncode(solid(32, 18, 120, 120, 120));
  ASSERT_TRUE(png.ok());
  Prepared p = DecodeAndPrepare(*png);
  EXPECT_FALSE(p.err);
  EXPECT_TRUE(p.score.Usable);
  EXPECT_FALSE(p.png.empty());
  Prepared bad = DecodeAndPrepare(base::ToBytes("not an image"));
  EXPECT_TRUE(base::Is(bad.err, ErrCandidateDecode));
  EXPECT_EQ(bad.score.Total, 0);
}

// A one-shot HTTP server on loopback that answers every request with the
// given status and a body of the given bytes.
class stillServer {
public:
  stillServer(int status, base::Bytes body) : status_(status), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // The port was left at 0 in the bind, so the system picked a free one; getsockname reads it
    // back for url().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts last, when the socket is already listening and the fields serve() reads
    // are set. A client that connects before accept runs waits in the backlog.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes an accept that is still waiting, without which the join would hang if no
  // client came. The descriptor is closed only after the join, so the thread cannot use a number
  // that has been given out again.
  ~stillServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/play/" + std::string(64, 'b'); }

private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    std::string req;
    // The request is read up to the blank line that ends its head, since closing a socket with
    // unread input can reset the connection and lose the answer.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                       std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
    (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    std::size_t off = 0;
    while (off < body_.size()) {
      // send may take only part of a large body, hence the offset. MSG_NOSIGNAL turns a client
      // that hangs up early into an error return that ends the loop, where SIGPIPE would end the
      // test process.
      ssize_t n = ::send(c, body_.data() + off, body_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(c);
  }
  int status_;
  base::Bytes body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A file that cannot be opened gives empty bytes, which the caller takes as a reason to skip.
base::Bytes testdata(const std::string& name) {
  std::ifstream in(std::string(ZELVANE_TESTDATA) + "/" + name, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Engine, PrepareStillFetchesScoresAndRefuses) {
  auto png = ContainAndEncode(solid(20, 40, 90, 160, 90));
  ASSERT_TRUE(png.ok());
  {
    stillServer srv(200, *png);
    Prepared p = PrepareStill(base::Context::Background(), srv.url());
    ASSERT_FALSE(p.err) << p.err.Text();
    EXPECT_TRUE(p.score.Usable);
  }
  {
    // The body is the same valid PNG as before, so only the status can cause the refusal.
    stillServer srv(206, *png);
    EXPECT_TRUE(base::Is(PrepareStill(base::Context::Background(), srv.url()).err, ErrCandidateDecode));
  }
  {
    // One byte above the limit, 67108865 in all, is the smallest body that must be refused.
    stillServer srv(200, base::Bytes(kStillLimit + 1, 0));
    EXPECT_TRUE(base::Is(PrepareStill(base::Context::Background(), srv.url()).err, ErrOutputLimit));
  }
  EXPECT_TRUE(base::Is(PrepareStill(base::Context::Background(), "http://localhost:1/play/" + std::string(64, 'a')).err,
                       ErrCandidateDecode));
}

TEST(Engine, PrepareStillTurnsAnExifSixJpeg) {
  base::Bytes jpeg = testdata("orient6.jpg");
  if (jpeg.empty()) GTEST_SKIP() << "no orientation fixture";
  auto plain = Decode(jpeg);
  ASSERT_TRUE(plain.ok());
  stillServer srv(200, jpeg);
  Prepared p = PrepareStill(base::Context::Background(), srv.url());
  ASSERT_FALSE(p.err);
  auto out = Decode(p.png);
  ASSERT_TRUE(out.ok());
  // A landscape source turned upright is drawn as a portrait: black bars at
  // the sides.
  ASSERT_GT(plain->Width, plain->Height);
  // An upright portrait is drawn less than 360 wide, so each bar is at least 140 wide and the
  // middle of the left edge is black.
  EXPECT_EQ(pixel(*out, 0, 180), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
}

}  // namespace
}  // namespace zelvane::thumbnail
