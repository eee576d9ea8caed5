// What runs after the program makes or re-modes a file: where a folder's
// default access list names other users, the mode alone would silence the
// entries a new file inherits, and the platform layer installs the hook
// that keeps them in effect. It is called with the descriptor and the mode
// asked for after File::Open created with O_CREAT or O_TMPFILE, after
// MakeDirs made a folder and after Fchmod. None by default.
#pragma once

#include <sys/types.h>

namespace zelvane::base {

using CreationHook = void (*)(int fd, mode_t mode);
void SetCreationHook(CreationHook hook);
void RunCreationHook(int fd, mode_t mode);
// fchmod, then the creation hook; the result and errno are fchmod's.
int Fchmod(int fd, mode_t mode);

}  // namespace zelvane::base
