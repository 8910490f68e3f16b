/* brentools-installer: the sample tools installer for Linux guests.
 *
 * It installs nothing.  It records what it was asked to do, as one JSON
 * object per line appended to <state root>/installer/installs.log, so that a
 * person (or a test) can see that an upgrade ran, with which arguments, in
 * which session and as whom.  Its version is in its packaging-metadata note,
 * where the version-resource reader finds it.
 *
 * Options of its own (anywhere among the arguments, and recorded like every
 * other argument):
 *   --fail          record the run, then exit 1
 *   --sleep-ms N    wait N milliseconds (at most 10000) before recording
 *   --restart-service UNIT
 *                   after recording, restart UNIT with systemctl, as a real
 *                   installer restarts the service it has just replaced
 * Exit status: 0 done, 1 --fail, 2 a bad option, 3 the record could not be
 * written, 4 the restart failed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "record.h"

#define INSTALLER_DEFAULT_STATE_ROOT "/var/lib/brentools"
#define INSTALLER_LOG_FOLDER "installer"
#define INSTALLER_LOG_FILE "installs.log"

enum {
  EXIT_DONE = 0,
  EXIT_ASKED_TO_FAIL = 1,
  EXIT_BAD_OPTION = 2,
  EXIT_NOT_RECORDED = 3,
  EXIT_RESTART_FAILED = 4
};

/* The length of the well-formed UTF-8 sequence at p (at most end - p bytes),
 * or 0 when the bytes there are not one: overlong forms, surrogates and
 * values above U+10FFFF are not. */
static size_t Utf8SequenceLength(const unsigned char *p, const unsigned char *end) {
  size_t avail = (size_t)(end - p);
  if (p[0] < 0x80) {
    return 1;
  }
  if (p[0] >= 0xC2 && p[0] <= 0xDF) {
    return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  }
  if (p[0] >= 0xE0 && p[0] <= 0xEF) {
    if (avail < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) {
      return 0;
    }
    if ((p[0] == 0xE0 && p[1] < 0xA0) || (p[0] == 0xED && p[1] >= 0xA0)) {
      return 0;
    }
    return 3;
  }
  if (p[0] >= 0xF0 && p[0] <= 0xF4) {
    if (avail < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) {
      return 0;
    }
    if ((p[0] == 0xF0 && p[1] < 0x90) || (p[0] == 0xF4 && p[1] >= 0x90)) {
      return 0;
    }
    return 4;
  }
  return 0;
}

/* A JSON string literal for bytes, as the host's transcript writes them:
 * valid UTF-8 stays as it is, quote, backslash and control characters are
 * escaped, and a byte that is not part of valid UTF-8 becomes \u00XX with
 * the byte's value. */
static void TextAddJsonString(Text *t, const char *s) {
  const unsigned char *p = (const unsigned char *)s;
  const unsigned char *end = p + strlen(s);
  TextAdd(t, "\"");
  while (p < end) {
    size_t n = Utf8SequenceLength(p, end);
    if (n == 0) {
      TextPrintf(t, "\\u%04x", p[0]);
      p++;
      continue;
    }
    if (n > 1) {
      TextAppend(t, (const char *)p, n);
      p += n;
      continue;
    }
    switch (p[0]) {
    case '\b':
      TextAdd(t, "\\b");
      break;
    case '\f':
      TextAdd(t, "\\f");
      break;
    default:
      TextAddJsonAscii(t, p[0]);
    }
    p++;
  }
  TextAdd(t, "\"");
}

static void TextAddJsonStringOrNull(Text *t, const char *s) {
  if (s == NULL) {
    TextAdd(t, "null");
  } else {
    TextAddJsonString(t, s);
  }
}

/* <state root>/installer, made when missing: the state root as the tools
 * use it (0755), the installer's own folder private (0700). */
static char *LogFolder(void) {
  const char *root = getenv("BRENTOOLS_STATE_ROOT");
  if (root == NULL || root[0] == '\0') {
    root = INSTALLER_DEFAULT_STATE_ROOT;
  }
  char *folder = NULL;
  if (asprintf(&folder, "%s/%s", root, INSTALLER_LOG_FOLDER) < 0) {
    return NULL;
  }
  if (mkdir(root, 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "%s: cannot make %s: %s\n", INSTALLER_NAME, root, strerror(errno));
    free(folder);
    return NULL;
  }
  if (mkdir(folder, 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "%s: cannot make %s: %s\n", INSTALLER_NAME, folder, strerror(errno));
    free(folder);
    return NULL;
  }
  struct stat st;
  if (lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "%s: %s is not a folder\n", INSTALLER_NAME, folder);
    free(folder);
    return NULL;
  }
  return folder;
}

/* Appends the line with one write, so that runs at the same time do not
 * interleave their records. */
static bool AppendRecord(const Text *line, char **pathOut) {
  char *folder = LogFolder();
  if (folder == NULL) {
    return false;
  }
  char *path = NULL;
  int made = asprintf(&path, "%s/%s", folder, INSTALLER_LOG_FILE);
  free(folder);
  if (made < 0) {
    return false;
  }
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) {
    fprintf(stderr, "%s: cannot open %s: %s\n", INSTALLER_NAME, path, strerror(errno));
    free(path);
    return false;
  }
  ssize_t written;
  do {
    written = write(fd, line->data, line->length);
  } while (written < 0 && errno == EINTR);
  const char *why = written < 0 ? strerror(errno) : "short write";
  bool ok = written == (ssize_t)line->length;
  if (close(fd) != 0 && ok) {
    why = strerror(errno);
    ok = false;
  }
  if (!ok) {
    fprintf(stderr, "%s: cannot write %s: %s\n", INSTALLER_NAME, path, why);
    free(path);
    return false;
  }
  *pathOut = path;
  return true;
}

static bool ParseSleepMs(const char *text, long *out) {
  if (text == NULL || text[0] < '0' || text[0] > '9') {
    return false;
  }
  errno = 0;
  char *end = NULL;
  long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > INSTALLER_MAX_SLEEP_MS) {
    return false;
  }
  *out = value;
  return true;
}

/* The systemctl to run: BRENTOOLS_TEST_SYSTEMCTL (in a build for the tests
 * only, never in a package), else the first of the usual places that is
 * there; never looked up on PATH. */
static const char *SystemctlPath(void) {
#ifdef PT_TEST_SEAMS
  const char *test = getenv("BRENTOOLS_TEST_SYSTEMCTL");
  if (test != NULL && test[0] != '\0') {
    return test;
  }
#endif
  return access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl";
}

/* Runs `systemctl restart UNIT` without a shell and returns its exit status,
 * or -1 when it could not be run or was killed (said on standard error). */
static int RestartService(const char *unit) {
  const char *systemctl = SystemctlPath();
  fflush(stdout);
  pid_t child = fork();
  if (child < 0) {
    fprintf(stderr, "%s: cannot start %s: %s\n", INSTALLER_NAME, systemctl, strerror(errno));
    return -1;
  }
  if (child == 0) {
    char *const argv[] = {(char *)systemctl, (char *)"restart", (char *)"--", (char *)unit, NULL};
    execv(systemctl, argv);
    fprintf(stderr, "%s: cannot run %s: %s\n", INSTALLER_NAME, systemctl, strerror(errno));
    _exit(127);
  }
  int wstatus = 0;
  while (waitpid(child, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      fprintf(stderr, "%s: cannot wait for %s: %s\n", INSTALLER_NAME, systemctl, strerror(errno));
      return -1;
    }
  }
  if (WIFSIGNALED(wstatus)) {
    fprintf(stderr, "%s: %s restart %s was killed by signal %d\n", INSTALLER_NAME, systemctl,
            unit, WTERMSIG(wstatus));
    return -1;
  }
  return WEXITSTATUS(wstatus);
}

int main(int argc, char **argv) {
  bool fail = false;
  long sleepMs = 0;
  const char *restartUnit = NULL;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--fail") == 0) {
      fail = true;
    } else if (strcmp(argv[i], "--sleep-ms") == 0) {
      if (!ParseSleepMs(i + 1 < argc ? argv[i + 1] : NULL, &sleepMs)) {
        fprintf(stderr, "%s: --sleep-ms wants milliseconds from 0 to %d\n", INSTALLER_NAME,
                INSTALLER_MAX_SLEEP_MS);
        return EXIT_BAD_OPTION;
      }
      i++;
    } else if (strcmp(argv[i], "--restart-service") == 0) {
      restartUnit = i + 1 < argc ? argv[i + 1] : NULL;
      if (restartUnit == NULL || restartUnit[0] == '\0' || restartUnit[0] == '-') {
        fprintf(stderr, "%s: --restart-service wants a unit name\n", INSTALLER_NAME);
        return EXIT_BAD_OPTION;
      }
      i++;
    }
  }
  if (sleepMs > 0) {
    struct timespec pause = {sleepMs / 1000, (sleepMs % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }

  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char stamp[64];
  size_t stampLength = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  snprintf(stamp + stampLength, sizeof stamp - stampLength, ".%03ld", now.tv_nsec / 1000000L);
  const int status = fail ? EXIT_ASKED_TO_FAIL : EXIT_DONE;

  Text line = {0};
  RecordStart(&line);
  TextAddJsonString(&line, argc > 0 ? argv[0] : "");
  TextAdd(&line, ",\"args\":[");
  for (int i = 1; i < argc; i++) {
    if (i > 1) {
      TextAdd(&line, ",");
    }
    TextAddJsonString(&line, argv[i]);
  }
  TextPrintf(&line, "],\"pid\":%ld,\"uid\":%lu,\"gid\":%lu,\"sid\":%ld", (long)getpid(),
             (unsigned long)getuid(), (unsigned long)getgid(), (long)getsid(0));
  TextAdd(&line, ",\"xdg_session_id\":");
  TextAddJsonStringOrNull(&line, getenv("XDG_SESSION_ID"));
  TextAdd(&line, ",\"xdg_seat\":");
  TextAddJsonStringOrNull(&line, getenv("XDG_SEAT"));
  if (!RecordFinish(&line, stamp, status)) {
    return EXIT_NOT_RECORDED;
  }
  char *logPath = NULL;
  bool recorded = AppendRecord(&line, &logPath);
  free(line.data);
  if (!recorded) {
    return EXIT_NOT_RECORDED;
  }
  printf("%s %s: recorded in %s%s\n", INSTALLER_NAME, INSTALLER_VERSION, logPath,
         fail ? "; failing as asked" : "");
  free(logPath);
  if (restartUnit != NULL) {
    int restarted = RestartService(restartUnit);
    printf("%s %s: systemctl restart %s: exit %d\n", INSTALLER_NAME, INSTALLER_VERSION,
           restartUnit, restarted);
    if (restarted != 0) {
      return EXIT_RESTART_FAILED;
    }
  }
  return status;
}
