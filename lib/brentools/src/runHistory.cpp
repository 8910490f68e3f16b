// The run history and the status file, over the platform's files
// (runStatusFiles.h): written whole through a temporary file put over them,
// or appended; a history past its bound is shortened to its newest lines.
#include <brentools/runStatus.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <brentools/brentools.h>

#include "runStatusFiles.h"

namespace {

#define RS_WARN(...) g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, __VA_ARGS__)

// the folder a file of this library goes in, made when missing
bool EnsureFolder(const std::string &path) {
  g_autofree gchar *dir = g_path_get_dirname(path.c_str());
  if (g_mkdir_with_parents(dir, 0755) != 0) {
    RS_WARN("cannot make the folder %s: %s\n", dir, g_strerror(errno));
    return false;
  }
  return true;
}

// The newest whole lines of contents that fit in budget bytes.
std::string NewestLines(const std::string &contents, size_t budget) {
  size_t start = contents.size() > budget ? contents.size() - budget : 0;
  if (start > 0) {
    // a line cut by the budget goes whole
    size_t next = contents.find('\n', start - 1);
    start = next == std::string::npos ? contents.size() : next + 1;
  }
  return contents.substr(start);
}

} // namespace

extern "C" gboolean BrenTools_RunHistoryAppend(const char *path, const char *line,
                                               size_t maxBytes) {
  if (path == nullptr || line == nullptr || strchr(line, '\n') != nullptr) {
    RS_WARN("BrenTools_RunHistoryAppend: not one line\n");
    return FALSE;
  }
  if (!EnsureFolder(path)) {
    return FALSE;
  }
  std::string entry = std::string(line) + "\n";
  std::unique_ptr<brentools::HistoryFile> file = brentools::HistoryFile::Open(path);
  if (file == nullptr) {
    return FALSE;
  }
  std::optional<uint64_t> size = file->Size();
  if (size && *size + entry.size() > maxBytes) {
    std::string contents;
    bool read = file->ReadAll(&contents);
    // closed before the shortened one is put over it
    file.reset();
    if (!read) {
      RS_WARN("cannot read the run history %s to shorten it\n", path);
      return FALSE;
    }
    size_t budget = maxBytes / 4 * 3;
    std::string kept = entry.size() <= budget ? NewestLines(contents, budget - entry.size()) : "";
    return brentools::ReplaceFile(path, kept + entry, 0600, brentools::FileSync::Yes) ? TRUE
                                                                                        : FALSE;
  }
  std::string error;
  if (!file->Append(entry, &error)) {
    RS_WARN("cannot append to the run history %s: %s\n", path, error.c_str());
    return FALSE;
  }
  return TRUE;
}

extern "C" gboolean BrenTools_WriteRuntimeFileAtomic(const char *path, const char *text) {
  if (path == nullptr || text == nullptr || !EnsureFolder(path)) {
    return FALSE;
  }
  // the runtime root is emptied at boot: a sync would keep nothing longer,
  // and it waits for the disk at the start of every run
  return brentools::ReplaceFile(path, text, 0644, brentools::FileSync::No) ? TRUE : FALSE;
}
