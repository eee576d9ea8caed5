// The one way a child process starts: a vfork-style clone that sets the
// child up and execs it, as posix_spawn does, and also gives the child the
// open-file limit this process found at its start. posix_spawn has no
// attribute for a limit, and setting it on the child after the spawn races
// the child's own start.
#pragma once

#include <sys/types.h>

#include <vector>

namespace zelvane::childproc {

struct ChildSetup {
  // A new session (which makes the child its group's leader), else a
  // process group of its own.
  bool newSession = false;
  // Descriptors of ours copied to the child's numbers, in order; a target
  // of 0, 1 or 2 without a copy gets /dev/null.
  struct Copy {
    int from;
    int to;
  };
  std::vector<Copy> copies;
  // Every descriptor from this number up is closed before the exec.
  int closeFrom = 3;
};

// Starts path with argv and envp; the child has every signal at its
// default and none blocked. Gives the child's pid, or 0 and the errno of
// the step that failed (the exec's, when the program could not be run).
int spawnChild(pid_t& pid, const char* path, const ChildSetup& setup, char* const argv[], char* const envp[]);

}  // namespace zelvane::childproc
