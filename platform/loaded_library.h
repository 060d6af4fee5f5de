#pragma once
// Shared libraries that the program loads at run time (the downloaded OpenH264).
#include <cstdint>
#include <span>
#include <string>

namespace platform {

// Loads a shared library from its bytes: they are copied into a memory file that is then sealed
// against every change, and the loader maps that, so what runs is exactly the bytes given (and
// checked by the caller), whatever becomes of the file they were read from. Answers the module
// handle, or null with the loader's description in `error`. The memory file stays open for the
// rest of the run: the loader knows the library by the descriptor's name in /proc, and must
// never meet that name again for another file.
void* load_library_image(const char* name, std::span<const std::uint8_t> image, std::string* error);
// The address of an exported symbol, or null.
void* library_symbol(void* module, const char* name);
void unload_library(void* module);

}  // namespace platform
