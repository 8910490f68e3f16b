// The stream framing of the RPC channel (rpcStream.h).
#include <brentools/rpcStream.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <zlib.h>

namespace brentools::wire {

namespace {

void PutLe32(std::string &out, uint32_t value) {
  for (int i = 0; i < 4; i++) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

uint32_t GetLe32(const char *p) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; i--) {
    value = (value << 8) | static_cast<unsigned char>(p[i]);
  }
  return value;
}

// zlib's CRC-32 carried on over more bytes
uint32_t Crc32(uint32_t crc, const char *data, size_t len) {
  constexpr size_t kStep = size_t{1} << 30; // what uInt surely holds
  while (len > 0) {
    size_t n = std::min(len, kStep);
    crc = static_cast<uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef *>(data), static_cast<uInt>(n)));
    data += n;
    len -= n;
  }
  return crc;
}

/* CRC-32 is linear over GF(2): crc(A B) = crc(A) * x^(8|B|) + crc(B) modulo
 * its polynomial (zlib's crc32_combine).  So a body's checksum is the
 * running checksum at its end plus the one at its start moved by its length,
 * one multiplication of 32-bit numbers whatever the length. */
constexpr uint32_t kPolynomial = 0xedb88320; // bits reflected, as zlib has it

// a * b modulo the polynomial, x^0 being the top bit; no branch on the bits
constexpr uint32_t MulModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (int i = 0; i < 32; i++) {
    product ^= b & (0u - (a >> 31));
    a <<= 1;
    b = (b >> 1) ^ (kPolynomial & (0u - (b & 1)));
  }
  return product;
}

// x^(8n) for n below 256 and x^(8 * 256 m) for m up to 256
struct Powers {
  std::array<uint32_t, 256> low;
  std::array<uint32_t, 257> high;
};
static_assert((kMaxFrame >> 8) < 257, "a body's length splits into the two tables");

constexpr Powers MakePowers() {
  Powers p{};
  constexpr uint32_t kOne = 1u << 31;
  constexpr uint32_t kX8 = kOne >> 8;
  p.low[0] = kOne;
  for (size_t i = 1; i < p.low.size(); i++) {
    p.low[i] = MulModP(p.low[i - 1], kX8);
  }
  const uint32_t x2048 = MulModP(p.low[255], kX8);
  p.high[0] = kOne;
  for (size_t i = 1; i < p.high.size(); i++) {
    p.high[i] = MulModP(p.high[i - 1], x2048);
  }
  return p;
}

constexpr Powers kPowers = MakePowers();

// a checksum moved on by n bytes' worth of the polynomial
uint32_t Shift(uint32_t crc, uint32_t n) {
  return MulModP(MulModP(kPowers.low[n & 255], kPowers.high[n >> 8]), crc);
}

/* zlib's table for a byte at a time, and the way back: the top bytes of its
 * 256 entries differ, so a register's top byte tells which entry went in. */
struct ByteTables {
  std::array<uint32_t, 256> forward;
  std::array<uint8_t, 256> back; // by an entry's top byte, its index
};

constexpr ByteTables MakeByteTables() {
  ByteTables t{};
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++) {
      c = (c & 1) ? kPolynomial ^ (c >> 1) : c >> 1;
    }
    t.forward[n] = c;
    t.back[c >> 24] = static_cast<uint8_t>(n);
  }
  return t;
}

constexpr ByteTables kBytes = MakeByteTables();

constexpr bool TopBytesDiffer() {
  for (uint32_t n = 0; n < 256; n++) {
    if (kBytes.back[kBytes.forward[n] >> 24] != n) {
      return false;
    }
  }
  return true;
}
static_assert(TopBytesDiffer(), "the checksum can be taken back a byte at a time");

// the checksum before the n bytes at data, from the one after them
uint32_t Unhash(uint32_t crc, const char *data, size_t n) {
  uint32_t reg = ~crc; // zlib's register, inverted before and after
  while (n-- > 0) {
    uint8_t index = kBytes.back[reg >> 24];
    reg = ((reg ^ kBytes.forward[index]) << 8) |
          (index ^ static_cast<unsigned char>(data[n]));
  }
  return ~reg;
}

// the first bytes of a frame: the socket header's magic as Encode writes it
std::string InnerMagic() {
  std::string bytes(sizeof kMagic, '\0');
  std::memcpy(bytes.data(), &kMagic, sizeof kMagic);
  return bytes;
}

enum class Verdict { No, Maybe, Yes };

/* Whether a prefix and the header after it, as far as they have come, may
 * begin a frame.  Everything but the checksum is decided here, on the
 * first 24 bytes, so that no false prefix is ever waited for or copied. */
Verdict JudgePrefix(const char *p, size_t have) {
  static const std::string inner = InnerMagic();
  if (have < 8) {
    return Verdict::Maybe;
  }
  uint32_t length = GetLe32(p + 4);
  if (length < sizeof(Header) || length > kMaxFrame) {
    return Verdict::No; // a length no frame has: never waited for
  }
  if (have > kStreamPrefix) {
    size_t innerHave = std::min(have - kStreamPrefix, inner.size());
    if (std::memcmp(p + kStreamPrefix, inner.data(), innerHave) != 0) {
      return Verdict::No;
    }
  }
  if (have < kStreamPrefix + sizeof(Header)) {
    return Verdict::Maybe;
  }
  // the header alone, as Decode reads it; a reply without text carries no
  // payload, the one rule that needs the length
  const char *header = p + kStreamPrefix;
  if (!Decode(header, sizeof(Header))) {
    return Verdict::No;
  }
  Header h;
  std::memcpy(&h, header, sizeof h);
  if (h.kind == static_cast<uint8_t>(Kind::Reply) && !h.hasText && length > sizeof(Header)) {
    return Verdict::No;
  }
  return Verdict::Yes;
}

} // namespace

std::string EncodeStream(const Frame &frame) {
  std::string body = Encode(frame);
  std::string out(kStreamMagic, sizeof kStreamMagic);
  out.reserve(kStreamPrefix + body.size());
  PutLe32(out, static_cast<uint32_t>(body.size()));
  PutLe32(out, Crc32(0, body.data(), body.size()));
  out += body;
  return out;
}

void StreamDecoder::Feed(const char *data, size_t len) {
  // what was consumed goes once it is no less than what is held, so that
  // each byte is moved a bounded number of times however small the chunks
  size_t used = static_cast<size_t>(cur_ - base_);
  if (used > 0 && used >= buffer_.size() - used) {
    buffer_.erase(0, used);
    base_ = cur_;
  }
  buffer_.append(data, len);
}

void StreamDecoder::Scan(uint64_t end) {
  while (scan_ < end) {
    const char *p = Byte(scan_);
    const char *stop = Byte(end);
    const char *hit = std::search(p, stop, kStreamMagic, kStreamMagic + sizeof kStreamMagic);
    if (hit == stop) {
      // a magic may begin in the last bytes and end in the next chunk
      size_t keep = std::min(sizeof kStreamMagic - 1, static_cast<size_t>(stop - p));
      for (; keep > 0; keep--) {
        if (std::memcmp(stop - keep, kStreamMagic, keep) == 0) {
          break;
        }
      }
      scan_ = end - keep;
      return;
    }
    scan_ += static_cast<uint64_t>(hit - p);
    switch (JudgePrefix(hit, static_cast<size_t>(stop - hit))) {
    case Verdict::Maybe:
      return; // the rest of it first
    case Verdict::No:
      break;
    case Verdict::Yes:
      candidates_.push_back(
          Candidate{scan_, GetLe32(hit + 4), GetLe32(hit + 8), 0, State::Waiting});
      break;
    }
    scan_++;
  }
}

void StreamDecoder::RunChecksum(uint64_t limit) {
  for (;;) {
    // the bodies that begin here are open from now on; one whose prefix was
    // found once the checksum had passed the start of its body (its last
    // header bytes came later) takes the checksum back over those few bytes
    while (bodyId_ < frontId_ + candidates_.size() &&
           At(bodyId_).start + kStreamPrefix <= crcAt_) {
      Candidate &c = At(bodyId_);
      const uint64_t body = c.start + kStreamPrefix;
      size_t back = static_cast<size_t>(crcAt_ - body);
      c.crcAtBody = back == 0 ? crc_ : Unhash(crc_, Byte(body), back);
      checksummed_ += back;
      c.state = State::Open;
      open_++;
      ends_.push(End{c.start + kStreamPrefix + c.length, bodyId_});
      bodyId_++;
    }
    // those that end here are judged
    while (!ends_.empty() && ends_.top().at <= crcAt_) {
      End end = ends_.top();
      ends_.pop();
      if (end.id < frontId_) {
        continue; // it lay inside a frame given out
      }
      Candidate &c = At(end.id);
      open_--;
      uint32_t body = crc_ ^ Shift(c.crcAtBody, c.length);
      c.state = body == c.claimed ? State::Sound : State::Unsound;
    }
    if (crcAt_ >= limit) {
      return;
    }
    uint64_t next = limit;
    if (bodyId_ < frontId_ + candidates_.size()) {
      next = std::min(next, At(bodyId_).start + kStreamPrefix);
    }
    if (open_ == 0) {
      // no body is open: nothing needs the bytes up to the next one, and a
      // checksum begun afresh there serves, as only differences count
      crcAt_ = next;
      crc_ = 0;
      continue;
    }
    if (!ends_.empty()) {
      next = std::min(next, ends_.top().at);
    }
    size_t n = static_cast<size_t>(next - crcAt_);
    crc_ = Crc32(crc_, Byte(crcAt_), n);
    checksummed_ += n;
    crcAt_ = next;
  }
}

void StreamDecoder::Advance() {
  const uint64_t end = base_ + buffer_.size();
  Scan(end);
  // all that has come: a frame whose last bytes look like the start of a
  // prefix is whole without waiting for what follows.  A prefix not found
  // yet begins at scan_ or later, no more than 23 bytes before the end (the
  // first 24 decide it), so its body begins at most 11 bytes before it.
  RunChecksum(end);
}

void StreamDecoder::DropFront() {
  if (candidates_.front().state == State::Open) {
    open_--;
  }
  candidates_.pop_front();
  frontId_++;
  bodyId_ = std::max(bodyId_, frontId_);
}

std::optional<Frame> StreamDecoder::Next() {
  Advance();
  for (;;) {
    // up to the first candidate (or where the search stands) no frame begins
    uint64_t stop = candidates_.empty() ? scan_ : candidates_.front().start;
    if (stop > cur_) {
      skipped_ += static_cast<size_t>(stop - cur_);
      cur_ = stop;
    }
    if (candidates_.empty()) {
      return std::nullopt;
    }
    const Candidate &c = candidates_.front();
    if (c.state == State::Waiting || c.state == State::Open) {
      return std::nullopt; // its checksum once its body is whole
    }
    std::optional<Frame> frame;
    if (c.state == State::Sound) {
      frame = Decode(Byte(c.start + kStreamPrefix), c.length);
    }
    if (!frame) {
      // cut short and completed by other bytes, or not a frame at all: the
      // next prefix may lie inside what it claimed
      DropFront();
      continue;
    }
    const uint64_t end = c.start + kStreamPrefix + c.length;
    while (!candidates_.empty() && candidates_.front().start < end) {
      DropFront(); // the frame and the prefixes that its bytes held
    }
    cur_ = end;
    scan_ = std::max(scan_, end);
    return frame;
  }
}

size_t StreamDecoder::TakeSkipped() {
  size_t n = skipped_;
  skipped_ = 0;
  return n;
}

void StreamDecoder::Reset() {
  buffer_.clear();
  base_ = cur_ = scan_ = 0;
  skipped_ = 0;
  candidates_.clear();
  frontId_ = bodyId_ = 0;
  ends_ = {};
  open_ = 0;
  crcAt_ = 0;
  crc_ = 0;
  checksummed_ = 0;
}

} // namespace brentools::wire
