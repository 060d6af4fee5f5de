#pragma once
// The instance socket: how a later copy of the program reaches the copy that holds the
// instance. A Unix stream socket in the user's runtime folder (mode 0600); one message per
// connection: a tag (u32 LE), the payload's byte count (u32 LE) and the payload; the answer is
// one u32 LE. The server runs on the main loop and never blocks it; only peers of this user are
// served, on both sides.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace platform {

inline constexpr std::size_t max_instance_message = 8u << 20;  // payload bytes
inline constexpr std::size_t max_instance_connections = 16;    // served at once
inline constexpr std::chrono::seconds instance_connection_limit{10};  // a silent peer is dropped

// Takes one message on the main thread and answers it.
using InstanceHandler = std::function<std::uint32_t(std::uint32_t tag, std::span<const std::uint8_t> payload)>;

class InstanceServer {
 public:
  // Listens at `path`, replacing a socket left by an ended copy. Call it, and destroy the
  // server, on the main loop's thread. Null when the socket cannot be made.
  static std::unique_ptr<InstanceServer> listen(const std::string& path, InstanceHandler handler);
  ~InstanceServer();  // stops listening and removes the socket
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;
  struct Impl;

 private:
  explicit InstanceServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class InstanceClient {
 public:
  // Connects to a copy of this user listening at `path`; null when none is there.
  static std::unique_ptr<InstanceClient> connect(const std::string& path);
  ~InstanceClient();
  InstanceClient(const InstanceClient&) = delete;
  InstanceClient& operator=(const InstanceClient&) = delete;
  long peer_pid() const { return pid_; }
  // Sends one message and waits for the answer, all within `limit`; nothing when no answer came.
  std::optional<std::uint32_t> send(std::uint32_t tag, std::span<const std::uint8_t> payload,
                                    std::chrono::milliseconds limit);

 private:
  InstanceClient(int fd, long pid) : fd_(fd), pid_(pid) {}
  int fd_;
  long pid_;
};

}  // namespace platform
