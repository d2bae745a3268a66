// Replays fuzz inputs without libFuzzer: every file named on the command line,
// and every regular file of every folder named there (in name order), is
// passed once to LLVMFuzzerTestOneInput, cut to `kMaxLength` bytes as the
// fuzzer's -max_len cuts it. The sanitizer build's tests run the committed
// corpora this way, so that a regression of a fixed finding fails there; new
// inputs come only from the fuzzer itself (fuzz/fuzz.sh).
//
// Standard output and standard error are sent to /dev/null while an input
// runs (the programs under test print a lot); the sanitizers report to the
// original standard error.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Set up once before the first input, by the targets that need it.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

constexpr std::size_t kMaxLength = 8192;

std::vector<std::filesystem::path> inputs(int argc, char** argv) {
  std::vector<std::filesystem::path> all;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      std::vector<std::filesystem::path> here;
      for (const auto& entry : std::filesystem::directory_iterator(p))
        if (entry.is_regular_file()) here.push_back(entry.path());
      std::sort(here.begin(), here.end());
      all.insert(all.end(), here.begin(), here.end());
    } else {
      all.push_back(p);
    }
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
    return 2;
  }
  const std::vector<std::filesystem::path> files = inputs(argc, argv);
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  const int err = dup(2);
  if (err < 0) return 2;
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(err)));
  const int null = open("/dev/null", O_WRONLY);
  if (null < 0) return 2;
  std::size_t done = 0;
  for (const std::filesystem::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      dprintf(err, "cannot read %s\n", file.c_str());
      return 2;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > kMaxLength) bytes.resize(kMaxLength);
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(null, 1);
    dup2(null, 2);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(err, 2);
    ++done;
  }
  dprintf(err, "%zu inputs replayed\n", done);
  return 0;
}
