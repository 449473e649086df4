#include "structures/block_index.h"

#include <algorithm>
#include <string>

#include "byte_reader.h"
#include "structures/key_match.h"

namespace kavori {
namespace {

// The entries start after the u32 count.
constexpr std::size_t ENTRIES_AT = 4;
// The smallest encoding of an entry: four one-byte varints (an empty suffix). It bounds the
// entries a region can hold, and so the room the survey takes for them.
constexpr std::size_t MIN_BLOCK_ENTRY_LEN = 4;

// The one decoder of block-index entries: it reads them in order from a place in the region,
// after a key of known length, keeping the clamp of each `shared` (through PrefixKeys) and the
// read offset. It never reads past the region.
class EntryCursor {
 public:
  // At `at` in `region`, after a key of `previous_len` bytes.
  EntryCursor(std::span<const std::uint8_t> region, std::size_t at, std::size_t previous_len)
      : begin_(region.data()),
        p_(region.data() + std::min(at, region.size())),
        end_(region.data() + region.size()),
        keys_(previous_len) {}

  // Reads the entry at the read offset whole: its key part, then its block's offset and
  // length. Ok, or what failed (vint_error gives the error).
  [[nodiscard, gnu::always_inline]] VintStatus next() {
    // Read through locals: the out-of-line varint path takes their addresses, and a member
    // whose address is taken is reloaded after every byte the walks store.
    const std::uint8_t* p = p_;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    VintStatus s = keys_.read(p, end_, part_);
    if (s == VintStatus::Ok) s = try_read_vint_status(p, end_, offset);
    if (s == VintStatus::Ok) s = try_read_vint_status(p, end_, length);
    p_ = p;
    offset_ = offset;
    length_ = length;
    return s;
  }

  // Reads only the key part of the entry that starts at `at`, the place where an earlier walk
  // found the entry before it (the one read last) to end; its block's range is left unread.
  [[nodiscard, gnu::always_inline]] VintStatus key_part_at(std::size_t at) {
    if (at > static_cast<std::size_t>(end_ - begin_)) return VintStatus::Cut;
    const std::uint8_t* p = begin_ + at;
    const VintStatus s = keys_.read(p, end_, part_);
    p_ = p;
    return s;
  }

  // The entry read last: its key part, key length and block range.
  [[nodiscard]] const KeyPart& part() const { return part_; }
  [[nodiscard]] std::size_t key_len() const { return keys_.previous_len(); }
  [[nodiscard]] std::uint64_t offset() const { return offset_; }
  [[nodiscard]] std::uint64_t length() const { return length_; }
  // The read offset: after next(), where the entry read last ends.
  [[nodiscard]] std::size_t read() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  const std::uint8_t* begin_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  PrefixKeys keys_;
  KeyPart part_;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
};

// Which entries are restarts when not all of them can be: the first, then each one whose
// cost the region bytes read through it pay for, within the budget.
struct RestartRule {
  BlockIndexBuilder::Budget budget;
  std::uint64_t spent = 0;

  [[nodiscard]] bool take(std::size_t read, std::size_t key_len) {
    const std::uint64_t cost = BlockIndexBuilder::restart_cost(key_len);
    if (spent != 0 && !budget.pays_for(spent + cost, read)) return false;
    spent += cost;
    return true;
  }
};

// The rule's one walk over the first `entries` entries of `region`: feeds each to the rule,
// then calls on_restart(i, start, cursor) for an entry it takes (`start`: where the entry
// starts) and on_other(i, cursor) for any other, the cursor on that entry. The counting and
// the building of restarts both run it, so that they decide alike. False where the cursor
// fails (bytes other than those surveyed) or a callback returns false.
template <class OnRestart, class OnOther>
[[nodiscard]] bool walk_rule(std::span<const std::uint8_t> region, std::size_t entries,
                             BlockIndexBuilder::Budget budget, OnRestart&& on_restart,
                             OnOther&& on_other) {
  EntryCursor cursor(region, ENTRIES_AT, 0);
  RestartRule rule{budget, 0};
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t start = cursor.read();
    if (cursor.next() != VintStatus::Ok) return false;
    const bool taken = rule.take(cursor.read(), cursor.key_len());
    if (!(taken ? on_restart(i, start, cursor) : on_other(i, cursor))) return false;
  }
  return true;
}

// A build whose walk does not meet what the survey sized: the bytes are not those surveyed.
IoError walks_disagree() { return invalid_data("Block index entries differ from those surveyed"); }

}  // namespace

// ---- BlockIndexBuilder ----

IoResult<BlockIndexBuilder> BlockIndexBuilder::survey(std::span<const std::uint8_t> region,
                                                      Budget budget) {
  if (region.size() < ENTRIES_AT) return std::unexpected(fill_buffer_eof());
  const std::uint32_t num_blocks = load_u32_le(region.data());

  BlockIndexBuilder builder;
  builder.budget_ = budget;
  // The entries the bytes can hold: the room taken, and as many as the walk writes. A count
  // beyond them fails at the entry after them, where the bytes run out, if not before.
  const std::size_t room =
      std::min<std::size_t>(num_blocks, (region.size() - ENTRIES_AT) / MIN_BLOCK_ENTRY_LEN);
  BlockIndex::Slot* const slots = builder.slots_.extend(room);
  // Every entry a restart, while they all fit the budget of the whole region: their records
  // as the entries go (where each ends), their keys placed and built by build.
  BlockIndex::Restart* const restarts = builder.all_restarts_.extend(room + 1);
  std::uint64_t all_cost = 0;
  std::size_t key_bytes = 0;
  EntryCursor cursor(region, ENTRIES_AT, 0);
  for (std::size_t i = 0; i < room; ++i) {
    if (const VintStatus s = cursor.next(); s != VintStatus::Ok) {
      return std::unexpected(vint_error(s));
    }
    // Each key is at most the bytes read, and the sums stop growing past the budget: none
    // below overflows.
    const std::size_t key_len = cursor.key_len();
    if (budget.pays_for(all_cost, region.size())) {
      all_cost += restart_cost(key_len);
      restarts[i].next_at = cursor.read();
      restarts[i].entry = static_cast<std::uint32_t>(i);
      key_bytes += key_len;
    }
    // Its restart is itself while every entry is one; the rule's restarts are set by build.
    slots[i] = BlockIndex::Slot{cursor.offset(), static_cast<std::uint32_t>(cursor.length()),
                                static_cast<std::uint32_t>(i)};
  }
  if (room < num_blocks) {
    // Fewer than MIN_BLOCK_ENTRY_LEN bytes are left: this entry cannot be read whole.
    const VintStatus s = cursor.next();
    return std::unexpected(s == VintStatus::Ok ? fill_buffer_eof() : vint_error(s));
  }
  builder.end_ = cursor.read();
  if (budget.pays_for(all_cost, region.size())) {
    restarts[room].next_at = builder.end_;
    restarts[room].entry = static_cast<std::uint32_t>(room);
    builder.restarts_ = room;
    builder.key_bytes_ = key_bytes;
    return builder;
  }
  builder.all_restarts_ = {};
  std::size_t rule_restarts = 0;
  std::size_t rule_key_bytes = 0;
  const bool counted = walk_rule(
      region, room, budget,
      [&](std::size_t, std::size_t, const EntryCursor& c) {
        ++rule_restarts;
        rule_key_bytes += c.key_len();
        return true;
      },
      [](std::size_t, const EntryCursor&) { return true; });
  if (!counted) return std::unexpected(walks_disagree());
  builder.restarts_ = rule_restarts;
  builder.key_bytes_ = rule_key_bytes;
  return builder;
}

IoResult<BlockIndex> BlockIndexBuilder::build(std::span<const std::uint8_t> region) && {
  if (region.size() < end_) return std::unexpected(walks_disagree());
  BlockIndex index;
  index.region_ = region.first(end_);
  index.slots_ = std::move(slots_);
  const std::size_t n = index.slots_.size();
  const std::size_t room = key_bytes_;
  std::uint8_t* const keys = index.keys_.extend(room);
  std::size_t written = 0;  // key bytes

  if (!all_restarts_.empty()) {
    // Each key is the first `keep` bytes of the one before it, then its suffix; the records
    // give where each entry starts, so only key parts are read.
    index.restarts_ = std::move(all_restarts_);
    BlockIndex::Restart* const restarts = index.restarts_.data();
    EntryCursor cursor(index.region_, ENTRIES_AT, 0);
    std::size_t previous = 0;  // where the previous key starts
    for (std::size_t i = 0; i < n; ++i) {
      if (cursor.key_part_at(i == 0 ? ENTRIES_AT : restarts[i - 1].next_at) != VintStatus::Ok) {
        return std::unexpected(walks_disagree());
      }
      // Copied out: the byte stores below could alias the cursor.
      const KeyPart part = cursor.part();
      const std::size_t key_len = part.key_len();
      if (key_len > room - written) return std::unexpected(walks_disagree());
      std::uint8_t* const out = keys + written;
      // Keys are short: a plain loop beats a library call per part. `keep` is at most the
      // previous key's length.
      for (std::size_t k = 0; k < part.keep; ++k) out[k] = keys[previous + k];
      for (std::size_t k = 0; k < part.suffix_len; ++k) out[part.keep + k] = part.suffix[k];
      restarts[i].key_start = written;
      previous = written;
      written += key_len;
    }
    if (written != room) return std::unexpected(walks_disagree());
    restarts[n].key_start = written;
    return index;
  }

  const std::size_t records = restarts_;
  BlockIndex::Restart* const restarts = index.restarts_.extend(records + 1);
  BlockIndex::Slot* const slots = index.slots_.data();
  std::size_t r = 0;          // restarts
  std::size_t run_start = 0;  // where the entries after the last restart start
  // The previous entry's key: a restart's, built, or in `running`, which follows the keys
  // between restarts. Each restart copies at most its key; `running` takes at most the
  // first key after a restart whole (at most that restart's key), then only suffixes.
  const std::uint8_t* previous = nullptr;
  bool previous_running = false;
  std::vector<std::uint8_t> running;
  const bool walked = walk_rule(
      index.region_, n, budget_,
      [&](std::size_t i, std::size_t start, const EntryCursor& c) {
        const KeyPart& part = c.part();
        if (r == records || part.key_len() > room - written) return false;
        std::uint8_t* const out = keys + written;
        std::copy_n(previous, part.keep, out);
        std::copy_n(part.suffix, part.suffix_len, out + part.keep);
        if (r != 0) index.longest_run_ = std::max(index.longest_run_, start - run_start);
        restarts[r++] = BlockIndex::Restart{written, c.read(), static_cast<std::uint32_t>(i)};
        written += part.key_len();
        previous = out;
        previous_running = false;
        run_start = c.read();
        slots[i].restart = static_cast<std::uint32_t>(r - 1);
        return true;
      },
      [&](std::size_t i, const EntryCursor& c) {
        if (r == 0) return false;  // the rule takes the first entry
        const KeyPart& part = c.part();
        if (previous_running) {
          running.resize(part.keep);
        } else {
          running.assign(previous, previous + part.keep);
        }
        running.insert(running.end(), part.suffix, part.suffix + part.suffix_len);
        previous = running.data();
        previous_running = true;
        slots[i].restart = static_cast<std::uint32_t>(r - 1);
        return true;
      });
  if (!walked || r != records || written != room) return std::unexpected(walks_disagree());
  index.longest_run_ = std::max(index.longest_run_, end_ - run_start);
  restarts[r] = BlockIndex::Restart{written, end_, static_cast<std::uint32_t>(n)};
  return index;
}

// ---- BlockIndex ----

void BlockIndex::first_key(std::size_t i, std::vector<std::uint8_t>& out) const {
  const std::size_t r = slots_[i].restart;
  const auto key = restart_key(r);
  out.assign(key.begin(), key.end());
  EntryCursor cursor(region_, restarts_[r].next_at, key.size());
  for (std::size_t at = restarts_[r].entry; at < i; ++at) {
    if (cursor.next() != VintStatus::Ok) break;  // read at build
    const KeyPart& part = cursor.part();
    out.resize(part.keep);
    out.insert(out.end(), part.suffix, part.suffix + part.suffix_len);
  }
}

std::optional<std::size_t> BlockIndex::last_at_most(std::span<const std::uint8_t> key,
                                                    std::size_t start, std::size_t end) const {
  // The restarts whose entries lie in [start, end]: [lo, slots_[end].restart].
  const std::size_t before = slots_[start].restart;  // the last at or before start
  std::size_t lo = before + (restarts_[before].entry < start ? 1 : 0);
  // `lo` becomes the first of them whose key is greater than `key`.
  const std::size_t first = lo;
  std::size_t count = slots_[end].restart + 1 - lo;
  while (count > 0) {
    const std::size_t half = count / 2;
    if (compare_keys(key, restart_key(lo + half)) < 0) {
      count = half;
    } else {
      lo += half + 1;
      count -= half + 1;
    }
  }
  if (lo != first) {
    // A restart in range is <= key; the entries after it, up to the next restart (greater,
    // or past `end`), may be too.
    const std::size_t r = lo - 1;
    const std::size_t at = restarts_[r].entry;
    if (at == end || restarts_[r + 1].entry == at + 1) return at;
    return scan_from(key, r, start, end);
  }
  // No restart in range is <= key: only the entries from `start` up to the next restart may
  // be, decoded from the restart before `start`.
  if (restarts_[before].entry == start) return std::nullopt;
  return scan_from(key, before, start, end);
}

std::optional<std::size_t> BlockIndex::scan_from(std::span<const std::uint8_t> key, std::size_t r,
                                                 std::size_t start, std::size_t end) const {
  KeyMatch match(key);
  std::size_t at = restarts_[r].entry;
  const auto restart = restart_key(r);
  int order = match.restart(restart);
  std::optional<std::size_t> found;
  if (at >= start) {
    if (order > 0) return found;
    found = at;
  }
  const std::size_t last = std::min(end, std::size_t{restarts_[r + 1].entry} - 1);
  EntryCursor cursor(region_, restarts_[r].next_at, restart.size());
  while (at < last) {
    ++at;
    if (cursor.next() != VintStatus::Ok) break;  // read at build
    order = match.step(cursor.part());
    if (at >= start) {
      if (order > 0) break;
      found = at;
    }
  }
  return found;
}

}  // namespace kavori
