// Arbitrary bytes as a byte stream off a virtio-serial port, fed in chunks
// whose size the first byte picks: every byte is accounted for (in a frame,
// skipped, or held), what is held stays within one frame, each frame
// re-encodes to what decodes to itself, the chunking changes nothing, and no
// byte is checksummed more than twice however the prefixes in it nest.
#include <cstdlib>
#include <string>
#include <vector>

#include <brentools/rpcStream.h>

namespace {

namespace wire = brentools::wire;

struct Outcome {
  std::vector<std::string> frames; // each as encoded again
  size_t skipped = 0;
  size_t pending = 0;
  uint64_t checksummed = 0;
};

Outcome Run(const char *bytes, size_t size, size_t chunk) {
  wire::StreamDecoder decoder;
  Outcome out;
  for (size_t at = 0; at < size; at += chunk) {
    size_t n = size - at < chunk ? size - at : chunk;
    decoder.Feed(bytes + at, n);
    while (std::optional<wire::Frame> frame = decoder.Next()) {
      if (frame->payload.size() > wire::kMaxPayload) {
        abort();
      }
      out.frames.push_back(wire::EncodeStream(*frame));
    }
    out.skipped += decoder.TakeSkipped();
    if (decoder.Pending() > wire::kStreamPrefix + wire::kMaxFrame) {
      abort(); // more than one frame held
    }
  }
  out.pending = decoder.Pending();
  out.checksummed = decoder.Checksummed();
  if (out.checksummed > 2 * size) {
    abort(); // bytes checksummed again and again: a host could make each one cost a frame
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  size_t chunk = 1 + data[0];
  const char *bytes = reinterpret_cast<const char *>(data + 1);
  size -= 1;
  Outcome chunked = Run(bytes, size, chunk);
  size_t framed = 0;
  for (const std::string &encoded : chunked.frames) {
    framed += encoded.size();
    // a frame is the very bytes that came: decoded again, it is itself
    Outcome again = Run(encoded.data(), encoded.size(), encoded.size());
    if (again.frames.size() != 1 || again.frames[0] != encoded || again.skipped != 0) {
      abort();
    }
  }
  if (framed + chunked.skipped + chunked.pending != size) {
    abort(); // a byte lost or counted twice
  }
  Outcome whole = Run(bytes, size, size == 0 ? 1 : size);
  if (whole.frames != chunked.frames || whole.skipped != chunked.skipped ||
      whole.pending != chunked.pending) {
    abort(); // the same stream read another way
  }
  return 0;
}
