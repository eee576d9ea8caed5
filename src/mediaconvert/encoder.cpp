#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <tuple>

#include "base/mutex.h"
#include "childproc/childproc.h"
#include "mediaconvert/internal.h"

namespace zelvane::mediaconvert::internal {

namespace {

// Listing the encoders starts FFmpeg and loads every codec library; on a
// busy machine that takes seconds, and a listing cut short falls back to an
// encoder that may not be built in, failing the conversion. It runs once per
// executable, so a generous bound costs nothing after the first start.
constexpr auto kEncoderListTimeout = std::chrono::seconds(20);

// An executable as it stands on disk: a replaced binary is asked again.
struct ExecutableKey {
  std::string path;
  std::int64_t mtimeSec;
  std::int64_t mtimeNsec;
  std::int64_t size;
  auto operator<=>(const ExecutableKey&) const = default;
};

base::Mutex encoderMu;
std::map<ExecutableKey, std::string> encoders GUARDED_BY(encoderMu);

}  // namespace

std::string encoderFromList(base::ByteView listing) {
  std::string_view text(reinterpret_cast<const char*>(listing.data()), listing.size());
  bool x264 = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // " V....D libx264   description": the flags, then the encoder's name.
    std::size_t flags = line.find_first_not_of(' ');
    if (flags == std::string_view::npos) continue;
    std::size_t flagsEnd = line.find(' ', flags);
    if (flagsEnd == std::string_view::npos) continue;
    std::size_t name = line.find_first_not_of(' ', flagsEnd);
    if (name == std::string_view::npos) continue;
    std::string_view word = line.substr(name, line.find(' ', name) - name);
    if (word == kOpenH264) return std::string(kOpenH264);
    if (word == kX264) x264 = true;
  }
  return std::string(x264 ? kX264 : kOpenH264);
}

std::string h264Encoder(const base::Context& ctx, const std::string& ffmpeg) {
  struct stat st;
  if (::stat(ffmpeg.c_str(), &st) != 0) return std::string(kOpenH264);  // the run reports the start error
  ExecutableKey key{ffmpeg, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
  {
    base::MutexLock lock(encoderMu);
    if (auto it = encoders.find(key); it != encoders.end()) return it->second;
  }
  childproc::Spec spec;
  spec.executable = ffmpeg;
  spec.args = {"-hide_banner", "-encoders"};
  spec.env = childproc::MinimalEnvironment(ffmpeg);
  spec.stdoutLimit = kEncoderListLimit;
  spec.stderrLimit = kEncoderListLimit;
  spec.timeout = kEncoderListTimeout;
  childproc::RunResult run = childproc::Run(ctx, spec);
  // A listing that failed is not remembered: the next run asks again.
  if (run.err) return std::string(kOpenH264);
  std::string encoder = encoderFromList(run.stdoutData);
  base::MutexLock lock(encoderMu);
  encoders.emplace(std::move(key), encoder);
  return encoder;
}

}  // namespace zelvane::mediaconvert::internal
