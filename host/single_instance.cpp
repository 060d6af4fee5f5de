/*
 * Keeps one running copy per instance name and lets later starts hand their files to it.
 * claim_instance either takes a lock file in the user's runtime folder, or polls for the holder's
 * socket and sends it a UTF-16LE message with the working folder and arguments. In the holder,
 * open_instance_window listens on that socket; take_instance_message parses each message, keeps
 * the existing files and starts hand_over on its own thread, which opens one window per file.
 * Process-wide atomics carry the lock, the listening server, the application state and the exiting
 * flag between these steps, and end_instance empties them at exit.
 */
#include "host/single_instance.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "host/host_state.h"
#include "commands/text.h"
#include "platform/utf8.h"
#include "framework/app.h"
#include "host/launch_log.h"
#include "host/windows.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"
#include "platform/instance_socket.h"
#include "platform/text_case.h"
#include "platform/threads.h"

namespace vorn {

namespace {

// The process-wide cells: filled by an exchange, emptied by an exchange, so that each is
// released exactly once.
std::atomic<platform::InstanceLock*> g_lock{nullptr};
// Set by open_instance_window and emptied by end_instance; instance_window hands it out as an
// opaque pointer.
std::atomic<platform::InstanceServer*> g_window{nullptr};
// Filled by the first open_instance_window only; running_receiver treats a non-null value as
// ready.
std::atomic<HostState*> g_app{nullptr};
// Once true it stays true, so every hand-over after end_instance is refused.
std::atomic<bool> g_exiting{false};

// ---- UTF-16 ------------------------------------------------------------------------------

void put_unit(std::vector<std::uint8_t>& out, std::uint16_t u) {
  // Little-endian, low byte first: the unit 0x0041 becomes the bytes 41 00.
  out.push_back(static_cast<std::uint8_t>(u & 0xFF));
  out.push_back(static_cast<std::uint8_t>(u >> 8));
}

// A text's bytes as UTF-16. A byte that is not part of valid UTF-8 (a file name in an older
// encoding) travels as the lone surrogate U+DC00 + byte, so the receiver gets the same bytes.
void append_utf16(std::vector<std::uint8_t>& out, const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 1;
    // A byte such as 0xE9 that starts no valid sequence goes out as the unit 0xDCE9, and only that
    // one byte is consumed; utf16_text turns the unit back into 0xE9.
    if (platform::utf8_sequence(text, i, &bad) == 0) {
      put_unit(out, static_cast<std::uint16_t>(0xDC00 | static_cast<unsigned char>(text[i])));
      ++i;
      continue;
    }
    std::uint32_t cp = next_char(text, i);
    // Above the 16-bit range a surrogate pair is written: U+1F600 is 0xF600 after the subtraction,
    // giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put_unit(out, static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      put_unit(out, static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put_unit(out, static_cast<std::uint16_t>(cp));
    }
  }
}

// Units to text: a lone U+DC80..U+DCFF is the byte it carries; any other unpaired surrogate
// becomes U+FFFD.
std::string utf16_text(const std::vector<std::uint16_t>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t u = units[i];
    // A high surrogate counts as a pair only when a low one follows it; both units are used, hence
    // the extra ++i.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      out += static_cast<char>(u & 0xFF);
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// An empty runtime folder gives an empty path rather than one relative to the current folder.
std::string socket_path(const std::string& runtime, const std::string& name) {
  return runtime.empty() ? std::string() : platform::join_path(runtime, name + ".sock");
}

// Same rule as socket_path; both use the instance name, so one copy's lock and socket sit side by
// side.
std::string lock_path(const std::string& runtime, const std::string& name) {
  return runtime.empty() ? std::string() : platform::join_path(runtime, name + ".lock");
}

Receiver running_receiver() {
  Receiver r;
  // Each callback reads the shared atomics when it is called, so a message sees the state as it is
  // at that moment.
  r.ready = [] { return g_app.load() != nullptr; };
  r.exiting = [] { return g_exiting.load(); };
  r.has_window = [] { return !fw::window_labels().empty(); };
  r.spawn_hand_over = [](std::vector<std::string> paths) {
    if (HostState* app = g_app.load()) spawn_hand_over(*app, std::move(paths));
  };
  return r;
}

}  // namespace

// ---- the name ------------------------------------------------------------------------------

std::uint64_t fnv1a_64(std::string_view bytes) {
  // The standard 64-bit FNV-1a offset basis and prime; each byte is XORed in before the multiply.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string instance_name_for(const std::string& executable_path, bool elevated) {
  // Sixteen hexadecimal digits plus the terminating zero.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(fnv1a_64(platform::lowercase(utf8_lossy(executable_path)))));
  return std::string("VornViewer-") + hex + (elevated ? "-elevated" : "");
}

std::string instance_name() { return instance_name_for(platform::executable_path(), is_elevated()); }

// ---- the message -------------------------------------------------------------------------

std::vector<std::uint8_t> hand_over_payload(const std::string& folder, const std::vector<std::string>& args) {
  std::vector<std::uint8_t> out;
  auto piece = [&](const std::string& text) {
    append_utf16(out, text);
    put_unit(out, 0);
  };
  // The marker piece comes first so that parse_hand_over can reject anything that does not start
  // with it.
  piece(hand_over_first_piece);
  piece(folder);
  for (const auto& a : args) piece(a);
  return out;
}

std::optional<HandOver> parse_hand_over(std::span<const std::uint8_t> payload) {
  // An odd last byte is not read. The empty piece after the final 0 is dropped; a last piece
  // without a 0 after it is kept.
  std::vector<std::string> pieces;
  std::vector<std::uint16_t> current;
  std::size_t units = payload.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    // Two bytes per unit, low byte first, matching put_unit.
    auto u = static_cast<std::uint16_t>(payload[2 * i] | payload[2 * i + 1] << 8);
    // A 0 unit ends a piece, so VORN1, 0, /home, 0, a.txt, 0 yields the pieces VORN1, /home and
    // a.txt.
    if (u == 0) {
      pieces.push_back(utf16_text(current));
      current.clear();
    } else {
      current.push_back(u);
    }
  }
  if (!current.empty()) pieces.push_back(utf16_text(current));
  // pieces.empty() is tested before pieces[0] is read, and a marker with no folder piece is
  // rejected too; the example above gives folder /home and args [a.txt].
  if (pieces.empty() || pieces[0] != hand_over_first_piece || pieces.size() < 2) return std::nullopt;
  return HandOver{pieces[1], std::vector<std::string>(pieces.begin() + 2, pieces.end())};
}

std::vector<std::string> existing_paths(const std::vector<std::string>& args, const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    // Empty arguments and options starting with '-' are skipped; only files present on disk are
    // kept.
    if (a.empty() || a[0] == '-') continue;
    std::string path = platform::is_absolute(a) ? a : platform::join_path(folder, a);
    if (platform::is_existing_file(path)) out.push_back(path);
  }
  return out;
}

// ---- the sender ----------------------------------------------------------------------------

Claim claim_instance(const std::vector<std::string>& args, const FinderPause& pause) {
  std::string name = instance_name();
  std::string runtime = platform::runtime_dir();
  if (runtime.empty()) {
    // Another user owns the folder, or there is none: no copy of ours can be found there.
    launch_log("no running Vorn answered; starting on its own");
    return Claim::on_its_own;
  }
  // Taking the lock makes this copy the holder; its ownership moves into g_lock and stays there
  // until end_instance deletes it.
  if (auto lock = platform::InstanceLock::take(lock_path(runtime, name))) {
    g_lock.store(lock.release());
    launch_log("holds the instance");
    return Claim::holds;
  }

  // Another copy holds it: look for its socket until it answers or the wait is over. The
  // first look is at once.
  auto deadline = std::chrono::steady_clock::now() + finder_wait;
  std::unique_ptr<platform::InstanceClient> running;
  for (;;) {
    // The connect comes before the deadline check, so there is at least one look; with a
    // four-second wait and 50 ms pauses that is roughly 80 looks at most.
    running = platform::InstanceClient::connect(socket_path(runtime, name));
    if (running) break;
    if (std::chrono::steady_clock::now() > deadline) {
      launch_log("no running Vorn answered; starting on its own");
      return Claim::on_its_own;
    }
    // A given pause replaces the sleep, which lets a test run the loop without waiting.
    if (pause) pause(finder_step);
    else std::this_thread::sleep_for(finder_step);
  }
  auto payload = hand_over_payload(platform::current_dir(), args);
  // Only the answer 1 counts, which is what take_instance_message returns for a taken hand-over;
  // any other answer leaves this copy to start on its own.
  if (running->send(hand_over_tag, payload, hand_over_send_limit) == 1u) {
    launch_log("handed over to pid " + std::to_string(running->peer_pid()));
    return Claim::handed_over;
  }
  launch_log("the running Vorn did not take it; starting on its own");
  return Claim::on_its_own;
}

// True from a successful claim_instance until end_instance.
bool holds_instance() { return g_lock.load() != nullptr; }

// ---- the receiver --------------------------------------------------------------------------

std::uint32_t take_instance_message(std::uint32_t tag, std::span<const std::uint8_t> payload, const Receiver& r) {
  if (tag == hand_over_tag) {
    auto message = parse_hand_over(payload);
    // Each refusal answers 0, which sends the sender off on its own: a malformed payload, an
    // application not yet set up or already ending, or one with no window open.
    if (!message) return 0;
    if (!r.ready() || r.exiting()) return 0;
    if (!r.has_window()) return 0;
    // Relative arguments are resolved against the sender's working folder, not this copy's.
    auto paths = existing_paths(message->args, message->folder);
    launch_log("took a launch with " + std::to_string(paths.size()) + " file(s)");
    r.spawn_hand_over(std::move(paths));
    return 1;
  }
  if (tag == tile_launch_tag) {
    // The launching process id travels as the payload's first four bytes (little-endian).
    std::uint32_t pid = payload.size() >= 4
                            ? std::uint32_t(payload[0]) | std::uint32_t(payload[1]) << 8 |
                                  std::uint32_t(payload[2]) << 16 | std::uint32_t(payload[3]) << 24
                            : 0;
    // The bytes 39 30 00 00 give pid 12345; a payload shorter than four bytes logs pid 0.
    launch_log("accelerated tile launch (from pid " + std::to_string(pid) + ")");
    // A window without a file is opened once the application is set up, yet the answer stays 0, so
    // only the hand-over tag ever answers 1.
    if (r.ready()) r.spawn_hand_over({});
    return 0;
  }
  return 0;
}

bool open_instance_window(HostState& state) {
  if (!holds_instance()) return false;
  HostState* none = nullptr;
  // The exchange stores the state only when none is set yet, so a second call keeps the first
  // state.
  g_app.compare_exchange_strong(none, &state);
  auto server = platform::InstanceServer::listen(
      socket_path(platform::runtime_dir(), instance_name()),
      [](std::uint32_t tag, std::span<const std::uint8_t> payload) {
        // A fresh Receiver is built per message, wired to the process-wide cells.
        return take_instance_message(tag, payload, running_receiver());
      });
  if (!server) return false;
  // Any earlier server is deleted as the new one takes its place.
  delete g_window.exchange(server.release());
  return true;
}

const void* instance_window() { return g_window.load(); }

void end_instance() {
  // Refuse first, so that a hand-over arriving during the clean-up is not served by a closing
  // application.
  g_exiting.store(true);
  // Each exchange empties its cell and returns the old pointer, so a second call deletes nullptr
  // and does nothing.
  delete g_window.exchange(nullptr);
  delete g_lock.exchange(nullptr);
}

// ---- opening the handed files --------------------------------------------------------------

void spawn_hand_over(HostState& state, std::vector<std::string> paths) {
  // hand_over runs on a detached thread; the paths are moved into it, but state is held by
  // reference and must outlive that thread.
  platform::spawn_detached("", [&state, paths = std::move(paths)] { hand_over(state, paths); });
}

void hand_over(HostState& state, const std::vector<std::string>& paths) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::optional<std::string>> entries(paths.begin(), paths.end());
  // An empty list still yields one entry without a path, which opens a window with no file.
  if (entries.empty()) entries.emplace_back();
  for (const auto& entry : entries) {
    auto opened = state.windows.open_window(entry);
    // Alternative 1 carries the error text and alternative 0 the new window's label; a failure is
    // logged and the remaining paths still open.
    if (opened.index() == 1) {
      launch_log("could not open a window: " + std::get<1>(opened));
      continue;
    }
    const std::string& label = std::get<0>(opened);
    // Time counts from the start of the call, so each later window's figure includes the time
    // spent on the earlier ones.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    launch_log("opened window " + label + " in " + std::to_string(ms) + " ms");
    // The window is raised only if it still exists when checked.
    if (fw::window_exists(label)) fw::bring_to_front(label);
  }
}

}  // namespace vorn
