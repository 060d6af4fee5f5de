#pragma once
// Commands that check their call in a task and then do their file work as one job on the
// blocking pool, answering when it ends.
#include <exception>
#include <memory>
#include <utility>

#include "framework/channel.h"
#include "framework/task_pool.h"

namespace vorn {

// Runs `work` (returning an fw::Reply) on the blocking pool and replies with its answer; a
// job that throws answers the failure's sentence.
template <typename Work>
fw::Reply reply_from_blocking(fw::Call& call, Work work) {
  std::shared_ptr<fw::Responder> responder = std::move(call.responder);
  fw::run_blocking([responder, work = std::move(work)]() mutable {
    fw::Reply reply;
    try {
      // What the work held (the call's bytes) is let go of before the reply goes.
      Work done = std::move(work);
      reply = done();
    } catch (...) {
      reply = fw::failure_reply(std::current_exception());
    }
    if (responder) responder->reply(std::move(reply));
  });
  return fw::Reply::pending();
}

}  // namespace vorn
