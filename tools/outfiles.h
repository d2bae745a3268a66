// Output files of the companion commands: written under temporary names beside
// their final names and renamed together at the end, so that a failure (a full
// disk, a folder that cannot be written) leaves no cut file and the earlier
// files as they were.
#pragma once

#include <string>
#include <vector>

namespace qvtools {

class OutputFiles {
 public:
  explicit OutputFiles(int failcode) : code(failcode) {}
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;
  // Removes the temporary files that were not committed.
  ~OutputFiles();
  // The name to write `name` under until commit(): a new empty file beside it
  // (".NAME.qvtmp-HOST-PID-XXXXXX"). A name that is a symbolic link replaces
  // the file the link points to; a name that exists and is not a regular file
  // (a device, a FIFO) is returned as it is and written in place. Fails with
  // the code and a message naming the file when the temporary file cannot be
  // made.
  std::string add(const std::string& name);
  // Flushes every file to the disk, checks that each can replace its name,
  // and renames them in the order added (the last one last to appear). A
  // failure ends the command with the code and a message naming the file;
  // the files already replaced are put back first.
  void commit();

 private:
  struct Entry {
    std::string name, target, temp;
  };
  std::vector<Entry> entries;
  int code;
};

}  // namespace qvtools
