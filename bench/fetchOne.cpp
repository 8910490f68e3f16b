// The Pantrel fetch as a process of its own, so that it is timed as `curl`
// is: start-up, one PantrelClient_GetContent, exit.
// Usage: bench_fetch_one PANTREL_URL STORE_PATH LOCAL_PATH   (exit 0 when complete)
#include <cstdio>

#include <glib.h>

#include <brentools/brentools.h>

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: bench_fetch_one PANTREL_URL STORE_PATH LOCAL_PATH\n");
    return 2;
  }
  GKeyFile *config = g_key_file_new();
  g_key_file_set_string(config, "brentools", "pantrel-url", argv[1]);
  BrenTools_SetConfig(config);
  int rc = PantrelClient_GetContent(argv[2], argv[3], nullptr, nullptr);
  BrenTools_SetConfig(nullptr);
  g_key_file_unref(config);
  return rc == PANTREL_OK ? 0 : 1;
}
