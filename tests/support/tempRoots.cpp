/*
 * Makes a unique folder with mkdtemp, creates three roots in it and points the BRENTOOLS_
 * variables at them, so this process and children spawned later see them. The destructor deletes
 * the tree and unsets the variables.
 */
#include "tempRoots.h"

#include <algorithm>

#include <cstdlib>
#include <ftw.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

namespace testsupport {

namespace {
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path);
}
} // namespace

void RemoveTree(const std::string &path) {
  // FTW_DEPTH visits a folder after its contents, so remove finds it empty; FTW_PHYS reports a
  // link itself, not its target.
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

TempRoots::TempRoots() {
  const char *base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/pt-test-XXXXXX";
  if (!mkdtemp(templ.data())) {
    throw std::runtime_error("mkdtemp failed");
  }
  top_ = templ;
  state_ = top_ + "/state";
  runtime_ = top_ + "/run";
  tmp_ = top_ + "/tmp";
  for (const auto *d : {&state_, &runtime_, &tmp_}) {
    mkdir(d->c_str(), 0755);
  }
  setenv("BRENTOOLS_STATE_ROOT", state_.c_str(), 1);
  setenv("BRENTOOLS_RUNTIME_ROOT", runtime_.c_str(), 1);
  setenv("BRENTOOLS_TMP_ROOT", tmp_.c_str(), 1);
}

TempRoots::~TempRoots() {
  RemoveTree(top_);
  unsetenv("BRENTOOLS_STATE_ROOT");
  unsetenv("BRENTOOLS_RUNTIME_ROOT");
  unsetenv("BRENTOOLS_TMP_ROOT");
}

std::vector<std::string> FolderEntries(const std::string &dir) {
  std::vector<std::string> names;
  GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
  while (const char *name = d != nullptr ? g_dir_read_name(d) : nullptr) {
    names.push_back(name);
  }
  if (d != nullptr) {
    g_dir_close(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace testsupport
