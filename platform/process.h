#pragma once
// Who this process is.

namespace platform {

long process_id();
unsigned effective_user_id();
// The process's own name as the system shows it (its first thread's name); fixed when the
// program is loaded, so reading it allocates nothing.
const char* process_name();

}  // namespace platform
