// Times PTUtil_FileComputeSha256 on a 200 MiB file against `openssl dgst
// -sha256` and `sha256sum` on the same file in the same run, and prints the
// times and their ratios.  Each is run several times after a warm-up that
// brings the file into the page cache; the best time of each is compared.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <fileUtil.h>

namespace {

constexpr size_t kFileBytes = PT_INSTALLER_MAX_BYTES; // the largest installer the plug-in takes
constexpr int kRuns = 7;

struct Timing {
  std::string name;
  double best = 0;   // seconds
  double median = 0; // seconds
};

// the same bytes every run: xorshift, so that no layer can skip zeros
bool MakeFile(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    return false;
  }
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (size_t done = 0; done < kFileBytes; done += block.size() * sizeof(uint64_t)) {
    for (auto &word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    if (write(fd, block.data(), block.size() * sizeof(uint64_t)) !=
        static_cast<ssize_t>(block.size() * sizeof(uint64_t))) {
      perror("write");
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// runs a command; its first word of output, or "" when it failed
std::string Run(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const auto &a : args) {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  gchar *out = nullptr;
  gint status = 0;
  GError *error = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                    nullptr, &status, &error) ||
      !g_spawn_check_wait_status(status, nullptr)) {
    fprintf(stderr, "%s failed: %s\n", args[0].c_str(), error != nullptr ? error->message : "");
    g_clear_error(&error);
    g_free(out);
    return "";
  }
  std::string text = out != nullptr ? out : "";
  g_free(out);
  return text;
}

Timing Measure(const std::string &name, const std::function<bool()> &step) {
  if (!step()) { // warm-up, and a check that it works at all
    fprintf(stderr, "%s: failed\n", name.c_str());
    exit(1);
  }
  std::vector<double> seconds;
  for (int i = 0; i < kRuns; i++) {
    auto start = std::chrono::steady_clock::now();
    bool ok = step();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!ok) {
      fprintf(stderr, "%s: failed\n", name.c_str());
      exit(1);
    }
    seconds.push_back(took.count());
  }
  std::sort(seconds.begin(), seconds.end());
  return Timing{name, seconds.front(), seconds[seconds.size() / 2]};
}

} // namespace

int main() {
  if (geteuid() != 0) {
    fprintf(stderr, "run as root: the verified open takes only files the Administrators (root) own\n");
    return 1;
  }
  const char *base = getenv("TMPDIR");
  std::string folder = std::string(base != nullptr && *base != '\0' ? base : "/var/tmp") +
                       "/pt-bench-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string path = folder + "/installer.bin";
  int rc = 1;
  if (MakeFile(path)) {
    // the expected digest comes from sha256sum, which also checks ours
    const std::string sum = Run({"sha256sum", path});
    const std::string expected = sum.substr(0, sum.find(' '));
    if (expected.size() == 64) {
      Timing ours = Measure("PTUtil_FileComputeSha256", [&] {
        return PTUtil_FileComputeSha256(path.c_str(), expected.c_str()) != FALSE;
      });
      Timing openssl = Measure("openssl dgst -sha256", [&] {
        return Run({"openssl", "dgst", "-sha256", "-r", path}).rfind(expected, 0) == 0;
      });
      Timing sha256sum = Measure("sha256sum", [&] {
        return Run({"sha256sum", path}).rfind(expected, 0) == 0;
      });
      printf("SHA-256 of %zu bytes (%s), best and median of %d runs:\n", kFileBytes, path.c_str(),
             kRuns);
      for (const auto *t : {&ours, &openssl, &sha256sum}) {
        printf("  %-26s best %8.1f ms  median %8.1f ms  (%.0f MiB/s)\n", t->name.c_str(),
               t->best * 1e3, t->median * 1e3, kFileBytes / t->best / (1 << 20));
      }
      const double vsOpenssl = ours.best / openssl.best;
      const double vsSha256sum = ours.best / sha256sum.best;
      printf("  ratio to openssl dgst: %.3f  (goal: at most 1.1)   %s\n", vsOpenssl,
             vsOpenssl <= 1.1 ? "met" : "NOT met");
      printf("  ratio to sha256sum:    %.3f  (goal: below 1)       %s\n", vsSha256sum,
             vsSha256sum < 1.0 ? "met" : "NOT met");
      rc = 0;
    } else {
      fprintf(stderr, "no digest from sha256sum\n");
    }
  }
  unlink(path.c_str());
  rmdir(folder.c_str());
  return rc;
}
