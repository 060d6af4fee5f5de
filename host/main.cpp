#include <string>
#include <vector>

#include "host/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return vorn::entry_point(args);
}
