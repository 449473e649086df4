#include "structures/decompress.h"

#include <gtest/gtest.h>
#include <zdict.h>
#include <zstd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_tracker.h"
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

// The largest single allocation of the decoder's own output made while `f` runs: through the
// throwing operator new, which the library's containers use. (zstd's own allocations, its
// window among them, which it sizes from a header but touches only as it decodes, go through
// the nothrow form.)
template <class F>
std::size_t largest_allocation(F&& f) {
  g_largest = 0;
  g_track = true;
  f();
  g_track = false;
  return g_largest.load();
}

Bytes lying_raw_frame(std::uint64_t announced) {
  // A frame header announcing `announced` bytes ahead of one raw block of 4 bytes.
  return testing::ByteBuilder()
      .u32_le(0xFD2FB528)  // frame magic
      .u8(0xE0)            // 8-byte content size, single segment
      .u64_le(announced)
      .u8(0x21)
      .u8(0x00)
      .u8(0x00)  // last raw block, 4 bytes
      .str("abcd")
      .take();
}

TEST(Decompress, HeaderSizeIsNotTrusted) {
  // An announced size is not allocated ahead of the bytes: past the one-pass size of 256 KiB
  // the output grows with what is decoded (here 4 bytes), and the lie is reported as zstd
  // names it, the same as for a lie decoded in one pass.
  struct Case {
    std::uint64_t announced;
    std::size_t most;  // the largest allocation allowed
  };
  const Case cases[] = {
      {std::uint64_t{200} << 10, std::size_t{200} << 10},  // decoded in one pass
      {(std::uint64_t{256} << 10) + 1, 4096},
      {std::uint64_t{1} << 20, 4096},
      {std::uint64_t{5} << 20, 4096},
      {MAX_BLOCK_OUTPUT, 4096},
  };
  std::string first_message;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    IoResult<Bytes> r;
    const std::size_t largest =
        largest_allocation([&] { r = decompress(lying_raw_frame(c.announced)); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::Other);
    if (first_message.empty()) first_message = r.error().message;
    EXPECT_EQ(r.error().message, first_message);
    EXPECT_LE(largest, c.most);
  }
  // A header announcing more than a block may hold is refused before anything is decoded.
  for (std::uint64_t announced : {MAX_BLOCK_OUTPUT + 1, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(announced);
    expect_failure(decompress(lying_raw_frame(announced)), IoErrorKind::InvalidData,
                   "Decompressed block exceeds the limit of 67108864 bytes");
  }
}

// Frames around the one-pass size and far above it decode whole, with and without a
// dictionary, announced or not, with a checksum or without; the output never takes more
// than the content in one allocation.
TEST(Decompress, LargeFramesGrowWithTheirOutput) {
  const Bytes dict_bytes = dictionary(17);
  const DecompressionDictionary dict(dict_bytes);
  for (const std::size_t size : {std::size_t{256} << 10, (std::size_t{256} << 10) + 1,
                                 std::size_t{700} << 10, (std::size_t{3} << 20) + 17}) {
    const Bytes content = records(static_cast<unsigned>(size), size);
    for (const bool announce : {true, false}) {
      for (const bool with_dict : {false, true}) {
        for (const bool checksum : {false, true}) {
          SCOPED_TRACE(std::to_string(size) + (announce ? ", announced" : "") +
                       (with_dict ? ", dictionary" : "") + (checksum ? ", checksum" : ""));
          ZSTD_CCtx* cctx = ZSTD_createCCtx();
          ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, announce ? 1 : 0);
          ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
          if (with_dict) ZSTD_CCtx_loadDictionary(cctx, dict_bytes.data(), dict_bytes.size());
          Bytes f(ZSTD_compressBound(size));
          ZSTD_outBuffer ob{f.data(), f.size(), 0};
          ZSTD_inBuffer ib{content.data(), content.size(), 0};
          ASSERT_EQ(ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_end), 0u);
          ZSTD_freeCCtx(cctx);
          f.resize(ob.pos);
          IoResult<Bytes> r;
          const std::size_t largest = largest_allocation(
              [&] { r = with_dict ? decompress_with_dictionary(f, dict) : decompress(f); });
          ASSERT_OK(r);
          EXPECT_EQ(*r, content);
          if (announce) {
            EXPECT_LE(largest, size);
          }
          // Two frames in a row: the second grows after the first's output.
          auto two =
              with_dict ? decompress_with_dictionary(concat(f, f), dict) : decompress(concat(f, f));
          ASSERT_OK(two);
          EXPECT_EQ(*two, concat(content, content));
        }
      }
    }
  }
}

// `size` zero bytes as one frame of RLE blocks (a few bytes per 128 KiB), fed in pieces so
// that the test never holds the content.
Bytes zeros_frame(std::size_t size, bool announce_size) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, announce_size ? 1 : 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setPledgedSrcSize(cctx, size);
  const Bytes piece(1 << 20, 0);
  Bytes out(1 << 16);
  std::size_t filled = 0;
  std::size_t left = size;
  for (;;) {
    const std::size_t n = std::min(left, piece.size());
    left -= n;
    ZSTD_inBuffer ib{piece.data(), n, 0};
    const ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      if (out.size() - filled < ZSTD_CStreamOutSize()) out.resize(out.size() * 2);
      ZSTD_outBuffer ob{out.data(), out.size(), filled};
      const std::size_t rc = ZSTD_compressStream2(cctx, &ob, &ib, mode);
      filled = ob.pos;
      EXPECT_FALSE(ZSTD_isError(rc)) << ZSTD_getErrorName(rc);
      if (ZSTD_isError(rc) || (mode == ZSTD_e_end ? rc == 0 : ib.pos == ib.size)) break;
    }
    if (left == 0) break;
  }
  ZSTD_freeCCtx(cctx);
  out.resize(filled);
  return out;
}

TEST(Decompress, OutputLimit) {
  const std::string over = "Decompressed block exceeds the limit of 67108864 bytes";
  // 65 MiB of zeros compress to a few KiB; the announced size is refused at once.
  const Bytes big = zeros_frame(MAX_BLOCK_OUTPUT + (1 << 20), true);
  ASSERT_LT(big.size(), std::size_t{64} << 10);
  IoResult<Bytes> r;
  std::size_t largest = largest_allocation([&] { r = decompress(big); });
  expect_failure(r, IoErrorKind::InvalidData, over);
  EXPECT_LT(largest, std::size_t{1} << 20);
  const DecompressionDictionary dict(dictionary(13));
  largest = largest_allocation([&] { r = decompress_with_dictionary(big, dict); });
  expect_failure(r, IoErrorKind::InvalidData, over);
  EXPECT_LT(largest, std::size_t{1} << 20);

  // Output that passes the limit without having been announced is refused as it arrives,
  // never holding more than the limit; here with a limit of 1 MiB.
  constexpr std::size_t LIMIT = 1 << 20;
  const std::string over_small = "Decompressed block exceeds the limit of 1048576 bytes";
  struct Case {
    const char* name;
    Bytes input;
    bool fits;
  };
  const Bytes half = zeros_frame(LIMIT / 2, false);
  const Case cases[] = {
      {"announced, at the limit", zeros_frame(LIMIT, true), true},
      {"not announced, at the limit", zeros_frame(LIMIT, false), true},
      {"announced, one byte over", zeros_frame(LIMIT + 1, true), false},
      {"not announced, one byte over", zeros_frame(LIMIT + 1, false), false},
      {"not announced, far over", zeros_frame(LIMIT * 64, false), false},
      {"two frames at the limit", concat(half, half), true},
      {"three frames over it", concat(concat(half, half), frame(text("x"))), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const DecompressionDictionary* d :
         {static_cast<const DecompressionDictionary*>(nullptr), &dict}) {
      largest = largest_allocation([&] { r = detail::decompress_limited(c.input, d, LIMIT); });
      EXPECT_LE(largest, LIMIT);
      if (c.fits) {
        ASSERT_OK(r);
        EXPECT_EQ(*r, Bytes(LIMIT, 0));
      } else {
        expect_failure(r, IoErrorKind::InvalidData, over_small);
      }
    }
  }
}

// Same result, or same error kind and message.
bool same(const IoResult<Bytes>& a, const IoResult<Bytes>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (a.has_value()) return *a == *b;
  return a.error().kind == b.error().kind && a.error().message == b.error().message;
}

std::string describe(const IoResult<Bytes>& r) {
  return r ? "ok, " + std::to_string(r->size()) + " bytes" : std::string(r.error().message);
}

TEST(Decompress, DamagedFramesGiveTheSameAnswerEveryTime) {
  // Every byte of a few frames (with and without a dictionary, with and without an announced
  // size, a two-frame block) set to other values. Each damaged block is decompressed cold
  // (first use of a thread and of a dictionary), then warm after a good block, after a block
  // of another dictionary, and again after all the other damaged blocks: all the answers
  // must be the same.
  const Bytes dict_bytes = dictionary(31);
  const Bytes a = records(40, 3000), b = records(41, 900);
  struct Source {
    const char* name;
    Bytes frame;
    bool with_dict;
  };
  const Source sources[] = {
      {"plain", frame(a), false},
      {"plain, no size", frame(b, {nullptr, false}), false},
      {"two frames", concat(frame(b), frame(b, {nullptr, false})), false},
      {"dictionary", frame(a, {&dict_bytes}), true},
      {"dictionary, no size", frame(b, {&dict_bytes, false}), true},
  };
  struct Variant {
    const Source* source;
    std::size_t at;
    std::uint8_t value;
    Bytes input;
    IoResult<Bytes> cold;
  };
  std::vector<Variant> variants;
  for (const auto& src : sources) {
    for (std::size_t i = 0; i < src.frame.size(); ++i) {
      for (std::uint8_t v : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
        if (src.frame[i] == v) continue;
        Bytes damaged = src.frame;
        damaged[i] = v;
        variants.push_back({&src, i, v, std::move(damaged), Bytes{}});
      }
      Bytes flipped = src.frame;
      flipped[i] ^= 0x10;
      variants.push_back({&src, i, flipped[i], std::move(flipped), Bytes{}});
    }
  }
  auto run = [&](const Variant& v, const DecompressionDictionary& d) {
    return v.source->with_dict ? decompress_with_dictionary(v.input, d) : decompress(v.input);
  };
  // Cold: each on a thread of its own with a dictionary not used before; a few at a time.
  for (std::size_t first = 0; first < variants.size(); first += 8) {
    std::vector<std::thread> threads;
    for (std::size_t k = first; k < std::min(first + 8, variants.size()); ++k) {
      threads.emplace_back([&, k] {
        const DecompressionDictionary fresh(dict_bytes);
        variants[k].cold = run(variants[k], fresh);
      });
    }
    for (auto& t : threads) t.join();
  }
  const DecompressionDictionary warm(dict_bytes);
  const Bytes good_plain = frame(a), good_dict = frame(a, {&dict_bytes});
  const Bytes other_bytes = dictionary(32);
  const DecompressionDictionary other(other_bytes);
  const Bytes good_other = frame(b, {&other_bytes});
  std::size_t failures = 0, rejected = 0;
  auto check = [&](const Variant& v, const IoResult<Bytes>& again, const char* when) {
    if (same(v.cold, again)) return;
    if (++failures <= 10) {
      ADD_FAILURE() << v.source->name << ", byte " << v.at << " = " << int(v.value) << ": cold "
                    << describe(v.cold) << ", " << when << " " << describe(again);
    }
  };
  for (const auto& v : variants) {
    ASSERT_OK(v.source->with_dict ? decompress_with_dictionary(good_dict, warm)
                                  : decompress(good_plain));
    check(v, run(v, warm), "after a good block");
    ASSERT_OK(decompress_with_dictionary(good_other, other));
    check(v, run(v, warm), "after a block of another dictionary");
    if (!v.cold) ++rejected;
  }
  for (auto it = variants.rbegin(); it != variants.rend(); ++it) {
    check(*it, run(*it, warm), "after other damaged blocks");
  }
  // Each right after a damaged block drawn from anywhere in the table (with or without a
  // dictionary, failing early or late), whatever state that left behind.
  const std::size_t n = variants.size();
  for (std::size_t k = 0; k < n; ++k) {
    (void)run(variants[(k * 7919 + 13) % n], warm);
    check(variants[k], run(variants[k], warm), "right after another damaged block");
  }
  EXPECT_EQ(failures, 0u);
  EXPECT_GT(rejected, variants.size() / 2);  // the table does damage
}

// One whole frame decoded by zstd itself on `ctx` in one pass, as the decoder does for a
// frame announcing at most 256 KiB, with the digest `ddict` or (null) without a dictionary;
// zstd's errors as the decoder reports them.
IoResult<Bytes> zstd_one_pass(ZSTD_DCtx* ctx, const Bytes& input, const ZSTD_DDict* ddict) {
  const unsigned long long size = ZSTD_getFrameContentSize(input.data(), input.size());
  Bytes out(static_cast<std::size_t>(size));
  std::uint8_t none = 0;
  std::uint8_t* dst = out.empty() ? &none : out.data();
  const std::size_t n =
      ddict != nullptr
          ? ZSTD_decompress_usingDDict(ctx, dst, out.size(), input.data(), input.size(), ddict)
          : ZSTD_decompress_usingDict(ctx, dst, out.size(), input.data(), input.size(), nullptr, 0);
  if (ZSTD_isError(n)) {
    return std::unexpected(
        IoError{IoErrorKind::Other, IoMessage::literal(ZSTD_getErrorName(n)), 0});
  }
  out.resize(n);
  return out;
}

// Whether the decoder takes `input` as one frame decoded in one pass (its whole extent, an
// announced size of at most 256 KiB): the frames whose answer depends on the state of a
// reused context.
bool one_pass_frame(const Bytes& input) {
  const std::size_t len = ZSTD_findFrameCompressedSize(input.data(), input.size());
  const unsigned long long size = ZSTD_getFrameContentSize(input.data(), input.size());
  return !ZSTD_isError(len) && len == input.size() && size != ZSTD_CONTENTSIZE_UNKNOWN &&
         size != ZSTD_CONTENTSIZE_ERROR && size <= (std::uint64_t{256} << 10);
}

struct FreeContext {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
struct FreeDigest {
  void operator()(ZSTD_DDict* d) const { ZSTD_freeDDict(d); }
};
using Context = std::unique_ptr<ZSTD_DCtx, FreeContext>;
using Digest = std::unique_ptr<ZSTD_DDict, FreeDigest>;

TEST(Decompress, ContextStateFollowsZstdWhateverCameBefore) {
  // The decoder reuses zstd contexts, which keep across calls which dictionary they last began
  // a frame with and whether its digest counts as cold, and they change the answer for some
  // damaged frames. Each frame must get the answer zstd gives on a context in one fixed state
  // for its dictionary, whatever ran on this thread before: with a digest, a context on which
  // that digest is warm (here: a new context that decoded a good frame of it first); without
  // one, a new context. Blocks with each dictionary, without one, streamed, failing early
  // (another dictionary's frame) and failing late, run alone, after each other block, and in a
  // long walk in a fixed pseudo-random order.
  const Bytes d_bytes = dictionary(51), e_bytes = dictionary(52);
  const DecompressionDictionary d(d_bytes), e(e_bytes), empty(Bytes{});
  const Digest d_digest(ZSTD_createDDict(d_bytes.data(), d_bytes.size()));
  const Digest e_digest(ZSTD_createDDict(e_bytes.data(), e_bytes.size()));
  ASSERT_TRUE(d_digest && e_digest);
  const Bytes a = records(60, 3000), b = records(61, 900);
  const Bytes good_d = frame(a, {&d_bytes}), good_e = frame(b, {&e_bytes});

  struct Block {
    std::string name;
    Bytes input;
    const DecompressionDictionary* dictionary;  // null: decompress()
    IoResult<Bytes> expected;
  };
  std::vector<Block> blocks;
  // zstd's answer on a context in the fixed state for a frame's dictionary.
  auto fixed_state = [&](const Bytes& input, const DecompressionDictionary* dict) {
    const Context ctx(ZSTD_createDCtx());
    const ZSTD_DDict* digest = dict == &d ? d_digest.get() : dict == &e ? e_digest.get() : nullptr;
    if (digest != nullptr) {
      EXPECT_OK(zstd_one_pass(ctx.get(), digest == d_digest.get() ? good_d : good_e, digest));
    }
    return zstd_one_pass(ctx.get(), input, digest);
  };
  auto add = [&](std::string name, Bytes input, const DecompressionDictionary* dict) {
    IoResult<Bytes> expected = fixed_state(input, dict);
    blocks.push_back({std::move(name), std::move(input), dict, std::move(expected)});
  };
  add("plain", frame(a), nullptr);
  add("digest D", good_d, &d);
  add("digest E", good_e, &e);
  add("D's frame given E", good_d, &e);  // fails before its first block, the digest begun
  ASSERT_FALSE(blocks.back().expected.has_value());
  add("empty dictionary", frame(b), &empty);
  blocks.push_back({"digest D, streamed", frame(b, {&d_bytes, false}), &d, b});

  // Damaged frames whose answer zstd makes depend on the context: frames of D answered
  // otherwise with D cold (a new context), plain frames answered otherwise after a call that
  // began a digest and failed before its first block (which leaves the cold flag set).
  std::size_t cold_differs = 0, flag_differs = 0;
  auto damage = [&](const Bytes& good, const DecompressionDictionary* dict, std::size_t& found) {
    for (std::size_t i = 0; i < good.size() && found < 4; ++i) {
      for (const std::uint8_t mask : {std::uint8_t{0x10}, std::uint8_t{0x01}, std::uint8_t{0xFF}}) {
        Bytes damaged = good;
        damaged[i] ^= mask;
        if (!one_pass_frame(damaged)) continue;
        const IoResult<Bytes> expected = fixed_state(damaged, dict);
        const Context ctx(ZSTD_createDCtx());
        if (dict == nullptr) {
          EXPECT_FALSE(zstd_one_pass(ctx.get(), good_d, e_digest.get()).has_value());
        }
        const IoResult<Bytes> other =
            zstd_one_pass(ctx.get(), damaged, dict == nullptr ? nullptr : d_digest.get());
        if (same(expected, other)) continue;
        ++found;
        add((dict == nullptr ? "plain, byte " : "digest D, byte ") + std::to_string(i) + " ^ " +
                std::to_string(mask),
            std::move(damaged), dict);
        break;
      }
    }
  };
  damage(good_d, &d, cold_differs);
  damage(frame(records(62, 3000)), nullptr, flag_differs);
  // Without such frames the test would not tell a context in the wrong state.
  ASSERT_GT(cold_differs, 0u) << "this zstd answers no damaged frame of D otherwise when cold";
  ASSERT_GT(flag_differs, 0u) << "this zstd answers no damaged plain frame otherwise when flagged";

  std::size_t failures = 0;
  auto check = [&](const Block& block, const char* when) {
    const IoResult<Bytes> got = block.dictionary != nullptr
                                    ? decompress_with_dictionary(block.input, *block.dictionary)
                                    : decompress(block.input);
    if (same(got, block.expected)) return;
    if (++failures <= 10) {
      ADD_FAILURE() << block.name << " " << when << ": " << describe(got) << ", zstd "
                    << describe(block.expected);
    }
  };
  for (const Block& block : blocks) check(block, "alone");
  for (const Block& before : blocks) {
    for (const Block& block : blocks) {
      check(before, "first of a pair");
      check(block, ("after " + before.name).c_str());
    }
  }
  std::uint32_t x = 12345;
  for (int step = 0; step < 4000; ++step) {
    x = x * 1664525u + 1013904223u;
    check(blocks[(x >> 8) % blocks.size()], "in the walk");
  }
  EXPECT_EQ(failures, 0u);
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
  // Formatted dictionaries (the magic, an id) whose entropy tables do not load. zstd reports
  // loading them into a context as an allocation error; the library reports the damage.
  const Bytes trained = dictionary(31);
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"tables that do not decode",
       testing::ByteBuilder().u32_le(0xEC30A437).u32_le(5).fill(64, 0xFF).take()},
      {"a trained dictionary cut inside its tables", Bytes(trained.begin(), trained.begin() + 40)},
  };
  const Bytes content = records(8, 100);
  const Bytes compressed = frame(content);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DecompressionDictionary dict(c.bytes);  // building it never fails
    for (int i = 0; i < 2; ++i) {
      expect_failure(decompress_with_dictionary(compressed, dict), IoErrorKind::Other,
                     "Dictionary is corrupted");
    }
    // A shortage while the bytes are tried is a shortage, never kept as their failure: each
    // allocation failed in turn, on a dictionary not tried before, then the same call again.
    for (std::size_t n = 1;; ++n) {
      const DecompressionDictionary fresh(c.bytes);
      fail_nth_allocation(n);
      bool threw = false;
      try {
        const auto r = decompress_with_dictionary(compressed, fresh);
        (void)r;
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      if (!stop_failing()) {
        EXPECT_FALSE(threw) << n;
        break;
      }
      EXPECT_TRUE(threw) << n;
      expect_failure(decompress_with_dictionary(compressed, fresh), IoErrorKind::Other,
                     "Dictionary is corrupted");
    }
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
