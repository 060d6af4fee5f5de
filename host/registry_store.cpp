#include "host/registry_store.h"

#include <cstdio>

#include "host/app_context.h"
#include "platform/files.h"

namespace vorn {

platform::Registry& user_registry() {
  // A store that had to be kept aside is said on standard error, beside the other subsystems'
  // lines, so that the user can find what it held.
  static platform::Registry registry(platform::join_path(program_data_folder(), "registry.json"),
                                     [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  return registry;
}

}  // namespace vorn
