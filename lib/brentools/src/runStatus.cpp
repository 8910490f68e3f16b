// The status and run reports of plug-ins, handed to the sink the service
// set; the files the service keeps them in are runStatusFiles.cpp's.
#include <brentools/runStatus.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <brentools/brentools.h>

#include "internal.h"

namespace {

// held across each call into the sink, so that the calls keep their order
// and a sink cleared is no longer called once the clearing returns
std::mutex gSinkMutex;
// Read and written only under gSinkMutex, and consulted only while gHaveSink is true; a callback
// in it may still be null, so callers test the one they need.
BrenToolsStatusSink gSink = {};
bool gHaveSink = false;

} // namespace

// Copies the struct, so the caller's own may go afterwards, but what its data member points to
// must last until the sink is replaced or cleared with null. A callback must not call back into
// these functions: the mutex is held and not recursive.
extern "C" void BrenTools_SetStatusSink(const BrenToolsStatusSink *sink) {
  std::lock_guard<std::mutex> lock(gSinkMutex);
  gHaveSink = sink != nullptr;
  gSink = sink != nullptr ? *sink : BrenToolsStatusSink{};
}

extern "C" void BrenTools_SetStatus(const char *text) {
  std::lock_guard<std::mutex> lock(gSinkMutex);
  if (gHaveSink && gSink.setStatus != nullptr && text != nullptr) {
    gSink.setStatus(text, gSink.data);
  }
}

extern "C" void BrenTools_RecordRun(const BrenToolsRunRecord *record) {
  std::lock_guard<std::mutex> lock(gSinkMutex);
  if (gHaveSink && gSink.recordRun != nullptr && record != nullptr) {
    gSink.recordRun(record, gSink.data);
  }
}

extern "C" void BrenTools_SetNextCheck(int64_t realTimeUs) {
  std::lock_guard<std::mutex> lock(gSinkMutex);
  if (gHaveSink && gSink.nextCheck != nullptr) {
    gSink.nextCheck(realTimeUs, gSink.data);
  }
}

namespace brentools {

void ReportProcessStarted(pid_t pid, const std::string &program, const std::string &unit) {
  std::lock_guard<std::mutex> lock(gSinkMutex);
  if (gHaveSink && gSink.processStarted != nullptr) {
    // The strings are borrowed from the arguments, so a sink that keeps them must copy them; an
    // empty unit reaches it as null.
    gSink.processStarted(pid, program.c_str(), unit.empty() ? nullptr : unit.c_str(), gSink.data);
  }
}

void ReportProcessEnded(pid_t pid, const std::string &program, int waitStatus) {
  std::lock_guard<std::mutex> lock(gSinkMutex);
  if (gHaveSink && gSink.processEnded != nullptr) {
    gSink.processEnded(pid, program.c_str(), waitStatus, gSink.data);
  }
}

} // namespace brentools

// The path is newly allocated, and the caller frees it with g_free, as with the two below.
extern "C" gchar *BrenTools_RunHistoryPath(void) {
  return g_build_filename(WinCompat_StateRoot(), BRENTOOLS_RUN_HISTORY_NAME, nullptr);
}

extern "C" gchar *BrenTools_StatusFilePath(void) {
  return g_build_filename(WinCompat_RuntimeRoot(), BRENTOOLS_STATUS_FILE_NAME, nullptr);
}

extern "C" gchar *BrenTools_StatusJsonPath(void) {
  return g_build_filename(WinCompat_RuntimeRoot(), BRENTOOLS_STATUS_JSON_NAME, nullptr);
}

// Returns the text with its surrounding quotes, to be freed with g_free; null gives an empty JSON
// string, "".
extern "C" gchar *BrenTools_JsonString(const char *text) {
  // Invalid UTF-8 is replaced first, so the bytes copied below form valid text.
  g_autofree gchar *valid = g_utf8_make_valid(text != nullptr ? text : "", -1);
  GString *out = g_string_new("\"");
  for (const char *p = valid; *p != '\0'; p++) {
    // Unsigned, since a signed char would make bytes from 0x80 up negative and send them into the
    // escape branch.
    unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
    case '"':
      g_string_append(out, "\\\"");
      break;
    case '\\':
      g_string_append(out, "\\\\");
      break;
    case '\n':
      g_string_append(out, "\\n");
      break;
    case '\r':
      g_string_append(out, "\\r");
      break;
    case '\t':
      g_string_append(out, "\\t");
      break;
    default:
      if (c < 0x20 || c == 0x7f) {
        g_string_append_printf(out, "\\u%04x", c);
      } else {
        g_string_append_c(out, static_cast<char>(c));
      }
    }
  }
  g_string_append_c(out, '"');
  // FALSE frees only the GString wrapper and hands its buffer to the caller.
  return g_string_free(out, FALSE);
}
