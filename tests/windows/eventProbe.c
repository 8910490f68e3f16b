/* eventProbe.exe NAME: what another process of the machine sees of a named
 * event: prints "set", "not set" or "missing" (with the error), and exits
 * 0, 1 or 2.  Opened for waiting only, as anyone may.
 * eventProbe.exe --hold SECONDS: a user process that stays that long (Wine
 * ends its services with the last user process of the prefix). */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

int wmain(int argc, wchar_t **argv) {
  if (argc == 3 && wcscmp(argv[1], L"--hold") == 0) {
    Sleep((DWORD)_wtoi(argv[2]) * 1000);
    return 0;
  }
  if (argc != 2) {
    fprintf(stderr, "usage: eventProbe NAME\n");
    return 3;
  }
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, argv[1]);
  if (event == NULL) {
    printf("missing (error %lu)\n", (unsigned long)GetLastError());
    return 2;
  }
  DWORD state = WaitForSingleObject(event, 0);
  CloseHandle(event);
  if (state == WAIT_OBJECT_0) {
    printf("set\n");
    return 0;
  }
  printf("not set\n");
  return 1;
}
