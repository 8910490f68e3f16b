// The hashing layer: FIPS 180-4 vectors through the plug-in's hash
// contexts, the provider table, the CNG calls' refusals and one-time
// initialisation.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <cryptoHash.h>
#include <wincompat/sync.h>

namespace {

// Two lower-case digits a byte, the high half first: 0xba gives "ba". The expected digests in
// these tests are written the same way.
std::string Hex(const unsigned char *bytes, size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; i++) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

// the digest of the message fed in pieces of at most `piece` bytes
std::string Digest(HashKind kind, const std::string &message, size_t digestBytes,
                   size_t piece = 4096) {
  HashContext ctx;
  EXPECT_EQ(PTCrypto_HashCreate(&ctx, kind), STATUS_SUCCESS);
  // An empty message never enters the loop, so its digest is that of a hash to which nothing was
  // added. A million bytes in pieces of 4096 make 244 full pieces and a last one of 576.
  for (size_t at = 0; at < message.size(); at += piece) {
    EXPECT_EQ(PTCrypto_HashAdd(&ctx, message.data() + at,
                               static_cast<ULONG>(std::min(piece, message.size() - at))),
              STATUS_SUCCESS);
  }
  // The buffer has exactly the length of the digest, since its size is passed on as the output
  // length and the whole buffer is turned into text.
  std::vector<unsigned char> out(digestBytes);
  EXPECT_EQ(PTCrypto_HashFinish(&ctx, out.data(), static_cast<ULONG>(out.size())), STATUS_SUCCESS);
  EXPECT_EQ(ctx.handle, nullptr) << "finishing releases the hash";
  return Hex(out.data(), out.size());
}

// Covers no input, input that fits one call and input that needs many, so that both the algorithm
// and the carrying of state between calls to PTCrypto_HashAdd are tested.
TEST(CryptoHash, Sha256MeetsFips180Vectors) {
  const struct {
    std::string message;
    size_t piece;
    const char *digest;
  } vectors[] = {
      {"abc", 4096, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", 4096, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 4096,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // the same two-block message split across a block boundary
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 7,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), 4096,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto &v : vectors) {
    EXPECT_EQ(Digest(HASH_KIND_SHA256, v.message, 32, v.piece), v.digest)
        << v.message.size() << " bytes in pieces of " << v.piece;
  }
}

// The four kinds besides SHA-256, each with the digest of "abc". A kind tied to the wrong
// algorithm would show up as a failed call or as different text.
TEST(CryptoHash, EveryHashKindHasItsAlgorithm) {
  const struct {
    HashKind kind;
    size_t bytes;
    const char *digest;
  } kinds[] = {
      {HASH_KIND_MD5, 16, "900150983cd24fb0d6963f7d28e17f72"},
      {HASH_KIND_SHA1, 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {HASH_KIND_SHA384, 48,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {HASH_KIND_SHA512, 64,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto &k : kinds) {
    EXPECT_EQ(Digest(k.kind, "abc", k.bytes), k.digest) << "kind " << k.kind;
  }
}

TEST(CryptoHash, KindWithoutProviderMakesNoContext) {
  HashContext ctx;
  // 2 is a kind value with no provider behind it. The failed creation must leave the handle null,
  // because that is what the two calls below go by when they refuse the context.
  EXPECT_FALSE(NT_SUCCESS(PTCrypto_HashCreate(&ctx, static_cast<HashKind>(2))));
  EXPECT_EQ(ctx.handle, nullptr);
  EXPECT_EQ(PTCrypto_HashAdd(&ctx, "abc", 3), STATUS_INVALID_HANDLE);
  EXPECT_EQ(PTCrypto_HashFinish(&ctx, nullptr, 0), STATUS_INVALID_HANDLE);
}

TEST(CryptoHash, ReleasingWithoutOutputEndsTheHash) {
  HashContext ctx;
  ASSERT_EQ(PTCrypto_HashCreate(&ctx, HASH_KIND_SHA256), STATUS_SUCCESS);
  EXPECT_EQ(PTCrypto_HashAdd(&ctx, "abc", 3), STATUS_SUCCESS);
  // A null buffer of size 0 asks only for release: the digest is dropped, the call succeeds and
  // the handle is cleared. The context in the test above gets STATUS_INVALID_HANDLE for the same
  // arguments, as it never held a hash.
  EXPECT_EQ(PTCrypto_HashFinish(&ctx, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(ctx.handle, nullptr);
}

// Reads a provider's mode back as text. The array starts out zeroed and has room for 32 UTF-16
// units, while a name such as "ChainingModeECB" takes 16 with its terminator; the size passed is
// in bytes.
std::u16string ChainingMode(BCRYPT_ALG_HANDLE aes) {
  char16_t mode[32] = {};
  ULONG got = 0;
  EXPECT_EQ(BCryptGetProperty(aes, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(mode),
                              sizeof(mode), &got, 0),
            STATUS_SUCCESS);
  return mode;
}

TEST(CryptoHash, TableIsSetUpOnceWithEveryProvider) {
  // Sized before any thread starts, because each thread keeps a reference to its own element. With
  // one writer per element no lock is needed, and the joins below come before the first read.
  std::vector<const CryptoProviderTable *> seen(8);
  std::vector<std::thread> threads;
  for (auto &slot : seen) {
    threads.emplace_back([&slot] { slot = PTCrypto_GetProviderTable(); });
  }
  for (auto &t : threads) {
    t.join();
  }
  const CryptoProviderTable *table = seen[0];
  ASSERT_NE(table, nullptr);
  // One pointer for all eight callers: none of them may get a table of its own or a null while
  // another is still setting it up.
  for (const auto *t : seen) {
    EXPECT_EQ(t, table);
  }
  for (BCRYPT_ALG_HANDLE h : {table->rng, table->md5, table->sha1, table->sha256, table->sha384,
                              table->sha512, table->hmacSha1, table->hmacSha256, table->aesEcb,
                              table->aesCbc, table->rsa}) {
    EXPECT_NE(h, nullptr);
  }
  // The two AES entries differ only in their mode, so a mode set on the wrong handle, or on one
  // handle shared by both, would be caught here.
  EXPECT_EQ(ChainingMode(table->aesEcb), BCRYPT_CHAIN_MODE_ECB);
  EXPECT_EQ(ChainingMode(table->aesCbc), BCRYPT_CHAIN_MODE_CBC);

  // HMAC entries do real work (RFC 4231, case 2)
  alignas(16) UCHAR object[CRYPTO_HASH_OBJECT_MAX];
  BCRYPT_HASH_HANDLE hash = nullptr;
  char key[] = "Jefe";
  char data[] = "what do ya want for nothing?";
  // The key length is 4, without the string's terminator, and the data below likewise leaves its
  // own out, giving 28 bytes. Counting a NUL in the data would change the MAC.
  ASSERT_EQ(BCryptCreateHash(table->hmacSha256, &hash, object, sizeof(object),
                             reinterpret_cast<PUCHAR>(key), 4, 0),
            STATUS_SUCCESS);
  ASSERT_EQ(BCryptHashData(hash, reinterpret_cast<PUCHAR>(data), sizeof(data) - 1, 0),
            STATUS_SUCCESS);
  unsigned char mac[32];
  ASSERT_EQ(BCryptFinishHash(hash, mac, sizeof(mac), 0), STATUS_SUCCESS);
  EXPECT_EQ(Hex(mac, sizeof(mac)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The hash works in the stack buffer above, so it is destroyed while that buffer still exists.
  EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
}

// a provider of its own, released at the end
class Sha256Provider : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg_, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
              STATUS_SUCCESS);
  }
  void TearDown() override { EXPECT_EQ(BCryptCloseAlgorithmProvider(alg_, 0), STATUS_SUCCESS); }
  // Reads a property that is a 4-byte number and checks that exactly 4 bytes were reported as
  // written.
  ULONG Dword(LPCWSTR property) {
    ULONG value = 0;
    ULONG got = 0;
    EXPECT_EQ(BCryptGetProperty(alg_, property, reinterpret_cast<PUCHAR>(&value), sizeof(value),
                                &got, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(got, sizeof(value));
    return value;
  }
  BCRYPT_ALG_HANDLE alg_ = nullptr;
};

TEST_F(Sha256Provider, ReportsItsLengthsAndRefusesSmallBuffers) {
  EXPECT_EQ(Dword(BCRYPT_HASH_LENGTH), 32u);
  const ULONG objectLength = Dword(BCRYPT_OBJECT_LENGTH);
  EXPECT_GT(objectLength, 0u);
  // Callers set aside CRYPTO_HASH_OBJECT_MAX bytes without asking the provider first, so the real
  // object length must not exceed it.
  EXPECT_LE(objectLength, static_cast<ULONG>(CRYPTO_HASH_OBJECT_MAX));

  UCHAR small[2];
  ULONG needed = 0;
  // Two bytes cannot take the 4-byte length. The call fails but still tells the size it needs.
  EXPECT_EQ(BCryptGetProperty(alg_, BCRYPT_HASH_LENGTH, small, sizeof(small), &needed, 0),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 4u);
  // The buffer is too small here as well, yet the answer is about the property: a hash provider
  // has no chaining mode, and that is decided before the size.
  EXPECT_EQ(BCryptGetProperty(alg_, BCRYPT_CHAINING_MODE, small, sizeof(small), &needed, 0),
            STATUS_NOT_SUPPORTED);

  alignas(16) UCHAR object[CRYPTO_HASH_OBJECT_MAX];
  BCRYPT_HASH_HANDLE hash = reinterpret_cast<BCRYPT_HASH_HANDLE>(0x1);
  // One byte short of the reported length is already refused. A missing buffer, in the next call,
  // gets a different status; it is not taken as a request to allocate one.
  EXPECT_EQ(BCryptCreateHash(alg_, &hash, object, objectLength - 1, nullptr, 0, 0),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(BCryptCreateHash(alg_, &hash, nullptr, 0, nullptr, 0, 0), STATUS_INVALID_PARAMETER);
  // a plain hash takes no secret
  UCHAR key[4] = {1, 2, 3, 4};
  EXPECT_EQ(BCryptCreateHash(alg_, &hash, object, objectLength, key, sizeof(key), 0),
            STATUS_INVALID_PARAMETER);
}

TEST_F(Sha256Provider, FinishedHashTakesNoMoreData) {
  alignas(16) UCHAR object[CRYPTO_HASH_OBJECT_MAX];
  BCRYPT_HASH_HANDLE hash = nullptr;
  ASSERT_EQ(BCryptCreateHash(alg_, &hash, object, Dword(BCRYPT_OBJECT_LENGTH), nullptr, 0, 0),
            STATUS_SUCCESS);
  unsigned char out[64];
  // The output length must be the digest's own 32, even though the array holds 64. The refusal
  // leaves the hash usable, as the next call finishes it and yields the digest of no data.
  EXPECT_EQ(BCryptFinishHash(hash, out, 31, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(BCryptFinishHash(hash, out, 32, 0), STATUS_SUCCESS);
  EXPECT_EQ(Hex(out, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  UCHAR byte = 'a';
  EXPECT_EQ(BCryptHashData(hash, &byte, 1, 0), STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptFinishHash(hash, out, 32, 0), STATUS_INVALID_HANDLE);
  // A finished hash still has to be destroyed, and that succeeds once; from then on the handle is
  // invalid.
  EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
  EXPECT_EQ(BCryptDestroyHash(hash), STATUS_INVALID_HANDLE);
}

TEST(CngProviders, UnknownNamesAndPropertiesAreRefused) {
  // Starts as a non-null dummy so that the null seen after the failed open must have been written
  // by the call.
  BCRYPT_ALG_HANDLE alg = reinterpret_cast<BCRYPT_ALG_HANDLE>(0x1);
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, u"SHA3-999", nullptr, 0), STATUS_NOT_FOUND);
  EXPECT_EQ(alg, nullptr);
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, u"sha256", nullptr, 0), STATUS_NOT_FOUND)
      << "names are matched exactly";
  // AES exists as a cipher but not as an HMAC, so the flag turns a known name into one that is not
  // found.
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, u"AES", nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
            STATUS_NOT_FOUND);

  ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
  char16_t unterminated[] = u"ChainingModeECB";
  // Passes 30 of the 32 bytes, which cuts off the terminator. The value is refused as malformed
  // although its letters spell a valid mode.
  EXPECT_EQ(BCryptSetProperty(alg, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(unterminated),
                              sizeof(unterminated) - sizeof(char16_t), 0),
            STATUS_INVALID_PARAMETER);
  char16_t unknown[] = u"ChainingModeXYZ";
  EXPECT_EQ(BCryptSetProperty(alg, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(unknown),
                              sizeof(unknown), 0),
            STATUS_NOT_SUPPORTED);
  // CBC is what a newly opened AES provider has, as nothing was set successfully before this.
  EXPECT_EQ(ChainingMode(alg), BCRYPT_CHAIN_MODE_CBC) << "a refused value changes nothing";
  EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_SUCCESS);
}

// one-time initialisation

struct OnceProbe {
  std::atomic<int> runs{0};
  std::atomic<bool> fail{false};
  int payload = 42;
};

// Counts its runs before it looks at fail, so failed attempts count too. On failure the context is
// left untouched, which is why the caller's pointer stays null.
BOOL OnceProbeCb(PINIT_ONCE, PVOID parameter, PVOID *context) {
  auto *probe = static_cast<OnceProbe *>(parameter);
  probe->runs++;
  if (probe->fail) {
    return FALSE;
  }
  // stay in the callback a little, so that the other callers find it running
  g_usleep(2000);
  *context = &probe->payload;
  return TRUE;
}

TEST(InitOnce, RacingCallersRunTheCallbackOnceAndShareItsContext) {
  INIT_ONCE once = INIT_ONCE_STATIC_INIT;
  OnceProbe probe;
  std::vector<PVOID> contexts(8, nullptr);
  std::vector<BOOL> results(8, FALSE);
  std::vector<std::thread> threads;
  // Each thread writes only its own result and context. All are joined before the checks and
  // before the once record, which lives on this stack frame, goes away.
  for (size_t i = 0; i < contexts.size(); i++) {
    threads.emplace_back([&, i] {
      results[i] = InitOnceExecuteOnce(&once, OnceProbeCb, &probe, &contexts[i]);
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(probe.runs.load(), 1);
  for (size_t i = 0; i < contexts.size(); i++) {
    EXPECT_TRUE(results[i]);
    EXPECT_EQ(contexts[i], &probe.payload);
  }
}

TEST(InitOnce, FailedCallbackLeavesTheRecordToTryAgain) {
  INIT_ONCE once = INIT_ONCE_STATIC_INIT;
  OnceProbe probe;
  probe.fail = true;
  PVOID context = nullptr;
  EXPECT_FALSE(InitOnceExecuteOnce(&once, OnceProbeCb, &probe, &context));
  EXPECT_EQ(context, nullptr);
  probe.fail = false;
  EXPECT_TRUE(InitOnceExecuteOnce(&once, OnceProbeCb, &probe, &context));
  // The record is complete by now, so the callback does not run again, and a caller that does not
  // want the context may pass null.
  EXPECT_TRUE(InitOnceExecuteOnce(&once, OnceProbeCb, &probe, nullptr));
  EXPECT_EQ(context, &probe.payload);
  // One failed run and one successful run; the third call added none.
  EXPECT_EQ(probe.runs.load(), 2);
}

// A crypto library that offers no algorithm makes the set-up fail.  Runs in
// a fresh process, so that this process's table does not count.
TEST(CryptoHashDeathTest, FailedSetUpPanics) {
  // The threadsafe style starts the test binary anew for the child instead of only forking, which
  // would hand it any table this process had already set up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Set before the table is asked for, since OpenSSL reads this variable when it initialises. The
  // unsetenv at the end keeps later tests on the normal configuration.
  setenv("OPENSSL_CONF", PT_OPENSSL_NO_ALGORITHMS_CONF, 1);
  EXPECT_DEATH(PTCrypto_GetProviderTable(), "Unable to initialize crypto provider");
  unsetenv("OPENSSL_CONF");
}

} // namespace
