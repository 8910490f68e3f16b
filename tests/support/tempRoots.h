// Fresh state, runtime and temporary roots for one test, removed afterwards,
// so that no test touches /var/lib, /run or another test's files.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class TempRoots {
public:
  TempRoots();
  ~TempRoots();
  TempRoots(const TempRoots &) = delete;
  TempRoots &operator=(const TempRoots &) = delete;

  const std::string &Top() const { return top_; }
  const std::string &State() const { return state_; }
  const std::string &Runtime() const { return runtime_; }
  const std::string &Tmp() const { return tmp_; }

private:
  std::string top_, state_, runtime_, tmp_;
};

// removes a tree (no symbolic link is followed); for test clean-up
void RemoveTree(const std::string &path);

// the names in a folder, sorted; none when it cannot be read
std::vector<std::string> FolderEntries(const std::string &dir);

} // namespace testsupport
