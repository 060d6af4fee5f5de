#pragma once
#include <string>

namespace platform {

// Opens a file or folder with the system's default handler (for a folder, the file manager).
// False when no handler took it.
bool open_with_system(const std::string& path);

}  // namespace platform
