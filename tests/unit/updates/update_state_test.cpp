// The update state: updates.json byte for byte and written whole or not at all, loading with
// its defaults, the check, the panel's view and the two commands.
#include "updates/update_state.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "unit/https_suite.h"
#include "unit/list_server.h"
#include "unit/support.h"

namespace updates {
namespace {

using testing_support::ListServer;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

using testing_support::update_server;

// A download server whose list offers `version`, signed with the test's key.
ListServer offering(const std::string& version = "2.10.0") {
  // The list has one windows msixbundle, so only InstallWay::windows finds a package to install
  // from it.
  ListServer s;
  s.list(update_server + "/manifest.json",
         R"({"version":")" + version + R"(","files":[{"os":"windows","kind":"msixbundle","file":"v.msixbundle"}]})");
  return s;
}

// Services carries everything the store uses: its folder, install way, server, key, fetch and
// clock. The key is the ListServer's own public text, so its lists verify.
Services services_for(const TempDir& dir, InstallWay way, ListServer& s, std::uint64_t* now) {
  Services sv;
  // The folder starts out absent, which lets tests check whether loading or saving creates it.
  sv.folder = dir.path("state");
  sv.way = way;
  sv.server = update_server;
  sv.key = s.key.public_text();
  sv.fetch = s.fetch();
  // Capturing the pointer rather than the value lets a test move time forward between checks by
  // changing the variable.
  sv.clock = [now] { return *now; };
  return sv;
}

// stored_json writes a fixed key order with two-space indent and no final line end. It writes
// choice as tell, auto or off, checked as a full unsigned 64-bit number, and an absent version as
// null.
TEST(StateFile, ExactBytes) {
  EXPECT_EQ(stored_json(Stored{}),
            "{\n  \"choice\": \"tell\",\n  \"checked\": 0,\n  \"available\": null,\n  \"staged\": null\n}");
  EXPECT_EQ(stored_json(Stored{UpdateChoice::automatic, 1700000000, "2.10.0", "3.0.0"}),
            "{\n  \"choice\": \"auto\",\n  \"checked\": 1700000000,\n  \"available\": \"2.10.0\",\n"
            "  \"staged\": \"3.0.0\"\n}");
  // The quote in the staged text is escaped, while the UTF-8 bytes after it are written through
  // unescaped.
  EXPECT_EQ(stored_json(Stored{UpdateChoice::off, 18446744073709551615ull, std::nullopt, "2.\"10\xc3\xa9"}),
            "{\n  \"choice\": \"off\",\n  \"checked\": 18446744073709551615,\n  \"available\": null,\n"
            "  \"staged\": \"2.\\\"10\xc3\xa9\"\n}");
}

// Missing keys take the Stored defaults and unknown keys are ignored. choice must be one of the
// three lowercase names. checked must be a whole number from 0 to 2^64−1. available and staged
// must be a string or null. A duplicate key, a non-object or truncated text refuses the whole
// file.
TEST(StateFile, ReadingRules) {
  struct Case {
    std::string json;
    std::optional<Stored> read;
  };
  for (const Case& c : {
           Case{"{}", Stored{}},
           Case{R"({"choice":"off","checked":5,"available":"3","staged":null,"other":[1]})",
                Stored{UpdateChoice::off, 5, "3", std::nullopt}},
           Case{stored_json(Stored{UpdateChoice::automatic, 9, "2.10.0", "2.11"}),
                Stored{UpdateChoice::automatic, 9, "2.10.0", "2.11"}},
           Case{R"({"choice":"Auto","checked":5})", std::nullopt},
           Case{R"({"choice":"never"})", std::nullopt},
           Case{R"({"choice":null})", std::nullopt},
           Case{R"({"checked":-1})", std::nullopt},
           Case{R"({"checked":1.5})", std::nullopt},
           Case{R"({"checked":"5"})", std::nullopt},
           Case{R"({"checked":18446744073709551616})", std::nullopt},
           Case{R"({"available":3})", std::nullopt},
           Case{R"({"staged":["3"]})", std::nullopt},
           Case{R"({"choice":"off","choice":"auto"})", std::nullopt},
           Case{R"(["tell"])", std::nullopt},
           Case{"{\"choice\":\"tell\"", std::nullopt},
       }) {
    EXPECT_EQ(read_stored(c.json), c.read) << c.json;
  }
}

TEST(StateFile, LoadKeepsOnlyWhatIsStillAhead) {
  TempDir dir;
  ListServer s = offering();
  std::uint64_t now = 1000;
  struct Case {
    std::optional<std::string> file;
    InstallWay way;
    Stored loaded;
  };
  for (const Case& c : {
           Case{std::nullopt, InstallWay::windows, Stored{}},
           Case{"not json", InstallWay::windows, Stored{}},
           Case{R"({"choice":"sometimes","checked":77,"available":"3.0.0"})", InstallWay::windows, Stored{}},
           Case{R"({"choice":"off","checked":77,"available":"2.9.0","staged":"2.10.0"})", InstallWay::windows,
                Stored{UpdateChoice::off, 77, std::nullopt, "2.10.0"}},
           Case{R"({"available":"2.9.0.1","staged":"2.9"})", InstallWay::windows,
                Stored{UpdateChoice::tell, 0, "2.9.0.1", std::nullopt}},
           Case{R"({"choice":"auto"})", InstallWay::windows, Stored{UpdateChoice::automatic, 0, {}, {}}},
           Case{R"({"choice":"auto"})", InstallWay::none, Stored{UpdateChoice::tell, 0, {}, {}}},
       }) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    // Each case starts without the folder, so the exists check below sees only what this case
    // wrote.
    std::filesystem::remove_all(dir.path("state"));
    if (c.file) dir.write("state/updates.json", *c.file);
    auto store = load_updates_store(services_for(dir, c.way, s, &now));
    EXPECT_EQ(store->stored, c.loaded);
    EXPECT_EQ(store->path, dir.path("state/updates.json"));
    // Loading writes nothing, not even the folder.
    EXPECT_EQ(testing_support::exists(dir.path("state")), c.file.has_value());
    if (c.file) {
      EXPECT_EQ(read_text(dir.path("state/updates.json")), *c.file);
    }
  }
  // Loading never fetches, whatever the file holds.
  EXPECT_TRUE(s.asked.empty());
}

// A write that cannot finish (here: the file size limit, as a full disk would) leaves the old
// file whole and no staging file beside it.
TEST(StateFile, AFailedSaveLeavesTheOldFile) {
  TempDir dir;
  ListServer s = offering();
  std::uint64_t now = 1000;
  const std::string old = stored_json(Stored{UpdateChoice::off, 1, {}, {}});
  dir.write("state/updates.json", old);
  auto store = load_updates_store(services_for(dir, InstallWay::windows, s, &now));

  // Without ignoring SIGXFSZ, a write past the size limit would end the test process. With the
  // signal ignored, the write fails with an error instead, and save_stored has to handle that.
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &before);
  rlimit limit{}, saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  limit = saved;
  // The new JSON is longer than 40 bytes, so its write cannot finish, while the existing file is
  // only read.
  limit.rlim_cur = 40;
  setrlimit(RLIMIT_FSIZE, &limit);
  save_stored(*store, Stored{UpdateChoice::automatic, 1700000000, "2.10.0", {}});
  // The limit and the handler are restored right after the save, so later writes in this process
  // are not cut off.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &before, nullptr);

  EXPECT_EQ(read_text(dir.path("state/updates.json")), old);
  // After the failed save, only updates.json is left in the folder, with no temporary file beside
  // it.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"state"});
  std::vector<std::string> in_state;
  for (const auto& e : std::filesystem::directory_iterator(dir.path("state"))) in_state.push_back(e.path().filename());
  EXPECT_EQ(in_state, std::vector<std::string>{"updates.json"});

  // A folder that cannot be made is ignored too.
  dir.write("blocked", "a file where the folder should be");
  // A regular file stands where the folder would be, so creating the folder fails. save_stored
  // must return without throwing and leave that file unchanged.
  store->path = dir.path("blocked/updates.json");
  save_stored(*store, Stored{});
  EXPECT_EQ(read_text(dir.path("blocked")), "a file where the folder should be");
}

TEST(Check, RefreshesTheStateOnlyFromAVerifiedList) {
  TempDir dir;
  std::uint64_t now = 1700000000;
  const std::string file = dir.path("state/updates.json");

  {  // a copy that cannot be updated asks nothing
    ListServer s = offering();
    auto store = load_updates_store(services_for(dir, InstallWay::none, s, &now));
    // With way none, check_updates returns neither an offer nor an error, asks nothing and writes
    // nothing.
    CheckOutcome out = check_updates(*store);
    EXPECT_FALSE(out.offered || out.error);
    EXPECT_TRUE(s.asked.empty());
    EXPECT_FALSE(testing_support::exists(file));
  }
  {  // a failure changes nothing
    ListServer s = offering();
    s.failure = "Could not connect to server";
    auto store = load_updates_store(services_for(dir, InstallWay::windows, s, &now));
    // The client's failure text becomes the error, and the stored state, the cached list and the
    // file stay untouched. checked is not set either, so a failed fetch doesn't count as a check.
    CheckOutcome out = check_updates(*store);
    EXPECT_EQ(out.error, "Could not connect to server");
    EXPECT_EQ(store->stored, Stored{});
    EXPECT_FALSE(cached_list_bytes(*store));
    EXPECT_FALSE(testing_support::exists(file));
  }
  {  // a newer version is offered, saved and held
    ListServer s = offering();
    auto store = load_updates_store(services_for(dir, InstallWay::windows, s, &now));
    CheckOutcome out = check_updates(*store);
    EXPECT_EQ(out.offered, "2.10.0");
    EXPECT_FALSE(out.error);
    // checked takes the clock's current value, and the file holds exactly what stored_json writes.
    EXPECT_EQ(read_text(file), stored_json(Stored{UpdateChoice::tell, now, "2.10.0", {}}));
    // The cached bytes are the exact body that was served and verified.
    EXPECT_EQ(cached_list_bytes(*store), s.files[update_server + "/manifest.json"]);
  }
  {  // the running version clears the offer and still counts as a check
    // This block uses the same folder, so loading reads the file saved by the previous block,
    // which the ASSERT confirms. Moving now on by 10 makes the new checked value distinguishable
    // from the old one.
    ListServer s = offering("2.9.0");
    now += 10;
    auto store = load_updates_store(services_for(dir, InstallWay::windows, s, &now));
    ASSERT_EQ(store->stored.available, "2.10.0");
    CheckOutcome out = check_updates(*store);
    EXPECT_FALSE(out.offered || out.error);
    // 2.9.0 is not newer than the running version, so available becomes null while checked still
    // moves to the new time.
    EXPECT_EQ(read_text(file), stored_json(Stored{UpdateChoice::tell, now, {}, {}}));
  }
}

// With way none, the view holds only offered:false. Otherwise it gives the way, the choice, the
// choices, a line and an action. system and android leave out "auto". Progress text wins over the
// installed line for a staged version. Choice off shows no line even with an available version.
// The action "update" appears only with an available version under choice tell on windows or
// android.
TEST(View, RulesInOrder) {
  TempDir dir;
  ListServer s = offering();
  std::uint64_t now = 0;
  struct Case {
    InstallWay way;
    Stored stored;
    std::optional<std::string> progress;
    std::string json;
  };
  const std::string all = R"("choices":["auto","tell","off"])";
  for (const Case& c : {
           Case{InstallWay::none, Stored{UpdateChoice::tell, 0, "3.0.0", {}}, {}, R"({"offered":false})"},
           Case{InstallWay::windows, Stored{}, {},
                R"({"offered":true,"way":"windows","choice":"tell",)" + all + R"(,"line":"","action":null})"},
           Case{InstallWay::windows, Stored{UpdateChoice::tell, 0, "3.0.0", {}}, {},
                R"({"offered":true,"way":"windows","choice":"tell",)" + all +
                    R"(,"line":"Vorn Viewer 3 is available.","action":"update"})"},
           Case{InstallWay::windows, Stored{UpdateChoice::off, 0, "3.0.0", {}}, {},
                R"({"offered":true,"way":"windows","choice":"off",)" + all + R"(,"line":"","action":null})"},
           Case{InstallWay::windows, Stored{UpdateChoice::automatic, 0, "3.0.0", "2.10.0"}, {},
                R"({"offered":true,"way":"windows","choice":"auto",)" + all +
                    R"(,"line":"Vorn Viewer 2.10 is installed. It opens the next time you start Vorn Viewer.","action":null})"},
           Case{InstallWay::windows, Stored{UpdateChoice::automatic, 0, "3.0.0", "2.10.0"}, "Updating\u2026",
                R"({"offered":true,"way":"windows","choice":"auto",)" + all + R"(,"line":"Updating…","action":null})"},
           Case{InstallWay::system, Stored{UpdateChoice::tell, 0, "2.10.1", {}}, {},
                R"({"offered":true,"way":"system","choice":"tell","choices":["tell","off"],)"
                R"("line":"Vorn Viewer 2.10.1 is available. Update with your system's updates.","action":null})"},
           Case{InstallWay::android, Stored{UpdateChoice::tell, 0, "3.0", {}}, {},
                R"({"offered":true,"way":"android","choice":"tell","choices":["tell","off"],)"
                R"("line":"Vorn Viewer 3 is available.","action":"update"})"},
       }) {
    auto store = load_updates_store(services_for(dir, c.way, s, &now));
    // State and progress are set directly after loading, so the view reads them without a file or
    // a check.
    store->stored = c.stored;
    store->progress = c.progress;
    EXPECT_EQ(view_json(updates_view(*store)), c.json);
  }
}

// A non-string choice or a missing key is refused with an error and no file. An unknown or wrongly
// cased name keeps the default, tell. "auto" is not stored under system or none. Choosing off
// makes no request. Other choices on an updatable way run a check, whose two requests are the list
// and its signature.
TEST(Commands, ChooseStoresAndChecks) {
  struct Case {
    InstallWay way;
    fw::Json args;
    std::string stored_choice;  // in the file afterwards; "" when the command is refused
    std::size_t requests;
    std::string line;
  };
  const std::string offered = "Vorn Viewer 2.10 is available.";
  for (const Case& c : {
           Case{InstallWay::windows, {{"choice", "auto"}}, "auto", 2, offered},
           Case{InstallWay::windows, {{"choice", "tell"}}, "tell", 2, offered},
           Case{InstallWay::windows, {{"choice", "off"}}, "off", 0, ""},
           Case{InstallWay::windows, {{"choice", "OFF"}}, "tell", 2, offered},
           Case{InstallWay::windows, {{"choice", "sometimes"}}, "tell", 2, offered},
           Case{InstallWay::system, {{"choice", "auto"}}, "tell", 2,
                "Vorn Viewer 2.10 is available. Update with your system's updates."},
           Case{InstallWay::none, {{"choice", "auto"}}, "tell", 0, ""},
           Case{InstallWay::none, {{"choice", "off"}}, "off", 0, ""},
           Case{InstallWay::windows, {{"choice", 3}}, "", 0, ""},
           Case{InstallWay::windows, fw::Json::object(), "", 0, ""},
       }) {
    SCOPED_TRACE(c.args.dump() + " way " + std::string(way_name(c.way)));
    TempDir dir;
    ListServer s = offering();
    std::uint64_t now = 1700000000;
    vorn::HostState st;
    st.updates.services = services_for(dir, c.way, s, &now);
    // run dispatches the command by name with its arguments against the HostState that holds these
    // services.
    fw::Reply r = testing_support::run("updates_choose", c.args, st);
    EXPECT_EQ(s.asked.size(), c.requests);
    if (c.stored_choice.empty()) {
      EXPECT_EQ(r.kind, fw::Reply::Kind::error);
      EXPECT_FALSE(testing_support::exists(dir.path("state/updates.json")));
      continue;
    }
    auto stored = read_stored(read_text(dir.path("state/updates.json")));
    ASSERT_TRUE(stored);
    EXPECT_EQ(choice_name(stored->choice), c.stored_choice);
    auto view = fw::Json::parse(r.text);
    // With way none, the reply is only offered:false, just as updates_view gives for none.
    if (c.way == InstallWay::none) {
      EXPECT_EQ(view, fw::Json({{"offered", false}}));
    } else {
      EXPECT_EQ(view["choice"], c.stored_choice);
      EXPECT_EQ(view["line"], c.line);
    }
  }
}

TEST(Commands, OffClearsTheOfferAndAFailedCheckIsNoFailure) {
  TempDir dir;
  ListServer s = offering();
  std::uint64_t now = 1700000000;
  // The file has no staged key, so it loads with staged as null and checked as 5.
  dir.write("state/updates.json", R"({"choice":"tell","checked":5,"available":"3.0.0"})");
  vorn::HostState st;
  st.updates.services = services_for(dir, InstallWay::windows, s, &now);

  fw::Reply state = testing_support::run("updates_state", fw::Json::object(), st);
  EXPECT_EQ(fw::Json::parse(state.text)["line"], "Vorn Viewer 3 is available.");

  fw::Reply off = testing_support::run("updates_choose", {{"choice", "off"}}, st);
  EXPECT_EQ(fw::Json::parse(off.text)["line"], "");
  // checked stays 5 because choosing off runs no check.
  EXPECT_EQ(read_text(dir.path("state/updates.json")), stored_json(Stored{UpdateChoice::off, 5, {}, {}}));

  s.failure = "Could not resolve host: dl.example";
  fw::Reply tell = testing_support::run("updates_choose", {{"choice", "tell"}}, st);
  // The failed check still answers with JSON rather than an error, keeps checked at 5 and shows no
  // offer.
  ASSERT_EQ(tell.kind, fw::Reply::Kind::json);
  EXPECT_EQ(fw::Json::parse(tell.text)["line"], "");
  EXPECT_EQ(read_text(dir.path("state/updates.json")), stored_json(Stored{UpdateChoice::tell, 5, {}, {}}));
  // The one request is the failed list fetch of "tell". "off" asked nothing, and the failure stops
  // before the signature.
  EXPECT_EQ(s.asked.size(), 1u);
}

}  // namespace
}  // namespace updates

namespace updates {
namespace {

// The update list's GET against a real loopback HTTPS server.
class ListFetch : public testing_support::HttpsSuite<ListFetch> {};

// store_fetch passes statuses and bodies through, and follows a redirect to HTTPS. A body that
// isn't UTF-8, is over list_body_limit whether announced or streamed, or is broken off comes back
// as status 200 with an empty body. A redirect to plain HTTP, or no server at all, gives a
// non-empty error text instead of a Response.
TEST_F(ListFetch, StatusesBodiesAndFailures) {
  struct Case {
    std::string path;
    std::optional<Response> reply;  // nothing: an error text
  };
  // The bodies about the 10 MiB cap are text: only their size can refuse them.
  std::string letters(list_body_limit, ' ');
  // Cycling through a to z keeps the body valid UTF-8, and any dropped or shifted byte changes its
  // content.
  for (std::size_t i = 0; i < letters.size(); ++i) letters[i] = static_cast<char>('a' + i % 26);
  for (const Case& c : {
           Case{"/status/200", Response{200, "status 200"}},
           Case{"/status/404", Response{404, "status 404"}},
           Case{"/status/304", Response{304, ""}},
           Case{"/bytes/300", Response{200, ""}},             // not UTF-8
           Case{"/text/10485760", Response{200, letters}},    // 10 MiB
           Case{"/text/10485761", Response{200, ""}},         // over 10 MiB, announced
           Case{"/text-stream/10485761", Response{200, ""}},  // over 10 MiB, unannounced
           Case{"/cut/100/50", Response{200, ""}},            // broken off
           Case{"/redirect/status/201", Response{201, "status 201"}},
           Case{"/redirect-http/status/200", std::nullopt},
       }) {
    SCOPED_TRACE(c.path);
    FetchReply got = store_fetch(server_->url(c.path));
    if (c.reply) {
      ASSERT_TRUE(std::holds_alternative<Response>(got)) << std::get<std::string>(got);
      EXPECT_EQ(std::get<Response>(got).status, c.reply->status);
      const std::string& body = std::get<Response>(got).body;
      EXPECT_EQ(body.size(), c.reply->body.size());
      // Comparing with == keeps a 10 MiB body out of the failure message, and only its first 100
      // bytes are printed.
      EXPECT_TRUE(body == c.reply->body) << body.substr(0, 100);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_FALSE(std::get<std::string>(got).empty());
    }
  }
  // What the request carries.
  FetchReply echo = store_fetch(server_->url("/echo"));
  ASSERT_TRUE(std::holds_alternative<Response>(echo));
  // The echo body is a JSON array of [name, value] pairs, so each header is searched for as one
  // pair.
  fw::Json headers = fw::Json::parse(std::get<Response>(echo).body);
  EXPECT_TRUE(std::find(headers.begin(), headers.end(), fw::Json({"User-Agent", "VornViewer/2.9.0"})) != headers.end());
  EXPECT_TRUE(std::find(headers.begin(), headers.end(), fw::Json({"Accept", "application/json"})) != headers.end());

  // No server: the client's own text.
  FetchReply none = store_fetch("https://127.0.0.1:1/manifest.json");
  ASSERT_TRUE(std::holds_alternative<std::string>(none));
  EXPECT_FALSE(std::get<std::string>(none).empty());
}

}  // namespace
}  // namespace updates
