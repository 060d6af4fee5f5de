#include "host/registry_store.h"

#include "host/app_context.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace vorn {

platform::Registry& user_registry() {
  static platform::Registry registry([] {
    auto base = platform::local_app_data();
    std::string folder = base ? platform::join_path(*base, std::string(identifier))
                              : platform::join_path(platform::temp_dir(), std::string(package_name));
    return platform::join_path(folder, "registry.json");
  }());
  return registry;
}

}  // namespace vorn
