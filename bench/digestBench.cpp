// Times the plug-in's SHA-256 of a 200 MiB file (PTUtil_FileComputeSha256,
// run as a process of its own: bench_digest_one) against `openssl dgst
// -sha256` and `sha256sum` on the same file in the same run.  After a
// warm-up that brings the file into the page cache, each round runs the
// three back to back, ours first in one round and last in the next, and the
// comparison is the median of the pair ratios.  Each tool's start-up (the
// same run on a one-byte file) is printed beside it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <fileUtil.h>

#include "pairedTimes.h"

namespace {

constexpr size_t kFileBytes = PT_INSTALLER_MAX_BYTES; // the largest installer the plug-in takes
constexpr int kRounds = 9;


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

// runs a command, its error output dropped; its output, or nullopt when it failed
std::optional<std::string> Run(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const auto &a : args) {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  gchar *out = nullptr;
  gint status = 0;
  GError *error = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, &out, nullptr, &status, &error) ||
      !g_spawn_check_wait_status(status, nullptr)) {
    fprintf(stderr, "%s failed: %s\n", args[0].c_str(), error != nullptr ? error->message : "");
    g_clear_error(&error);
    g_free(out);
    return std::nullopt;
  }
  std::string text = out != nullptr ? out : "";
  g_free(out);
  return text;
}

// seconds that step took; exits the benchmark when it failed
double Time(const char *name, const std::function<bool()> &step) {
  auto start = std::chrono::steady_clock::now();
  bool ok = step();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!ok) {
    fprintf(stderr, "%s: failed\n", name);
    exit(1);
  }
  return took.count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 == 1 ? v[v.size() / 2]
                                           : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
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
    const std::string sum = Run({"sha256sum", path}).value_or("");
    const std::string expected = sum.substr(0, sum.find(' '));
    if (expected.size() == 64) {
      // the three sides, each a process: start-up, the digest, exit
      const std::string ours = PT_DIGEST_ONE_PATH;
      auto oursOn = [&](const std::string &file, const std::string &digest) {
        return [&ours, file, digest] { return Run({ours, file, digest}).has_value(); };
      };
      auto opensslOn = [](const std::string &file, const std::string &digest) {
        return [file, digest] {
          return Run({"openssl", "dgst", "-sha256", "-r", file}).value_or("").rfind(digest, 0) == 0;
        };
      };
      auto sha256sumOn = [](const std::string &file, const std::string &digest) {
        return [file, digest] {
          return Run({"sha256sum", file}).value_or("").rfind(digest, 0) == 0;
        };
      };
      // start-up: the same runs on a one-byte file
      const std::string tiny = folder + "/one-byte.bin";
      std::vector<double> upOurs, upOpenssl, upSha256sum;
      std::string tinySum;
      if (g_file_set_contents(tiny.c_str(), "x", 1, nullptr)) {
        tinySum = Run({"sha256sum", tiny}).value_or("");
        tinySum = tinySum.substr(0, tinySum.find(' '));
        for (int i = 0; i < kRounds; i++) {
          upOurs.push_back(Time("bench_digest_one (one byte)", oursOn(tiny, tinySum)));
          upOpenssl.push_back(Time("openssl dgst (one byte)", opensslOn(tiny, tinySum)));
          upSha256sum.push_back(Time("sha256sum (one byte)", sha256sumOn(tiny, tinySum)));
        }
        unlink(tiny.c_str());
      }

      // warm-up, and a check that each works at all
      Time("bench_digest_one", oursOn(path, expected));
      Time("openssl dgst", opensslOn(path, expected));
      Time("sha256sum", sha256sumOn(path, expected));
      bench::PairedTimes vsOpenssl("PTUtil_FileComputeSha256 (a process)",
                                   "openssl dgst -sha256");
      bench::PairedTimes vsSha256sum("PTUtil_FileComputeSha256 (a process)", "sha256sum");
      for (int i = 0; i < kRounds; i++) {
        double o = 0, a = 0, b = 0;
        if (i % 2 == 0) {
          o = Time("bench_digest_one", oursOn(path, expected));
          a = Time("openssl dgst", opensslOn(path, expected));
          b = Time("sha256sum", sha256sumOn(path, expected));
        } else {
          b = Time("sha256sum", sha256sumOn(path, expected));
          a = Time("openssl dgst", opensslOn(path, expected));
          o = Time("bench_digest_one", oursOn(path, expected));
        }
        vsOpenssl.Add(o, a);
        vsSha256sum.Add(o, b);
      }
      printf("SHA-256 of %zu bytes (%s), %d rounds:\n", kFileBytes, path.c_str(), kRounds);
      printf("  start-up (the same process on a one-byte file, median): ours %.2f ms, openssl "
             "dgst %.2f ms, sha256sum %.2f ms\n",
             Median(upOurs) * 1e3, Median(upOpenssl) * 1e3, Median(upSha256sum) * 1e3);
      printf("  throughput (median): ours %.0f MiB/s, openssl %.0f MiB/s, sha256sum %.0f MiB/s\n",
             kFileBytes / vsOpenssl.OursMedian() / (1 << 20),
             kFileBytes / vsOpenssl.TheirsMedian() / (1 << 20),
             kFileBytes / vsSha256sum.TheirsMedian() / (1 << 20));
      bool met = vsOpenssl.Print("ours against openssl dgst", 1.1);
      met = vsSha256sum.Print("ours against sha256sum (goal: below 1)", 1.0) && met;
      rc = met ? 0 : 1;
    } else {
      fprintf(stderr, "no digest from sha256sum\n");
    }
  }
  unlink(path.c_str());
  rmdir(folder.c_str());
  return rc;
}
