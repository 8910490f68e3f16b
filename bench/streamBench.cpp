// The guest's CPU for bytes a host sends on the port that are no frame:
// plain junk against streams of nested false prefixes (each claiming a long
// body that holds the next one, each with a wrong checksum), which used to
// cost the decoder a checksum of 64 KiB for every 16 bytes.  Each side is a
// whole process (bench_stream_one: the real port channel on a pty standing
// in for the port) that takes the stream and then one request, "reset",
// and ends once it has answered it; its CPU time comes from wait4.  The
// sides alternate pair by pair; for each hostile shape the figure is the
// median of the pair ratios against junk (goal: at most 3), and the worst
// shape's is the verdict.  Each side's CPU per MiB is printed with the
// start-up (the same process given the request alone) taken off.
//
// Usage: bench_stream [MIB [PAIRS]]   (defaults 8 and 7)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <brentools/rpcStream.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pairedTimes.h"

namespace {

namespace wire = brentools::wire;

std::string Le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; i++) {
    s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return s;
}

// a prefix and the header after it, as far as `take` bytes of it
std::string FalsePrefix(uint32_t length, size_t take) {
  std::string header = wire::Encode({wire::Kind::Request, false, false, 0, ""}).substr(0, 8);
  return ("BRNS" + Le32(length) + Le32(0x12345678) + header).substr(0, take);
}

struct Shape {
  const char *name;
  std::string unit; // repeated to the stream's size
};

std::string Repeat(const std::string &unit, size_t size) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) {
    s += unit;
  }
  s.resize(size);
  return s;
}

std::string Junk(size_t size) {
  std::mt19937 rng(42);
  std::string s(size, '\0');
  for (char &c : s) {
    c = static_cast<char>(rng() & 0xff);
  }
  return s;
}

// what the host sends after the stream: enough to settle every prefix in it,
// then the request the guest ends on
std::string Tail() {
  return std::string(wire::kMaxFrame + wire::kStreamPrefix, '.') +
         wire::EncodeStream({wire::Kind::Request, false, false, 1, "reset"});
}

// one side: a fresh guest process takes the bytes; its CPU seconds, or a
// negative number when it failed
double GuestCpu(const std::string &bytes) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    perror("pty");
    exit(1);
  }
  struct termios t;
  tcgetattr(master, &t);
  cfmakeraw(&t);
  tcsetattr(master, TCSANOW, &t);
  std::string port = ptsname(master);
  pid_t pid = fork();
  if (pid == 0) {
    execl(PT_STREAM_ONE_PATH, PT_STREAM_ONE_PATH, port.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  // the guest's answers are read (and dropped) so that its writes never wait
  std::thread drain([master] {
    char buf[4096];
    while (read(master, buf, sizeof buf) > 0) {
    }
  });
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = write(master, bytes.data() + at, std::min<size_t>(bytes.size() - at, 65536));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      perror("write to the pty");
      break;
    }
    at += static_cast<size_t>(n);
  }
  int status = 0;
  struct rusage usage = {};
  double cpu = -1;
  if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  close(master); // ends the drain's read
  drain.join();
  return cpu;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char **argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
  const int pairs = argc > 2 ? atoi(argv[2]) : 7;
  if (mib == 0 || pairs <= 0) {
    fprintf(stderr, "usage: %s [MIB [PAIRS]]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const size_t size = mib << 20;
  const std::string tail = Tail();
  const std::string junk = Junk(size) + tail;
  const std::vector<Shape> shapes = {
      // as reported: 16 bytes each, the next prefix where the header's kind goes
      {"16-byte prefixes claiming 64 KiB", FalsePrefix(static_cast<uint32_t>(wire::kMaxFrame), 16)},
      // a well-formed header each, the next prefix in its id: the densest
      {"20-byte prefixes claiming 64 KiB", FalsePrefix(static_cast<uint32_t>(wire::kMaxFrame), 20)},
      // a length with many bits, the dearest to move a checksum by
      {"20-byte prefixes claiming 0xffff", FalsePrefix(0xffff, 20)},
      // short claims that end inside the run, out of order
      {"20-byte prefixes of mixed lengths",
       FalsePrefix(60, 20) + FalsePrefix(44, 20) + FalsePrefix(2000, 20) + FalsePrefix(30, 20) +
           FalsePrefix(0xfeff, 20)},
  };
  printf("The guest's CPU for %zu MiB a host sends on the port that are no frame\n", mib);
  printf("(load average at the start %s)\n", bench::LoadAverage().c_str());
  std::vector<double> startup;
  for (int i = 0; i < 3; i++) {
    startup.push_back(GuestCpu(wire::EncodeStream({wire::Kind::Request, false, false, 1, "reset"})));
  }
  const double start = Median(startup);
  printf("start-up (the request alone): %.2f ms of CPU\n\n", start * 1e3);
  double worst = 0;
  const char *worstName = "";
  bool ok = true;
  for (const Shape &shape : shapes) {
    const std::string hostile = Repeat(shape.unit, size) + tail;
    bench::PairedTimes times(shape.name, "plain junk");
    for (int i = 0; i < pairs; i++) {
      // the order swapped every pair, so that neither side always goes first
      double h, j;
      if (i % 2 == 0) {
        h = GuestCpu(hostile);
        j = GuestCpu(junk);
      } else {
        j = GuestCpu(junk);
        h = GuestCpu(hostile);
      }
      if (h < 0 || j < 0) {
        fprintf(stderr, "a guest failed\n");
        return 1;
      }
      times.Add(h, j);
    }
    ok = times.Print(shape.name, 3.0) && ok;
    printf("  CPU per MiB, start-up taken off: %.2f ms against %.2f ms\n\n",
           (times.OursMedian() - start) * 1e3 / static_cast<double>(mib),
           (times.TheirsMedian() - start) * 1e3 / static_cast<double>(mib));
    if (times.MedianRatio() > worst) {
      worst = times.MedianRatio();
      worstName = shape.name;
    }
  }
  printf("worst stream found: %s, %.3f times plain junk (goal: at most 3.00)   %s\n", worstName,
         worst, ok ? "met" : "NOT met");
  printf("(load average at the end %s)\n", bench::LoadAverage().c_str());
  return ok ? 0 : 1;
}
