#pragma once
// Prefix-compressed keys, as the term dictionary stores them in its block index and in its
// data blocks: their order, the one decoder of an entry's key part, and the comparison of a
// run of such keys with a sought key, made without building them.
//
// An entry's key part:
//   varint shared       bytes kept of the previous entry's key; at most its length are kept
//                       (a larger value is not an error: the whole previous key is taken)
//   varint suffix_len
//   suffix_len bytes    the rest of the key
// The entry's key is the first min(shared, length of the previous key) bytes of the previous
// key, then the suffix; the key before the first entry of a run is empty (or a key the caller
// names, for a run that starts in the middle).
//
// Invariants: keys are ordered bytewise (unsigned bytes; a proper prefix sorts first);
// PrefixKeys alone applies the clamp of `shared`, so every reader of key parts sees the same
// key lengths; nothing here reads past the end it is given or allocates. Plain values, owned
// by one walk at a time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "byte_reader.h"

namespace kavori {

// Bytewise order: unsigned bytes, and a proper prefix sorts first.
[[nodiscard]] inline int compare_keys(std::span<const std::uint8_t> a,
                                      std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// One entry's key part, decoded: the key is the first `keep` bytes of the previous key, then
// the suffix (which views the bytes it was read from).
struct KeyPart {
  std::size_t keep = 0;  // `shared`, at most the previous key's length
  const std::uint8_t* suffix = nullptr;
  std::size_t suffix_len = 0;

  [[nodiscard]] std::size_t key_len() const { return keep + suffix_len; }
};

// The key parts of a run of entries, read in order: it keeps the length of the previous key,
// by which each `shared` is clamped.
class PrefixKeys {
 public:
  // After a key of `previous_len` bytes (0: the start of a run).
  explicit PrefixKeys(std::size_t previous_len = 0) : previous_len_(previous_len) {}

  // Reads the key part at `p` into `part` and moves past it: Ok, or what failed (Cut also for
  // a suffix past `end`; vint_error gives the error), `part` and the previous length then
  // unchanged. So a key is at most the previous key's length plus its suffix.
  [[nodiscard, gnu::always_inline]] VintStatus read(const std::uint8_t*& p, const std::uint8_t* end,
                                                    KeyPart& part) {
    std::uint64_t shared;
    std::uint64_t suffix_len;
    if (const VintStatus s = try_read_vint_status(p, end, shared); s != VintStatus::Ok) return s;
    if (const VintStatus s = try_read_vint_status(p, end, suffix_len); s != VintStatus::Ok) {
      return s;
    }
    if (suffix_len > static_cast<std::uint64_t>(end - p)) return VintStatus::Cut;
    part.keep = shared < previous_len_ ? static_cast<std::size_t>(shared) : previous_len_;
    part.suffix = p;
    part.suffix_len = static_cast<std::size_t>(suffix_len);
    p += part.suffix_len;
    previous_len_ = part.key_len();
    return VintStatus::Ok;
  }

  // The length of the key read last (or of the key the run started after).
  [[nodiscard]] std::size_t previous_len() const { return previous_len_; }

 private:
  std::size_t previous_len_;
};

// The comparison of a run of prefix-compressed keys with `key`, one entry at a time and in
// order: the data blocks' entries, for both block scans, and the block index's entries after
// a restart. The entry keys are never built. Each is compared with `key` through `match`, the
// length of the common prefix of the previous entry's key and `key`, and the previous key's
// order: an entry that keeps more than `match` bytes of the previous key keeps the byte at
// position `match` where that key parts from `key` (or, when `key` is a proper prefix of it,
// all of `key` and more), so it is ordered as that key is; only entries that keep at most
// `match` bytes compare their suffix, from the byte where they part from the previous key.
// (The previous key never equals `key` there: then `match` is its whole length.)
class KeyMatch {
 public:
  // After an empty key.
  explicit KeyMatch(std::span<const std::uint8_t> key) : key_(key), order_(key.empty() ? 0 : -1) {}

  // Starts after the whole key `previous` instead; returns its order (as step does).
  int restart(std::span<const std::uint8_t> previous) {
    const std::size_t n = std::min(previous.size(), key_.size());
    std::size_t same = 0;
    while (same < n && previous[same] == key_[same]) ++same;
    match_ = same;
    if (same < n) {
      order_ = previous[same] < key_[same] ? -1 : 1;
    } else {
      order_ = previous.size() == key_.size() ? 0 : previous.size() < key_.size() ? -1 : 1;
    }
    return order_;
  }

  // The next entry, its key part read by PrefixKeys (so `part.keep` is at most the previous
  // key's length): -1 when its key is smaller than `key`, 0 when equal, 1 when greater.
  [[nodiscard, gnu::always_inline]] int step(const KeyPart& part) {
    const std::size_t shared = part.keep;
    // Most entries keep more than `match_` bytes of the previous key and are ordered with no
    // comparison: laid out as the rarer path, the comparison took a cached lookup (64 entries
    // a block) from 565 to 555 ns.
    if (shared <= match_) [[unlikely]] {
      const std::uint8_t* const suffix = part.suffix;
      const std::size_t suffix_size = part.suffix_len;
      const std::uint8_t* const rest = key_.data() + shared;
      const std::size_t rest_size = key_.size() - shared;
      const std::size_t n = std::min(rest_size, suffix_size);
      std::size_t same = 0;
      while (same < n && suffix[same] == rest[same]) ++same;
      match_ = shared + same;
      if (same < n) {
        order_ = suffix[same] < rest[same] ? -1 : 1;
      } else if (suffix_size == rest_size) {
        order_ = 0;
      } else {
        order_ = suffix_size < rest_size ? -1 : 1;
      }
    }
    return order_;
  }

 private:
  std::span<const std::uint8_t> key_;
  std::size_t match_ = 0;  // common prefix of the previous entry's key and `key`
  int order_;              // the previous entry's key against `key`
};

}  // namespace kavori
