#include "platform/system.h"

#include <unistd.h>

namespace platform {

bool running_as_admin() { return geteuid() == 0; }

}  // namespace platform
