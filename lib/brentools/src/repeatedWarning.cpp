// A warning that a peer can repeat at will, kept to a line now and then
// (rpcChannel.h).
#include <brentools/brentools.h>
#include <brentools/rpcChannel.h>

#include <climits>
#include <cstdlib>

#include "rpcPeer.h"

namespace brentools {

std::chrono::milliseconds RepeatedWarning::DefaultInterval() {
  static const std::chrono::milliseconds interval =
      rpc::TestMs("BRENTOOLS_TEST_WARN_INTERVAL_MS").value_or(std::chrono::milliseconds(10000));
  return interval;
}

bool RepeatedWarning::Hit(unsigned amount, std::optional<Summary> &summary,
                          Clock::time_point now) {
  summary.reset();
  if (!open_) {
    open_ = true;
    start_ = now;
    count_ = 0;
    return true;
  }
  count_ = amount > UINT_MAX - count_ ? UINT_MAX : count_ + amount;
  if (now - start_ >= interval_) {
    summary = Summary{count_, now - start_};
    start_ = now;
    count_ = 0;
  }
  return false;
}

std::optional<RepeatedWarning::Summary> RepeatedWarning::Tick(Clock::time_point now) {
  if (!open_ || now - start_ < interval_) {
    return std::nullopt;
  }
  // quiet for an interval: the next one is news again
  open_ = false;
  if (count_ == 0) {
    return std::nullopt;
  }
  return Summary{count_, now - start_};
}

std::optional<RepeatedWarning::Summary> RepeatedWarning::Flush(Clock::time_point now) {
  bool due = open_ && count_ > 0;
  open_ = false;
  if (!due) {
    return std::nullopt;
  }
  return Summary{count_, now - start_};
}

} // namespace brentools
