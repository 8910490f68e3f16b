// What the tests of brenstore and the sample installer share: running a
// program as a child and reading what it left behind.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brenstoretest {

struct RunResult {
  int status = -1; // exit status, or 128 + signal
  pid_t pid = -1;
  std::string out, err;
};

struct RunOptions {
  // variables set in the child's environment, or removed (nullopt)
  std::map<std::string, std::optional<std::string>> env;
  // runs in the child between fork and exec (limits, umask, signals)
  std::function<void()> childSetup;
};

// Runs argv[0] (a path) with the rest as arguments and waits for it.
RunResult RunProgram(const std::vector<std::string> &argv, const RunOptions &options = {});

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &bytes, mode_t mode = 0644);
bool Exists(const std::string &path);
// names in a folder, sorted, "." and ".." left out
std::vector<std::string> List(const std::string &dir);
// every path below dir (relative, sorted), folders with a trailing "/"
std::vector<std::string> ListTree(const std::string &dir);
mode_t Mode(const std::string &path); // permission bits

// python3 -c script args...; its standard output (the test fails on a
// non-zero exit)
std::string Python(const std::string &script, const std::vector<std::string> &args);

} // namespace brenstoretest
