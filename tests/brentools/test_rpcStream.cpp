// The stream framing: whole frames out of chunks of any size, and bytes
// that are no frame skipped without losing the frames after them.
#include <brentools/rpcStream.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

namespace wire = brentools::wire;

wire::Frame Request(uint32_t id, std::string text) {
  return {wire::Kind::Request, false, false, id, std::move(text)};
}

wire::Frame Reply(uint32_t id, bool ok, std::string text) {
  return {wire::Kind::Reply, ok, true, id, std::move(text)};
}

// zlib's checksum, which the prefix carries
uint32_t Crc(const std::string &bytes) {
  return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef *>(bytes.data()),
                                     static_cast<uInt>(bytes.size())));
}

std::string Le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; i++) {
    s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return s;
}

struct Decoded {
  std::vector<wire::Frame> frames;
  size_t skipped = 0;
  size_t pending = 0;
};

// the stream fed in the given chunks, every frame taken after each
Decoded DecodeChunks(const std::vector<std::string> &chunks) {
  wire::StreamDecoder decoder;
  Decoded out;
  for (const auto &chunk : chunks) {
    decoder.Feed(chunk.data(), chunk.size());
    while (std::optional<wire::Frame> f = decoder.Next()) {
      out.frames.push_back(std::move(*f));
    }
    out.skipped += decoder.TakeSkipped();
  }
  out.pending = decoder.Pending();
  return out;
}

void ExpectFrames(const std::vector<wire::Frame> &got, const std::vector<wire::Frame> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].kind, want[i].kind) << i;
    EXPECT_EQ(got[i].ok, want[i].ok) << i;
    EXPECT_EQ(got[i].hasText, want[i].hasText) << i;
    EXPECT_EQ(got[i].id, want[i].id) << i;
    EXPECT_EQ(got[i].payload, want[i].payload) << i;
  }
}

TEST(RpcStream, PrefixIsMagicLengthAndChecksum) {
  std::string bytes = wire::EncodeStream(Request(7, "abc"));
  ASSERT_EQ(bytes.size(), wire::kStreamPrefix + sizeof(wire::Header) + 3);
  EXPECT_EQ(bytes.substr(0, 4), "BRNS");
  EXPECT_EQ(bytes.substr(4, 4), Le32(sizeof(wire::Header) + 3));
  // the same frame as the socket carries, after the prefix
  EXPECT_EQ(bytes.substr(wire::kStreamPrefix), wire::Encode(Request(7, "abc")));
  EXPECT_EQ(bytes.substr(8, 4), Le32(Crc(wire::Encode(Request(7, "abc")))));
}

struct ChunkCase {
  const char *name;
  // the stream, cut into chunks
  std::function<std::vector<std::string>()> chunks;
  std::vector<wire::Frame> frames; // what comes out, in order
  bool skips;                      // some bytes are said to be no frame
  size_t pending;                  // bytes still held at the end
};

void PrintTo(const ChunkCase &c, std::ostream *os) { *os << c.name; }

class RpcStreamChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(RpcStreamChunks, YieldsTheWholeFrames) {
  const ChunkCase &c = GetParam();
  Decoded d = DecodeChunks(c.chunks());
  ExpectFrames(d.frames, c.frames);
  EXPECT_EQ(d.skipped > 0, c.skips);
  EXPECT_EQ(d.pending, c.pending);
}

const wire::Frame kA = Request(1, "tools.capability.features 34=1");
const wire::Frame kB = Reply(1, true, std::string("with\0nul", 8));
const wire::Frame kC = Request(2, "");
const wire::Frame kBig = Request(3, std::string(wire::kMaxPayload, 'x'));

std::string Stream(std::initializer_list<wire::Frame> frames) {
  std::string s;
  for (const auto &f : frames) {
    s += wire::EncodeStream(f);
  }
  return s;
}

// a prefix whose length says more than the socket's largest frame
std::string OversizedPrefix() {
  std::string body = wire::Encode(kA);
  return std::string("BRNS") + Le32(static_cast<uint32_t>(wire::kMaxFrame + 1)) + Le32(0) + body;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RpcStreamChunks,
    ::testing::Values(
        ChunkCase{"WholeFrameInOneChunk", [] { return std::vector<std::string>{Stream({kA})}; },
                  {kA}, false, 0},
        ChunkCase{"LargestFrame", [] { return std::vector<std::string>{Stream({kBig})}; },
                  {kBig}, false, 0},
        ChunkCase{"SeveralInOneChunk",
                  [] { return std::vector<std::string>{Stream({kA, kB, kC})}; }, {kA, kB, kC},
                  false, 0},
        ChunkCase{"OneByteAtATime",
                  [] {
                    std::vector<std::string> chunks;
                    for (char ch : Stream({kA, kB})) {
                      chunks.emplace_back(1, ch);
                    }
                    return chunks;
                  },
                  {kA, kB}, false, 0},
        ChunkCase{"GarbageBeforeAFrame",
                  [] { return std::vector<std::string>{"hello BRN\x01" "BRN", Stream({kA})}; },
                  {kA}, true, 0},
        ChunkCase{"MagicWithoutAFrame",
                  // a magic, then bytes that are no prefix of a frame
                  [] { return std::vector<std::string>{"BRNS" + std::string(20, '\xff') + Stream({kB})}; },
                  {kB}, true, 0},
        ChunkCase{"OversizedLengthIsNotWaitedFor",
                  [] { return std::vector<std::string>{OversizedPrefix(), Stream({kB})}; }, {kB},
                  true, 0},
        ChunkCase{"LengthBelowAHeader",
                  [] {
                    return std::vector<std::string>{std::string("BRNS") + Le32(3) + Le32(0) + "abc" +
                                                    Stream({kC})};
                  },
                  {kC}, true, 0},
        ChunkCase{"HalfFrameCompletedByAnotherStream",
                  // a peer went in the middle of a frame; the one after it
                  // starts afresh: its frames come through, the cut one not
                  [] {
                    std::string cut = Stream({kA});
                    cut.resize(cut.size() - 5);
                    return std::vector<std::string>{cut, Stream({kB, kC})};
                  },
                  {kB, kC}, true, 0},
        ChunkCase{"ChecksumMismatch",
                  [] {
                    std::string s = Stream({kA});
                    s[s.size() - 1] ^= 1;
                    return std::vector<std::string>{s + Stream({kC})};
                  },
                  {kC}, true, 0},
        ChunkCase{"WellDelimitedButMalformedFrame",
                  // checksum right, but a request that carries reply flags
                  [] {
                    std::string body = wire::Encode(kA);
                    body[5] = 1; // ok set on a request
                    std::string prefix = "BRNS" + Le32(static_cast<uint32_t>(body.size()));
                    return std::vector<std::string>{prefix + Le32(Crc(body)) + body,
                                                    Stream({kC})};
                  },
                  {kC}, true, 0},
        ChunkCase{"HalfFrameWaits",
                  [] {
                    std::string s = Stream({kA});
                    return std::vector<std::string>{s.substr(0, 20)};
                  },
                  {}, false, 20},
        ChunkCase{"FrameCarryingAnEncodedFrame",
                  // a frame's payload may hold a whole prefixed frame: it
                  // stays payload
                  [] {
                    wire::Frame outer = Request(4, Stream({kB}));
                    return std::vector<std::string>{Stream({outer, kC})};
                  },
                  {Request(4, Stream({kB})), kC}, false, 0},
        ChunkCase{"FrameEndingInWhatBeginsAPrefix",
                  // whole as it is, though its last bytes may begin a prefix
                  // that the next chunk would decide
                  [] {
                    std::string tail = "BRNS" + Le32(40) + Le32(0) + "1NRB\x01";
                    return std::vector<std::string>{Stream({Request(5, tail)})};
                  },
                  {Request(5, "BRNS" + Le32(40) + Le32(0) + "1NRB\x01")}, false, 0},
        ChunkCase{"MagicSplitAcrossChunks",
                  [] {
                    std::string s = "xx" + Stream({kA});
                    return std::vector<std::string>{s.substr(0, 4), s.substr(4)};
                  },
                  {kA}, true, 0}));

// A prefix with a well-formed header that claims the largest length and
// carries a wrong checksum; the next one may begin after its 20th byte (the
// header's id).
std::string FalsePrefix(uint32_t length = static_cast<uint32_t>(wire::kMaxFrame)) {
  std::string header = wire::Encode(Request(0, "")).substr(0, 8);
  return "BRNS" + Le32(length) + Le32(0x12345678) + header;
}

// Every length of body is checked right where the running checksum did not
// begin at the body: a false prefix before the frame opens it.
TEST(RpcStream, FramesOfEveryLengthBehindAFalsePrefix) {
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 600; n++) {
    sizes.push_back(n);
  }
  for (size_t n : {4083u, 4084u, 65279u, 65280u, 65281u, 65535u, 65536u}) {
    sizes.push_back(n);
  }
  for (size_t n : sizes) {
    wire::Frame f = Request(static_cast<uint32_t>(n), std::string(n, static_cast<char>('a' + n % 26)));
    std::string padding(wire::kMaxFrame, '.'); // so that the false prefix is judged
    Decoded d = DecodeChunks({"xyz" + FalsePrefix() + Stream({f}) + padding});
    ExpectFrames(d.frames, {f});
    EXPECT_EQ(d.skipped, 3 + 20 + padding.size()) << n;
  }
}

// The hostile stream of nested prefixes: each byte is checksummed less than
// twice (the decoder used to checksum 64 KiB for each of them), and the
// request behind them still comes through, whatever the chunks.
TEST(RpcStream, NestedFalsePrefixesAreCheckedOnce) {
  const std::vector<std::string> shapes = {
      // the header's first bytes only: the next prefix is its kind byte
      [] { return FalsePrefix().substr(0, 16); }(),
      // a well-formed header each, claiming the largest length
      FalsePrefix(),
      // lengths whose many bits make the checksum's shift dearest
      FalsePrefix(0xffff), FalsePrefix(0xfeff)};
  for (const std::string &shape : shapes) {
    std::string hostile;
    while (hostile.size() < (1u << 20)) {
      hostile += shape;
    }
    std::string padding(wire::kMaxFrame, '.');
    std::string stream = hostile + Stream({kA}) + padding;
    for (size_t chunk : {size_t{1}, size_t{4096}, stream.size()}) {
      wire::StreamDecoder decoder;
      std::vector<wire::Frame> frames;
      size_t skipped = 0;
      for (size_t at = 0; at < stream.size(); at += chunk) {
        decoder.Feed(stream.data() + at, std::min(chunk, stream.size() - at));
        while (std::optional<wire::Frame> f = decoder.Next()) {
          frames.push_back(std::move(*f));
        }
        skipped += decoder.TakeSkipped();
      }
      ExpectFrames(frames, {kA});
      EXPECT_EQ(skipped + decoder.Pending(), hostile.size() + padding.size()) << chunk;
      EXPECT_LE(decoder.Checksummed(), 2 * stream.size()) << chunk;
    }
  }
}

// every cut of the stream into two chunks yields the same frames
TEST(RpcStream, SplitAtEveryByte) {
  std::string s = Stream({kA, kB, kC});
  for (size_t cut = 0; cut <= s.size(); cut++) {
    Decoded d = DecodeChunks({s.substr(0, cut), s.substr(cut)});
    ExpectFrames(d.frames, {kA, kB, kC});
    EXPECT_EQ(d.skipped, 0u) << cut;
    EXPECT_EQ(d.pending, 0u) << cut;
  }
}

TEST(RpcStream, ResetDropsAHalfFrame) {
  std::string cut = Stream({kA});
  cut.resize(cut.size() / 2);
  wire::StreamDecoder decoder;
  decoder.Feed(cut.data(), cut.size());
  EXPECT_FALSE(decoder.Next());
  EXPECT_EQ(decoder.Pending(), cut.size());
  decoder.Reset();
  EXPECT_EQ(decoder.Pending(), 0u);
  // the next stream starts at a frame: nothing of the old one is in it
  std::string next = Stream({kB});
  decoder.Feed(next.data(), next.size());
  std::optional<wire::Frame> f = decoder.Next();
  ASSERT_TRUE(f);
  ExpectFrames({*f}, {kB});
  EXPECT_EQ(decoder.TakeSkipped(), 0u);
}

// What is held never grows past one frame and a chunk, however long a
// stream of junk goes on.
TEST(RpcStream, JunkIsNotHeld) {
  wire::StreamDecoder decoder;
  std::string junk(4096, 'B');
  for (int i = 0; i < 256; i++) {
    decoder.Feed(junk.data(), junk.size());
    EXPECT_FALSE(decoder.Next());
    EXPECT_LE(decoder.Pending(), 3u);
  }
  // all of it said to be skipped, but a trailing "B" that may begin a magic
  EXPECT_EQ(decoder.TakeSkipped() + decoder.Pending(), 256u * 4096u);
}

} // namespace
