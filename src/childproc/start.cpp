// The start without waiting: for a child that lives on its own (the
// external player), owned by the caller's pid from here on.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include "childproc/childproc.h"
#include "childproc/spawn_vectors.h"

namespace zelvane::childproc {

base::Result<pid_t> Start(const DetachedSpec& spec) {
  if (spec.executable.empty() || spec.executable[0] != '/') return ErrRelativePath;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  int rc = posix_spawnattr_init(&attr);
  if (rc != 0) return base::SyscallErr("posix_spawnattr_init", rc);
  rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) {
    posix_spawnattr_destroy(&attr);
    return base::SyscallErr("posix_spawn_file_actions_init", rc);
  }
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // setsid also makes the child its group's leader; asking for a group as
  // well would fail (a session leader cannot change its group).
  const short group = spec.newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  rc = posix_spawnattr_setflags(&attr, group | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0 && !spec.newSession) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  pid_t pid = -1;
  if (rc == 0) {
    spawnVectors vectors(spec.executable, spec.args, spec.env);
    rc = posix_spawn(&pid, spec.executable.c_str(), &actions, &attr, vectors.argv.data(), vectors.envp.data());
    if (rc != 0) rc = -rc;  // marks a failure of the spawn itself
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc < 0) return base::PathErr("fork/exec", spec.executable, -rc);
  if (rc != 0) return base::SyscallErr("posix_spawn setup", rc);
  return pid;
}

}  // namespace zelvane::childproc
