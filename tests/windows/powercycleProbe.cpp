// The plug-in's power-cycle probe under Wine, one call per process:
//   check      prints "powercycle yes" or "powercycle no" (PTUpgradeCheckPowercycle)
//   state      prints "key present|absent subkey present|absent"
#include <cstdio>
#include <cstring>

#include "ptUpgradeInt.h"

namespace {

const wchar_t kKey[] = L"Software\\Brennic, Inc.\\Brennic Tools\\PantrelUpgrade";
const wchar_t kSubKey[] = L"Software\\Brennic, Inc.\\Brennic Tools\\PantrelUpgrade\\Powercycle";

bool Present(const wchar_t *path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "check") == 0) {
    printf("powercycle %s\n", PTUpgradeCheckPowercycle() ? "yes" : "no");
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "state") == 0) {
    printf("key %s subkey %s\n", Present(kKey) ? "present" : "absent",
           Present(kSubKey) ? "present" : "absent");
    return 0;
  }
  fprintf(stderr, "usage: powercycleProbe check|state\n");
  return 2;
}
