#pragma once
// The folders a computer shares over SMB, as its share list gives them. The list is fetched by
// the system's SMB client in a child process of its own, time-limited: a computer that never
// answers, or answers with something hostile, costs that process and nothing of ours.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct SmbShare {
  std::string name;
  std::string comment;
};

struct SmbShareList {
  enum class Outcome { done, not_started, timed_out };
  Outcome outcome = Outcome::not_started;
  std::vector<SmbShare> shares;  // folders only, in the server's order
  bool cut = false;              // the listing was longer than we read: more shares may exist
};

// The shares of `host`, reached at `address` when one is given (else by the client's own name
// look-up). Asks as a guest.
SmbShareList list_smb_shares(const std::string& host, const std::optional<std::string>& address,
                             std::chrono::milliseconds limit);

// The folder shares of the client's machine-readable listing ("Disk|name|comment" lines);
// printers, IPC and the hidden administrative shares (names ending in "$") are left out. The
// client ends every line: a last line without its end was cut, and is left out too.
std::vector<SmbShare> parse_share_list(std::string_view listing);

}  // namespace platform
