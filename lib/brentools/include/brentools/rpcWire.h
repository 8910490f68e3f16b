/* Framing of the RPC socket between the guest service and the host.
 * One SOCK_SEQPACKET packet is one frame: this header, then the payload
 * bytes exactly as sent (a NUL in them travels).  Either side may send
 * requests; a reply carries the id of its request. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace brentools::wire {

constexpr uint32_t kMagic = 0x42524E31; /* "BRN1" */
constexpr size_t kMaxPayload = 65536;

enum class Kind : uint8_t { Request = 1, Reply = 2 };

struct Header {
  uint32_t magic;
  uint8_t kind;
  uint8_t ok;       /* replies: the success flag */
  uint8_t hasText;  /* replies: 0 when no reply text came back */
  uint8_t reserved;
  uint32_t id;
};
static_assert(sizeof(Header) == 12);

struct Frame {
  Kind kind;
  bool ok;
  bool hasText;
  uint32_t id;
  std::string payload;
};

inline std::string Encode(const Frame &f) {
  Header h{kMagic, static_cast<uint8_t>(f.kind), static_cast<uint8_t>(f.ok ? 1 : 0),
           static_cast<uint8_t>(f.hasText ? 1 : 0), 0, f.id};
  std::string out(sizeof h, '\0');
  std::memcpy(out.data(), &h, sizeof h);
  out += f.payload;
  return out;
}

/* nullopt for a packet that is not a well-formed frame */
inline std::optional<Frame> Decode(const char *data, size_t len) {
  Header h;
  if (len < sizeof h || len - sizeof h > kMaxPayload) {
    return std::nullopt;
  }
  std::memcpy(&h, data, sizeof h);
  if (h.magic != kMagic || (h.kind != 1 && h.kind != 2) || h.ok > 1 || h.hasText > 1 ||
      h.reserved != 0) {
    return std::nullopt;
  }
  /* only replies carry the flags, and a reply without text has no payload:
   * anything else could be read two ways */
  const size_t payloadLen = len - sizeof h;
  if ((h.kind == 1 && (h.ok != 0 || h.hasText != 0)) || (h.kind == 2 && !h.hasText && payloadLen)) {
    return std::nullopt;
  }
  return Frame{static_cast<Kind>(h.kind), h.ok == 1, h.hasText == 1, h.id,
               std::string(data + sizeof h, len - sizeof h)};
}

} // namespace brentools::wire
