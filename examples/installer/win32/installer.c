/* brentools-installer.exe: the sample tools installer for Windows guests.
 *
 * It installs nothing.  It records what it was asked to do, as one JSON
 * object per line appended to <state root>\installer\installs.log, so that a
 * person (or a test) can see that an upgrade ran, with which arguments, as
 * which user and in which session.  Its version is in its version resource
 * (installer.rc), where the version-resource reader finds it.
 *
 * The state root is BRENTOOLS_STATE_ROOT when set, else
 * %ProgramData%\Brennic\Tools, as the service has it.
 *
 * Options of its own (anywhere among the arguments, and recorded like every
 * other argument):
 *   --fail          record the run, then exit 1
 *   --sleep-ms N    wait N milliseconds (at most 10000) before recording
 * Exit status: 0 done, 1 --fail, 2 a bad option, 3 the record could not be
 * written. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "../record.h"

#define INSTALLER_LOG_FOLDER L"installer"
#define INSTALLER_LOG_FILE L"installs.log"

enum { EXIT_DONE = 0, EXIT_ASKED_TO_FAIL = 1, EXIT_BAD_OPTION = 2, EXIT_NOT_RECORDED = 3 };

/* A JSON string literal for a UTF-16 text: quote, backslash and control
 * characters escaped, everything else as UTF-8; a lone surrogate (which
 * UTF-8 cannot carry) becomes \uXXXX with its value. */
static void TextAddJsonWide(Text *t, const wchar_t *s) {
  TextAdd(t, "\"");
  for (const wchar_t *p = s; *p != L'\0'; p++) {
    unsigned c = (unsigned)*p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      char utf8[8];
      int n = WideCharToMultiByte(CP_UTF8, 0, p, 2, utf8, sizeof utf8, NULL, NULL);
      TextAppend(t, utf8, n > 0 ? (size_t)n : 0);
      p++;
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      TextPrintf(t, "\\u%04x", c);
      continue;
    }
    if (c < 0x80) {
      TextAddJsonAscii(t, c);
      continue;
    }
    char utf8[8];
    int n = WideCharToMultiByte(CP_UTF8, 0, p, 1, utf8, sizeof utf8, NULL, NULL);
    TextAppend(t, utf8, n > 0 ? (size_t)n : 0);
  }
  TextAdd(t, "\"");
}

/* The value of an environment variable, or NULL when it is unset or empty
 * (free it). */
static wchar_t *EnvWide(const wchar_t *name) {
  DWORD size = GetEnvironmentVariableW(name, NULL, 0);
  if (size <= 1) {
    return NULL;
  }
  wchar_t *value = malloc(size * sizeof(wchar_t));
  if (value == NULL || GetEnvironmentVariableW(name, value, size) != size - 1) {
    free(value);
    return NULL;
  }
  return value;
}

static void SayLastError(const char *what, const wchar_t *path) {
  fprintf(stderr, "%s: %s %ls: error %lu\n", INSTALLER_NAME, what, path,
          (unsigned long)GetLastError());
}

static bool MakeFolder(const wchar_t *path) {
  if (CreateDirectoryW(path, NULL) || GetLastError() == ERROR_ALREADY_EXISTS) {
    DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return true;
    }
    fprintf(stderr, "%s: %ls is not a folder\n", INSTALLER_NAME, path);
    return false;
  }
  SayLastError("cannot make", path);
  return false;
}

/* <state root>\installer\installs.log, its folders made when missing. */
static wchar_t *LogPath(void) {
  wchar_t *root = EnvWide(L"BRENTOOLS_STATE_ROOT");
  if (root == NULL) {
    wchar_t *data = EnvWide(L"ProgramData");
    if (data == NULL) {
      fprintf(stderr, "%s: neither BRENTOOLS_STATE_ROOT nor ProgramData is set\n", INSTALLER_NAME);
      return NULL;
    }
    size_t n = wcslen(data) + 32;
    wchar_t *brennic = malloc(n * sizeof(wchar_t));
    root = malloc(n * sizeof(wchar_t));
    bool made = brennic != NULL && root != NULL;
    if (made) {
      swprintf(brennic, n, L"%ls\\Brennic", data);
      swprintf(root, n, L"%ls\\Brennic\\Tools", data);
      made = MakeFolder(brennic);
    }
    free(brennic);
    free(data);
    if (!made) {
      free(root);
      return NULL;
    }
  }
  size_t n = wcslen(root) + 64;
  wchar_t *folder = malloc(n * sizeof(wchar_t));
  wchar_t *path = malloc(n * sizeof(wchar_t));
  bool ok = folder != NULL && path != NULL && MakeFolder(root);
  if (ok) {
    swprintf(folder, n, L"%ls\\%ls", root, INSTALLER_LOG_FOLDER);
    swprintf(path, n, L"%ls\\%ls", folder, INSTALLER_LOG_FILE);
    ok = MakeFolder(folder);
  }
  free(root);
  free(folder);
  if (!ok) {
    free(path);
    return NULL;
  }
  return path;
}

/* Appends the line with one write to a file opened for appending only, so
 * that runs at the same time do not interleave their records. */
static bool AppendRecord(const Text *line, const wchar_t *path) {
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    SayLastError("cannot open", path);
    return false;
  }
  DWORD written = 0;
  bool ok = WriteFile(file, line->data, (DWORD)line->length, &written, NULL) &&
            written == line->length;
  if (!ok) {
    SayLastError("cannot write", path);
  }
  CloseHandle(file);
  return ok;
}

static bool ParseSleepMs(const wchar_t *text, long *out) {
  if (text == NULL || text[0] < L'0' || text[0] > L'9') {
    return false;
  }
  wchar_t *end = NULL;
  long value = wcstol(text, &end, 10);
  if (*end != L'\0' || value < 0 || value > INSTALLER_MAX_SLEEP_MS) {
    return false;
  }
  *out = value;
  return true;
}

int main(void) {
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == NULL) {
    fprintf(stderr, "%s: cannot read the command line: error %lu\n", INSTALLER_NAME,
            (unsigned long)GetLastError());
    return EXIT_BAD_OPTION;
  }
  bool fail = false;
  long sleepMs = 0;
  for (int i = 1; i < argc; i++) {
    if (wcscmp(argv[i], L"--fail") == 0) {
      fail = true;
    } else if (wcscmp(argv[i], L"--sleep-ms") == 0) {
      if (!ParseSleepMs(i + 1 < argc ? argv[i + 1] : NULL, &sleepMs)) {
        fprintf(stderr, "%s: --sleep-ms wants milliseconds from 0 to %d\n", INSTALLER_NAME,
                INSTALLER_MAX_SLEEP_MS);
        LocalFree(argv);
        return EXIT_BAD_OPTION;
      }
      i++;
    }
  }
  if (sleepMs > 0) {
    Sleep((DWORD)sleepMs);
  }
  const int status = fail ? EXIT_ASKED_TO_FAIL : EXIT_DONE;

  wchar_t user[257] = L"";
  DWORD userLen = sizeof user / sizeof user[0];
  if (!GetUserNameW(user, &userLen)) {
    user[0] = L'\0';
  }
  DWORD session = 0;
  bool haveSession = ProcessIdToSessionId(GetCurrentProcessId(), &session) != 0;
  wchar_t module[MAX_PATH + 1] = L"";
  DWORD moduleLen = GetModuleFileNameW(NULL, module, MAX_PATH);
  module[moduleLen <= MAX_PATH ? moduleLen : MAX_PATH] = L'\0';
  SYSTEMTIME now;
  GetSystemTime(&now);

  Text line = {0};
  RecordStart(&line);
  TextAddJsonWide(&line, module);
  TextAdd(&line, ",\"command-line\":");
  TextAddJsonWide(&line, GetCommandLineW());
  TextAdd(&line, ",\"args\":[");
  for (int i = 1; i < argc; i++) {
    if (i > 1) {
      TextAdd(&line, ",");
    }
    TextAddJsonWide(&line, argv[i]);
  }
  TextPrintf(&line, "],\"pid\":%lu,\"user\":", (unsigned long)GetCurrentProcessId());
  TextAddJsonWide(&line, user);
  if (haveSession) {
    TextPrintf(&line, ",\"session\":%lu", (unsigned long)session);
  } else {
    TextAdd(&line, ",\"session\":null");
  }
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", now.wYear, now.wMonth,
           now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  LocalFree(argv);
  if (!RecordFinish(&line, stamp, status)) {
    return EXIT_NOT_RECORDED;
  }
  wchar_t *logPath = LogPath();
  bool recorded = logPath != NULL && AppendRecord(&line, logPath);
  free(line.data);
  if (!recorded) {
    free(logPath);
    return EXIT_NOT_RECORDED;
  }
  printf("%s %s: recorded in %ls%s\n", INSTALLER_NAME, INSTALLER_VERSION, logPath,
         fail ? "; failing as asked" : "");
  free(logPath);
  return status;
}
