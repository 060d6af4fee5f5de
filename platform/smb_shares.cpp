#include "platform/smb_shares.h"

#include "platform/child_process.h"

namespace platform {

namespace {

// What one listing may hold: far more than any server shares, and a bound on a hostile one.
constexpr std::size_t max_listing_bytes = 1u << 20;

}  // namespace

std::vector<SmbShare> parse_share_list(std::string_view listing) {
  std::vector<SmbShare> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) break;
    std::string_view line = listing.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("Disk|")) continue;
    line.remove_prefix(5);
    std::size_t bar = line.find('|');
    std::string_view name = line.substr(0, bar);
    std::string_view comment = bar == std::string_view::npos ? std::string_view() : line.substr(bar + 1);
    if (name.empty() || name.back() == '$') continue;
    bool control = false;
    for (char c : name) control |= static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    if (control) continue;
    out.push_back({std::string(name), std::string(comment)});
  }
  return out;
}

SmbShareList list_smb_shares(const std::string& host, const std::optional<std::string>& address,
                             std::chrono::milliseconds limit) {
  ChildOptions o;
  // "//host" can never be read as an option, whatever the name begins with.
  o.argv = {"smbclient", "-L", "//" + host, "-N", "-g"};
  if (address) {
    o.argv.push_back("-I");
    o.argv.push_back(*address);
  }
  o.env = {{"LC_ALL", "C"}};
  o.limit = limit;
  o.max_output = max_listing_bytes;
  ChildRun run = run_child(o);
  SmbShareList out;
  switch (run.outcome) {
    case ChildRun::Outcome::not_started: out.outcome = SmbShareList::Outcome::not_started; break;
    case ChildRun::Outcome::timed_out: out.outcome = SmbShareList::Outcome::timed_out; break;
    case ChildRun::Outcome::finished:
      out.outcome = SmbShareList::Outcome::done;
      out.shares = parse_share_list(run.output);
      out.cut = run.cut;
      break;
  }
  return out;
}

}  // namespace platform
