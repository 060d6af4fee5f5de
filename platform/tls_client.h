#pragma once
// A TLS client over a connected TCP socket (OpenSSL).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/owned_fd.h"

namespace platform {

// What one read gave.
struct Received {
  enum Kind { data, nothing, closed, failed } kind = nothing;
  std::size_t count = 0;  // bytes read, for `data`
  std::string error;      // the error text, for `failed`
};

class TlsClient {
 public:
  struct Handshake {
    std::unique_ptr<TlsClient> client;  // null on failure
    std::string error;                  // the TLS or system error text on failure
  };
  // Completes a handshake that accepts whatever certificate the peer presents, for peers that
  // can only show self-signed ones (Cast devices): the peer is not authenticated. The choice
  // belongs to this connection alone. Each wait lasts at most the socket's time-outs, and the
  // whole handshake ends by `deadline` ("Connection timed out"), or as soon as `cancelled`,
  // when given, answers true.
  static Handshake handshake_unverified(OwnedFd fd, std::chrono::steady_clock::time_point deadline,
                                        const std::function<bool()>& cancelled = {});
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  int fd() const;
  // Sends every byte; the error text on failure ("Connection timed out" when the send time-out
  // passed). A peer that has gone never raises SIGPIPE.
  std::optional<std::string> send_all(std::string_view bytes);
  // Reads what has arrived, waiting at most the socket's receive time-out.
  Received receive(char* buffer, std::size_t size);

  struct Impl;

 private:
  explicit TlsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
