// The guest's side of bench_stream, as a process: the port channel of
// brentools (SocketRpcChannel::OpenPort, its reader thread and the stream
// decoder) on the given port, until the host's request "reset" has come
// and been answered.  Its CPU time, from wait4, is the figure.
#include <brentools/rpcChannel.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <future>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  // its warnings of the junk are not the benchmark's output
  if (int null = open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    dup2(null, STDERR_FILENO);
    close(null);
  }
  std::promise<void> reset;
  bool done = false;
  auto channel = brentools::SocketRpcChannel::OpenPort(
      argv[1],
      [&](brentools::HostCommand command) {
        command.reply(true, "");
        if (command.text == "reset" && !done) {
          done = true;
          reset.set_value();
        }
      },
      nullptr);
  if (channel == nullptr) {
    perror(argv[1]);
    return 1;
  }
  reset.get_future().wait();
  return 0;
}
