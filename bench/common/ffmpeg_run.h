// FFmpeg as the benches run it: one command to its end, and one frame
// grab read from a pipe as the thumbnail engine reads it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "childproc/childproc.h"

namespace zelvane::benchsupport {

inline bool ffmpegRun(const std::string& ffmpeg, std::vector<std::string> args) {
  zelvane::childproc::Spec spec;
  spec.executable = ffmpeg;
  spec.args = std::move(args);
  spec.env = zelvane::childproc::MinimalEnvironment(ffmpeg);
  return !zelvane::childproc::Run(base::Context(), spec).err;
}

// How a piped run ended: no pipe, no process, or the status waitpid gave.
struct PipedExit {
  bool piped = false;
  bool started = false;
  int status = 0;
  bool succeeded() const { return started && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// FFmpeg with standard input and error on /dev/null and standard output on
// a pipe, each read of up to chunk bytes handed to onChunk until the pipe
// ends.
template <class OnChunk>
PipedExit pipedRun(const std::string& ffmpeg, const std::vector<std::string>& args, std::size_t chunk,
                   OnChunk&& onChunk) {
  PipedExit ended;
  std::vector<std::string> store{ffmpeg};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ended;
  ended.piped = true;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> envStore = zelvane::childproc::MinimalEnvironment(ffmpeg);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, ffmpeg.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return ended;
  }
  ended.started = true;
  std::vector<char> buf(chunk);
  for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) > 0;) onChunk(static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, &ended.status, 0);
  return ended;
}

// One grab with standard output on a pipe read to its end; false when
// FFmpeg fails or writes nothing.
inline bool grab(const std::string& ffmpeg, const std::vector<std::string>& args) {
  std::size_t got = 0;
  const PipedExit ended = pipedRun(ffmpeg, args, 1 << 16, [&](std::size_t n) { got += n; });
  return got > 0 && ended.succeeded();
}

}  // namespace zelvane::benchsupport
