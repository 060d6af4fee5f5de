#include "framework/channel.h"

namespace fw {

Responder::~Responder() {
  if (!done_.exchange(true) && send_) send_(Reply::fail("The command ended without an answer."));
}

void Responder::reply(Reply r) {
  if (done_.exchange(true)) return;
  if (send_) send_(std::move(r));
}

Bytes Reply::all_bytes() const {
  Bytes out = Bytes::with_capacity(bytes.size() + tail.length);
  out.append(bytes.span());
  tail.read_into(out, nullptr);
  return out;
}

const std::string* Call::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return &v;
  return nullptr;
}

}  // namespace fw
