#pragma once
// How the tests' recording package deployments write down one request: "add", the package's
// address, then the options that were set.
#include <string>

#include "updates/update_state.h"

namespace testing_support {

inline std::string deployment_line(const std::string& address, const updates::DeployOptions& o) {
  return "add " + address + (o.force_target_app_shutdown ? " force-shutdown" : "") +
         (o.defer_registration_when_packages_are_in_use ? " defer-registration" : "");
}

}  // namespace testing_support
