#include "structures/decompress.h"

#include <gtest/gtest.h>
#include <zdict.h>
#include <zstd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/byte_builder.h"
#include "support/test_util.h"

namespace kavori {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Records of the kind a document store holds: repetitive, with some variety.
Bytes records(unsigned seed, std::size_t n) {
  std::string s;
  unsigned x = seed * 2654435761u + 1;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += "{\"title\":\"doc " + std::to_string(x % 1000) + "\",\"body\":\"the quick brown fox " +
         std::to_string((x >> 8) % 97) + " jumps\"}";
  }
  s.resize(n);
  return text(s);
}

struct FrameOptions {
  const Bytes* dictionary = nullptr;
  bool announce_size = true;
};

Bytes frame(const Bytes& content, FrameOptions o = {}) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, o.announce_size ? 1 : 0);
  if (o.dictionary) ZSTD_CCtx_loadDictionary(cctx, o.dictionary->data(), o.dictionary->size());
  Bytes out(ZSTD_compressBound(content.size()));
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_inBuffer ib{content.data(), content.size(), 0};
  // Streamed, so that without a pledged size the header really announces none.
  const std::size_t rc = ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_end);
  EXPECT_EQ(rc, 0u) << ZSTD_getErrorName(rc);
  ZSTD_freeCCtx(cctx);
  out.resize(ob.pos);
  return out;
}

// A formatted zstd dictionary with the given id.
Bytes dictionary(unsigned id) {
  Bytes samples;
  std::vector<std::size_t> sizes;
  for (unsigned i = 0; i < 300; ++i) {
    Bytes r = records(i + id * 1000, 120 + i % 50);
    samples.insert(samples.end(), r.begin(), r.end());
    sizes.push_back(r.size());
  }
  Bytes content = records(id, 2048);
  Bytes dict(4096);
  ZDICT_params_t params{};
  params.compressionLevel = 3;
  params.dictID = id;
  const std::size_t n = ZDICT_finalizeDictionary(dict.data(), dict.size(), content.data(),
                                                 content.size(), samples.data(), sizes.data(),
                                                 static_cast<unsigned>(sizes.size()), params);
  EXPECT_FALSE(ZDICT_isError(n)) << ZDICT_getErrorName(n);
  dict.resize(ZDICT_isError(n) ? 0 : n);
  return dict;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void expect_failure(const IoResult<Bytes>& r, IoErrorKind kind, const std::string& message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kind);
  EXPECT_EQ(r.error().message, message);
}

TEST(Decompress, FramesRoundTrip) {
  const Bytes a = records(1, 4096), b = records(2, 300000), empty;
  struct Case {
    const char* name;
    Bytes input;
    Bytes expected;
  };
  const Case cases[] = {
      {"one frame", frame(a), a},
      {"two frames back to back", concat(frame(a), frame(b)), concat(a, b)},
      {"frames without announced sizes",
       concat(frame(b, {nullptr, false}), frame(a, {nullptr, false})), concat(b, a)},
      {"a frame of nothing", frame(empty), empty},
      {"empty frame then data", concat(frame(empty), frame(a)), a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decompress(c.input);
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(Decompress, Failures) {
  const Bytes f = frame(records(3, 5000));
  // Every cut of a frame, also after a complete one, ends inside a frame.
  for (std::size_t n = 0; n < f.size(); ++n) {
    SCOPED_TRACE(n);
    Bytes cut(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n));
    expect_failure(decompress(cut), IoErrorKind::Other, "incomplete frame");
    if (n % 97 == 1)
      expect_failure(decompress(concat(f, cut)), IoErrorKind::Other, "incomplete frame");
  }
  expect_failure(decompress(text("not a zstd frame")), IoErrorKind::Other,
                 "Unknown frame descriptor");
  expect_failure(decompress(concat(f, text("trailing garbage"))), IoErrorKind::Other,
                 "Unknown frame descriptor");

  // A frame whose content was damaged fails with zstd's own name for it, whatever that is.
  Bytes damaged = f;
  for (std::size_t i = 12; i < damaged.size(); i += 3) damaged[i] ^= 0x5A;
  auto d = decompress(damaged);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, IoErrorKind::Other);
  EXPECT_FALSE(d.error().message.empty());
}

TEST(Decompress, HeaderSizeIsNotTrusted) {
  // A frame header announcing 2^40 bytes ahead of one raw block of 4 bytes: the output
  // grows only with what is decoded, and the lie is reported, not allocated.
  auto lying = testing::ByteBuilder()
                   .u32_le(0xFD2FB528)  // frame magic
                   .u8(0xE0)            // 8-byte content size, single segment
                   .u64_le(1ULL << 40)
                   .u8(0x21)
                   .u8(0x00)
                   .u8(0x00)  // last raw block, 4 bytes
                   .str("abcd")
                   .take();
  auto r = decompress(lying);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::Other);
}

TEST(DecompressWithDictionary, RoundTripAndErrorKinds) {
  const Bytes dict = dictionary(11);
  ASSERT_FALSE(dict.empty());
  const DecompressionDictionary prepared(dict);
  const Bytes a = records(4, 4096), b = records(5, 700);
  const Bytes fa = frame(a, {&dict}), fb = frame(b, {&dict});

  auto two = decompress_with_dictionary(concat(fa, fb), prepared);
  ASSERT_OK(two);
  EXPECT_EQ(*two, concat(a, b));
  // A frame made without a dictionary also decodes with one loaded.
  auto plain = decompress_with_dictionary(frame(b), prepared);
  ASSERT_OK(plain);
  EXPECT_EQ(*plain, b);

  // Here a cut frame is an unexpected end of input; other errors stay kind Other.
  expect_failure(decompress_with_dictionary({}, prepared), IoErrorKind::UnexpectedEof,
                 "incomplete frame");
  Bytes cut(fa.begin(), fa.end() - 5);
  expect_failure(decompress_with_dictionary(cut, prepared), IoErrorKind::UnexpectedEof,
                 "incomplete frame");
  expect_failure(decompress_with_dictionary(text("no frame here"), prepared), IoErrorKind::Other,
                 "Unknown frame descriptor");

  // Frames of another dictionary, or of a dictionary not given at all.
  const DecompressionDictionary other(dictionary(12));
  expect_failure(decompress_with_dictionary(fa, other), IoErrorKind::Other, "Dictionary mismatch");
  expect_failure(decompress(fa), IoErrorKind::Other, "Dictionary mismatch");
  // The mismatch left nothing behind in this thread's context.
  auto again = decompress_with_dictionary(fa, prepared);
  ASSERT_OK(again);
  EXPECT_EQ(*again, a);
  auto after = decompress(frame(b));
  ASSERT_OK(after);
  EXPECT_EQ(*after, b);
}

TEST(DecompressWithDictionary, RawContentAndEmptyDictionaries) {
  const Bytes raw = records(6, 3000);  // no dictionary magic: loaded as plain content
  const Bytes content = records(7, 2000);
  auto r = decompress_with_dictionary(frame(content, {&raw}), DecompressionDictionary(raw));
  ASSERT_OK(r);
  EXPECT_EQ(*r, content);

  auto e = decompress_with_dictionary(frame(content), DecompressionDictionary(Bytes{}));
  ASSERT_OK(e);
  EXPECT_EQ(*e, content);
}

TEST(DecompressWithDictionary, UnloadableDictionaryFailsEachUse) {
  // Dictionary magic, then entropy tables that do not decode.
  Bytes broken = testing::ByteBuilder().u32_le(0xEC30A437).u32_le(5).fill(64, 0xFF).take();
  // The error is the one a fresh context reports when it loads these bytes.
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  const std::size_t rc = ZSTD_DCtx_loadDictionary(dctx, broken.data(), broken.size());
  ZSTD_freeDCtx(dctx);
  ASSERT_TRUE(ZSTD_isError(rc));
  const std::string expected = ZSTD_getErrorName(rc);

  const DecompressionDictionary dict(broken);  // building it never fails
  for (int i = 0; i < 2; ++i) {
    expect_failure(decompress_with_dictionary(frame(records(8, 100)), dict), IoErrorKind::Other,
                   expected);
  }
}

TEST(DecompressWithDictionary, SharedAcrossThreads) {
  const Bytes dict_bytes = dictionary(21);
  const DecompressionDictionary dict(dict_bytes);
  std::vector<Bytes> contents, frames;
  for (unsigned i = 0; i < 8; ++i) {
    contents.push_back(records(100 + i, 4096));
    frames.push_back(frame(contents.back(), {&dict_bytes}));
  }
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::size_t k = static_cast<std::size_t>(i + t) % frames.size();
        auto r = decompress_with_dictionary(frames[k], dict);
        if (!r || *r != contents[k]) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace kavori
