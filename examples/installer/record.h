/* The installer's record, the same on Linux and Windows: one JSON object a
 * run, built in a growing text and appended to installs.log by each
 * system's installer.c. */
#ifndef BRENTOOLS_INSTALLER_RECORD_H
#define BRENTOOLS_INSTALLER_RECORD_H

#include <stdbool.h>
#include <stddef.h>

#ifndef INSTALLER_VERSION
#error "INSTALLER_VERSION comes from the build"
#endif

#define INSTALLER_NAME "brentools-installer"
#define INSTALLER_MAX_SLEEP_MS 10000 /* milliseconds */

/* A growing text; on allocation failure it stays marked as failed, so the
 * callers check once at the end. */
typedef struct {
  char *data;
  size_t length;
  size_t capacity;
  bool failed;
} Text;

void TextAppend(Text *t, const char *bytes, size_t n);
void TextAdd(Text *t, const char *s);
void TextPrintf(Text *t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* An ASCII character (below 0x80) in a JSON string: quote, backslash,
 * newline, return and tab escaped by their letters, other control
 * characters as \u00XX, the rest as it is. */
void TextAddJsonAscii(Text *t, unsigned c);

/* The record's start: the installer's name and version, then the key of
 * its path, whose value comes next. */
void RecordStart(Text *line);

/* The record's end: its time (UTC, "YYYY-MM-DDTHH:MM:SS.mmm"), the exit
 * status and the line's end.  False when the line could not be made (said
 * on standard error, the text freed). */
bool RecordFinish(Text *line, const char *time, int status);

#endif
