// Formatting, encoding conversion and searching of text.
#include <brentools/brentools.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" char *Str_Asprintf(size_t *length, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char *text = nullptr;
  int n = vasprintf(&text, fmt, args);
  va_end(args);
  if (n < 0) {
    return nullptr;
  }
  if (length != nullptr) {
    *length = static_cast<size_t>(n);
  }
  return text;
}

extern "C" int Str_Snprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf, size, fmt, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    return -1;
  }
  return n;
}

// A NUL inside sizeIn is refused: the result is a NUL-terminated text, and a
// name cut short there would name something else.
extern "C" gboolean CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut,
                                          size_t *sizeOut) {
  if (bufIn == nullptr || bufOut == nullptr || sizeIn > G_MAXSSIZE ||
      !g_utf8_validate_len(bufIn, sizeIn, nullptr)) {
    errno = EINVAL;
    return FALSE;
  }
  glong units = 0;
  gunichar2 *wide = g_utf8_to_utf16(bufIn, static_cast<glong>(sizeIn), nullptr, &units, nullptr);
  if (wide == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  size_t bytes = static_cast<size_t>(units) * 2;
  auto *out = static_cast<unsigned char *>(malloc(bytes + 2));
  if (out == nullptr) {
    g_free(wide);
    errno = ENOMEM;
    return FALSE;
  }
  for (glong i = 0; i <= units; i++) { // the terminating unit too
    out[2 * i] = static_cast<unsigned char>(wide[i] & 0xFF);
    out[2 * i + 1] = static_cast<unsigned char>(wide[i] >> 8);
  }
  g_free(wide);
  *bufOut = reinterpret_cast<char *>(out);
  if (sizeOut != nullptr) {
    *sizeOut = bytes;
  }
  return TRUE;
}

// U+0000 is a valid character (RFC 3629), so a NUL inside the length is valid
// here; a reader that stops at NUL has to see to that itself.  Only UTF-8 is
// known; any other encoding yields FALSE.
extern "C" gboolean Unicode_IsBufferValid(const void *buffer, ssize_t lengthInBytes,
                                          int encoding) {
  if (buffer == nullptr || encoding != STRING_ENCODING_UTF8) {
    return FALSE;
  }
  const auto *p = static_cast<const char *>(buffer);
  if (lengthInBytes < 0) {
    return g_utf8_validate(p, -1, nullptr);
  }
  // no sequence holds a zero byte, so the stretches between NULs validate alone
  size_t left = static_cast<size_t>(lengthInBytes);
  while (left > 0) {
    const void *nul = memchr(p, '\0', left);
    size_t stretch = nul == nullptr ? left : static_cast<size_t>(static_cast<const char *>(nul) - p);
    if (!g_utf8_validate_len(p, stretch, nullptr)) {
      return FALSE;
    }
    if (nul == nullptr) {
      break;
    }
    p += stretch + 1;
    left -= stretch + 1;
  }
  return TRUE;
}

extern "C" const char *StrUtil_CaselessStrstr(const char *text, const char *needle) {
  if (text == nullptr || needle == nullptr) {
    return nullptr;
  }
  size_t needleLen = strlen(needle);
  for (const char *p = text;; p++) {
    if (g_ascii_strncasecmp(p, needle, needleLen) == 0) {
      return p;
    }
    if (*p == '\0') {
      return nullptr;
    }
  }
}
