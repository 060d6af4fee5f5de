// Casting to real devices on a network of the test's own: the program runs in one network
// namespace, real renderers, the Cast receiver made for the tests and a real mDNS responder in
// another, joined by a veth pair. The last tests cast through the page's own menu and
// controls, clicked as a person does.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "cast_receiver/receiver_harness.h"
#include "e2e/harness.h"
#include "e2e/net_namespace.h"
#include "e2e/page_driver.h"

namespace e2e {
namespace {

constexpr const char* renderer_uuid = "11111111-2222-3333-4444-555555555555";

// A mono 8-bit 8 kHz tone of `seconds`.
std::string write_wav(const Sandbox& box, const std::string& rel, int seconds) {
  const std::uint32_t rate = 8000, bytes = rate * static_cast<std::uint32_t>(seconds);
  std::string data(bytes, '\0');
  for (std::uint32_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i / 10) % 2 ? 168 : 88);
  auto le = [](std::uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  std::string head = "RIFF" + le(36 + bytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(rate, 4) +
                     le(rate, 4) + le(1, 2) + le(8, 2) + "data" + le(bytes, 4);
  return box.write(rel, head + data);
}

// gmediarender on the peer's first address, playing in real time into nothing.
std::unique_ptr<NsProcess> start_gmediarender(NetPair& net, const Sandbox& box) {
  auto p = std::make_unique<NsProcess>(
      net.peer,
      std::vector<std::string>{"gmediarender", "-I", NetPair::interface, "-f", "Vorn Test Renderer", "-u", renderer_uuid,
                               "-p", "49494", "--gstout-audiopipe=audioconvert ! fakesink sync=true",
                               "--logfile=stderr"},
      box.path("gmediarender.log"), std::map<std::string, std::string>{{"HOME", box.path("home")}});
  EXPECT_TRUE(p->wait_for_output("Ready for rendering.", 60s)) << p->output();
  return p;
}

// Rygel's renderer (its Playbin plugin) and nothing else of it.
std::unique_ptr<NsProcess> start_rygel(NetPair& net, const Sandbox& box) {
  std::string conf = box.write("rygel.conf",
                               "[general]\nipv6=false\ninterface=10.77.0.3\nport=49500\nenable-transcoding=false\n"
                               "upnp-enabled=true\n[MediaExport]\nenabled=false\n[Playbin]\nenabled=true\n"
                               "audio-sink=fakesink\n[MPRIS]\nenabled=false\n"
                               "[External]\nenabled=false\n[Tracker]\nenabled=false\n[Tracker3]\nenabled=false\n");
  auto env = box.env();
  env.erase("DISPLAY");
  auto p = std::make_unique<NsProcess>(net.peer, std::vector<std::string>{"rygel", "-c", conf}, box.path("rygel.log"),
                                       env);
  EXPECT_TRUE(p->wait_for_output("Playbin", 60s)) << p->output();
  return p;
}

// avahi-daemon announcing a Google Cast device whose host name has the address 10.77.0.4 (its A
// record, in every answer), answering from the newest address of the link. It runs without
// D-Bus, with its service and hosts files mounted over the system's in a mount namespace of its
// own, and publishes no address of its own (one would collide with the TV's when that address
// is on the link).
std::unique_ptr<NsProcess> start_avahi(NetPair& net, const Sandbox& box) {
  std::string services = box.path("avahi/services");
  box.write("avahi/services/tv.service",
            "<?xml version=\"1.0\" standalone='no'?>\n<service-group><name>Vorn-Test-TV-abc</name><service>"
            "<type>_googlecast._tcp</type><port>8009</port><host-name>castdevice.local</host-name>"
            "<txt-record>id=0123abcd</txt-record><txt-record>fn=Vorn Test TV</txt-record>"
            "<txt-record>md=Chromecast</txt-record><txt-record>ca=4101</txt-record></service></service-group>\n");
  std::string hosts = box.write("avahi/hosts", "10.77.0.4 castdevice.local\n");
  std::string conf = box.write("avahi/avahi-daemon.conf",
                               "[server]\nhost-name=vorn-cast-peer\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=veth0\n"
                               "enable-dbus=no\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\n"
                               "publish-workstation=no\npublish-addresses=no\n");
  box.write("avahi/run/.keep", "");
  std::string script = "mount --bind " + services + " /etc/avahi/services && mount --bind " + hosts +
                       " /etc/avahi/hosts && mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && "
                       "exec avahi-daemon -f " + conf + " --no-chroot --no-drop-root --no-rlimits";
  auto p = std::make_unique<NsProcess>(net.peer, std::vector<std::string>{"unshare", "-m", "sh", "-c", script},
                                       box.path("avahi.log"));
  EXPECT_TRUE(p->wait_for_output("successfully established", 60s)) << p->output();
  return p;
}

// Script helpers: waiting for a condition on a command's answer, with a generous ceiling.
const std::string helpers = R"(
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, test, ms) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = await what();
      if (test(v)) return v;
      if (Date.now() > end) throw new Error('gave up waiting; last: ' + JSON.stringify(v));
      await sleep(200);
    }
  };
  const states = [];
  const status = async () => {
    const s = await vorn.invoke('cast_status');
    if (s && states[states.length - 1] !== s.state) states.push(s.state);
    return s;
  };
)";

RunOptions in_host(NetPair& net, std::vector<std::string> args, const std::string& script) {
  RunOptions o;
  o.args = std::move(args);
  o.launcher = net.host.exec_prefix();
  o.script = helpers + script;
  o.env = {{"VORN_CAST_LOG", "1"}};
  return o;
}

// The misbehaving devices of tests/e2e/peers/hostile_device.py in `ns`, in one of its modes,
// with the given addresses added to the peer's side of the link first.
struct HostileDevices : NsProcess {
  HostileDevices(NetPair& net, const Sandbox& box, const std::vector<std::string>& args,
                 const std::vector<std::string>& addresses = {}, const NetNamespace* ns = nullptr)
      : NsProcess(with_addresses(net, addresses, ns), words(args),
                  box.path("hostile-" + args[0] + "-" + std::to_string(++made) + ".log")) {}
  // The devices the earlier tests of this file meet: answered from the peer's address and two more.
  HostileDevices(NetPair& net, const Sandbox& box)
      : HostileDevices(net, box, {"misbehaving", NetPair::peer_address, "10.77.0.3", "10.77.0.4"},
                       {"10.77.0.3", "10.77.0.4"}) {}

  static const NetNamespace& with_addresses(NetPair& net, const std::vector<std::string>& addresses,
                                            const NetNamespace* ns) {
    for (const auto& a : addresses) net.add_peer_address(a);
    return ns ? *ns : net.peer;
  }
  static std::vector<std::string> words(const std::vector<std::string>& args) {
    std::vector<std::string> out = {"python3", VORN_SOURCE_DIR "/tests/e2e/peers/hostile_device.py"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  static inline int made = 0;
};

// Every device search the program's cast log tells of was over within its own limit: none
// left out a search that was still running.
void expect_searches_within_their_limits(const Viewer& v) {
  const std::string log = v.stderr_text();
  const std::regex over("cast: device search over in ([0-9]+) ms of its ([0-9]+):");
  int searches = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), over); it != std::sregex_iterator(); ++it, ++searches)
    EXPECT_LE(std::stoll((*it)[1]), std::stoll((*it)[2])) << it->str();
  EXPECT_GT(searches, 0) << log;
  EXPECT_EQ(log.find("search was not over in time"), std::string::npos) << log;
}

// The TV that avahi announces is listed at the address its A record gives, though no host on the
// link has that address (so nothing there takes a connection, and avahi's answers come from
// another address: one of the peer's own, Rygel's among them, which is listed as a renderer of
// its own).
TEST(CastDiscovery, FindsRealRenderersAndACastDeviceOnceEach) {
  Sandbox box;
  NetPair net;
  net.add_peer_address("10.77.0.3");
  auto renderer = start_gmediarender(net, box);
  auto rygel = start_rygel(net, box);
  auto avahi = start_avahi(net, box);
  Viewer v(box, in_host(net, {}, R"(
    const found = await until(() => vorn.invoke('cast_devices'),
                              (d) => ['Vorn Test Renderer', 'Vorn Test TV'].every((n) => d.some((x) => x.name === n)) &&
                                     d.some((x) => x.model === 'Rygel'), 120000);
    await log(found);
  )"));
  auto r = v.wait_done(240s);
  ASSERT_EQ(r.size(), 2u) << v.stderr_text() << renderer->output();
  const Json& devices = r[0];
  ASSERT_EQ(devices.size(), 3u) << devices.dump();
  // Sorted by name: Rygel names itself "Audio/Video playback on <host>". It answers from both of
  // its addresses and is still one device.
  EXPECT_EQ(devices[0]["model"], "Rygel");
  EXPECT_EQ(devices[0]["kind"], "dlna");
  EXPECT_TRUE(devices[0]["id"].get<std::string>().starts_with("dlna:uuid:"));
  EXPECT_EQ(devices[1], Json::parse(R"({"id":"dlna:uuid:11111111-2222-3333-4444-555555555555","name":"Vorn Test Renderer",
      "kind":"dlna","model":"gmediarender","host":"10.77.0.2","port":49494,"audio_only":false})"));
  EXPECT_EQ(devices[2], Json::parse(R"({"id":"cast:0123abcd","name":"Vorn Test TV","kind":"cast","model":"Chromecast",
      "host":"10.77.0.4","port":8009,"audio_only":false})"));
  // The page receives the keys in their order.
  bool ordered = false;
  for (const auto& line : v.page_lines())
    if (line.find(R"({"id":"cast:0123abcd","name":"Vorn Test TV","kind":"cast","model":"Chromecast","host":"10.77.0.4","port":8009,"audio_only":false})") != std::string::npos)
      ordered = true;
  EXPECT_TRUE(ordered);
}

TEST(CastToRenderer, PlaysPausesSeeksSetsTheVolumeAndEnds) {
  Sandbox box;
  NetPair net;
  auto renderer = start_gmediarender(net, box);
  std::string wav = write_wav(box, "music/tone (test) #1.wav", 12);
  Viewer v(box, in_host(net, {wav}, R"(
    const devices = await until(() => vorn.invoke('cast_devices'),
                                (d) => d.some((x) => x.name === 'Vorn Test Renderer'), 120000);
    const tv = devices.find((x) => x.name === 'Vorn Test Renderer');
    await vorn.invoke('cast_start', { device: tv.id, path: )" + Json(wav).dump() + R"(, kind: 'audio/wav',
      title: 'Tone & <test>', at: 0, entry: null, duration: null, subtitles: null, active: null });
    await until(status, (s) => s.state === 'playing', 60000);
    await vorn.invoke('cast_control', { action: 'pause', value: 0 });
    await until(status, (s) => s.state === 'paused', 30000);
    await vorn.invoke('cast_control', { action: 'seek', value: 8 });
    await until(status, (s) => s.time >= 8, 30000);
    await vorn.invoke('cast_control', { action: 'volume', value: 0.3 });
    await log('volume sent');
    await vorn.invoke('cast_control', { action: 'play', value: 0 });
    const last = await until(status, (s) => s.state === 'ended' || s.state === 'failed', 60000);
    await log({ states, last });
    await vorn.invoke('cast_stop', { keep: false });
    await log(await vorn.invoke('cast_status'));
  )"));
  // The volume reached the renderer: ask it ourselves.
  ASSERT_TRUE(v.wait_for([&] { return !v.results().empty(); }, 240s)) << v.stderr_text();
  std::string volume;
  wait_until([&] {
    volume = net.peer
                 .run("curl -s -X POST http://10.77.0.2:49494/upnp/control/rendercontrol1 -H 'Content-Type: text/xml' "
                      "-H 'SOAPAction: \"urn:schemas-upnp-org:service:RenderingControl:1#GetVolume\"' -d '<?xml "
                      "version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                      "<u:GetVolume xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\"><InstanceID>0"
                      "</InstanceID><Channel>Master</Channel></u:GetVolume></s:Body></s:Envelope>'")
                 .output;
    return volume.find("<CurrentVolume>30</CurrentVolume>") != std::string::npos;
  });
  EXPECT_NE(volume.find("<CurrentVolume>30</CurrentVolume>"), std::string::npos) << volume;

  auto r = v.wait_done(240s);
  ASSERT_EQ(r.size(), 4u) << v.stderr_text() << renderer->output();
  EXPECT_EQ(r[0], "volume sent");
  const Json& states = r[1]["states"];
  EXPECT_EQ(states[0], "connecting") << r[1].dump();
  EXPECT_NE(std::find(states.begin(), states.end(), "playing"), states.end());
  EXPECT_NE(std::find(states.begin(), states.end(), "paused"), states.end());
  EXPECT_EQ(r[1]["last"]["state"], "ended") << r[1].dump();
  EXPECT_EQ(r[1]["last"]["error"], "");
  EXPECT_EQ(r[1]["last"]["device"], "dlna:uuid:" + std::string(renderer_uuid));
  EXPECT_TRUE(r[2].is_null());
  // The renderer fetched the file under its served name, with its escaped title.
  EXPECT_NE(v.stderr_text().find("cast: GET tone__test___1.wav"), std::string::npos) << v.stderr_text();
}

// A 4-second AAC tone as fragmented MP4, cut into its pieces: the initialisation (ftyp and moov)
// and one segment per moof and mdat.
std::vector<std::string> fragmented_tone(const Sandbox& box) {
  std::string file = box.path("tone.mp4");
  Shell made = sh("gst-launch-1.0 -q audiotestsrc num-buffers=40 samplesperbuffer=1600 ! "
                  "audio/x-raw,rate=16000,channels=1 ! audioconvert ! avenc_aac bitrate=16000 ! "
                  "mp4mux fragment-duration=1000 streamable=true ! filesink location=" + file + " 2>&1");
  EXPECT_EQ(made.status, 0) << made.output;
  std::string bytes = read_all(file);
  std::vector<std::string> pieces(1);
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    std::uint32_t size = static_cast<std::uint8_t>(bytes[at]) << 24 | static_cast<std::uint8_t>(bytes[at + 1]) << 16 |
                         static_cast<std::uint8_t>(bytes[at + 2]) << 8 | static_cast<std::uint8_t>(bytes[at + 3]);
    std::string type = bytes.substr(at + 4, 4);
    if (size < 8) break;
    if (type == "moof") pieces.emplace_back();
    if (type != "mfra") pieces.back() += bytes.substr(at, size);
    at += size;
  }
  return pieces;
}

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = static_cast<std::uint8_t>(in[i]) << 16 | static_cast<std::uint8_t>(in[i + 1]) << 8 | static_cast<std::uint8_t>(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<std::uint8_t>(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = static_cast<std::uint8_t>(in[i]) << 16 | static_cast<std::uint8_t>(in[i + 1]) << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

TEST(CastLive, PiecesHandedOverAfterTheRendererStartedWaitingReachIt) {
  Sandbox box;
  NetPair net;
  auto renderer = start_gmediarender(net, box);
  std::vector<std::string> pieces = fragmented_tone(box);
  ASSERT_GE(pieces.size(), 4u);
  Json encoded = Json::array();
  for (const auto& p : pieces) encoded.push_back(base64(p));
  Viewer v(box, in_host(net, {}, "const pieces = " + encoded.dump() + ";" + R"(
    const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const segments = pieces.length - 1;
    const put = async (name, b64) => vorn.invoke('cast_live_put', bytes(b64), { 'x-vorn-name': name });
    const devices = await until(() => vorn.invoke('cast_devices'),
                                (d) => d.some((x) => x.name === 'Vorn Test Renderer'), 120000);
    const tv = devices.find((x) => x.name === 'Vorn Test Renderer');
    await vorn.invoke('cast_live_open', { segments, first: 0, audioOnly: true });
    await put('init.mp4', pieces[0]);
    await put('s0.m4s', pieces[1]);
    await vorn.invoke('cast_start', { device: tv.id, path: null, kind: 'audio/mp4', title: 'Live tone', at: 0,
      entry: 'film.mp4', duration: 4, subtitles: null, active: null });
    // Each further piece is made only once the renderer is seen waiting for it.
    const wanted = [];
    for (let n = 1; n < segments; n++) {
      const name = 's' + n + '.m4s';
      await until(() => vorn.invoke('cast_live_wanted'), (w) => w === name, 60000);
      wanted.push(name);
      await put(name, pieces[n + 1]);
    }
    const last = await until(status, (s) => s.state === 'ended' || s.state === 'failed', 60000);
    await log({ wanted, states, last });
    await vorn.invoke('cast_stop', { keep: false });
    await vorn.invoke('cast_live_close');
  )"));
  auto r = v.wait_done(240s);
  ASSERT_EQ(r.size(), 2u) << v.stderr_text() << renderer->output();
  EXPECT_EQ(r[0]["wanted"].size(), pieces.size() - 2);
  EXPECT_EQ(r[0]["last"]["state"], "ended") << r[0].dump();
  EXPECT_NE(std::find(r[0]["states"].begin(), r[0]["states"].end(), "playing"), r[0]["states"].end());
  EXPECT_NE(v.stderr_text().find("cast: GET film.mp4"), std::string::npos);
}

// The Cast receiver made for the tests, at the address avahi advertises for "Vorn Test TV".
TEST(CastToGoogleCast, LaunchesLoadsPlaysPausesSeeksShowsSubtitlesAndStops) {
  Sandbox box;
  NetPair net;
  net.add_peer_address("10.77.0.4");
  auto avahi = start_avahi(net, box);
  box.write("cert/.keep", "");
  cast_test::CastReceiver receiver(cast_test::make_certificate(box.path("cert"), false), {"--port", "8009", "--fetch"},
                                   "10.77.0.4", net.peer.exec_prefix());
  std::string film = box.path("clips/test film.mp4");
  box.write("clips/.keep", "");
  Shell made = sh("gst-launch-1.0 -q videotestsrc num-buffers=20 ! video/x-raw,width=160,height=120,framerate=10/1 ! "
                  "avenc_mpeg4 ! mp4mux ! filesink location='" + film + "' 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string film_bytes = read_all(film);
  const std::string vtt = "WEBVTT\n\n00:00.000 --> 00:05.000\nHello, <b>cast</b>\n";
  Viewer v(box, in_host(net, {film}, "const film = " + Json(film).dump() + ", vtt = " + Json(vtt).dump() + ";" + R"(
    await until(() => vorn.invoke('cast_devices'), (d) => d.some((x) => x.id === 'cast:0123abcd'), 120000);
    // The store a film's subtitle pieces go to.
    await vorn.invoke('cast_live_open', { segments: 0, first: 0, audioOnly: false });
    await vorn.invoke('cast_start', { device: 'cast:0123abcd', path: film, kind: 'video/mp4', title: 'Test film',
      at: 0, entry: null, duration: null, subtitles: null, active: null });
    await until(status, (s) => s.state === 'playing', 60000);
    await vorn.invoke('cast_control', { action: 'pause', value: 0 });
    await until(status, (s) => s.state === 'paused', 30000);
    await vorn.invoke('cast_control', { action: 'seek', value: 2.5 });
    await until(status, (s) => s.time === 2.5, 30000);
    await vorn.invoke('cast_control', { action: 'volume', value: 0.3 });
    await until(status, (s) => s.volume === 0.3, 30000);
    await vorn.invoke('cast_control', { action: 'play', value: 0 });
    await until(status, (s) => s.state === 'playing', 30000);
    await vorn.invoke('cast_live_put', new TextEncoder().encode(vtt), { 'x-vorn-name': 'sub1.vtt' });
    await vorn.invoke('cast_subtitles', { subtitles: [{ id: 1, name: 'English', language: 'en', file: 'sub1.vtt' }],
      active: [1] });
    // The test pauses the device once it has the new LOAD: the new media session is followed.
    const last = await until(status, (s) => s.state === 'paused', 60000);
    await vorn.invoke('cast_stop', { keep: false });
    await log({ states, last, after: await vorn.invoke('cast_status') });
    await vorn.invoke('cast_live_close');
  )"));
  auto is_load_with_tracks = [](const cast_test::json& m) {
    return m["data"].is_object() && m["data"].value("type", "") == "LOAD" && m["data"]["media"].contains("tracks");
  };
  auto reload = receiver.wait_for_message(is_load_with_tracks, 240s);
  ASSERT_TRUE(reload) << v.stderr_text();
  // The device fetched the film and the subtitles from the program's media server (before the
  // cast stops, which ends that server).
  const auto address = (*reload)["data"]["media"]["contentId"].get<std::string>();
  auto media = receiver.wait_for_fetched(address);
  auto subtitles = receiver.wait_for_fetched((*reload)["data"]["media"]["tracks"][0]["trackContentId"].get<std::string>());
  ASSERT_TRUE(media && subtitles);
  receiver.act("pause");
  auto r = v.wait_done(300s);
  ASSERT_EQ(r.size(), 2u) << v.stderr_text();
  EXPECT_NE(std::find(r[0]["states"].begin(), r[0]["states"].end(), "playing"), r[0]["states"].end()) << r[0].dump();
  EXPECT_EQ(r[0]["last"], Json::parse(R"({"device":"cast:0123abcd","name":"Vorn Test TV","state":"paused","time":2.5,
      "duration":0,"volume":0.3,"muted":false,"error":""})"));
  EXPECT_TRUE(r[0]["after"].is_null());

  // What the device received, in order, without heartbeats and status requests.
  ASSERT_TRUE(receiver.wait_for_message([](const cast_test::json& m) {
    return m["destination"] == "receiver-0" && m["data"].is_object() && m["data"].value("type", "") == "STOP";
  }));
  std::vector<std::string> seen;
  std::vector<cast_test::json> data;
  for (const auto& m : receiver.received()) {
    std::string type = m["data"].is_object() ? m["data"].value("type", "") : "";
    if (m["namespace"] == "urn:x-cast:com.google.cast.tp.heartbeat" || type == "GET_STATUS") continue;
    seen.push_back(type + " " + m["destination"].get<std::string>());
    data.push_back(m["data"]);
  }
  ASSERT_EQ(seen, (std::vector<std::string>{"CONNECT receiver-0", "LAUNCH receiver-0", "CONNECT web-1", "LOAD web-1",
                                            "PAUSE web-1", "SEEK web-1", "SET_VOLUME receiver-0", "PLAY web-1",
                                            "LOAD web-1", "STOP web-1", "STOP receiver-0"}));
  EXPECT_EQ(data[1], Json::parse(R"({"type":"LAUNCH","appId":"CC1AD845","requestId":1})"));
  const cast_test::json& load = data[3];
  std::smatch base;
  ASSERT_TRUE(std::regex_match(address, base, std::regex(R"((http://10\.77\.0\.1:[0-9]+/[0-9a-f]{32}/)test_film\.mp4)")))
      << address;
  EXPECT_EQ(load["media"], Json::parse(R"({"contentId":")" + address + R"(","contentUrl":")" + address +
                                       R"(","contentType":"video/mp4","streamType":"BUFFERED",
      "metadata":{"metadataType":0,"title":"Test film"}})"));
  EXPECT_EQ(load["autoplay"], true);
  EXPECT_EQ(load["currentTime"], 0);
  EXPECT_EQ(data[4]["mediaSessionId"], 1);
  EXPECT_EQ(data[5]["currentTime"], 2.5);
  EXPECT_EQ(data[6]["volume"], Json::parse(R"({"level":0.3})"));
  const cast_test::json& again = data[8];
  EXPECT_EQ(again["media"]["tracks"], Json::parse(R"([{"trackId":1,"type":"TEXT","subtype":"SUBTITLES",
      "trackContentId":")" + base[1].str() + R"(sub1.vtt","trackContentType":"text/vtt","name":"English","language":"en"}])"));
  EXPECT_EQ(again["activeTrackIds"], Json::parse("[1]"));
  EXPECT_EQ(again["currentTime"], 2.5);
  EXPECT_EQ(again["autoplay"], true);
  EXPECT_EQ(data[9]["mediaSessionId"], 2);
  EXPECT_EQ(data[10]["requestId"], data[9]["requestId"].get<int>() + 1);

  EXPECT_EQ((*media)["status"], 206) << media->dump();
  EXPECT_EQ((*media)["range"], "bytes 0-15/" + std::to_string(film_bytes.size()));
  EXPECT_EQ((*media)["body"], base64(film_bytes.substr(0, 16)));
  EXPECT_EQ((*subtitles)["url"], base[1].str() + "sub1.vtt");
  EXPECT_EQ((*subtitles)["status"], 200) << subtitles->dump();
  EXPECT_EQ((*subtitles)["type"], "text/vtt; charset=utf-8");
  EXPECT_EQ((*subtitles)["body"], base64(vtt));

  // The cast log holds the messages both ways, the re-LOAD, and what the device said after Stop.
  ASSERT_TRUE(v.wait_for([&] {
    return v.stderr_text().find("cast: from web-1 urn:x-cast:com.google.cast.tp.connection: {\"type\":\"CLOSE\"}\n") !=
           std::string::npos;
  }, 60s)) << v.stderr_text();
  std::string log = v.stderr_text();
  EXPECT_NE(log.find("cast: to receiver-0 urn:x-cast:com.google.cast.receiver: "
                     "{\"type\":\"LAUNCH\",\"appId\":\"CC1AD845\",\"requestId\":1}\n"), std::string::npos);
  EXPECT_NE(log.find("cast: loaded again at 2.5 s with 1 subtitle tracks\n"), std::string::npos);
  EXPECT_NE(log.find("cast: GET sub1.vtt\n"), std::string::npos);
}

TEST(CastHostile, MisbehavingDevicesAreRefusedAndTheHostStaysResponsive) {
  Sandbox box;
  NetPair net;
  HostileDevices peer(net, box);
  ASSERT_TRUE(peer.wait_for_output("ready", 60s)) << peer.output();
  std::string file = write_wav(box, "music/short.wav", 2);
  Viewer v(box, in_host(net, {file}, R"(
    // The host answers while its search waits on devices that never finish answering.
    const search = vorn.invoke('cast_devices');
    const version = await vorn.invoke('vorn_version');
    const devices = await search;
    await log({ version, names: devices.map((d) => d.name) });
    const cast = async (name) => {
      const device = devices.find((d) => d.name === name);
      await vorn.invoke('cast_start', { device: device.id, path: )" + Json(file).dump() + R"(, kind: 'audio/wav',
        title: 'Short', at: 0, entry: null, duration: null, subtitles: null, active: null });
      return until(status, (s) => s.state === 'failed' || s.state === 'idle' || s.state === 'ended', 120000);
    };
    await log(await cast('Stalling renderer'));
    await log(await cast('Garbage renderer'));
    await log(await vorn.invoke('vorn_version'));
  )"));
  auto r = v.wait_done(300s);
  ASSERT_EQ(r.size(), 5u) << v.stderr_text() << peer.output();
  // Endless, huge, stalled and misplaced descriptions are left out, and so are descriptions in
  // answers that did not succeed; the garbled mDNS answers and the datagram of noise are ignored.
  EXPECT_EQ(r[0], Json::parse(R"({"version":"2.9.0","names":["Garbage renderer","Stalling renderer"]})"));
  for (const char* fetched : {"request /not-found.xml", "request /moved.xml", "request /failed.xml"})
    EXPECT_NE(peer.output().find(fetched), std::string::npos) << fetched << "\n" << peer.output();
  EXPECT_EQ(r[1]["state"], "failed");
  EXPECT_EQ(r[1]["error"], "The device did not answer in time.");
  EXPECT_EQ(r[2]["state"], "failed");
  EXPECT_EQ(r[2]["error"], "The device stopped answering.");
  EXPECT_EQ(r[3], "2.9.0");
  // The media server refused the attacks on it and kept serving.
  EXPECT_TRUE(peer.wait_for_output("endless head cut after", 120s)) << peer.output();
  std::string seen = peer.output();
  EXPECT_NE(seen.find("huge head answered b''"), std::string::npos) << seen;
  EXPECT_NE(seen.find("plain request answered HTTP/1.1 200 OK"), std::string::npos) << seen;
  // A description on another host than the one that answered is never fetched.
  EXPECT_EQ(seen.find("request /other-host.xml"), std::string::npos) << seen;
}

// One host on the link answers every search with many LOCATIONs that stall and a crowd of Cast
// instances, from an address of its own; the real renderer and Cast device are listed all the
// same, and the search gives up on the stalling host by its deadline.
TEST(CastHostile, ADeviceThatFloodsTheSearchesHidesNoOther) {
  Sandbox box;
  NetPair net;
  HostileDevices flood(net, box, {"flood", "10.77.0.5"}, {"10.77.0.5"});
  ASSERT_TRUE(flood.wait_for_output("ready", 60s)) << flood.output();
  net.add_peer_address("10.77.0.4");
  auto renderer = start_gmediarender(net, box);
  auto avahi = start_avahi(net, box);
  Viewer v(box, in_host(net, {}, R"(
    let searches = 0;
    const found = await until(() => (searches++, vorn.invoke('cast_devices')),
                              (d) => ['Vorn Test Renderer', 'Vorn Test TV'].every((n) => d.some((x) => x.name === n)),
                              120000);
    await log({ searches, flood: found.filter((d) => d.name.startsWith('Flood-')).map((d) => d.host + ':' + d.port) });
  )"));
  auto r = v.wait_done(240s);
  ASSERT_EQ(r.size(), 2u) << v.stderr_text() << flood.output();
  // Of its eighty instances, those its share holds are listed where it answered.
  std::vector<std::string> flooded = r[0]["flood"];
  EXPECT_EQ(flooded.size(), 32u) << r[0].dump();
  EXPECT_EQ(std::count(flooded.begin(), flooded.end(), "10.77.0.5:8009"), 32) << r[0].dump();
  // Each search asked the flooding host for fewer of its LOCATIONs than the four it keeps of
  // them: the deadline cut its fetches short.
  int searches = r[0]["searches"];
  EXPECT_LT(flood.count("request /stall"), static_cast<std::size_t>(4 * searches)) << flood.output();
  expect_searches_within_their_limits(v);
}

// The cast devices a search lists, once the TV is among them.
const std::string list_tv = R"(
  const devices = await until(() => vorn.invoke('cast_devices'), (d) => d.some((x) => x.id === 'cast:0123abcd'), 120000);
  await log(devices.filter((x) => x.kind === 'cast'));
)";
Json tv_listed(const std::string& host) {
  return Json::parse(R"({"id":"cast:0123abcd","name":"Vorn Test TV","kind":"cast","model":"Chromecast",
    "host":")" + host + R"(","port":8009,"audio_only":false})");
}

// Another host re-sends the TV's records after it has answered, giving the TV's host name its own
// address. Nothing in mDNS tells the two apart: the later records stand, the TV is listed at the
// other host's address, and the cast goes there.
TEST(CastHostile, ASecondHostReannouncingTheTvIsTakenAtItsWord) {
  Sandbox box;
  NetPair net;
  HostileDevices rival(net, box, {"rival", "10.77.0.6", "Vorn-Test-TV-abc", "castdevice.local", "0123abcd", "Vorn Test TV"},
                       {"10.77.0.6", "10.77.0.4"});
  ASSERT_TRUE(rival.wait_for_output("ready", 60s)) << rival.output();
  auto avahi = start_avahi(net, box);
  box.write("cert/.keep", "");
  cast_test::CastReceiver receiver(cast_test::make_certificate(box.path("cert"), false), {"--port", "8009", "--fetch"},
                                   "10.77.0.4", net.peer.exec_prefix());
  std::string wav = write_wav(box, "music/tone.wav", 30);
  Viewer v(box, in_host(net, {wav}, list_tv + R"(
    await vorn.invoke('cast_start', { device: 'cast:0123abcd', path: )" + Json(wav).dump() + R"(, kind: 'audio/wav',
      title: 'Tone', at: 0, entry: null, duration: null, subtitles: null, active: null });
    await log(await until(status, (s) => s.state === 'playing' || s.state === 'failed', 60000));
    await vorn.invoke('cast_stop', { keep: false });
  )"));
  auto r = v.wait_done(240s);
  ASSERT_EQ(r.size(), 3u) << v.stderr_text() << rival.output();
  EXPECT_TRUE(rival.wait_for_output("re-announced to 10.77.0.1", 60s)) << rival.output();
  EXPECT_EQ(r[0], Json::array({tv_listed("10.77.0.6")})) << rival.output();
  // The other host took the connection and closed it.
  EXPECT_TRUE(rival.wait_for_output("connection from 10.77.0.1", 60s)) << rival.output();
  EXPECT_EQ(r[1]["state"], "failed") << r[1].dump();
  EXPECT_EQ(receiver.count_type("LOAD"), 0u);
}

// One host with 40 addresses on the link answering every SSDP search and 70 more answering
// every mDNS query: with answers that hold nothing; with a renderer or a Cast device of its own
// each; and with as many Cast instances from each as one address can have kept. The real
// renderer and the TV are listed beside them, and every search is over within its limit.
TEST(CastHostile, FortyAndSeventyAddressesOfOneHostHideNeitherDevice) {
  struct Round {
    const char* kind;
    int renderers, cast_devices;  // the host's own, listed
  } rounds[] = {{"empty", 0, 0}, {"full", 40, 70}, {"forging", 0, 70 * 32}};
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.kind);
    Sandbox box;
    NetPair net;
    ASSERT_EQ(net.peer.run("for n in $(seq 100 209); do ip addr add 10.77.0.$n/24 dev veth0 || exit 1; done").status, 0);
    HostileDevices aliases(net, box, {"aliases", round.kind, "10.77.0.100", "40", "10.77.0.140", "70"});
    ASSERT_TRUE(aliases.wait_for_output("ready", 60s)) << aliases.output();
    auto renderer = start_gmediarender(net, box);
    net.add_peer_address("10.77.0.4");
    auto avahi = start_avahi(net, box);
    // Searches go on until one has heard every answer (a search can lose datagrams on a busy
    // machine, as on any network).
    Viewer v(box, in_host(net, {}, "const want = " + Json({round.renderers, round.cast_devices}).dump() + ";" + R"(
      const others = (d, kind) => d.filter((x) => x.kind === kind && /^10\.77\.0\.(1[0-9][0-9]|20[0-9])$/.test(x.host)).length;
      const found = await until(() => vorn.invoke('cast_devices'),
                                (d) => ['Vorn Test Renderer', 'Vorn Test TV'].every((n) => d.some((x) => x.name === n)) &&
                                       others(d, 'dlna') === want[0] && others(d, 'cast') === want[1],
                                120000);
      await log({ tv: found.filter((x) => x.name === 'Vorn Test TV'), renderers: others(found, 'dlna'),
                  cast: others(found, 'cast') });
    )"));
    auto r = v.wait_done(240s);
    ASSERT_EQ(r.size(), 2u) << v.stderr_text() << aliases.output();
    EXPECT_EQ(r[0]["tv"], Json::array({tv_listed("10.77.0.4")}));
    EXPECT_EQ(r[0]["renderers"], round.renderers) << r[0].dump();
    EXPECT_EQ(r[0]["cast"], round.cast_devices) << r[0].dump();
    expect_searches_within_their_limits(v);
  }
}

// Forty addresses of one host answer every SSDP search at once, each with LOCATIONs that stall,
// more than the search fetches from at a time; a renderer answers each search half a second
// after them. The stalling senders cannot take every turn before the deadline in every search:
// the renderer is listed.
TEST(CastHostile, FortyStallingAddressesKeepNoRendererOutOfEverySearch) {
  Sandbox box;
  NetPair net;
  ASSERT_EQ(net.peer.run("for n in $(seq 100 139); do ip addr add 10.77.0.$n/24 dev veth0 || exit 1; done").status, 0);
  HostileDevices aliases(net, box, {"aliases", "stalling", "10.77.0.100", "40", "10.77.0.100", "0"});
  ASSERT_TRUE(aliases.wait_for_output("ready", 60s)) << aliases.output();
  HostileDevices renderer(net, box, {"late", NetPair::peer_address});
  ASSERT_TRUE(renderer.wait_for_output("ready", 60s)) << renderer.output();
  Viewer v(box, in_host(net, {}, R"(
    let searches = 0;
    const found = await until(() => (searches++, vorn.invoke('cast_devices')), (d) => d.length > 0, 120000);
    await log({ searches, found: found.map((x) => x.name + ' ' + x.host + ':' + x.port) });
  )"));
  auto r = v.wait_done(240s);
  ASSERT_EQ(r.size(), 2u) << v.stderr_text() << aliases.output();
  EXPECT_EQ(r[0]["found"], Json::parse(R"(["Late renderer 10.77.0.2:47801"])")) << r[0].dump();
  expect_searches_within_their_limits(v);
}

// Answers that carry each real device's own address, sent to each search before the device's
// own: LOCATIONs on the renderer that are not descriptions, and Cast instances on the TV's
// address. Both devices are listed all the same, and so are those instances: nothing tells them
// apart from a device's own.
TEST(CastHostile, ForgedAnswersFromEachDevicesOwnAddressHideNeither) {
  Sandbox box;
  NetPair net;
  net.add_peer_address("10.77.0.4");
  HostileDevices forger(net, box, {"forger", NetPair::peer_address, "10.77.0.4"});
  ASSERT_TRUE(forger.wait_for_output("ready", 60s)) << forger.output();
  auto renderer = start_gmediarender(net, box);
  auto avahi = start_avahi(net, box);
  Viewer v(box, in_host(net, {}, R"(
    const found = await until(() => vorn.invoke('cast_devices'),
                              (d) => ['Vorn Test Renderer', 'Vorn Test TV'].every((n) => d.some((x) => x.name === n)),
                              120000);
    await log(found.map((x) => x.name + ' ' + x.host + ':' + x.port));
  )"));
  auto r = v.wait_done(240s);
  ASSERT_EQ(r.size(), 2u) << v.stderr_text() << forger.output();
  Json want = Json::array();
  for (int n : {0, 1, 10, 11, 12, 13, 14, 15, 2, 3, 4, 5, 6, 7, 8, 9})
    want.push_back("Forged " + std::to_string(n) + " 10.77.0.4:" + std::to_string(9000 + n));
  want.push_back("Vorn Test Renderer 10.77.0.2:49494");
  want.push_back("Vorn Test TV 10.77.0.4:8009");
  EXPECT_EQ(r[0], want);
  expect_searches_within_their_limits(v);
}

// A renderer whose answer names its description after two LOCATIONs on a port that never takes
// a connection: each of those fetches gives up on connecting after a second, which leaves the
// description time to be read before the search's deadline (waiting for either as long as a
// whole fetch may take would not).
TEST(CastHostile, ADescriptionFetchGivesUpConnectingAfterASecond) {
  Sandbox box;
  NetPair net;
  HostileDevices device(net, box, {"backlogged", NetPair::peer_address});
  ASSERT_TRUE(device.wait_for_output("ready", 60s)) << device.output();
  Viewer v(box, in_host(net, {}, R"(
    const found = await until(() => vorn.invoke('cast_devices'), (d) => d.length > 0, 120000);
    await log(found.map((x) => x.name + ' ' + x.host + ':' + x.port));
  )"));
  auto r = v.wait_done(240s);
  ASSERT_EQ(r.size(), 2u) << v.stderr_text() << device.output();
  EXPECT_EQ(r[0], Json::parse(R"(["Renderer behind a full listener 10.77.0.2:47800"])"));
  // The description was asked for once, in the first search.
  EXPECT_EQ(device.count("request /described.xml"), 1u) << device.output();
  expect_searches_within_their_limits(v);
}

// A viewer in the host (kept in `v`) casts `file` to the patient renderer of `device`; the media
// address the device was given, or nothing when it was given none.
std::string cast_to_patient(NetPair& net, const Sandbox& box, HostileDevices& device, const std::string& file,
                            std::unique_ptr<Viewer>& v) {
  v = std::make_unique<Viewer>(box, in_host(net, {file}, R"(
    const devices = await until(() => vorn.invoke('cast_devices'), (d) => d.some((x) => x.name === 'Patient renderer'),
                                120000);
    await vorn.invoke('cast_start', { device: devices.find((x) => x.name === 'Patient renderer').id,
      path: )" + Json(file).dump() + R"(, kind: 'video/mp4', title: 'Clip', at: 0, entry: null, duration: null,
      subtitles: null, active: null });
    await log('started');
  )"));
  if (!device.wait_for_output("media address", 240s)) return "";
  std::smatch m;
  std::string said = device.output();
  if (!std::regex_search(said, m, std::regex("media address (http://10\\.77\\.0\\.1:[0-9]+/[0-9a-f]{32}/clip\\.bin)")))
    return "";
  return m[1];
}

// Peers that ask the media server for the cast file with its token, from addresses on the link
// and routed to the program: those outside the local ranges get no answer at all.
TEST(CastHostile, APeerOutsideTheLocalRangesGetsNoAnswerFromTheMediaServer) {
  Sandbox box;
  NetPair net;
  HostileDevices device(net, box, {"patient", NetPair::peer_address});
  ASSERT_TRUE(device.wait_for_output("ready", 60s)) << device.output();
  const struct {
    const char* address;
    bool answered;
  } peers[] = {{NetPair::peer_address, true}, {"192.168.7.7", true}, {"172.20.0.9", true},
               {"203.0.113.5", false}, {"198.51.100.7", false}, {"100.64.0.9", false}, {"8.8.8.8", false}};
  for (const auto& p : peers) {
    if (std::string(p.address) == NetPair::peer_address) continue;
    ASSERT_EQ(net.peer.run("ip addr add " + std::string(p.address) + "/32 dev veth0").status, 0);
    ASSERT_EQ(net.host.run("ip route add " + std::string(p.address) + "/32 dev veth0").status, 0);
  }
  std::string content;
  for (int i = 0; i < 4096; ++i) content += static_cast<char>('a' + i * 7 % 26);
  std::string file = box.write("clips/clip.bin", content);
  std::unique_ptr<Viewer> v;
  const std::string url = cast_to_patient(net, box, device, file, v);
  ASSERT_FALSE(url.empty()) << device.output() << v->stderr_text();
  for (const auto& p : peers) {
    Ran asked = net.peer.run("curl -s -S --max-time 60 --interface " + std::string(p.address) + " -r 0-99 " + url +
                             "; echo \" exit=$?\"");
    if (p.answered) {
      EXPECT_EQ(asked.output, content.substr(0, 100) + " exit=0\n") << p.address;
    } else {
      // Closed at once: not a byte of an answer ("Empty reply from server", or the reset of it).
      EXPECT_EQ(asked.output.find("HTTP"), std::string::npos) << p.address << ": " << asked.output;
      EXPECT_EQ(asked.output.find(content.substr(0, 20)), std::string::npos) << p.address << ": " << asked.output;
      EXPECT_TRUE(asked.output.ends_with(" exit=52\n") || asked.output.ends_with(" exit=56\n")) << p.address << ": "
                                                                                              << asked.output;
    }
  }
  EXPECT_EQ(v->wait_done().size(), 2u) << v->stderr_text();
}

// Idle connections that never show the token, from four addresses on the link and from five
// loopback addresses, cannot keep the device's own requests from being served.
TEST(CastHostile, IdleConnectionsCannotTakeTheDevicesSlots) {
  Sandbox box;
  NetPair net;
  HostileDevices device(net, box, {"patient", NetPair::peer_address},
                        {"10.77.0.3", "10.77.0.4", "10.77.0.5", "10.77.0.6", "10.77.0.7"});
  ASSERT_TRUE(device.wait_for_output("ready", 60s)) << device.output();
  std::string content;
  for (int i = 0; i < 64 * 1024; ++i) content += static_cast<char>('a' + i * 7 % 26);
  std::string file = box.write("clips/clip.bin", content);
  std::unique_ptr<Viewer> v;
  const std::string url = cast_to_patient(net, box, device, file, v);
  ASSERT_FALSE(url.empty()) << device.output() << v->stderr_text();
  // The device asks for its ranges from its own address.
  auto device_range = [&](int from, int to) {
    return net.peer.run("curl -s --max-time 60 --interface " + std::string(NetPair::peer_address) + " -r " +
                        std::to_string(from) + "-" + std::to_string(to) + " " + url).output;
  };
  ASSERT_EQ(device_range(0, 99), content.substr(0, 100));

  // Eighty from 127.0.0.2 to .6 on the program's side: one local peer, held to one peer's share.
  HostileDevices local(net, box, {"hold", url, "16", "127.0.0.7", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                  "127.0.0.6"}, {}, &net.host);
  ASSERT_TRUE(local.wait_for_output("held ", 120s)) << local.output();
  std::smatch held;
  std::string local_said = local.output();
  ASSERT_TRUE(std::regex_search(local_said, held, std::regex("held ([0-9]+) of 80"))) << local_said;
  EXPECT_LE(std::stoi(held[1]), 16) << local_said;
  EXPECT_EQ(device_range(1000, 1999), content.substr(1000, 1000));

  // Sixteen from each of four more addresses on the link.
  HostileDevices others(net, box, {"hold", url, "16", "10.77.0.7", "10.77.0.3", "10.77.0.4", "10.77.0.5", "10.77.0.6"});
  ASSERT_TRUE(others.wait_for_output("held ", 120s)) << others.output();
  EXPECT_EQ(device_range(5000, 5999), content.substr(5000, 1000));
  EXPECT_EQ(device_range(65000, 65535), content.substr(65000));
  EXPECT_EQ(v->wait_done().size(), 2u) << v->stderr_text();
}

// ---- through the page's cast menu and controls -----------------------------------------------

// The page's side: the shown file's Cast button, the menu's search until `device` is listed,
// then the cast controls in each state the test waits for.
std::string cast_menu_script(const std::string& device) {
  return std::string(page_helpers) + "const wanted = " + Json(device).dump() + ";" + R"(
    const $ = (id) => document.getElementById(id);
    const sheet = $('cast-sheet'), panel = $('cast-panel');
    await waitFor(() => $('cast'), 'the Cast button');
    await at('shown', () => ({ cast: rect('#cast') }));
    await waitFor(() => sheet.open, 'the cast menu');
    await at('searching', () => ({ status: $('cast-status').textContent }));
    for (let round = 0; ; round++) {
      await waitFor(() => sheet.dataset.state === 'listed', 'the devices');
      const button = [...sheet.querySelectorAll('.device')].find((b) => b.textContent.startsWith(wanted));
      await at('listed ' + round, () => ({ device: button ? rect(button) : null, again: rect('#cast-search') }));
      if (button) break;
      await waitFor(() => sheet.dataset.state === 'searching', 'another search');
    }
    const controls = () => ({ state: panel.dataset.state, title: $('cast-title').textContent, play: rect('#cast-play'),
      label: $('cast-play').textContent, seek: rect('#cast-seek'), volume: rect('#cast-volume'), stop: rect('#cast-stop'),
      position: Number($('cast-seek').value), error: $('cast-error').textContent });
    const when = async (name, cond) => {
      await waitFor(() => !panel.hidden && cond(), () => name + '; seen ' + JSON.stringify(controls()));
      await at(name, controls);
    };
    await when('playing', () => panel.dataset.state === 'playing');
    await when('paused', () => panel.dataset.state === 'paused');
    await when('moved', () => Number($('cast-seek').value) >= 6);
    await when('playing again', () => panel.dataset.state === 'playing');
    await waitFor(() => panel.hidden, 'the cast to end');
    await at('stopped', { status: await vorn.invoke('cast_status') });
  )";
}

// Picks `device` in the menu once a search has listed it (the script's steps named `listed`
// and the search's round).
void pick_device(const Viewer& v, const std::string& window, const std::string& listed_step = "listed ") {
  for (int round = 0;; ++round) {
    Json listed = wait_at(v, listed_step + std::to_string(round), 240s);
    ASSERT_TRUE(listed.contains("again")) << listed << v.stderr_text();
    if (!listed["device"].is_null()) {
      click(window, listed["device"]);
      return;
    }
    ASSERT_LT(round, 10) << "the device was never listed";
    click(window, listed["again"]);
  }
}

// Pauses, moves to about three quarters, plays again and stops, all with the pointer.
void drive_cast(const Viewer& v, const std::string& window) {
  Json playing = wait_at(v, "playing");
  ASSERT_TRUE(playing.contains("play")) << playing << v.stderr_text();
  EXPECT_EQ(playing["label"], "Pause");
  click(window, playing["play"]);
  Json paused = wait_at(v, "paused");
  ASSERT_TRUE(paused.contains("seek")) << paused << v.stderr_text();
  EXPECT_EQ(paused["label"], "Play");
  click(window, paused["seek"], 0.75, 0.5);
  Json moved = wait_at(v, "moved");
  ASSERT_TRUE(moved.contains("play")) << moved << v.stderr_text();
  click(window, moved["play"]);
  Json again = wait_at(v, "playing again");
  ASSERT_TRUE(again.contains("stop")) << again << v.stderr_text();
  click(window, again["stop"]);
}

TEST(CastThroughThePage, ToARendererPlaysPausesMovesAndStops) {
  Sandbox box;
  NetPair net;
  auto renderer = start_gmediarender(net, box);
  std::string wav = write_wav(box, "music/tone.wav", 30);
  RunOptions o = in_host(net, {wav}, cast_menu_script("Vorn Test Renderer"));
  Viewer v(box, o);
  std::string window = program_window(v);
  ASSERT_FALSE(window.empty()) << v.stderr_text();
  Json shown = wait_at(v, "shown");
  ASSERT_TRUE(shown.contains("cast")) << shown << v.stderr_text();
  click(window, shown["cast"]);
  // The menu says it is searching while the search runs.
  EXPECT_EQ(wait_at(v, "searching")["status"], "Searching\u2026");
  pick_device(v, window);
  drive_cast(v, window);
  Json stopped = wait_at(v, "stopped");
  EXPECT_TRUE(stopped.contains("status") && stopped["status"].is_null()) << stopped << v.stderr_text();
  EXPECT_EQ(wait_at(v, "playing")["title"], "Casting to Vorn Test Renderer");
  EXPECT_NE(v.stderr_text().find("cast: GET tone.wav"), std::string::npos) << v.stderr_text();
}

// avahi answers from the newest address of the link, where nothing takes a cast: the receiver is
// reached at the address the TV's A record gives.
TEST(CastThroughThePage, ToACastReceiverPlaysPausesMovesAndStops) {
  Sandbox box;
  NetPair net;
  net.add_peer_address("10.77.0.4");
  net.add_peer_address("10.77.0.3");
  auto avahi = start_avahi(net, box);
  cast_test::Certificate cert = cast_test::make_certificate(box.root(), false);
  cast_test::CastReceiver receiver(cert, {"--port", "8009"}, "10.77.0.4", net.peer.exec_prefix());
  std::string wav = write_wav(box, "music/tone.wav", 30);
  Viewer v(box, in_host(net, {wav}, cast_menu_script("Vorn Test TV")));
  std::string window = program_window(v);
  ASSERT_FALSE(window.empty()) << v.stderr_text();
  Json shown = wait_at(v, "shown");
  ASSERT_TRUE(shown.contains("cast")) << shown << v.stderr_text();
  click(window, shown["cast"]);
  pick_device(v, window);
  // The device was told to load the file from the program's media server.
  auto load = receiver.wait_for_type("LOAD");
  ASSERT_TRUE(load.has_value()) << v.stderr_text();
  std::string content = (*load)["data"]["media"]["contentId"];
  EXPECT_TRUE(content.starts_with("http://10.77.0.1:")) << content;
  EXPECT_TRUE(content.ends_with("/tone.wav")) << content;
  EXPECT_EQ((*load)["data"]["media"]["contentType"], "audio/wav");
  drive_cast(v, window);
  Json stopped = wait_at(v, "stopped");
  EXPECT_TRUE(stopped.contains("status") && stopped["status"].is_null()) << stopped << v.stderr_text();
  // Every control reached the device, the stop last.
  EXPECT_TRUE(receiver.wait_for_type("STOP").has_value());
  EXPECT_GE(receiver.count_type("PAUSE"), 1u);
  EXPECT_GE(receiver.count_type("PLAY"), 1u);
  auto seek = receiver.wait_for_type("SEEK");
  ASSERT_TRUE(seek.has_value());
  EXPECT_GE((*seek)["data"]["currentTime"].get<double>(), 6.0) << *seek;
}

// A Cast device that drips its TLS handshake a byte at a time: the attempt fails in words by
// its deadline, and a second attempt ends at once when the user stops it.
TEST(CastThroughThePage, AHandshakeThatDripsFailsInWordsAndStopEndsIt) {
  Sandbox box;
  NetPair net;
  HostileDevices device(net, box, {"dripping", NetPair::peer_address});
  ASSERT_TRUE(device.wait_for_output("ready", 60s)) << device.output();
  std::string wav = write_wav(box, "music/tone.wav", 5);
  const std::string list_rounds = R"(
    const listed = async (step) => {
      await waitFor(() => sheet.open, 'the cast menu');  // its search starts as it opens
      for (let round = 0; ; round++) {
        await waitFor(() => sheet.dataset.state === 'listed', 'the devices');
        const button = [...sheet.querySelectorAll('.device')].find((b) => b.textContent.startsWith('Dripping TV'));
        await at(step + round, () => ({ device: button ? rect(button) : null, again: rect('#cast-search') }));
        if (button) return;
        await waitFor(() => sheet.dataset.state === 'searching', 'another search');
      }
    };
  )";
  Viewer v(box, in_host(net, {wav}, std::string(page_helpers) + list_rounds + R"(
    const $ = (id) => document.getElementById(id);
    const sheet = $('cast-sheet'), panel = $('cast-panel');
    await waitFor(() => $('cast'), 'the Cast button');
    await at('shown', () => ({ cast: rect('#cast') }));
    await listed('first ');
    await waitFor(() => panel.dataset.state === 'failed', () => 'the failure; seen ' + panel.dataset.state);
    await at('failed', () => ({ error: $('cast-error').textContent, close: rect('#cast-stop') }));
    await waitFor(() => panel.hidden, 'the bar to go');
    await at('closed', () => ({ cast: rect('#cast') }));
    await listed('again ');
    await waitFor(() => !panel.hidden && panel.dataset.state === 'connecting', 'the second attempt');
    await at('connecting', () => ({ stop: rect('#cast-stop'), label: $('cast-stop').textContent }));
    await waitFor(() => panel.hidden, 'the stop');
    await at('stopped', { status: await vorn.invoke('cast_status') });
  )"));
  std::string window = program_window(v);
  ASSERT_FALSE(window.empty()) << v.stderr_text();
  Json shown = wait_at(v, "shown");
  ASSERT_TRUE(shown.contains("cast")) << shown << v.stderr_text();
  click(window, shown["cast"]);
  pick_device(v, window, "first ");
  Json failed = wait_at(v, "failed", 240s);
  ASSERT_TRUE(failed.contains("close")) << failed << v.stderr_text() << device.output();
  EXPECT_EQ(failed["error"],
            "The device stopped the cast: Could not reach the device: Connection timed out (os error 110)");
  EXPECT_TRUE(device.wait_for_output("handshake 1 ended", 60s)) << device.output();
  click(window, failed["close"]);

  Json closed = wait_at(v, "closed");
  ASSERT_TRUE(closed.contains("cast")) << closed << v.stderr_text();
  click(window, closed["cast"]);
  pick_device(v, window, "again ");
  Json connecting = wait_at(v, "connecting");
  ASSERT_TRUE(connecting.contains("stop")) << connecting << v.stderr_text();
  EXPECT_EQ(connecting["label"], "Stop");
  ASSERT_TRUE(device.wait_for_output("handshake 2 began", 60s)) << device.output();
  click(window, connecting["stop"]);
  EXPECT_TRUE(wait_at(v, "stopped")["status"].is_null()) << v.stderr_text();
  // The attempt let go of the device.
  EXPECT_TRUE(device.wait_for_output("handshake 2 ended", 60s)) << device.output();
}

// A device that never answers the address it is given: the failure stands in words under the
// cast controls, which turn off, and Close takes the bar away.
TEST(CastThroughThePage, ADevicesFailureStandsInWords) {
  Sandbox box;
  NetPair net;
  HostileDevices peer(net, box);
  ASSERT_TRUE(peer.wait_for_output("ready", 60s)) << peer.output();
  std::string wav = write_wav(box, "music/tone.wav", 5);
  Viewer v(box, in_host(net, {wav}, std::string(page_helpers) + R"(
    const $ = (id) => document.getElementById(id);
    const sheet = $('cast-sheet'), panel = $('cast-panel');
    await waitFor(() => $('cast'), 'the Cast button');
    await at('shown', () => ({ cast: rect('#cast') }));
    await waitFor(() => sheet.open && sheet.dataset.state === 'listed', 'the devices');
    const device = [...sheet.querySelectorAll('.device')].find((b) => b.textContent.startsWith('Stalling renderer'));
    await at('listed', () => ({ device: device ? rect(device) : null }));
    await waitFor(() => panel.dataset.state === 'failed', () => 'the failure; seen ' + panel.dataset.state);
    await at('failed', () => ({ error: $('cast-error').textContent, failure: $('cast-error').classList.contains('error'),
      stop: rect('#cast-stop'), label: $('cast-stop').textContent, play: $('cast-play').disabled }));
    await waitFor(() => panel.hidden, 'the bar to go');
    await at('closed', { status: await vorn.invoke('cast_status') });
  )"));
  std::string window = program_window(v);
  ASSERT_FALSE(window.empty()) << v.stderr_text();
  Json shown = wait_at(v, "shown");
  ASSERT_TRUE(shown.contains("cast")) << shown << v.stderr_text();
  click(window, shown["cast"]);
  Json listed = wait_at(v, "listed", 240s);
  ASSERT_TRUE(listed.contains("device") && !listed["device"].is_null()) << listed << v.stderr_text();
  click(window, listed["device"]);
  Json failed = wait_at(v, "failed", 240s);
  ASSERT_TRUE(failed.contains("stop")) << failed << v.stderr_text();
  EXPECT_EQ(failed["error"], "The device stopped the cast: The device did not answer in time.");
  EXPECT_TRUE(failed["failure"].get<bool>());
  EXPECT_TRUE(failed["play"].get<bool>());
  EXPECT_EQ(failed["label"], "Close");
  click(window, failed["stop"]);
  EXPECT_TRUE(wait_at(v, "closed")["status"].is_null()) << v.stderr_text();
}

}  // namespace
}  // namespace e2e
