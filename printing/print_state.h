#pragma once
// Printing's state, and the outside world it works through: the printing system and the
// window's web view. The real ones are set by default; tests give fakes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/app.h"
#include "platform/cups_printers.h"
#include "printing/printers.h"

namespace vorn {

using PrintDone = std::function<void(fw::PrintEnd end, const std::string& text)>;

struct PrintSystem {
  std::function<std::optional<std::vector<platform::CupsQueue>>()> queues;
  std::function<std::optional<platform::CupsCapabilities>(const std::string& queue)> capabilities;
  std::function<platform::CupsSubmitted(const platform::CupsJob& job, std::span<const std::uint8_t> pdf)> submit;
  std::function<std::optional<std::string>(const std::string& queue)> open_settings;
  std::function<void(const std::string& label, const fw::PrintSetup& setup, const std::string& path, PrintDone done)>
      print_to_pdf;
  std::function<bool(const std::string& label)> window_exists;
  std::function<std::optional<std::string>(const std::string& label)> window_title;
  // The native save dialog; `answer` gets the chosen path later, on any thread. Nothing waits
  // for the user meanwhile.
  std::function<void(const fw::SaveDialogOptions& options, std::function<void(std::optional<std::string>)> answer)>
      save_dialog;
  // Where the save dialog of a window opens (the folder of the file it shows); empty: anywhere.
  std::function<std::string(const std::string& label)> dialog_folder;
};

PrintSystem real_print_system();

// How long a print may take before the page is told it failed.
struct PrintLimits {
  std::chrono::seconds printer{180};
  std::chrono::seconds pdf{60};
};

struct PrintState {
  PrinterCache printers;
  PrinterDetailsCache details;
  PrintSystem system = real_print_system();
  PrintLimits limits;
  std::atomic<std::uint64_t> next_job{1};  // names each print's private folder
};

}  // namespace vorn
