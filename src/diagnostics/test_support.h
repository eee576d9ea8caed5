// Shared fixtures of the diagnostics tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fs.h"
#include "diagnostics/event.h"
#include "diagnostics/files.h"
#include "diagnostics/store.h"

namespace zelvane::diagnostics {
// Values print as the JSON they write.
inline void PrintTo(const Value& v, std::ostream* os) {
  std::string out;
  if (!AppendJSON(out, v).ok()) out = "<not encodable>";
  *os << out;
}
}  // namespace zelvane::diagnostics

namespace zelvane::diagnostics::testing {

inline std::string makeTempDir() {
  std::string tmpl = ::testing::TempDir() + "zv-diagnostics-XXXXXX";
  char* d = ::mkdtemp(tmpl.data());
  EXPECT_NE(d, nullptr);
  return tmpl;
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto nl = s.find('\n', pos);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// The events of a file; lines that are not events (filler) are left out.
inline std::vector<Event> eventsOf(const std::string& path) {
  std::vector<Event> out;
  for (const auto& l : splitLines(readAll(path))) {
    if (auto e = DecodeEvent(l)) out.push_back(*e);
  }
  return out;
}

inline std::vector<std::string> namesOf(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Category + "/" + e.Name);
  return out;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

inline std::int64_t sizeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

// Appends filler lines to a session file until it is exactly size bytes
// long (the last byte a line feed), without recording any events.
inline void fillTo(const std::string& path, std::int64_t size) {
  std::int64_t have = sizeOf(path);
  if (have < 0) have = 0;
  ASSERT_LE(have, size);
  std::string chunk(1 << 20, 'x');
  for (std::size_t i = 1023; i < chunk.size(); i += 1024) chunk[i] = '\n';
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::int64_t need = size - have;
  while (need > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(need, static_cast<std::int64_t>(chunk.size())));
    std::string block = chunk.substr(0, n);
    block.back() = '\n';
    ASSERT_EQ(::write(fd, block.data(), n), static_cast<ssize_t>(n));
    need -= static_cast<std::int64_t>(n);
  }
  ::close(fd);
}

// A fixture with a fresh folder and a clock that moves only when told.
class StoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    root = makeTempDir();
    dir = root + "/developer-diagnostics";
    header = Header{"1.2.3", "abc123", 8, 3, 2, "GTK 3.24.38", "", true};
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::unique_ptr<Store> open() {
    auto s = diagnostics::Open(dir, header, &clock);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? std::move(*s) : nullptr;
  }
  std::unique_ptr<Store> openEnabled() {
    auto s = open();
    EXPECT_TRUE(s->SetEnabled(true).ok());
    return s;
  }
  std::vector<std::string> sessionNames() {
    auto l = sessionFiles(dir);
    EXPECT_TRUE(l.ok());
    return l.ok() ? *l : std::vector<std::string>{};
  }
  // The path of the file of the session with this id.
  std::string sessionPathOf(const std::string& id) {
    for (const auto& n : sessionNames()) {
      if (n.find(id) != std::string::npos) return dir + "/" + n;
    }
    ADD_FAILURE() << "no session file for " << id;
    return "";
  }
  std::string currentPath(Store& s) { return sessionPathOf(s.Status().SessionID); }

  // A field map that makes the event line (line feed included) exactly
  // length bytes long, as the store would write it now for this session
  // (the clock must not have moved since the session started).
  Fields paddedTo(std::size_t length, const std::string& id, const std::string& category, const std::string& name,
                  Fields extra = {}) {
    Event e{1, id, base::FormatRFC3339Nano(clock.WallNow()), 0, category, name, extra};
    e.Fields["pad"] = "";
    auto base = EncodeEvent(e);
    EXPECT_TRUE(base.ok());
    std::size_t baseLen = base->size() + 1;
    EXPECT_LE(baseLen, length);
    extra["pad"] = std::string(length - baseLen, 'p');
    return extra;
  }

  std::string root;
  std::string dir;
  Header header;
  base::FakeClock clock{base::WallTime(std::chrono::seconds(1741943702) + std::chrono::nanoseconds(48213700))};
};

}  // namespace zelvane::diagnostics::testing
