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
#include <deque>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <vector>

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
 * magic; at most one frame's worth of bytes is held.
 *
 * A host chooses the bytes, so no byte costs more than a small constant
 * however the prefixes in them nest: each byte is searched for a magic once
 * and checksummed less than twice.  Every prefix found is a candidate; one
 * checksum runs over the stream while any candidate is open, and a
 * candidate's own checksum comes from that checksum at its body's two ends
 * (CRC-32 is linear), so a prefix that claims 64 KiB and holds the next one
 * costs what its 16 bytes do. */
class StreamDecoder {
public:
  void Feed(const char *data, size_t len);
  /* the next whole frame fed so far; nullopt once more bytes are needed */
  std::optional<Frame> Next();
  /* bytes skipped as no frame since the last call */
  size_t TakeSkipped();
  /* bytes held towards a frame not yet whole (0: between frames) */
  size_t Pending() const { return static_cast<size_t>(base_ + buffer_.size() - cur_); }
  /* forgets what is held: the stream starts afresh */
  void Reset();
  /* bytes run through the checksum since the start (or Reset): the work a
   * stream made, fewer than two per byte fed (once each, and up to 11 back
   * for a prefix whose header ends in a later chunk) */
  uint64_t Checksummed() const { return checksummed_; }

private:
  enum class State : uint8_t { Waiting, Open, Sound, Unsound };
  struct Candidate {
    uint64_t start;     // of its prefix, in the stream
    uint32_t length;    // of its body
    uint32_t claimed;   // the checksum its prefix carries
    uint32_t crcAtBody; // the running checksum where its body begins
    State state;
  };
  struct End {
    uint64_t at;
    uint64_t id;
    bool operator>(const End &other) const { return at > other.at; }
  };
  // finds the prefixes and checksums what has come, up to the end
  void Advance();
  void Scan(uint64_t end);
  void RunChecksum(uint64_t end);
  Candidate &At(uint64_t id) { return candidates_[static_cast<size_t>(id - frontId_)]; }
  void DropFront();
  const char *Byte(uint64_t at) const { return buffer_.data() + (at - base_); }

  std::string buffer_;
  uint64_t base_ = 0; // stream offset of buffer_[0]
  uint64_t cur_ = 0;  // all before it is given out or skipped
  uint64_t scan_ = 0; // the next place a prefix may begin
  size_t skipped_ = 0;
  // candidates in stream order; ids count from frontId_
  std::deque<Candidate> candidates_;
  uint64_t frontId_ = 0;
  uint64_t bodyId_ = 0; // the first candidate whose body the checksum has not reached
  std::priority_queue<End, std::vector<End>, std::greater<End>> ends_; // of open bodies
  size_t open_ = 0;
  uint64_t crcAt_ = 0; // the running checksum covers up to here
  uint32_t crc_ = 0;
  uint64_t checksummed_ = 0;
};

} // namespace brentools::wire
