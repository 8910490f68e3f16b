// The in-memory channel that tests script.
#include <brentools/rpcChannel.h>

namespace brentools {

namespace {
RpcResult EmptySuccess(const std::string &) {
  return RpcResult{true, std::string()};
}
} // namespace

MemoryRpcChannel::MemoryRpcChannel() : responder_(EmptySuccess) {}

RpcResult MemoryRpcChannel::Send(const std::string &message) {
  Responder responder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
    responder = responder_;
  }
  // answered outside the lock, so a responder may look at Messages()
  return responder(message);
}

void MemoryRpcChannel::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = responder ? std::move(responder) : Responder(EmptySuccess);
}

std::vector<std::string> MemoryRpcChannel::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

void MemoryRpcChannel::ClearMessages() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
}

} // namespace brentools
