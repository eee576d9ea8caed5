// The modes a file or folder gets when the user's own programs create it:
// 0666 and 0777 under the process's umask. The umask is read once from
// procfs ("Umask:" of self/status), never with umask(2), which would change
// it for every thread for a moment.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace zelvane::platform {

// The umask of this process (read on first use; 022 when procfs cannot say).
mode_t ProcessUmask();
mode_t DefaultFileMode();    // 0666 under the umask
mode_t DefaultFolderMode();  // 0777 under the umask

// The "Umask:" field of a self/status text.
std::optional<mode_t> ParseUmask(std::string_view status);

}  // namespace zelvane::platform
