// Arbitrary bytes as one packet off the RPC socket: a packet either is
// refused or decodes to a frame that encodes back to exactly the same bytes,
// and a decoded payload never exceeds the frame limit.
#include <cstdlib>
#include <string>

#include <brentools/rpcWire.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  namespace wire = brentools::wire;
  const char *bytes = reinterpret_cast<const char *>(data);
  std::optional<wire::Frame> frame = wire::Decode(bytes, size);
  if (!frame) {
    return 0;
  }
  if (frame->payload.size() > wire::kMaxPayload ||
      wire::Encode(*frame) != std::string(bytes, size)) {
    abort(); // a frame that does not round-trip would be misread by one side
  }
  return 0;
}
