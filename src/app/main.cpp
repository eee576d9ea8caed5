// Program entry. The desktop window and the service modes are not built yet;
// until they are, the program only prepares the process and says so.
#include <cstdio>

#include "base/process.h"

int main(int, char**) {
  zelvane::base::InitProcess();
  std::printf("Zelvane %s\n", ZELVANE_VERSION);
  std::printf("The desktop window is not available in this build yet.\n");
  return 0;
}
