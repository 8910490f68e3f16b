// The stream framing of the RPC channel (rpcStream.h).
#include <brentools/rpcStream.h>

#include <algorithm>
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

uint32_t Crc32(const char *data, size_t len) {
  // a frame is at most kMaxFrame bytes, far below what uInt holds
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef *>(data), static_cast<uInt>(len)));
}

// the first bytes of a frame: the socket header's magic as Encode writes it
std::string InnerMagic() {
  std::string bytes(sizeof kMagic, '\0');
  std::memcpy(bytes.data(), &kMagic, sizeof kMagic);
  return bytes;
}

} // namespace

std::string EncodeStream(const Frame &frame) {
  std::string body = Encode(frame);
  std::string out(kStreamMagic, sizeof kStreamMagic);
  out.reserve(kStreamPrefix + body.size());
  PutLe32(out, static_cast<uint32_t>(body.size()));
  PutLe32(out, Crc32(body.data(), body.size()));
  out += body;
  return out;
}

void StreamDecoder::Feed(const char *data, size_t len) {
  // what was consumed goes before the buffer grows
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(data, len);
}

void StreamDecoder::SkipToNextMagic() {
  size_t from = start_ + 1;
  const char *begin = buffer_.data() + from;
  const char *end = buffer_.data() + buffer_.size();
  const char *hit = std::search(begin, end, kStreamMagic, kStreamMagic + sizeof kStreamMagic);
  size_t next;
  if (hit != end) {
    next = static_cast<size_t>(hit - buffer_.data());
  } else {
    // a magic may begin in the last bytes and end in the next chunk
    next = buffer_.size();
    size_t keep = std::min(sizeof kStreamMagic - 1, buffer_.size() - from);
    for (; keep > 0; keep--) {
      if (std::memcmp(end - keep, kStreamMagic, keep) == 0) {
        next = buffer_.size() - keep;
        break;
      }
    }
  }
  skipped_ += next - start_;
  start_ = next;
}

std::optional<Frame> StreamDecoder::Next() {
  static const std::string inner = InnerMagic();
  for (;;) {
    const char *p = buffer_.data() + start_;
    size_t have = buffer_.size() - start_;
    if (have == 0) {
      return std::nullopt;
    }
    // the magic, as far as it has come
    size_t magicHave = std::min(have, sizeof kStreamMagic);
    if (std::memcmp(p, kStreamMagic, magicHave) != 0) {
      SkipToNextMagic();
      continue;
    }
    if (have < kStreamPrefix) {
      return std::nullopt;
    }
    uint32_t length = GetLe32(p + 4);
    if (length < sizeof(Header) || length > kMaxFrame) {
      SkipToNextMagic(); // a length no frame has: never waited for
      continue;
    }
    // the frame's own magic, as far as it has come, before waiting for the
    // rest: a false prefix is given up at once, not after length bytes
    size_t innerHave = std::min(have - kStreamPrefix, inner.size());
    if (std::memcmp(p + kStreamPrefix, inner.data(), innerHave) != 0) {
      SkipToNextMagic();
      continue;
    }
    if (have - kStreamPrefix < length) {
      return std::nullopt;
    }
    const char *body = p + kStreamPrefix;
    std::optional<Frame> frame;
    if (Crc32(body, length) == GetLe32(p + 8)) {
      frame = Decode(body, length);
    }
    if (!frame) {
      // cut short and completed by other bytes, or not a frame at all: the
      // next prefix may lie inside what it claimed
      SkipToNextMagic();
      continue;
    }
    start_ += kStreamPrefix + length;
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
  start_ = 0;
  skipped_ = 0;
}

} // namespace brentools::wire
