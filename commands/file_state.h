#pragma once
// The state the file commands share, one of each per process.
#include "commands/file_associations.h"
#include "commands/file_reading.h"
#include "commands/file_watching.h"
#include "commands/places_tree.h"
#include "commands/saving_copies.h"
#include "commands/scratch_files.h"
#include "commands/shell_helpers.h"
#include "platform/registry.h"

namespace vorn {

struct FileState {
  Allowed allowed;
  Launch launch;
  ShownFiles shown;
  Browsed browsed;
  Watchers watchers;
  ScratchTable scratch;
  SaveCopies saving;
  AssocCache associations;
  ShellState shell;
  PlacesState places;
  platform::Registry* registry = nullptr;  // this user's registry stand-in; set at start-up
  FileHooks hooks;                         // empty in the program; tests act between steps
};

}  // namespace vorn
