// What the parts of this library share among themselves.
#pragma once

#include <functional>

#include <brentools/rpcChannel.h>

namespace brentools {

// Runs send on the default channel, which stays valid meanwhile; false when
// no default channel is set.
bool WithDefaultChannel(const std::function<bool(RpcChannel *)> &send);

} // namespace brentools
