// Output files written under temporary names and renamed together.
#include "outfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/textio.h"
#include "geo.h"

namespace qvtools {

namespace fs = std::filesystem;

OutputFiles::~OutputFiles() {
  // commit() clears the temporary names once the renames are done, so after a success this loop
  // has nothing to unlink.
  for (const Entry& e : entries)
    if (!e.temp.empty()) unlink(e.temp.c_str());
}

std::string OutputFiles::add(const std::string& name) {
  const fs::path dest = qv::followlinks(fs::path(name));
  struct stat info;
  const bool exists = stat(dest.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode)) toolfail(code, "cannot write %s: it is a folder", name.c_str());
  // No entry is recorded for a device or FIFO, so commit() neither flushes nor renames it and the
  // destructor never removes it.
  if (exists && !S_ISREG(info.st_mode)) return name;
  const std::string folder = qv::folderof(dest);
  const std::string leaf = dest.filename().string();
  if (leaf.size() > qv::namemax(folder))
    toolfail(code, "cannot write %s: %s", name.c_str(), std::strerror(ENAMETOOLONG));
  qv::removestaletemps(folder);
  std::string temp = (fs::path(folder) / qv::tempname(leaf, qv::namemax(folder))).string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) toolfail(code, "cannot write %s: %s", name.c_str(), std::strerror(errno));
  // mkstemp creates the file readable by its owner alone, so the mode is set here: that of the
  // file being replaced, or what a newly created file would get.
  if (exists) {
    fchmod(fd, info.st_mode & 07777);
  } else {
    // The umask can only be read by setting it, so it is put back at once. A mask of 022 gives
    // mode 0644.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  close(fd);
  entries.push_back({name, dest.string(), temp});
  return temp;
}

void OutputFiles::commit() {
  std::vector<std::pair<std::string, std::string>> moves;
  for (const Entry& e : entries) {
    const int fd = ::open(e.temp.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && fsync(fd) == 0;
    // Kept before close(), which may change errno.
    const int err = errno;
    if (fd >= 0) close(fd);
    if (!synced) toolfail(code, "cannot write %s: %s", e.name.c_str(), std::strerror(err));
    // All files pass both checks before the first rename starts.
    if (!qv::canreplace(e.temp, e.target))
      toolfail(code,
               "cannot replace %s (a folder that cannot be written, a mount point, another user's file)",
               e.name.c_str());
    moves.emplace_back(e.temp, e.target);
  }
  // The result counts the moves made, so it is also the index of the one that failed.
  const std::size_t made = qv::renametogether(moves);
  if (made < moves.size())
    toolfail(code, "cannot rename %s to %s: %s; the earlier files are as they were",
             moves[made].first.c_str(), entries[made].name.c_str(), std::strerror(errno));
  for (Entry& e : entries) e.temp.clear();
}

}  // namespace qvtools
