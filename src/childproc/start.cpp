// The start without waiting: for a child that lives on its own (the
// external player), owned by the caller's pid from here on.
#include "childproc/childproc.h"
#include "childproc/spawn_child.h"
#include "childproc/spawn_vectors.h"

namespace zelvane::childproc {

base::Result<pid_t> Start(const DetachedSpec& spec) {
  if (spec.executable.empty() || spec.executable[0] != '/') return ErrRelativePath;
  // Standard streams on /dev/null, nothing else open.
  ChildSetup setup;
  setup.newSession = spec.newSession;
  setup.closeFrom = 3;
  spawnVectors vectors(spec.executable, spec.args, spec.env);
  pid_t pid = 0;
  const int rc = spawnChild(pid, spec.executable.c_str(), setup, vectors.argv.data(), vectors.envp.data());
  if (rc != 0) return base::PathErr("fork/exec", spec.executable, rc);
  return pid;
}

}  // namespace zelvane::childproc
