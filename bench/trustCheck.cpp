// System_VerifyTrust of one file and nothing else, as a process of its own,
// so that the upgrade benchmark can time it beside `openssl cms -verify`
// with the same start-up cost on both sides.
// Usage: bench_trust FILE ANCHORS   (exit 0 when trusted)
#include <cstdio>

#include <glib.h>

#include <brentools/brentools.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s FILE ANCHORS\n", argv[0]);
    return 2;
  }
  GKeyFile *config = g_key_file_new();
  g_key_file_set_string(config, "brentools", BRENTOOLS_TRUST_ANCHORS_KEY, argv[2]);
  BrenTools_SetConfig(config);
  LONG result = System_VerifyTrust(argv[1]);
  BrenTools_SetConfig(nullptr);
  g_key_file_free(config);
  if (result != 0) {
    fprintf(stderr, "%s: not trusted (0x%08X)\n", argv[1], static_cast<unsigned>(result));
    return 1;
  }
  return 0;
}
