// The places tree and the network with the real program: the desktop's user folders and
// bookmarks in the tree, and a real smbd on another host of a private link, advertised by a
// real avahi-daemon there and found through a real avahi-daemon on the program's side.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/background.h"
#include "e2e/harness.h"
#include "e2e/net_namespace.h"

namespace e2e {
namespace {

// The files set up here are a desktop folder, a documents folder equal to home, one labelled
// bookmark, one unlabelled bookmark and one sftp bookmark; Music is made but is expected in no
// list. The script logs quick access, then the roots, then quick access again.
TEST(PlacesTree, TheDesktopsFoldersAndBookmarks) {
  Sandbox box;
  const std::string home = box.path("home");
  for (const char* f : {"home/Schreibtisch", "home/Downloads", "home/Music", "home/src/vorn", "elsewhere"})
    std::filesystem::create_directories(box.path(f));
  // XDG_DOCUMENTS_DIR names $HOME/ itself, and the expected lists show Home once with no separate
  // documents entry.
  box.write("config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"$HOME/\"\n");
  box.write("config/gtk-3.0/bookmarks",
            "file://" + home + "/src/vorn Vorn sources\nfile://" + box.path("elsewhere") + "\nsftp://host/x remote\n");
  Viewer v(box, {.script = R"(
    const shape = (groups) => groups.map((g) => [g.group, g.items.map((p) => [p.label, p.path])]);
    await log(shape(await vorn.invoke('tree_quick')));
    await log(shape(await vorn.invoke('tree_roots')));
    await log(shape(await vorn.invoke('tree_quick')));
  )"});
  auto r = v.wait_done();
  // r holds the three logged values plus one closing entry, hence 4.
  ASSERT_EQ(r.size(), 4u) << v.stderr_text();
  // The C++ literal "\\\\" is two backslashes, the network root that network_list also takes
  // below.
  const Json network = Json::array({"Network", Json::array({Json::array({"Network", "\\\\"})})});
  // Before tree_roots has run, quick access holds only Downloads and Home; the groups come as
  // quick access, This PC, Network.
  EXPECT_EQ(r[0], Json::array({Json::array({"Quick access", Json::array({Json::array({"Downloads", home + "/Downloads"}),
                                                                         Json::array({"Home", home})})}),
                               Json::array({"This PC", Json::array({Json::array({"/", "/"})})}), network}));
  // After tree_roots, the desktop folder comes first and the two bookmarks last, with Downloads
  // and Home between them in their earlier order.
  EXPECT_EQ(r[1][0], Json::array({"Quick access", Json::array({Json::array({"Schreibtisch", home + "/Schreibtisch"}),
                                                               Json::array({"Downloads", home + "/Downloads"}),
                                                               Json::array({"Home", home}),
                                                               Json::array({"Vorn sources", home + "/src/vorn"}),
                                                               Json::array({"elsewhere", box.path("elsewhere")})})}));
  EXPECT_EQ(r[1][1][0], "This PC");
  EXPECT_EQ(r[1][1][1][0], Json::array({"/", "/"}));
  // Only the last group's name is checked, so groups between This PC and Network are not ruled
  // out.
  EXPECT_EQ(r[1].back()[0], "Network");
  // The fuller list stays: a later tree_quick returns what tree_roots did.
  EXPECT_EQ(r[2], r[1]);
}

// avahi-daemon in a mount namespace of its own, with a fresh /run and its own services folder.
std::vector<std::string> avahi(const std::string& conf, const std::string& services) {
  // unshare -m gives the shell a private mount namespace, so the tmpfs over /run and the bind over
  // /etc/avahi/services are seen by this daemon alone. That lets the peer's and the host's daemons
  // each keep their own runtime folder and service files; exec leaves avahi-daemon as the process
  // itself.
  return {"unshare", "-m", "sh", "-c",
          "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && mount --bind '" + services +
              "' /etc/avahi/services && exec avahi-daemon -f '" + conf + "' --no-chroot --no-drop-root --no-rlimits"};
}

std::string avahi_conf(const std::string& host_name, bool bus) {
  // Each daemon works on IPv4 over veth0 only, without wide-area, hinfo or workstation records.
  // bus decides whether it registers on D-Bus, which only the host side needs.
  return "[server]\nhost-name=" + host_name + "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=veth0\nenable-dbus=" +
         (bus ? "yes" : "no") +
         "\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n";
}

TEST(NetworkList, FindsARealSmbServerAndItsShares) {
  Sandbox box;
  NetPair link;

  // The computer on the other side: smbd with two folder shares and a hidden one, announced over
  // mDNS by its own avahi-daemon.
  const std::string smb = box.path("smb");
  // Every smbd state folder lies inside the sandbox, and all three shares serve the same folder.
  for (const char* d : {"private", "lock", "state", "cache", "pid", "share"}) std::filesystem::create_directories(smb + "/" + d);
  // Guest access lets an unauthenticated client list the shares. With NetBIOS off, port 445 is the
  // one the ss check below waits for.
  std::string smb_conf = box.write(
      "smb/smb.conf", "[global]\n  workgroup = VORNTEST\n  netbios name = VORNPEER\n  server role = standalone server\n"
                      "  map to guest = Bad User\n  guest account = nobody\n  restrict anonymous = 0\n"
                      "  interfaces = veth0\n  bind interfaces only = yes\n  disable netbios = yes\n  smb ports = 445\n"
                      "  private dir = " + smb + "/private\n  lock directory = " + smb + "/lock\n"
                      "  state directory = " + smb + "/state\n  cache directory = " + smb + "/cache\n"
                      "  pid directory = " + smb + "/pid\n  ncalrpc dir = " + smb + "/lock/ncalrpc\n"
                      "  load printers = no\n  printing = bsd\n  printcap name = /dev/null\n  disable spoolss = yes\n"
                      "[Public Files]\n  path = " + smb + "/share\n  guest ok = yes\n  comment = For everyone\n"
                      "[music]\n  path = " + smb + "/share\n  guest ok = yes\n"
                      "[hidden$]\n  path = " + smb + "/share\n  guest ok = yes\n");
  // -F keeps smbd in the foreground under NsProcess; --debug-stdout at level 1 prints the "smbd
  // version" line awaited next.
  NsProcess smbd(link.peer, {"smbd", "-F", "--no-process-group", "-s", smb_conf, "--debug-stdout", "-d", "1"},
                 box.path("smbd.log"));
  ASSERT_TRUE(smbd.running());
  ASSERT_TRUE(smbd.wait_for_output("smbd version", 60s)) << smbd.output();
  // The version line alone is not taken as the port being open, so ss is polled in the peer's
  // namespace; listening keeps the last output for the assertion below.
  Ran listening;
  wait_until([&] {
    listening = link.peer.run("ss -ltn 'sport = :445'");
    return listening.output.find(":445") != std::string::npos;
  });
  ASSERT_NE(listening.output.find(":445"), std::string::npos) << smbd.output();

  // The entry's name comes from the service group's name, while its path uses the host-name
  // vornpeer with .local.
  box.write("avahi-peer/services/smb.service",
            "<?xml version=\"1.0\" standalone='no'?>\n<service-group><name>Vorn Test Shares</name><service>"
            "<type>_smb._tcp</type><port>445</port></service></service-group>\n");
  std::string peer_conf = box.write("avahi-peer/avahi-daemon.conf", avahi_conf("vornpeer", false));
  // The peer's daemon has D-Bus off, so it runs before any bus exists; startup is awaited before
  // the host side begins.
  NsProcess peer_mdns(link.peer, avahi(peer_conf, box.path("avahi-peer/services")), box.path("avahi-peer.log"));
  ASSERT_TRUE(peer_mdns.wait_for_output("Server startup complete", 60s)) << peer_mdns.output();

  // The program's side: the desktop's avahi-daemon on a system bus of the test's own.
  PrivateBus system_bus(box, "system-bus", true);
  ASSERT_TRUE(system_bus.ready()) << system_bus.log();
  // The host publishes nothing: its services folder is made empty only so the bind mount has a
  // target.
  std::filesystem::create_directories(box.path("avahi-host/services"));
  std::string host_conf = box.write("avahi-host/avahi-daemon.conf", avahi_conf("vornhost", true));
  // The host daemon and the viewer share one private system bus address, so the program's queries
  // reach this daemon.
  NsProcess host_mdns(link.host, avahi(host_conf, box.path("avahi-host/services")), box.path("avahi-host.log"),
                      {{"DBUS_SYSTEM_BUS_ADDRESS", system_bus.address()}});
  ASSERT_TRUE(host_mdns.wait_for_output("Server startup complete", 60s)) << host_mdns.output();

  // In the script '\\\\' is two backslashes; polling runs up to 120 × 500 ms, about 60 s.
  Viewer v(box, {.env = {{"DBUS_SYSTEM_BUS_ADDRESS", system_bus.address()}},
                 .script = R"(
    // The first answer may come before the other computer's announcement has: ask until it is in.
    let all;
    for (let i = 0; i < 120; i++) {
      all = await vorn.invoke('network_list', { path: '\\\\' });
      if (all.entries.length > 0) break;
      await new Promise((r) => setTimeout(r, 500));
    }
    await log(all);
    await log(await vorn.invoke('network_list', { path: all.entries[0].path + '\\' }));
  )",
                 .launcher = link.host.exec_prefix()});
  // 180 s covers that 60 s poll plus the program's startup.
  auto r = v.wait_done(180s);
  ASSERT_EQ(r.size(), 3u) << v.stderr_text() << host_mdns.output();
  // Network entries are folders with size and modified time both 0.
  auto entry = [](const std::string& name, const std::string& path) {
    return Json({{"name", name}, {"path", path}, {"dir", true}, {"size", 0}, {"modified", 0}});
  };
  EXPECT_EQ(r[0], Json({{"path", "\\\\"},
                        {"parent", nullptr},
                        {"entries", {entry("Vorn Test Shares", "\\\\vornpeer.local")}},
                        {"error", nullptr}}));
  // hidden$ is absent, and the two shares come as music then Public Files, not in smb.conf's
  // order; a server's parent is the root.
  EXPECT_EQ(r[1], Json({{"path", "\\\\vornpeer.local"},
                        {"parent", "\\\\"},
                        {"entries", {entry("music", "\\\\vornpeer.local\\music"),
                                     entry("Public Files", "\\\\vornpeer.local\\Public Files")}},
                        {"error", nullptr}}));
}

}  // namespace
}  // namespace e2e
