/*
 * Runs programs as children with their output caught in temporary files, and reads back the files,
 * folders and permission bits that tests assert on. RunProgram prepares the environment and
 * argument arrays, forks, waits for the child and only then reads the two output files. Python is
 * a thin layer over it that turns a non-zero exit into a test failure. The file helpers keep no
 * state between calls; ListTree walks a folder by way of ListInto, which calls List for each
 * level.
 */
#include "brenstoreTestUtil.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace brenstoretest {

namespace {

// an unlinked temporary file that collects one output stream of a child
int OutputFile() {
  const char *base = getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pt-brenstore-out-XXXXXX";
  // mkostemp fills in the X's in place, so templ has to be writable, and the unlink below needs
  // the resulting name. The close-on-exec flag keeps this descriptor out of the executed program;
  // the copies dup2 makes in RunProgram do not inherit the flag.
  int fd = mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error("mkostemp failed");
  }
  unlink(templ.c_str());
  return fd;
}

// The child shares its file offset with the parent, so after its writes the offset stands at the
// end. pread with an offset of its own reads from the start regardless.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  off_t offset = 0;
  while ((n = pread(fd, buf, sizeof buf, offset)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return out;
}

// Puts each folder directly before its contents, as in "a/", "a/b". lstat does not follow links,
// so a link to a folder is listed as a plain entry and cannot cause a loop.
void ListInto(const std::string &top, const std::string &relative, std::vector<std::string> &out) {
  for (const std::string &name : List(top + "/" + relative)) {
    std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    if (lstat((top + "/" + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      out.push_back(path + "/");
      ListInto(top, path, out);
    } else {
      out.push_back(path);
    }
  }
}

} // namespace

RunResult RunProgram(const std::vector<std::string> &argv, const RunOptions &options) {
  std::map<std::string, std::string> env;
  for (char **e = environ; *e != nullptr; e++) {
    const char *eq = strchr(*e, '=');
    if (eq != nullptr) {
      env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
  }
  // Applied over the inherited environment. An empty string sets a variable to nothing, which is
  // not the same as nullopt, which removes it.
  for (const auto &[name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> envText;
  for (const auto &[name, value] : env) {
    envText.push_back(name + "=" + value);
  }
  // These arrays point into envText and argvCopy, so neither may change or go away before execve.
  std::vector<char *> envp, args;
  for (std::string &e : envText) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (std::string &a : argvCopy) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);

  int outFd = OutputFile();
  int errFd = OutputFile();
  RunResult result;
  pid_t pid = fork();
  if (pid == 0) {
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    if (options.childSetup) {
      options.childSetup();
    }
    // execve does not search PATH, hence argv[0] must be a path. If it fails, the child leaves
    // with 127, and _exit keeps it from flushing stdio buffers or running exit handlers copied
    // from the parent.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (pid > 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.pid = pid;
    // A child killed by signal 9 gives 137. If fork failed, this block is skipped and status stays
    // -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  result.out = ReadAll(outFd);
  result.err = ReadAll(errFd);
  close(outFd);
  close(errFd);
  return result;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string &path, const std::string &bytes, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  // A failed ASSERT returns from this function only; the calling test carries on.
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> List(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    return out;
  }
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      out.push_back(e->d_name);
    }
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> ListTree(const std::string &dir) {
  std::vector<std::string> out;
  ListInto(dir, "", out);
  return out;
}

mode_t Mode(const std::string &path) {
  struct stat st;
  // The mask keeps set-id and sticky bits too, and no masked value can equal the -1 given for a
  // path that lstat cannot read.
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : static_cast<mode_t>(-1);
}

std::string Python(const std::string &script, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunProgram(argv);
  EXPECT_EQ(r.status, 0) << "python3 failed: " << r.err;
  return r.out;
}

} // namespace brenstoretest
