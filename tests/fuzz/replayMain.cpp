// Runs every file of the given corpus folders through the fuzz target once,
// so that the committed corpus is a regression test in every build.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>

#include "fuzzSupport.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s CORPUS_DIR...\n", argv[0]);
    return 2;
  }
  int inputs = 0;
  for (int i = 1; i < argc; i++) {
    DIR *dir = opendir(argv[i]);
    if (dir == nullptr) {
      perror(argv[i]);
      return 1;
    }
    while (struct dirent *entry = readdir(dir)) {
      if (entry->d_name[0] == '.') {
        continue;
      }
      const std::string path = std::string(argv[i]) + "/" + entry->d_name;
      std::ifstream in(path, std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      fprintf(stderr, "replay %s (%zu bytes)\n", entry->d_name, bytes.size());
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
      inputs++;
    }
    closedir(dir);
  }
  if (inputs == 0) {
    fprintf(stderr, "no inputs found\n");
    return 1;
  }
  printf("%d inputs replayed\n", inputs);
  return 0;
}
