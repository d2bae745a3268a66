// The output files under faults: a full disk, a missing folder, an output that
// names an input or another output, a run stopped by a signal, two runs on the
// same report. Whatever happens, the files of an earlier complete run stay
// exactly as they were and no temporary file is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/textio.h"
#include "qvrun.h"

namespace {

namespace fs = std::filesystem;
using qvdriver::Outcome;
using qvdriver::readfile;
using qvdriver::Sandbox;

const fs::path kNC = fs::path(QORVEX_SOURCE_DIR) / "examples" / "nc-sids";
const char* const kInputs[] = {"expected.txt", "coords.txt", "matrix.txt"};
const char* const kOutputs[] = {"results.txt", "results.txt.clt", "lambda.txt", "node.txt", "edge.txt"};

std::string ncparams(const std::string& extra) {
  return "CASE=expected.txt\nCOORDINATES=coords.txt\nMATRIX=matrix.txt\nRESULTS=results.txt\n"
         "LAMBDAFILE=lambda.txt\nNODEFILE=node.txt\nEDGEFILE=edge.txt\nCLUSTERSIZE=8\nSIMCOUNT=19\n" +
         extra;
}

void putnc(const Sandbox& box, const std::string& extra) {
  for (const char* name : kInputs) box.put(name, readfile(kNC / name));
  box.put("params.txt", ncparams(extra));
}

// Every file in the folder with its bytes.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> all;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    all[name] = fs::is_regular_file(entry.symlink_status()) ? readfile(entry.path()) : "<not a file>";
  }
  return all;
}

std::string mask(const std::string& text) {
  static const std::regex times(
      "(Program run on: |Program completed  : |Total Running Time : |Completed in )[^\r\n]*");
  return std::regex_replace(text, times, "$1MASKED");
}

bool endswith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// An 8 KiB tmpfs, where the machine lets us mount one (root).
struct SmallDisk {
  fs::path dir;
  bool mounted = false;
  SmallDisk() {
    char tmpl[] = "/tmp/qorvex-disk-XXXXXX";
    dir = mkdtemp(tmpl);
    mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8k") == 0;
  }
  ~SmallDisk() {
    if (mounted) umount(dir.c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST(Outputs, FaultsLeaveTheEarlierResultsAsTheyWere) {
  SmallDisk disk;
  struct Fault {
    std::string setting;  // the parameter line that replaces the output's own
    int code;
    std::string message;  // the end of standard output
  };
  std::vector<Fault> faults = {
      // A full disk: every write and close is checked.
      {"RESULTS=/dev/full", 7, "Write Error -- /dev/full"},
      {"EDGEFILE=/dev/full", 22, "Write Error -- /dev/full"},
      {"LAMBDAFILE=/dev/full", 20, "Write Error -- /dev/full"},
      {"NODEFILE=/dev/full", 23, "Write Error -- /dev/full"},
      // A folder that does not exist: the open fails before the scan.
      {"RESULTS=missing/results.txt", 7, "<ctrl-C> to terminate\n"},
      {"EDGEFILE=missing/edge.txt", 22, "<ctrl-C> to terminate\n"},
      {"NODEFILE=missing/node.txt", 23, "<ctrl-C> to terminate\n"},
      {"LAMBDAFILE=missing/lambda.txt", 20, "<ctrl-C> to terminate\n"},
      // An output that names the parameter file, an input or another output.
      {"RESULTS=params.txt", 7, "Write Error -- params.txt"},
      {"EDGEFILE=expected.txt", 22, "Write Error -- expected.txt"},
      {"LAMBDAFILE=./sub/../coords.txt", 20, "Write Error -- ./sub/../coords.txt"},
      {"NODEFILE=matrix-link.txt", 23, "Write Error -- matrix-link.txt"},
      {"NODEFILE=results.txt", 23, "Write Error -- results.txt"},
      {"EDGEFILE=results.txt.clt", 22, "Write Error -- results.txt.clt"},
      // Two names of one file that does not exist yet: through a link to a
      // folder, and through a link that points to no file.
      {"EDGEFILE=real/x.txt\nNODEFILE=linked/x.txt", 23, "Write Error -- linked/x.txt"},
      {"EDGEFILE=nothere.txt\nLAMBDAFILE=dangling.txt", 20, "Write Error -- dangling.txt"},
  };
  if (disk.mounted) {
    faults.push_back({"LAMBDAFILE=" + (disk.dir / "lambda.txt").string(), 20,
                      "Write Error -- " + (disk.dir / "lambda.txt").string()});
  }

  for (const Fault& f : faults) {
    SCOPED_TRACE(f.setting);
    Sandbox box;
    putnc(box, "");
    fs::create_symlink("matrix.txt", box.dir / "matrix-link.txt");
    fs::create_directory(box.dir / "real");
    fs::create_directory_symlink("real", box.dir / "linked");
    fs::create_symlink("nothere.txt", box.dir / "dangling.txt");
    ASSERT_EQ(box.run().code, 0);
    const auto before = contents(box.dir);
    for (const char* name : kOutputs) ASSERT_TRUE(before.count(name)) << name;

    box.put("params.txt", ncparams(f.setting + "\n"));
    const auto withparams = contents(box.dir);
    const Outcome r = box.run();
    EXPECT_EQ(r.code, f.code);
    EXPECT_TRUE(endswith(r.out, f.message)) << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
    EXPECT_EQ(contents(box.dir), withparams);  // nothing replaced, no temporary file left
    if (disk.mounted) {
      EXPECT_TRUE(fs::is_empty(disk.dir));
    }
  }
}

// Starts qorvex in `dir` and returns its process id.
pid_t start(const fs::path& dir) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execl(QORVEX_BIN, QORVEX_BIN, "/params.txt", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

bool hastempfile(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().find(".qvtmp-") != std::string::npos) return true;
  return false;
}

TEST(Outputs, AStoppedRunLeavesTheEarlierResultsAsTheyWere) {
  // Stopped at once, while one scan thread still draws the replicates and the
  // others scan those drawn, or later, in the middle of the scan.
  for (int sig : {SIGINT, SIGTERM})
    for (int delay : {0, 300}) {
      SCOPED_TRACE(std::to_string(sig) + " after " + std::to_string(delay) + " ms");
      Sandbox box;
      putnc(box, "");
      ASSERT_EQ(box.run().code, 0);
      // A long scan: stopped while it runs, with its outputs open.
      box.put("params.txt", ncparams("SIMCOUNT=99999\nCLUSTERSIZE=15\n"));
      const auto before = contents(box.dir);
      const pid_t pid = start(box.dir);
      ASSERT_GT(pid, 0);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!hastempfile(box.dir) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(hastempfile(box.dir)) << "the run never opened its outputs";
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      kill(pid, sig);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      EXPECT_EQ(contents(box.dir), before);
    }
}

TEST(Outputs, ConcurrentRunsEachLeaveAWholeReport) {
  // Each run alone, for reference; then both at once on the same names.
  std::vector<std::map<std::string, std::string>> alone;
  for (const char* seed : {"RANSEED=1\n", "RANSEED=2\nSIMCOUNT=39\n"}) {
    Sandbox box;
    putnc(box, seed);
    ASSERT_EQ(box.run().code, 0);
    auto files = contents(box.dir);
    for (auto& [name, text] : files) text = mask(text);
    alone.push_back(files);
  }
  Sandbox box;
  putnc(box, "");
  box.put("params1.txt", ncparams("RANSEED=1\n"));
  box.put("params2.txt", ncparams("RANSEED=2\nSIMCOUNT=39\n"));
  std::thread other([&] { EXPECT_EQ(box.run("/params2.txt").code, 0); });
  const Outcome first = box.run("/params1.txt");
  other.join();
  EXPECT_EQ(first.code, 0);
  auto files = contents(box.dir);
  for (auto& [name, text] : files) text = mask(text);
  for (const char* name : kOutputs) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(files.count(name));
    EXPECT_TRUE(files[name] == alone[0][name] || files[name] == alone[1][name]) << files[name];
  }
  EXPECT_FALSE(hastempfile(box.dir));
}

TEST(Outputs, NewFilesGetTheUsualPermissionsAndReplacedFilesKeepTheirs) {
  Sandbox box;
  putnc(box, "");
  box.put("edge.txt", "old");
  fs::permissions(box.dir / "edge.txt",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const mode_t mask = umask(022);
  ASSERT_EQ(box.run("/params.txt", "umask 022 &&").code, 0);
  umask(mask);
  EXPECT_EQ(fs::status(box.dir / "results.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(fs::status(box.dir / "edge.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Long names: a parameter line holds 255 characters, so RESULTS can name a
// file of 247 bytes and its cluster list has 251; the temporary names, which
// would be longer than the system's limit of 255, take a shorter form.
TEST(Outputs, NamesUpToTheSystemsLimit) {
  Sandbox box;
  putnc(box, "");
  const std::string report(247, 'r');
  box.put("params.txt",
          std::regex_replace(ncparams(""), std::regex("RESULTS=results.txt"), "RESULTS=" + report));
  ASSERT_EQ(box.run().code, 0);
  EXPECT_NE(readfile(box.dir / report).find("MOST LIKELY CLUSTER"), std::string::npos);
  EXPECT_TRUE(fs::exists(box.dir / (report + ".clt")));
  EXPECT_FALSE(hastempfile(box.dir));
}

// A process id that has surely ended: a child that exited and was reaped.
pid_t endedpid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// Temporary files left by killed runs go at the next run in their folder, but
// only those of ended processes of this host, and only regular files.
TEST(Outputs, StaleTemporariesOfEndedRunsAreRemoved) {
  Sandbox box;
  putnc(box, "");
  const std::string host = qv::processmarker().substr(0, 8);
  const std::string dead = host + "-" + std::to_string(endedpid());
  const std::string live = host + "-" + std::to_string(getpid());
  const std::string elsewhere = (host == "00000000" ? "00000001" : "00000000") + dead.substr(8);
  box.put(".results.txt.qvtmp-" + dead + "-a1B2c3", "cut");
  box.put(".qvtmp-" + dead + "-zzzzzz", "cut");
  const std::vector<std::string> kept = {
      ".results.txt.qvtmp-" + live + "-a1B2c3",       // a live process's
      ".results.txt.qvtmp-" + elsewhere + "-a1B2c3",  // another host's
      ".results.txt.qvtmp-" + dead + "-a1B2",         // not a name of ours
      ".results.txt.qvtmp-Xyz",                       // without a process
  };
  for (const std::string& name : kept) box.put(name, "not ours to remove");
  fs::create_directory(box.dir / (".qvtmp-" + dead + "-folder"));
  ASSERT_EQ(box.run().code, 0);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(box.dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".qvtmp-") != std::string::npos) left.push_back(name);
  }
  std::vector<std::string> expected = kept;
  expected.push_back(".qvtmp-" + dead + "-folder");
  std::sort(left.begin(), left.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// A reader that goes away (the shell's `| head -1`, or one that never reads)
// ends no run: the run completes with its outputs and its status.
TEST(Outputs, AClosedStandardOutputEndsNoRun) {
  for (const char* reader : {"head -1", "true"}) {
    SCOPED_TRACE(reader);
    Sandbox box;
    putnc(box, "");
    const fs::path status = box.root / "status";
    const Outcome r =
        box.exec("{ '" QORVEX_BIN "' /params.txt; echo $? >'" + status.string() + "'; } | " + reader);
    EXPECT_EQ(readfile(status), "0\n");
    for (const char* name : kOutputs) EXPECT_TRUE(fs::exists(box.dir / name)) << name;
    EXPECT_NE(readfile(box.dir / "results.txt").find("Total Running Time"), std::string::npos);
    EXPECT_FALSE(hastempfile(box.dir));
  }
}

// The outputs without the date and time lines, and nothing else of the folder.
std::map<std::string, std::string> outputs(const fs::path& dir) {
  std::map<std::string, std::string> all;
  for (const char* name : kOutputs)
    all[name] = fs::exists(dir / name) ? mask(readfile(dir / name)) : "<none>";
  return all;
}

bool straceworks() {
  return std::system("strace -qq -o /dev/null -e inject=rename:delay_enter=1 true >/dev/null 2>&1") == 0;
}

// The commit under signals, its renames slowed down by strace: a signal that
// comes once the first output has its new name is held back, and the run
// completes with every output of the new run; SIGKILL there leaves the
// report of the old run until the other outputs all have their new bytes,
// and the next run removes what the killed one left.
TEST(Outputs, SignalsDuringTheCommit) {
  if (!straceworks()) GTEST_SKIP() << "strace cannot delay system calls here";
  std::map<std::string, std::string> fresh;
  {
    Sandbox box;
    putnc(box, "RANSEED=2\n");
    ASSERT_EQ(box.run().code, 0);
    fresh = outputs(box.dir);
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    Sandbox box;
    putnc(box, "");
    ASSERT_EQ(box.run().code, 0);
    const auto old = outputs(box.dir);
    ASSERT_NE(old, fresh);
    box.put("params.txt", ncparams("RANSEED=2\n"));
    struct stat first;
    ASSERT_EQ(stat((box.dir / "results.txt.clt").c_str(), &first), 0);
    const fs::path pidfile = box.root / "pid";
    const pid_t tracer = fork();
    if (tracer == 0) {
      if (chdir(box.dir.c_str()) != 0) _exit(127);
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      // LeakSanitizer cannot work under a tracer: the sanitizer builds run without it here.
      const char* asan = std::getenv("ASAN_OPTIONS");
      setenv("ASAN_OPTIONS", ((asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0").c_str(),
             1);
      const std::string script = "echo $$ >'" + pidfile.string() + "' && exec '" QORVEX_BIN "' /params.txt";
      execlp("strace", "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
             "-e", "inject=rename,renameat,renameat2:delay_enter=300000", "sh", "-c", script.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(tracer, 0);
    // The first rename has been made when the cluster list is another file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    struct stat now = first;
    while (now.st_ino == first.st_ino && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (stat((box.dir / "results.txt.clt").c_str(), &now) != 0) now = first;
    }
    ASSERT_NE(now.st_ino, first.st_ino) << "the commit never began";
    const pid_t qorvex = static_cast<pid_t>(std::stol(readfile(pidfile)));
    kill(qorvex, sig);
    int status = 0;
    ASSERT_EQ(waitpid(tracer, &status, 0), tracer);
    const auto after = outputs(box.dir);
    if (sig != SIGKILL) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(after, fresh);
      EXPECT_FALSE(hastempfile(box.dir));
      continue;
    }
    EXPECT_EQ(after.at("results.txt"), old.at("results.txt"));
    int news = 0;
    for (const auto& [name, text] : after) {
      EXPECT_TRUE(text == old.at(name) || text == fresh.at(name)) << name;
      news += text == fresh.at(name) && text != old.at(name);
    }
    EXPECT_GE(news, 1);
    ASSERT_EQ(box.run().code, 0);
    EXPECT_EQ(outputs(box.dir), fresh);
    EXPECT_FALSE(hastempfile(box.dir));
  }
}

// A target that no rename can replace (a file mounted over the name): the
// check before the first rename finds it, and every earlier file stays.
TEST(Outputs, ATargetThatCannotBeReplacedLeavesEveryFile) {
  Sandbox box;
  putnc(box, "");
  ASSERT_EQ(box.run().code, 0);
  box.put("edge-copy.txt", readfile(box.dir / "edge.txt"));
  if (mount((box.dir / "edge-copy.txt").c_str(), (box.dir / "edge.txt").c_str(), nullptr, MS_BIND, nullptr) !=
      0)
    GTEST_SKIP() << "no bind mounts here";
  box.put("params.txt", ncparams("RANSEED=2\n"));
  const auto before = contents(box.dir);
  const Outcome r = box.run();
  umount((box.dir / "edge.txt").c_str());
  EXPECT_EQ(r.code, 22);
  EXPECT_TRUE(endswith(r.out, "Write Error -- edge.txt")) << r.out;
  EXPECT_EQ(contents(box.dir), before);
}

TEST(Threads, FarMoreThanTheHardwareGiveTheSameOutput) {
  std::map<std::string, std::string> reference;
  for (const char* threads : {"THREADS=1\n", "THREADS=100000\n"}) {
    Sandbox box;
    putnc(box, threads);
    const Outcome r = box.run();
    ASSERT_EQ(r.code, 0);
    auto files = contents(box.dir);
    files.erase("params.txt");
    for (auto& [name, text] : files) text = mask(text);
    files["<stdout>"] = mask(r.out);
    if (reference.empty()) {
      reference = files;
    } else {
      EXPECT_EQ(files, reference);
    }
  }
}

// A population share that no window of 8 NC counties reaches: the run is the
// run without it but for the line of the settings echo and the line of the
// report that name it. One that binds (2% of the expected cases) is echoed
// the same way and reports only clusters within it.
TEST(PopulationShare, ALimitThatNeverBindsAddsOnlyItsTwoLines) {
  std::map<std::string, std::string> reference;
  for (const char* extra : {"", "MAXPOPSHARE=0.5\n"}) {
    Sandbox box;
    putnc(box, extra);
    const Outcome r = box.run();
    ASSERT_EQ(r.code, 0) << r.out;
    auto files = contents(box.dir);
    files.erase("params.txt");
    for (auto& [name, text] : files) text = mask(text);
    files["<stdout>"] = mask(r.out);
    if (reference.empty()) {
      reference = files;
      continue;
    }
    auto once = [](std::string text, const std::string& after, const std::string& line) {
      const size_t at = text.find(after);
      EXPECT_NE(at, std::string::npos) << after;
      if (at != std::string::npos) text.insert(at + after.size(), line);
      return text;
    };
    reference["<stdout>"] =
        once(reference["<stdout>"], " Maximum area length = 8.\n", " Maximum population share = 0.5.\n");
    reference["results.txt"] =
        once(reference["results.txt"], "Limit length of cluster: 8\r\n", "Limit population share : 0.5\r\n");
    EXPECT_EQ(files, reference);
  }
  Sandbox box;
  putnc(box, "MAXPOPSHARE=0.02\n");
  const Outcome r = box.run();
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find(" Maximum population share = 0.02.\n"), std::string::npos);
  const std::string report = readfile(box.dir / "results.txt");
  EXPECT_NE(report.find("Limit population share : 0.02\r\n"), std::string::npos);
  // Every cluster's expected cases (printed to six digits), against 2% of the total cases.
  const std::regex total("Total cases \\.+: ([0-9]+)"),
      expected("\\(Expected number of cases: ([0-9.e+-]+)\\)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report, m, total)) << report;
  const double cap = 0.02 * std::stod(m[1]);
  int clusters = 0;
  for (auto it = std::sregex_iterator(report.begin(), report.end(), expected); it != std::sregex_iterator();
       ++it, ++clusters)
    EXPECT_LE(std::stod((*it)[1]), cap * (1 + 1e-6)) << (*it)[0];
  EXPECT_GT(clusters, 0) << report;
}

// AddressSanitizer and ThreadSanitizer reserve shadow memory far beyond any
// address-space limit these tests set.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kShadowMemory = true;
#else
constexpr bool kShadowMemory = false;
#endif

// A child of the process's memory control group with its own limit, where the
// machine lets us make one (root, cgroup v1 or v2); `prefix` moves the shell
// that runs qorvex into it.
struct MemoryCgroup {
  fs::path dir;
  std::string prefix;
  explicit MemoryCgroup(uint64_t limit) {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
      const size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
      if (c2 == std::string::npos) continue;
      const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1), path = line.substr(c2 + 1);
      fs::path base;
      std::string limitfile;
      if (("," + controllers + ",").find(",memory,") != std::string::npos) {
        base = fs::path("/sys/fs/cgroup/memory");
        limitfile = "memory.limit_in_bytes";
      } else if (controllers.empty() && line.rfind("0:", 0) == 0 &&
                 fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
        base = fs::path("/sys/fs/cgroup");
        limitfile = "memory.max";
      } else {
        continue;
      }
      const fs::path child = base / path.substr(1) / ("qorvex-test-" + std::to_string(getpid()));
      std::error_code ec;
      if (!fs::create_directory(child, ec)) continue;
      std::ofstream(child / limitfile) << limit;
      std::ifstream check(child / limitfile);
      uint64_t set = 0;
      if (check >> set && set <= limit) {
        dir = child;
        prefix = "echo $$ >'" + (child / "cgroup.procs").string() + "' &&";
        return;
      }
      fs::remove(child, ec);
    }
  }
  ~MemoryCgroup() {
    std::error_code ec;
    if (!dir.empty()) fs::remove(dir, ec);
  }
};

// Four areas and fifteen million cases: with one replicate the minimum-expected
// tables take about 360 MB. Under an address-space limit that cannot hold them
// the scan evaluates every window directly and reports the same clusters.
TEST(Memory, TablesThatDoNotFitAreReplacedByTheDirectEvaluation) {
  if (kShadowMemory)
    GTEST_SKIP() << "an address-space limit and a sanitizer's shadow memory exclude each other";
  auto study = [](const Sandbox& box) {
    box.put("cases.txt", "A 6000000 1\nB 4500000 1\nC 2500000 1\nD 2000000 1\n");
    box.put("coords.txt", "A 0 0\nB 0 1\nC 1 0\nD 1 1\n");
    box.put("matrix.txt", "A 0 1 1 0\nB 1 0 0 1\nC 1 0 0 1\nD 0 1 1 0\n");
    box.put("params.txt",
            "CASE=cases.txt\nCOORDINATES=coords.txt\nMATRIX=matrix.txt\nRESULTS=out.txt\nEDGEFILE=edge.txt\n"
            "LAMBDAFILE=lambda.txt\nNODEFILE=node.txt\nSIMCOUNT=1\nCLUSTERSIZE=2\nCARTESIAN=1\n");
  };
  MemoryCgroup cgroup(uint64_t{250} << 20);
  std::vector<std::string> limits = {"", "ulimit -v 250000 &&"};
  if (!cgroup.prefix.empty()) limits.push_back(cgroup.prefix);
  std::vector<std::map<std::string, std::string>> results(limits.size());
  for (size_t k = 0; k < limits.size(); ++k) {
    SCOPED_TRACE(limits[k]);
    Sandbox box;
    study(box);
    const Outcome r = box.run("/params.txt", limits[k]);
    ASSERT_EQ(r.code, 0) << r.out;
    results[k] = contents(box.dir);
    for (auto& [name, text] : results[k]) text = mask(text);
    results[k]["<stdout>"] = mask(r.out);
  }
  for (size_t k = 1; k < limits.size(); ++k) EXPECT_EQ(results[k], results[0]) << limits[k];
}

TEST(Memory, AnInputTheMemoryCannotHoldIsNamed) {
  if (kShadowMemory)
    GTEST_SKIP() << "an address-space limit and a sanitizer's shadow memory exclude each other";
  Sandbox box;
  box.put("params.txt",
          "CASE=cases.txt\nCOORDINATES=coords.txt\nMATRIX=matrix.txt\nRESULTS=out.txt\nEDGEFILE=e.txt\n");
  box.put("cases.txt", "A 1 1\n" + std::string(size_t{100} << 20, ' '));
  const Outcome r = box.run("/params.txt", "ulimit -v 150000 &&");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(endswith(r.out, "Initializing...\nErrMemory -- cases.txt")) << r.out;
}

// Threads that the system refuses (their stacks do not fit the address space)
// lower the count instead of ending the program; the output stays the same.
TEST(Threads, ThreadsThatCannotBeStartedLowerTheCount) {
  if (kShadowMemory)
    GTEST_SKIP() << "an address-space limit and a sanitizer's shadow memory exclude each other";
  std::map<std::string, std::string> reference;
  for (const char* prefix : {"", "QORVEX_HARDWARE_THREADS=64 ulimit -v 200000 &&"}) {
    SCOPED_TRACE(prefix);
    Sandbox box;
    putnc(box, "THREADS=64\n");
    const Outcome r = box.run("/params.txt", std::string(prefix));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    auto files = contents(box.dir);
    for (auto& [name, text] : files) text = mask(text);
    files["<stdout>"] = mask(r.out);
    if (reference.empty()) {
      reference = files;
    } else {
      EXPECT_EQ(files, reference);
    }
  }
}

// A study whose last area is excluded: the multinomial replicates end at the
// last area with a share, and the run completes with its report.
TEST(Replicates, ALastAreaWithoutPopulationNoLongerStopsTheRun) {
  Sandbox box;
  box.put("cases.txt", "A 4 10.5\nB 2 20\nC 9 5\nD 3 0\n");
  box.put("coords.txt", "A 35.1 -80.2\nB 35.3 -80.0\nC 35.0 -79.5\nD 34.9 -80.4\n");
  box.put("matrix.txt", "A 0 1 0 1\nB 1 0 1 0\nC 0 1 0 1\nD 1 0 1 0\n");
  box.put("params.txt",
          "CASE=cases.txt\nCOORDINATES=coords.txt\nMATRIX=matrix.txt\nRESULTS=out.txt\n"
          "EDGEFILE=edge.txt\nSIMCOUNT=99\n");
  const Outcome r = box.run();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err.find("GENMUL"), std::string::npos);
  EXPECT_NE(r.out.find("- D is excluded.\n"), std::string::npos);
  EXPECT_NE(r.out.find("Completed in "), std::string::npos);
  EXPECT_NE(readfile(box.dir / "out.txt").find("Total Running Time"), std::string::npos);
}

}  // namespace
