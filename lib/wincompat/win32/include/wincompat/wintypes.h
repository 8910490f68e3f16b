/* On Windows the SDK itself: base types, handles, error codes.  What the
 * plug-in's code needs to suit both builds is the same here as in our own
 * header: WSTR("text") for a WCHAR literal, PT_DWORD_U and PT_DWORD_X for a
 * DWORD's conversion in a format, CALLBACK on the SDK's callbacks, WINCOMPAT_EXPORT on
 * the one export. */
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

/* WCHAR is wchar_t */
#define WINCOMPAT_WSTR_(s) L##s
#define WSTR(s) WINCOMPAT_WSTR_(s)

/* DWORD is unsigned long */
#define PT_DWORD_U "%lu"
#define PT_DWORD_X "%lX"

#define WINCOMPAT_EXPORT __declspec(dllexport)

#ifdef __cplusplus
extern "C" {
#endif
/* The service's state and runtime roots, as on Linux: BRENTOOLS_STATE_ROOT
 * (else %ProgramData%\Brennic\Tools) and BRENTOOLS_RUNTIME_ROOT (else its
 * Run folder); given by brentools.dll. */
const char *WinCompat_StateRoot(void);
const char *WinCompat_RuntimeRoot(void);
#ifdef __cplusplus
}
#endif
