// Program entry: prepares the process and says what it is; there is no
// desktop window or service mode to start.
#include <cstdio>

#include "base/process.h"

int main(int, char**) {
  zelvane::base::InitProcess();
  std::printf("Zelvane %s\n", ZELVANE_VERSION);
  std::printf("The desktop window is not available in this build yet.\n");
  return 0;
}
