// A fresh folder below $TMPDIR for one test, its path free of links (the walks refuse links that
// others made, and the temp path itself may hold some).

#ifndef VOXFS_TEST_SCRATCHFOLDER_H
#define VOXFS_TEST_SCRATCHFOLDER_H

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

inline std::string MakeScratchFolder(const char* stem) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/" + stem + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return std::string();
  return std::filesystem::canonical(buffer.data()).string();
}

#endif  // VOXFS_TEST_SCRATCHFOLDER_H
