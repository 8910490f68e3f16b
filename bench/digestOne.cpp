// The plug-in's file digest as a process of its own, so that it is timed as
// `openssl dgst` and `sha256sum` are: start-up, the call, exit.
// Usage: bench_digest_one PATH EXPECTED_HEX   (exit 0 when the digest matches)
#include <cstdio>

#include <fileUtil.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bench_digest_one PATH EXPECTED_HEX\n");
    return 2;
  }
  return PTUtil_FileComputeSha256(argv[1], argv[2]) ? 0 : 1;
}
