/*
 * Writes fuzz inputs to named files in one temporary folder and silences GLib's log. The first
 * write creates the folder and registers its removal at exit. The shared state records every path
 * made, so the exit handler knows what to delete.
 */
#include "fuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

namespace fuzzsupport {

namespace {

GLogWriterOutput DropLine(GLogLevelFlags, const GLogField *, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}

// never destroyed: the exit handler below still needs it
struct Inputs {
  std::string folder;
  std::vector<std::string> files;
};

Inputs &State() {
  static auto *inputs = new Inputs;
  return *inputs;
}

void RemoveFolder() {
  for (const auto &path : State().files) {
    unlink(path.c_str());
  }
  // rmdir takes only an empty folder, so the files go first.
  rmdir(State().folder.c_str());
}

const std::string &PrivateFolder() {
  if (State().folder.empty()) {
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/pt-fuzz-XXXXXX";
    // Fills in the X's in place, so templ then holds the real path.
    if (mkdtemp(templ.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    State().folder = templ;
    atexit(RemoveFolder);
  }
  return State().folder;
}

} // namespace

void QuietLogs() {
  static bool installed = false;
  // GLib accepts a writer only once per process, but targets call this for each input.
  if (!installed) {
    installed = true;
    g_log_set_writer_func(DropLine, nullptr, nullptr);
  }
}

std::string WriteInputFile(const char *name, const uint8_t *data, size_t size) {
  const std::string path = PrivateFolder() + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    abort();
  }
  // Targets rewrite the same name on each run; listing it again would grow the list endlessly.
  bool known = false;
  for (const auto &made : State().files) {
    known = known || made == path;
  }
  if (!known) {
    State().files.push_back(path);
  }
  size_t done = 0;
  // write may take fewer bytes than asked, so resume at done.
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      perror(path.c_str());
      abort();
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return path;
}

} // namespace fuzzsupport
