/* eventProbe.exe NAME: what another process of the machine sees of a named
 * event: prints "set", "not set" or "missing" (with the error), and exits
 * 0, 1 or 2.  Opened for waiting only, as anyone may. */
#include <windows.h>

#include <stdio.h>

int wmain(int argc, wchar_t **argv) {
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
