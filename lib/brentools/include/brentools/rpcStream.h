/* The RPC frames on a byte stream (a virtio-serial port, QEMU's chardev
 * socket): the same frames as on the SOCK_SEQPACKET socket (rpcWire.h), each
 * behind a prefix that tells where it ends and that it is whole.
 *
 *   "BRNS"  length (uint32, little endian)  CRC-32 of the frame (likewise)
 *
 * The magic lets a reader find the next prefix in bytes that are no frame
 * (a foreign or garbled stream, the rest of a frame cut short by a peer that
 * went); the checksum keeps a frame whose end was replaced by other bytes
 * from being taken as one. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "rpcWire.h"

namespace brentools::wire {

constexpr char kStreamMagic[4] = {'B', 'R', 'N', 'S'};
constexpr size_t kStreamPrefix = 12;
/* the socket's largest frame: a longer length is never a frame */
constexpr size_t kMaxFrame = sizeof(Header) + kMaxPayload;

/* One frame with its prefix, ready for the stream. */
std::string EncodeStream(const Frame &frame);

/* Takes the stream in chunks of any size and yields its whole frames.  A
 * byte that does not begin a well-formed, whole frame is skipped (counted,
 * so that the owner can say so) and the search goes on from the next
 * magic; at most one frame's worth of bytes is held. */
class StreamDecoder {
public:
  void Feed(const char *data, size_t len);
  /* the next whole frame fed so far; nullopt once more bytes are needed */
  std::optional<Frame> Next();
  /* bytes skipped as no frame since the last call */
  size_t TakeSkipped();
  /* bytes held towards a frame not yet whole (0: between frames) */
  size_t Pending() const { return buffer_.size() - start_; }
  /* forgets what is held: the stream starts afresh */
  void Reset();

private:
  // drops the byte at start_ and whatever follows it up to the next magic
  void SkipToNextMagic();
  std::string buffer_;
  size_t start_ = 0;
  size_t skipped_ = 0;
};

} // namespace brentools::wire
