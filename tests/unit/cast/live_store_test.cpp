// The live store's commands, its piece names, and waiting for pieces.
#include "cast/live_store.h"

#include <gtest/gtest.h>

#include <future>

#include "support/wait.h"
#include "unit/support.h"

namespace cast {
namespace {

using testing_support::answer_text;
using testing_support::raw_call;
using testing_support::run;
using testing_support::run_call;

// Each helper runs one command against the fixture's state `st` and returns the answer as text.
// put sends the bytes raw with the piece name in the x-vorn-name header, and open sends segments,
// first and audioOnly.
class LiveStoreTest : public testing_support::TempFolderTest {
 protected:
  std::string put(const std::string& name, const std::string& bytes) {
    return answer_text(run_call("cast_live_put", raw_call(bytes, {{"x-vorn-name", name}}), st));
  }
  std::string open(unsigned segments = 10, unsigned first = 0, bool audio = false) {
    return answer_text(run("cast_live_open", {{"segments", segments}, {"first", first}, {"audioOnly", audio}}, st));
  }
  std::string wanted() { return answer_text(run("cast_live_wanted", fw::Json::object(), st)); }
};

TEST(LiveStore, PieceNames) {
  for (const char* ok : {"s12.m4s", "init.mp4", "sub0.vtt", "A-b_c.d", "x"}) EXPECT_TRUE(valid_piece_name(ok)) << ok;
  EXPECT_TRUE(valid_piece_name(std::string(64, 'a')));
  for (const char* bad : {"", ".hidden", "a/b", "a\\b", "a b", "é.mp4", "a%2Fb", "..", "x\n"})
    EXPECT_FALSE(valid_piece_name(bad)) << bad;
  EXPECT_FALSE(valid_piece_name(std::string(65, 'a')));
}

// Before any open, put is refused while wanted and close both answer null, so closing with nothing
// open is not an error.
TEST_F(LiveStoreTest, CommandsAndTheirErrors) {
  EXPECT_EQ(put("s0.m4s", "x"), "error: no cast is being made");
  EXPECT_EQ(wanted(), "null");
  EXPECT_EQ(answer_text(run("cast_live_close", fw::Json::object(), st)), "null");
  ASSERT_EQ(open(), "null");
  auto store = st.cast.live.current();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->folder.starts_with(vorn::scratch_dir() + "/cast-"));
  // The folder is the scratch folder, then "/cast-" (6 characters), then 32 more characters.
  EXPECT_EQ(store->folder.size(), vorn::scratch_dir().size() + 6 + 32);

  // A JSON call carries no bytes, and a raw call without the name header carries no name. A name
  // that is not ASCII also reads as no name, while an ASCII name with a character outside the
  // allowed set, or one starting with a dot, is a bad name.
  EXPECT_EQ(answer_text(run_call("cast_live_put", testing_support::json_call({{"x", 1}}), st)), "error: no bytes");
  EXPECT_EQ(answer_text(run_call("cast_live_put", raw_call("x"), st)), "error: no name");
  EXPECT_EQ(put("s%31.m4s", "x"), "error: bad name");  // taken as sent, never decoded
  EXPECT_EQ(put("caf\xc3\xa9", "x"), "error: no name");
  EXPECT_EQ(put(".s0.m4s.1.part", "x"), "error: bad name");

  // Putting a name twice replaces the piece, as the read of s0.m4s shows.
  EXPECT_EQ(put("s0.m4s", "first"), "null");
  EXPECT_EQ(put("s0.m4s", "second"), "null");  // the later piece wins
  EXPECT_EQ(testing_support::read_text(*find_piece(*store, "s0.m4s")), "second");
  // A piece named like another's staging file is a piece like any other.
  EXPECT_EQ(put("s1.m4s.part", "mine"), "null");
  EXPECT_EQ(put("s1.m4s", "yours"), "null");
  EXPECT_EQ(testing_support::read_text(*find_piece(*store, "s1.m4s.part")), "mine");
  EXPECT_EQ(testing_support::read_text(*find_piece(*store, "s1.m4s")), "yours");

  // A second store replaces and removes the first.
  std::string old_folder = store->folder;
  // Opening again marks the old store closed and removes its folder; close then leaves no current
  // store.
  ASSERT_EQ(open(), "null");
  EXPECT_TRUE(store->closed);
  EXPECT_FALSE(testing_support::exists(old_folder));
  EXPECT_EQ(answer_text(run("cast_live_close", fw::Json::object(), st)), "null");
  EXPECT_FALSE(st.cast.live.current());
}

TEST_F(LiveStoreTest, WantedNamesTheWaitedPieceUntilItComesOrGrowsOld) {
  ASSERT_EQ(open(), "null");
  auto store = st.cast.live.current();
  StopFlag stop;
  // Zero seconds: one look, and nothing is marked as wanted.
  EXPECT_FALSE(wait_for_piece(*store, "s3.m4s", 0, stop));
  EXPECT_EQ(wanted(), "null");

  // The wait runs on another thread. wanted is polled until it names the piece; then the put wakes
  // the wait, which returns the piece's full path.
  auto waiting = std::async(std::launch::async, [&] { return wait_for_piece(*store, "s3.m4s", 60, stop); });
  EXPECT_TRUE(testing_support::wait_until([&] { return wanted() == "\"s3.m4s\""; }));
  EXPECT_EQ(put("s3.m4s", "x"), "null");
  EXPECT_EQ(waiting.get(), store->folder + "/s3.m4s");
  EXPECT_EQ(wanted(), "null");  // it has come

  {
    // Entries are planted directly under wanted_mu with made-up ages: one 61 seconds old is not
    // named, and one 59 seconds old is.
    std::lock_guard lock(store->wanted_mu);
    store->wanted.emplace("s9.m4s", std::chrono::steady_clock::now() - std::chrono::seconds(61));
  }
  EXPECT_EQ(wanted(), "null");
  {
    std::lock_guard lock(store->wanted_mu);
    store->wanted.emplace("s9.m4s", std::chrono::steady_clock::now() - std::chrono::seconds(59));
  }
  EXPECT_EQ(wanted(), "\"s9.m4s\"");
}

// One wait ends because its own stop flag is set. The other, whose flag is never set, ends because
// the store is closed. Each gives an empty result within 30 seconds.
TEST_F(LiveStoreTest, WaitsEndWhenTheStoreClosesOrTheCastStops) {
  ASSERT_EQ(open(), "null");
  auto store = st.cast.live.current();
  StopFlag stop, other_stop;
  auto closed_wait = std::async(std::launch::async, [&] { return wait_for_piece(*store, "s5.m4s", 60, other_stop); });
  auto stopped_wait = std::async(std::launch::async, [&] {
    LiveStore& s = *store;
    return wait_for_piece(s, "s6.m4s", 60, stop);
  });
  stop.set();
  EXPECT_EQ(stopped_wait.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(stopped_wait.get());
  EXPECT_EQ(answer_text(run("cast_live_close", fw::Json::object(), st)), "null");
  EXPECT_EQ(closed_wait.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(closed_wait.get());
}

}  // namespace
}  // namespace cast
