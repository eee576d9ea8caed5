// The argument and environment vectors posix_spawn reads, built once from a
// start's strings and kept alive beside them.
#pragma once

#include <string>
#include <vector>

namespace zelvane::childproc {

struct spawnVectors {
  spawnVectors(const std::string& executable, const std::vector<std::string>& args,
               const std::vector<std::string>& env)
      : argvStore(1, executable), envStore(env) {
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    for (std::string& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  spawnVectors(const spawnVectors&) = delete;
  spawnVectors& operator=(const spawnVectors&) = delete;

  std::vector<std::string> argvStore;  // argv[0] is the executable
  std::vector<std::string> envStore;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

}  // namespace zelvane::childproc
