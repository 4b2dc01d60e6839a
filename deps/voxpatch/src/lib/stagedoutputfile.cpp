/*
 * Stages an output file next to its target. Open picks the folder and name, then either opens an
 * existing non-regular entry for direct writing or creates an exclusive hidden
 * ".name.pid.counter.part" file. Write sends bytes through WriteFully, and Commit closes the file
 * and renames the temporary over the name. Abort, which the destructor and every reopen run first,
 * closes the file and unlinks any temporary, so the order is Open, any number of Writes, then
 * Commit.
 */
#include "stagedoutputfile.h"

#include "roots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace voxpatch {

namespace {

// Distinguishes the temporary names of calls running at the same time.
std::atomic<unsigned> g_temp_counter{0};

// The last name of path.
std::string LastName(const char* path) {
  const std::string text(path == nullptr ? "" : path);
  // For "a/b/c" this gives "c", for "c" the whole text, and for "a/" an empty name.
  return text.substr(text.rfind('/') == std::string::npos ? 0 : text.rfind('/') + 1);
}

}  // namespace

StagedOutputFile::~StagedOutputFile() {
  Abort();
}

bool StagedOutputFile::Open(const char* path, const voxfs::Folder* folder) {
  // Closes and removes any temporary left by an earlier Open before folder_ is replaced.
  Abort();
  temp_name_.clear();
  if (folder != nullptr) {
    folder_ = folder;
    name_ = LastName(path);
  } else {
    reached_ = voxfs::Roots::Published()->ReachParent(path == nullptr ? "" : path, &name_);
    folder_ = &reached_;
  }
  if (!folder_->valid()) return false;
  struct stat existing;
  const bool exists = folder_->Status(name_.c_str(), &existing);
  // An existing device or pipe cannot be renamed over, so it is written in place and Commit does
  // no rename.
  if (exists && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
    fd_ = folder_->OpenFile(name_.c_str(), O_WRONLY);
    direct_ = fd_.valid();
    return direct_;
  }
  direct_ = false;
  // Each try draws a new counter value; only a name clash (EEXIST) retries, and any other error
  // ends the loop at once.
  for (int attempt = 0; attempt < 100 && !fd_.valid(); ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%u.part", static_cast<long>(::getpid()),
                  g_temp_counter.fetch_add(1));
    temp_name_ = "." + name_ + suffix;
    // Created as a plain open with mode 0666 would be (the umask applies).
    fd_ = folder_->CreateFresh(temp_name_.c_str(), 0666);
    if (!fd_.valid() && errno != EEXIST) break;
  }
  if (!fd_.valid()) {
    temp_name_.clear();
    return false;
  }
  // Only a regular file's permission bits are kept; a link or a missing file leaves the umask
  // default.
  if (exists && S_ISREG(existing.st_mode)) ::fchmod(fd_.get(), existing.st_mode & 07777);
  return true;
}

bool WriteFully(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n != 0) {
    const ssize_t written = ::write(fd, p, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may store fewer than n bytes, so the loop moves past what was written and goes on.
    p += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

bool StagedOutputFile::Write(const void* data, size_t n) {
  return fd_.valid() && WriteFully(fd_.get(), data, n);
}

bool StagedOutputFile::Commit() {
  if (!fd_.valid()) return false;
  // A failed close (a full disk found at the last moment) means the file is
  // not complete.
  const bool closed = fd_.close();
  if (direct_) return closed;
  // The rename replaces whatever is at name, a symbolic link included, without following it.
  if (!closed || ::renameat(folder_->fd(), temp_name_.c_str(), folder_->fd(), name_.c_str()) != 0) {
    Abort();
    return false;
  }
  temp_name_.clear();
  return true;
}

void StagedOutputFile::Abort() {
  fd_.reset();
  if (!temp_name_.empty()) {
    ::unlinkat(folder_->fd(), temp_name_.c_str(), 0);
    temp_name_.clear();
  }
}

bool StagedOutputFile::Stages(const char* path, const voxfs::Folder* folder) {
  struct stat existing;
  const bool found = folder != nullptr ? folder->Status(LastName(path).c_str(), &existing)
                                       : ::lstat(path, &existing) == 0;
  return !found || S_ISREG(existing.st_mode) || S_ISLNK(existing.st_mode);
}

bool StagedOutputFile::WriteWhole(const char* path, const void* data, size_t length,
                                  const voxfs::Folder* folder) {
  StagedOutputFile file;
  return file.Open(path, folder) && file.Write(data, length) && file.Commit();
}

}  // namespace voxpatch
