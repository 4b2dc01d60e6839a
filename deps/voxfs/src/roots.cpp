/*
 * Keeps root folders, each opened once from a clean absolute path, and reaches later paths by
 * walking from the deepest root that holds them; paths below no root, and relative ones, go
 * through the walk from "/" or the working folder. A set is filled by Add and then handed to
 * Publish as a const shared pointer. Readers take it with Published, and the copy they hold stays
 * alive even when a newer set replaces it.
 */
#include "roots.h"

#include <atomic>
#include <cerrno>

namespace voxfs {

namespace {

// Touched only through atomic_load and atomic_store; null means no set is published.
std::shared_ptr<const Roots> g_published;

// True for an absolute path with no "." or ".." name and no empty name except the one after a
// final '/': "/a/b/" and "/" pass, "/a//b" and "a/b" do not.
bool IsClean(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  std::string::size_type start = 1;
  // "<=" so that the name after the last '/' (empty for a trailing slash) is checked as well.
  while (start <= path.size()) {
    std::string::size_type end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    if (name == "." || name == ".." || (name.empty() && end != path.size())) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool Roots::Add(const std::string& path) {
  if (!IsClean(path)) {
    errno = EINVAL;
    return false;
  }
  Folder folder = Folder::Open(path);
  if (!folder.valid()) return false;
  // Trailing slashes are cut so that "/" is kept as "" and "/opt/x/" as "/opt/x", the form Under
  // matches against.
  std::string key = path;
  while (!key.empty() && key.back() == '/') key.pop_back();
  roots_.push_back(Root{key, std::move(folder)});
  return true;
}

const Roots::Root* Roots::Under(const std::string& path, std::string* rest) const {
  const Root* best = nullptr;
  for (const Root& root : roots_) {
    const size_t n = root.path.size();
    // A root matches only up to a name boundary: root "/opt" matches "/opt" and "/opt/app" but not
    // "/optx".
    if (path.compare(0, n, root.path) != 0 || (path.size() > n && path[n] != '/')) continue;
    // The longest match wins: with roots "/opt" and "/opt/app", path "/opt/app/lib" is reached
    // from "/opt/app" with rest "lib".
    if (best == nullptr || n > best->path.size()) best = &root;
  }
  if (best != nullptr) {
    // Relative to the root ("" is the root itself).
    const size_t start = path.find_first_not_of('/', best->path.size());
    *rest = start == std::string::npos ? std::string() : path.substr(start);
  }
  return best;
}

Folder Roots::Reach(const std::string& path) const {
  std::string rest;
  // Relative or empty paths never use a root.
  const Root* root = path.empty() || path[0] != '/' ? nullptr : Under(path, &rest);
  if (root == nullptr) return Folder::Open(path);
  return root->folder.Walk(rest);
}

Folder Roots::ReachParent(const std::string& path, std::string* name) const {
  std::string rest;
  const Root* root = path.empty() || path[0] != '/' ? nullptr : Under(path, &rest);
  // An empty rest means path is a root itself, whose parent lies above every root, so it falls to
  // OpenParent.
  if (root != nullptr && !rest.empty()) return root->folder.WalkToParent(rest, name);
  // Outside every root, or a root itself: from "/" (or the working folder).
  return Folder::OpenParent(path, name);
}

std::shared_ptr<const Roots> Roots::Published() {
  // Returned in place of null so callers never test for it.
  static const std::shared_ptr<const Roots> kNone = std::make_shared<Roots>();
  std::shared_ptr<const Roots> roots = std::atomic_load(&g_published);
  return roots ? roots : kNone;
}

void Roots::Publish(std::shared_ptr<const Roots> roots) {
  std::atomic_store(&g_published, std::move(roots));
}

}  // namespace voxfs
