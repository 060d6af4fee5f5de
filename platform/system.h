#pragma once

namespace platform {

// The process runs with the system's full rights (effective uid 0).
bool running_as_admin();

}  // namespace platform
