// portProbe.exe PORT: the Windows host channel on its own, under Wine,
// against brenhost --chardev.  Opens PORT (waiting up to 20 s for it), sends
// "probe " followed by every byte value, prints the host's reply, then
// answers each host command with "echo " + the command + every byte value
// again, printing what came, until the command "probe.quit" (or 60 s).
// Every text is printed as hex, so the test compares bytes, not lines.
#include <brentools/rpcChannel.h>

#include <windows.h>

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::string Hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string EveryByte() {
  std::string bytes;
  for (int i = 0; i < 256; i++) {
    bytes.push_back(static_cast<char>(i));
  }
  return bytes;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: portProbe PORT\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IONBF, 0);
  std::mutex mutex;
  std::condition_variable done;
  bool quit = false;
  bool lost = false;
  auto onCommand = [&](brentools::HostCommand command) {
    printf("command %s\n", Hex(command.text).c_str());
    bool last = command.text == "probe.quit";
    command.reply(true, "echo " + command.text + EveryByte());
    if (last) {
      std::lock_guard<std::mutex> lock(mutex);
      quit = true;
      done.notify_all();
    }
  };
  auto onLost = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    lost = true;
    done.notify_all();
  };
  std::unique_ptr<brentools::SocketRpcChannel> channel;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!channel && std::chrono::steady_clock::now() < until) {
    channel = brentools::SocketRpcChannel::OpenPort(argv[1], onCommand, onLost);
    if (!channel) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (!channel) {
    printf("no port %s\n", argv[1]);
    return 1;
  }
  printf("open\n");
  RpcResult result = channel->Send("probe " + EveryByte());
  printf("reply %d %s\n", result.ok ? 1 : 0, result.reply ? Hex(*result.reply).c_str() : "-");
  std::unique_lock<std::mutex> lock(mutex);
  done.wait_for(lock, std::chrono::seconds(60), [&] { return quit || lost; });
  printf("%s\n", quit ? "quit" : lost ? "lost" : "timeout");
  lock.unlock();
  // the last reply is on its way before the channel goes
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  channel.reset();
  return quit ? 0 : 1;
}
