/*
 * Runs a private cupsd for the tests, inside its own temporary tree. The constructor lays out
 * configuration, spool, cache, state, log and output folders, writes PPDs and printers.conf for
 * three queues that print to files, then forks the server and waits until it lists them. Tests
 * reach it over its own local socket through the CUPS client API to list finished jobs and read a
 * job's attributes, and can find each queue's output and each job's spooled document by path. The
 * destructor stops the server and then deletes the tree.
 */
#pragma once
// A private CUPS server for the tests, with its own socket, configuration, spool and logs, and
// queues that print into files.
#include <cups/cups.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

// A printer description whose filter hands PDF on as PDF, so that the file a queue prints into
// is the job as the server laid it out (pages picked, copies made).
inline std::string ppd(const std::string& model, bool colour, bool duplex, const std::string& default_size,
                const std::vector<std::pair<std::string, std::string>>& sizes) {
  // The cupsFilter2 line maps the CUPS PDF type to application/pdf at cost 0 through the filter
  // named "-", so no program converts the job on its way to the device.
  std::string p = "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n*LanguageVersion: English\n"
                  "*LanguageEncoding: ISOLatin1\n*PCFileName: \"VORNTEST.PPD\"\n*Manufacturer: \"Vorn Tests\"\n"
                  "*Product: \"(" + model + ")\"\n*ModelName: \"" + model + "\"\n*ShortNickName: \"" + model +
                  "\"\n*NickName: \"" + model + "\"\n*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n"
                  "*ColorDevice: " + (colour ? "True" : "False") + "\n*DefaultColorSpace: " +
                  (colour ? "RGB" : "Gray") +
                  "\n*FileSystem: False\n*Throughput: \"1\"\n*LandscapeOrientation: Plus90\n"
                  "*TTRasterizer: Type42\n*cupsFilter2: \"application/vnd.cups-pdf application/pdf 0 -\"\n";
  // PageSize and PageRegion get the same choices and default, so either keyword selects a size.
  for (const char* key : {"PageSize", "PageRegion"}) {
    p += "*OpenUI *" + std::string(key) + "/Media Size: PickOne\n*OrderDependency: 10 AnySetup *" + key +
         "\n*Default" + key + ": " + default_size + "\n";
    // Each size is a name and "width height" in points: {"A4", "595 842"} gives *PageSize A4/A4:
    // "<</PageSize[595 842]>>setpagedevice".
    for (const auto& [name, dims] : sizes)
      p += "*" + std::string(key) + " " + name + "/" + name + ": \"<</PageSize[" + dims + "]>>setpagedevice\"\n";
    p += "*CloseUI: *" + std::string(key) + "\n";
  }
  p += "*DefaultImageableArea: " + default_size + "\n*DefaultPaperDimension: " + default_size + "\n";
  // The dimensions are split at their first space, so each must hold exactly one: "595 842" gives
  // ImageableArea "18 18 595 842", an 18-point left and bottom margin.
  for (const auto& [name, dims] : sizes)
    p += "*ImageableArea " + name + "/" + name + ": \"18 18 " + dims.substr(0, dims.find(' ')) + " " +
         dims.substr(dims.find(' ') + 1) + "\"\n*PaperDimension " + name + "/" + name + ": \"" + dims + "\"\n";
  if (duplex)
    p += "*OpenUI *Duplex/2-Sided Printing: PickOne\n*OrderDependency: 20 AnySetup *Duplex\n*DefaultDuplex: None\n"
         "*Duplex None/Off: \"<</Duplex false>>setpagedevice\"\n"
         "*Duplex DuplexNoTumble/Long Edge: \"<</Duplex true/Tumble false>>setpagedevice\"\n"
         "*Duplex DuplexTumble/Short Edge: \"<</Duplex true/Tumble true>>setpagedevice\"\n*CloseUI: *Duplex\n";
  if (colour)
    p += "*OpenUI *ColorModel/Color Mode: PickOne\n*OrderDependency: 10 AnySetup *ColorModel\n"
         "*DefaultColorModel: RGB\n*ColorModel Gray/Grayscale: \"<</cupsColorSpace 0>>setpagedevice\"\n"
         "*ColorModel RGB/Color: \"<</cupsColorSpace 1>>setpagedevice\"\n*CloseUI: *ColorModel\n";
  return p;
}

class Cupsd {
 public:
  // Queues "alpha" and "colour" (A4, two-sided, colour) and "mono" (Letter, one-sided, grey),
  // "mono" the default; each makes up to `max_copies` copies of a job (0: the server's own top).
  explicit Cupsd(int max_copies = 0) {
    // mkdtemp fills in the X's in place, so tmpl then names the created folder; without it nothing
    // can run, so the process aborts.
    char tmpl[] = "/tmp/vorn-cupsd-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    root_ = tmpl;
    // The server's filters run as the lp user, which must reach the spool inside.
    chmod(root_.c_str(), 0755);
    for (const char* d : {"conf/ppd", "spool/tmp", "cache", "state", "log", "out"}) std::filesystem::create_directories(path(d));
    // The out folder is writable by all, so the file device writing as lp can create each queue's
    // PDF.
    chmod(path("out").c_str(), 0777);
    write("conf/cups-files.conf",
          "ServerRoot " + path("conf") + "\nRequestRoot " + path("spool") + "\nTempDir " + path("spool/tmp") +
              "\nCacheDir " + path("cache") + "\nStateDir " + path("state") + "\nErrorLog " + path("log/error_log") +
              "\nAccessLog " + path("log/access_log") + "\nPageLog " + path("log/page_log") +
              "\nFileDevice Yes\nUser lp\nGroup lp\n");
    // MaxCopies is written only when max_copies is positive, so 0 keeps the server's own limit.
    // PreserveJobFiles keeps documents for spooled(), and the open Location and policy let the
    // unauthenticated client make any request.
    write("conf/cupsd.conf", "Listen " + socket() +
                                 (max_copies > 0 ? "\nMaxCopies " + std::to_string(max_copies) : "") +
                                 "\nLogLevel info\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
                                 "PreserveJobFiles Yes\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                 "<Policy default>\n  JobPrivateValues none\n  <Limit All>\n    Order deny,allow\n"
                                 "  </Limit>\n</Policy>\n");
    // Sizes are in points.
    std::vector<std::pair<std::string, std::string>> iso = {{"A4", "595 842"}, {"Letter", "612 792"}, {"A5", "420 595"}};
    write("conf/ppd/alpha.ppd", ppd("Vorn Colour", true, true, "A4", iso));
    write("conf/ppd/colour.ppd", ppd("Vorn Colour", true, true, "A4", iso));
    write("conf/ppd/mono.ppd", ppd("Vorn Mono", false, false, "Letter", {{"Letter", "612 792"}, {"Legal", "612 1008"}}));
    std::string printers;
    // Only mono is written as DefaultPrinter.
    for (const char* q : {"alpha", "colour", "mono"})
      printers += std::string(q == std::string("mono") ? "<DefaultPrinter " : "<Printer ") + q + ">\nDeviceURI file://" +
                  out(q) + "\nState Idle\nAccepting Yes\n</Printer>\n";
    write("conf/printers.conf", printers);
    start();
  }
  // The server is stopped before its tree is removed, so it is not writing into folders being
  // deleted.
  ~Cupsd() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string socket() const { return root_ + "/cups.sock"; }
  std::string out(const std::string& queue) const { return path("out/" + queue + ".pdf"); }
  std::string spooled(int job) const {
    char name[32];
    // Job 7 gives spool/d00007-001.
    std::snprintf(name, sizeof name, "spool/d%05d-001", job);
    return path(name);
  }
  std::string log() const { return read_all(path("log/error_log")); }

  void stop() {
    // A second call does nothing, since pid_ is -1 after the first.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Waiting reaps the server, so no zombie is left behind.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The jobs the server has finished on a queue, waiting for `count` of them.
  std::vector<int> completed(const std::string& queue, std::size_t count) {
    std::vector<int> ids;
    // Each poll opens a fresh connection and rebuilds ids, so a failed connection counts as no
    // jobs and the result is what the last poll found.
    wait_until([&] {
      ids.clear();
      if (http_t* http = connect()) {
        cups_job_t* jobs = nullptr;
        // The completed listing can include jobs that ended in other states, so only those in
        // IPP_JSTATE_COMPLETED are kept.
        int n = cupsGetJobs2(http, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_COMPLETED);
        for (int i = 0; i < n; ++i)
          if (jobs[i].state == IPP_JSTATE_COMPLETED) ids.push_back(jobs[i].id);
        cupsFreeJobs(n, jobs);
        httpClose(http);
      }
      return ids.size() >= count;
    });
    return ids;
  }

  // The attributes the server keeps for a job, as text.
  std::map<std::string, std::string> job_attributes(int job) {
    std::map<std::string, std::string> out;
    http_t* http = connect();
    // With no connection the map is empty.
    if (!http) return out;
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    std::string uri = "ipp://localhost/jobs/" + std::to_string(job);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    // cupsDoRequest frees request itself, so only the response is deleted here.
    if (ipp_t* response = cupsDoRequest(http, request, "/")) {
      for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
        // Unnamed attributes (group separators) are skipped.
        if (!ippGetName(a)) continue;
        char value[2048];
        // Values longer than the buffer are cut short; a later attribute of the same name replaces
        // an earlier one.
        ippAttributeString(a, value, sizeof value);
        out[ippGetName(a)] = value;
      }
      ippDelete(response);
    }
    httpClose(http);
    return out;
  }

 private:
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  // The stream is a temporary, so the file is closed and complete at the end of the statement,
  // before the server starts.
  void write(const std::string& rel, const std::string& text) const { std::ofstream(path(rel)) << text; }
  http_t* connect() const {
    // The host is the socket path with port 0, so the client connects through the local socket; it
    // blocks, with a 5000 ms timeout.
    return httpConnect2(socket().c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  }

  void start() {
    pid_ = fork();
    if (pid_ == 0) {
      // The child's standard input and output go to /dev/null.
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      // -f keeps cupsd in the foreground, so pid_ is the server itself and stop() signals the
      // right process.
      execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", path("conf/cupsd.conf").c_str(), "-s",
            path("conf/cups-files.conf").c_str(), static_cast<char*>(nullptr));
      // _exit keeps a failed exec from running the parent's exit handlers.
      _exit(127);
    }
    // Ready when it lists the queues.
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      if (http_t* http = connect()) {
        cups_dest_t* dests = nullptr;
        int n = cupsGetDests2(http, &dests);
        cupsFreeDests(n, dests);
        httpClose(http);
        // Ready only once all three queues from printers.conf are listed.
        if (n == 3) return;
      }
      // The server has exited, so polling stops at once.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(50ms);
    }
    // The failure is not fatal: the constructor returns and the test goes on with the server's log
    // attached.
    ADD_FAILURE() << "cupsd did not start:\n" << log();
  }

  std::string root_;
  pid_t pid_ = -1;
};

}  // namespace e2e
