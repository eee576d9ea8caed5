// Fuzzes the extraction of a managed FFmpeg archive: whatever the ZIP
// holds, only regular files under their base names land in bin/ or as the
// licence, inside the folder given, and nothing is left when it fails.
#include <stdlib.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/fuzz_support.h"
#include "thumbnail/bundled_internal.h"

namespace {

namespace fs = std::filesystem;
using zelvane::base::FuzzSeed;

struct entry {
  std::string name;
  std::string data;
  mode_t mode;
};

std::string makeZip(const std::vector<entry>& entries) {
  char dir[] = "/tmp/fuzz-archive-seed-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return {};
  const std::string path = std::string(dir) + "/a.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const entry& e : entries) {
    if (!e.name.empty() && e.name.back() == '/') {
      zip_dir_add(z, e.name.c_str(), 0);
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    zip_int64_t i = zip_file_add(z, e.name.c_str(), src, 0);
    if (i >= 0) zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, e.mode << 16);
  }
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove_all(dir);
  return out;
}

std::vector<FuzzSeed> seeds() {
  const mode_t file = S_IFREG | 0755;
  return {
      {"good", makeZip({{"t/", "", 0}, {"t/bin/ffmpeg", "#!/bin/sh\n", file}, {"t/bin/ffprobe", "x", file},
                        {"t/bin/libavutil.so.57", "lib", file}, {"t/LICENSE.txt", "licence", file},
                        {"t/include/x.h", "h", file}})},
      {"climb", makeZip({{"tool/../../evil.so", "x", file}})},
      {"link", makeZip({{"t/bin/libx.so", "/etc/passwd", S_IFLNK | 0777}})},
      {"twice", makeZip({{"a/bin/ffmpeg", "x", file}, {"b/bin/ffmpeg", "y", file}})},
      // Programs matched in any case must land under the names they run by.
      {"case", makeZip({{"t/", "", 0}, {"t/bin/fFmpeg", "#!/bin/sh\n", file}, {"t/bin/FFPROBE", "x", file},
                        {"t/bin/libavutil.so.57", "lib", file}, {"t/LICENSE.txt", "licence", file}})},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane;
  // A folder of its own for each input, gone again before the next: the
  // fuzzer may end by a signal or a time limit at any point between inputs,
  // and leaves nothing in /tmp then.
  char dir[] = "/tmp/fuzz-archive-XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::abort();
  const std::string tempRoot = dir;
  const std::string folder = tempRoot + "/x";
  fs::create_directories(folder);
  base::Status st = thumbnail::extractBundledMediaTools(base::ByteView(data, size), folder);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), folder).string();
    const bool allowed = rel == "bin" || rel == "FFMPEG-LICENSE.txt" ||
                         (rel.rfind("bin/", 0) == 0 && rel.find('/', 4) == std::string::npos);
    if (!allowed) base::FuzzFail("fuzz_archive", "a file landed outside bin and the licence: " + rel);
    if (it->is_symlink()) base::FuzzFail("fuzz_archive", "a link was written");
  }
  if (st.ok()) {
    for (const char* required : {"bin/ffmpeg", "bin/ffprobe", "FFMPEG-LICENSE.txt"}) {
      if (!fs::is_regular_file(folder + "/" + required)) base::FuzzFail("fuzz_archive", "a required file is missing");
    }
  }
  // Nothing escapes the folder: its parent holds only it.
  for (const auto& e : fs::directory_iterator(tempRoot)) {
    if (e.path().filename() != "x") base::FuzzFail("fuzz_archive", "a file landed beside the folder");
  }
  fs::remove_all(tempRoot, ec);
  return 0;
}
