// A library that must never run inside the program: loading it says so on standard error.
#include <unistd.h>

__attribute__((constructor)) static void announce() {
  static const char line[] = "intruder library loaded\n";
  (void)!write(2, line, sizeof line - 1);
}
