// Runs the real qorvex binary in a temporary folder and captures its output.
// Set QORVEX_KEEP_TEMP to keep the folders for inspection.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace qvdriver {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string readfile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writefile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A fresh folder with the run's input files; removed afterwards. The captured
// streams are written beside it, not into it, so the folder holds only what the
// run itself creates.
struct Sandbox {
  std::filesystem::path root;
  std::filesystem::path dir;
  Sandbox() {
    char tmpl[] = "/tmp/qorvex-driver-XXXXXX";
    root = mkdtemp(tmpl);
    dir = root / "run";
    std::filesystem::create_directory(dir);
  }
  ~Sandbox() {
    std::error_code ec;
    if (!std::getenv("QORVEX_KEEP_TEMP")) std::filesystem::remove_all(root, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  void put(const std::string& name, const std::string& text) const { writefile(dir / name, text); }
  void putfiles(const std::map<std::string, std::string>& files) const {
    for (const auto& [name, text] : files) put(name, text);
  }

  // Runs qorvex with `args` (already quoted for the shell) inside the folder,
  // after the shell commands `prefix` (such as a ulimit).
  Outcome run(const std::string& args = "/params.txt", const std::string& prefix = "") const {
    return exec(prefix + " '" QORVEX_BIN "' " + args);
  }

  // Runs a shell command inside the folder and captures its streams.
  Outcome exec(const std::string& command) const {
    std::string cmd = "cd '" + dir.string() + "' && " + command + " >'" + (root / "stdout").string() +
                      "' 2>'" + (root / "stderr").string() + "' </dev/null";
    Outcome r;
    int status = std::system(cmd.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
    r.out = readfile(root / "stdout");
    r.err = readfile(root / "stderr");
    return r;
  }
};

}  // namespace qvdriver
