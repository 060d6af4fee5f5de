#pragma once
// The file information of a stat record, for the platform files that call stat themselves.
#include <sys/stat.h>

#include "platform/files.h"

namespace platform {

FileInfo info_of(const struct stat& st);

}  // namespace platform
