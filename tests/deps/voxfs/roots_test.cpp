// Walks that start at a root: they reach what the walk from "/" reaches, stay in the very folder
// opened as the root when the folders above it change, and keep refusing links below it.  A
// folder handle holds its folder the same way.

#include "roots.h"
#include "scratchfolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace voxfs;

namespace {

std::pair<dev_t, ino_t> IdOf(const Folder& folder) {
  struct stat st {};
  return folder.valid() && ::fstat(folder.fd(), &st) == 0 ? std::make_pair(st.st_dev, st.st_ino)
                                                          : std::make_pair(dev_t(0), ino_t(0));
}

class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeScratchFolder("folderwalk");
    ASSERT_FALSE(root_.empty());
    for (const char* folder : {"/app", "/app/Contents", "/app/Contents/a", "/app/Contents/a/b"})
      ASSERT_EQ(::mkdir((root_ + folder).c_str(), 0755), 0);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string Contents() const { return root_ + "/app/Contents"; }

  // The device and inode of what walking path from roots_ reaches; {0, 0} when it fails.
  std::pair<dev_t, ino_t> Reached(const std::string& path) const {
    return IdOf(roots_.Reach(path));
  }
  static std::pair<dev_t, ino_t> Of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? std::make_pair(st.st_dev, st.st_ino)
                                           : std::make_pair(dev_t(0), ino_t(0));
  }

  std::string root_;
  Roots roots_;
};

TEST_F(Tree, WalksFromARootReachWhatTheWalkFromSlashReaches) {
  const std::vector<std::string> paths = {Contents(),
                                          Contents() + "/",
                                          Contents() + "/a",
                                          Contents() + "/a/b",
                                          Contents() + "/./a//b/",
                                          Contents() + "/a/b/..",
                                          Contents() + "/a/../a/b"};
  std::vector<std::pair<dev_t, ino_t>> before;
  for (const std::string& path : paths) before.push_back(Reached(path));
  ASSERT_TRUE(roots_.Add(Contents()));
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_NE(before[i].second, ino_t(0)) << paths[i];
    EXPECT_EQ(Reached(paths[i]), before[i]) << paths[i];
  }
  std::string name;
  const Folder parent = roots_.ReachParent(Contents() + "/a/b/file", &name);
  ASSERT_TRUE(parent.valid());
  EXPECT_EQ(name, "file");
  EXPECT_EQ(IdOf(parent), Of(Contents() + "/a/b"));
  // A folder beside it, or above it, is walked from "/" as before.
  EXPECT_EQ(Reached(root_ + "/app"), Of(root_ + "/app"));
  EXPECT_EQ(Reached(Contents() + "/../Contents/a"), Of(Contents() + "/a"));
}

TEST_F(Tree, StaysInTheRootWhenTheFoldersAboveChange) {
  ASSERT_TRUE(roots_.Add(Contents()));
  const auto settled = Of(Contents() + "/a");
  // The bundle moved away and another put (as a link) where it was.
  ASSERT_EQ(::rename((root_ + "/app").c_str(), (root_ + "/moved").c_str()), 0);
  ASSERT_EQ(::mkdir((root_ + "/other").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root_ + "/other/Contents").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root_ + "/other/Contents/a").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((root_ + "/other").c_str(), (root_ + "/app").c_str()), 0);
  EXPECT_EQ(Reached(Contents() + "/a"), settled);
  // Without the root, the walk goes through the link from "/" again.
  EXPECT_EQ(IdOf(Roots().Reach(Contents() + "/a")), Of(root_ + "/other/Contents/a"));
}

TEST_F(Tree, LinksBelowTheRootAreJudgedAsBefore) {
  ASSERT_EQ(::mkdir((root_ + "/elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), (Contents() + "/own").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), (Contents() + "/foreign").c_str()), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::lchown((Contents() + "/foreign").c_str(), 65534, 65534), 0);
  }
  ASSERT_TRUE(roots_.Add(Contents()));
  EXPECT_EQ(Reached(Contents() + "/own"), Of(root_ + "/elsewhere"));
  if (root) {
    errno = 0;
    EXPECT_FALSE(roots_.Reach(Contents() + "/foreign").valid());
    EXPECT_EQ(errno, ELOOP);
  }
}

TEST_F(Tree, OnlyCleanAbsoluteFoldersThatExistAreRoots) {
  errno = 0;
  EXPECT_FALSE(roots_.Add(Contents() + "/a/.."));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(roots_.Add("relative/folder"));
  errno = 0;
  EXPECT_FALSE(roots_.Add(Contents() + "/none"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(roots_.size(), 0u);
  EXPECT_FALSE(roots_.Reach(Contents() + "/none/x").valid());
  EXPECT_EQ(errno, ENOENT);
}

// A folder handle is the start of every walk from it, whatever becomes of its name, for as long
// as it is held; a new walk from the roots finds what has the name now.
TEST_F(Tree, AHeldFolderStaysTheFolderItOpened) {
  const std::string a = Contents() + "/a";
  const auto held = Of(a + "/b");
  const Folder first = Folder::Open(a);
  const Folder second = first.Copy();
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(second.valid());
  ASSERT_EQ(::rename(a.c_str(), (Contents() + "/moved").c_str()), 0);
  ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((a + "/b").c_str(), 0755), 0);
  std::string name;
  const Folder parent = first.WalkToParent("b/file", &name);
  EXPECT_EQ(name, "file");
  EXPECT_EQ(IdOf(parent), held);
  EXPECT_EQ(IdOf(second.Walk("b")), held);
  EXPECT_EQ(Reached(a + "/b"), Of(a + "/b"));
  EXPECT_NE(Reached(a + "/b"), held);
}

TEST_F(Tree, WalksRefuseWhatTheyCannotReach) {
  const Folder contents = Folder::Open(Contents());
  ASSERT_TRUE(contents.valid());
  struct Case {
    std::string relative;
    int error;
  };
  for (const Case& c : {Case{"none", ENOENT}, Case{"a/none/b", ENOENT}}) {
    errno = 0;
    EXPECT_FALSE(contents.Walk(c.relative).valid()) << c.relative;
    EXPECT_EQ(errno, c.error) << c.relative;
  }
  std::string name;
  for (const std::string& relative : {std::string(), std::string("a/.."), std::string(".")}) {
    errno = 0;
    EXPECT_FALSE(contents.WalkToParent(relative, &name).valid()) << relative;
    EXPECT_EQ(errno, EINVAL) << relative;
  }
}

}  // namespace
