// Small fixtures for the resource-file tests: files made in a private
// temporary folder, the plug-in's log lines with their levels, and a count
// of this process's open descriptors.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <logCapture.h>
#include <tempRoots.h>

namespace restest {

constexpr const char *kDomain = "pantrelUpgrade";
constexpr int kWarning = G_LOG_LEVEL_WARNING;
constexpr int kInfo = G_LOG_LEVEL_INFO;
constexpr int kDebug = G_LOG_LEVEL_DEBUG;
constexpr uid_t kOtherUid = 4321;

using Line = std::pair<int, std::string>; // level, exact text

inline std::vector<Line> PluginLines() {
  std::vector<Line> out;
  for (const auto &l : testsupport::LogCapture::Get().Lines()) {
    if (l.domain == kDomain) {
      out.emplace_back(static_cast<int>(l.level), l.text);
    }
  }
  return out;
}

inline bool HasLine(const Line &line) {
  for (const auto &l : PluginLines()) {
    if (l == line) {
      return true;
    }
  }
  return false;
}

inline int OpenDescriptorCount() {
  int n = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') {
      n++;
    }
  }
  closedir(dir);
  return n;
}

// writes bytes into a new file of the given mode; root owns it (tests run as root)
inline void MakeFile(const std::string &path, const std::string &bytes, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(fchmod(fd, mode), 0);
  close(fd);
}

// a sparse file of the given size (reads as zeros), with an optional last byte
inline void MakeSparseFile(const std::string &path, off_t size, int lastByte = -1) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, size), 0);
  if (lastByte >= 0) {
    unsigned char b = static_cast<unsigned char>(lastByte);
    ASSERT_EQ(pwrite(fd, &b, 1, size - 1), 1);
  }
  close(fd);
}

// a test with its own temporary folder and a clean log
class ResourceTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "these tests make root-owned files";
    testsupport::LogCapture::Get().Install();
    testsupport::LogCapture::Get().Clear();
  }
  std::string Path(const std::string &name) const { return roots_.Tmp() + "/" + name; }

  testsupport::TempRoots roots_;
};

} // namespace restest
