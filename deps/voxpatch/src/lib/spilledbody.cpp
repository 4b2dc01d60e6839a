#include "spilledbody.h"

#include "roots.h"
#include "stagedoutputfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace voxpatch {

namespace {

// Distinguishes the names of files made at the same time.
std::atomic<unsigned> g_spill_counter{0};

}  // namespace

SpilledBody::~SpilledBody() {
  if (view_ != nullptr) ::munmap(const_cast<uint8_t*>(view_), static_cast<size_t>(written_));
}

bool SpilledBody::Create(const std::string& folder) {
  if (fd_.valid()) return false;
  // The folder is reached by descriptor (voxfs) and the file is made
  // there without a name where the file system allows it, else under a fresh
  // name that is removed at once; never through a link.
  const voxfs::Folder reached = voxfs::Roots::Published()->Reach(folder.empty() ? "." : folder);
  const int dir = reached.fd();
  if (dir < 0) return false;
  fd_.reset(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  for (int attempt = 0; !fd_.valid() && attempt < 100; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, ".voxpatch.%ld.%d.%u", static_cast<long>(::getpid()), attempt,
                  g_spill_counter.fetch_add(1));
    fd_ = reached.CreateFresh(name, 0600, O_RDWR);
    if (fd_.valid())
      ::unlinkat(dir, name, 0);
    else if (errno != EEXIST)
      break;
  }
  return fd_.valid();
}

bool SpilledBody::Write(const void* data, size_t n) {
  if (!fd_.valid() || mapped_) return false;
  if (!WriteFully(fd_.get(), data, n)) {
    failed_ = true;
    return false;
  }
  written_ += static_cast<uint64_t>(n);
  return true;
}

bool SpilledBody::Map() {
  if (!fd_.valid() || mapped_) return false;
  if (written_ > SIZE_MAX) {
    failed_ = true;
    return false;
  }
  mapped_ = true;
  if (written_ == 0) return true;
  void* view = ::mmap(nullptr, static_cast<size_t>(written_), PROT_READ, MAP_SHARED, fd_.get(), 0);
  if (view == MAP_FAILED) {
    failed_ = true;
    return false;
  }
  view_ = static_cast<const uint8_t*>(view);
  return true;
}

}  // namespace voxpatch
