// What a folder handle does by name: fresh files never through a link, modes through the file
// itself, and the durable order of the folders it makes.

#include "folder.h"
#include "durable.h"
#include "scratchfolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using namespace voxfs;

namespace {

// Held gives each test a scratch folder holding a folder "target", a link "link" to "target/file"
// (dangling at first) and a link "linked" to "target". A probe records every probed call with its
// entry name and fails the calls that name refused_.
class Held : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = MakeScratchFolder("voxfs");
    ASSERT_FALSE(path_.empty());
    folder_ = Folder::Open(path_);
    ASSERT_TRUE(folder_.valid());
    ASSERT_EQ(::mkdir((path_ + "/target").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("target/file", (path_ + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("target", (path_ + "/linked").c_str()), 0);
    // A nonzero return from the probe stands for a refusal with that errno (EIO here, as the
    // refusal test checks); 0 lets the call go ahead.
    SetProbeForTesting([this](Call call, const std::string& name) {
      calls_.emplace_back(call, name);
      return name == refused_ ? EIO : 0;
    });
  }
  void TearDown() override {
    // An empty probe ends the recording, so the removal below and later tests run unobserved.
    SetProbeForTesting(Probe());
    std::filesystem::remove_all(path_);
  }
  // lstat, not stat: a dangling link still counts as existing, and nothing behind a link is
  // followed.
  bool Exists(const std::string& relative) const {
    struct stat st;
    return ::lstat((path_ + "/" + relative).c_str(), &st) == 0;
  }

  std::string path_;
  Folder folder_;
  // Every probed call in order; the tests compare whole lists, so any extra or missing sync shows
  // up.
  std::vector<std::pair<Call, std::string>> calls_;
  std::string refused_;
};

TEST_F(Held, FreshFilesAndModesNeverGoThroughALink) {
  struct Case {
    const char* name;
    bool created;
  };
  // "new" is absent and gets made; "link" is a dangling link and "target" a folder, and both must
  // be refused rather than followed or opened.
  for (const Case& c : {Case{"new", true}, Case{"link", false}, Case{"target", false}}) {
    const Fd fd = folder_.CreateFresh(c.name, 0600);
    EXPECT_EQ(fd.valid(), c.created) << c.name;
  }
  EXPECT_FALSE(Exists("target/file"));  // nothing made where the link leads
  // Makes the link's target real with mode 0644, so SetMode on "link" below would have a file to
  // reach if it followed links.
  ASSERT_EQ(::close(::open((path_ + "/target/file").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  struct ModeCase {
    const char* name;
    bool set;
  };
  for (const ModeCase& c : {ModeCase{"new", true}, ModeCase{"link", false},
                            ModeCase{"linked", false}, ModeCase{"target", false}}) {
    EXPECT_EQ(folder_.SetMode(c.name, 0751), c.set) << c.name;
  }
  struct stat st;
  ASSERT_EQ(::stat((path_ + "/target/file").c_str(), &st), 0);
  // The file behind "link" kept 0644, so the refused SetMode did not go through the link.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((path_ + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST_F(Held, AMadeFolderIsSyncedAsAnEntryOfItsParentOnce) {
  const Folder made = folder_.MakeFolder("made");
  ASSERT_TRUE(made.valid());
  const Folder below = made.MakeFolder("below");
  ASSERT_TRUE(below.valid());
  const std::string parent = folder_.name();
  // Drops the calls MakeFolder made, so only those of the sync are compared.
  calls_.clear();
  ASSERT_TRUE(below.Sync());
  // First sync: the folder itself, then "made" (which holds the new entry "below"), then the
  // fixture folder (which holds the new entry "made").
  const std::vector<std::pair<Call, std::string>> first = {{Call::kSyncFolder, "below"},
                                                           {Call::kSyncFolder, "made"},
                                                           {Call::kSyncFolder, parent}};
  EXPECT_EQ(calls_, first);
  calls_.clear();
  ASSERT_TRUE(below.Sync());
  ASSERT_TRUE(made.Sync());  // its own entry went with the first sync already
  // Now each Sync touches only its own folder; the entries in the parents went with the first sync
  // and are not synced again.
  const std::vector<std::pair<Call, std::string>> again = {{Call::kSyncFolder, "below"},
                                                           {Call::kSyncFolder, "made"}};
  EXPECT_EQ(calls_, again);
  // A refused sync of the parent keeps the entry to be synced.
  const Folder other = folder_.MakeFolder("other");
  // The parent's sync fails, so other.Sync fails, and its entry must stay pending.
  refused_ = parent;
  EXPECT_FALSE(other.Sync());
  refused_.clear();
  calls_.clear();
  ASSERT_TRUE(other.Sync());
  // The retry still ends with the parent's sync, so the entry was kept after the refusal.
  EXPECT_EQ(calls_.back(), std::make_pair(Call::kSyncFolder, parent));
  errno = 0;
  // An existing name makes MakeFolder fail with EEXIST rather than open the folder that is there.
  EXPECT_FALSE(folder_.MakeFolder("made").valid());
  EXPECT_EQ(errno, EEXIST);
}

TEST_F(Held, RefusedCallsChangeNothing) {
  ASSERT_TRUE(folder_.CreateFresh("file", 0600).valid());
  // Link and Rename both name "second" as their target, so the probe refuses both and errno is
  // EIO.
  refused_ = "second";
  errno = 0;
  EXPECT_FALSE(folder_.Link("file", "second"));
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(folder_.Rename("file", folder_, "second"));
  EXPECT_FALSE(Exists("second"));
  EXPECT_TRUE(Exists("file"));
  refused_.clear();
  EXPECT_TRUE(folder_.RenameNoReplace("file", folder_, "second"));
  ASSERT_TRUE(folder_.CreateFresh("file", 0600).valid());
  errno = 0;
  // "second" exists now, so the no-replace rename fails with EEXIST and both files stay.
  EXPECT_FALSE(folder_.RenameNoReplace("file", folder_, "second"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(folder_.Remove("file"));
  // "second" is a file, so RemoveFolder fails and leaves it in place.
  EXPECT_FALSE(folder_.RemoveFolder("second"));
  EXPECT_TRUE(Exists("second"));
}

}  // namespace
