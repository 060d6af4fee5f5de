#pragma once
// Outgoing TCP connections to IPv4 peers on the local network.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/owned_fd.h"

namespace platform {

// True for a dotted IPv4 address ("192.168.1.20"), nothing else.
bool is_ipv4_address(const std::string& text);

struct TcpConnect {
  OwnedFd fd;         // a blocking socket; empty on failure
  std::string error;  // the system error text on failure
};
// How often a wait that can be called off asks whether it is.
inline constexpr std::chrono::milliseconds cancel_check_every{200};
// Connects within `limit` (a peer that does not answer in time is "Connection timed out"); gives
// up as soon as `cancelled`, when given, answers true.
TcpConnect connect_tcp(const std::string& ipv4, std::uint16_t port, std::chrono::milliseconds limit,
                       const std::function<bool()>& cancelled = {});

// How long one receive or send may wait; the system error text on failure.
std::optional<std::string> set_receive_timeout(int fd, std::chrono::milliseconds limit);
std::optional<std::string> set_send_timeout(int fd, std::chrono::milliseconds limit);

}  // namespace platform
