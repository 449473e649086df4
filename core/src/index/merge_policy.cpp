/*
 * Implements the tiered merge policy and the float formatting its description uses. find_merges
 * sorts segments into tiers with tier_of, then in each tier large enough sorts by document count
 * and proposes the smallest ones if their sum stays within max_merged_docs. debug_format writes
 * the five settings, with tier_factor through append_float so it always reads as a float. The
 * methods only read the settings and their own locals, so one policy value can be queried from
 * several threads.
 */
#include "index/merge_policy.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "util/siphash.h"

namespace kavori {

// Example: 1234.5 gives "1.2345e+03", so digits is "12345" and exp 3; five digits with exp + 1 = 4
// take the last branch and give "1234.5".
void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  // The sign is written before the special cases, so -0.0 prints "-0.0" and negative infinity
  // "-inf"; NaN is written without a sign.
  if (std::signbit(v)) out += '-';
  v = std::fabs(v);
  if (std::isinf(v)) {
    out += "inf";
    return;
  }
  if (v == 0.0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits with their decimal exponent: d.ddde[+-]XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // std::atoi reads "+03" as 3 and "-05" as -5, so the exponent sign needs no handling of its own.
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // Example: 1e20 has digits "1" and exp 20 and prints "1e20"; 2.5e-7 prints "2.5e-7".
  if (v < 1e-4 || v >= 1e16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp);
    return;
  }
  const auto n = static_cast<int>(digits.size());
  // Example: 0.00012 has digits "12" and exp -4, giving "0." then three zeros then "12".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(exp + 1 - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp + 1));
  }
}

void TieredMergePolicy::debug_format(std::string& out) const {
  out += "TieredMergePolicy { segments_per_tier: ";
  out += std::to_string(segments_per_tier);
  out += ", max_merge_at_once: ";
  out += std::to_string(max_merge_at_once);
  out += ", tier_factor: ";
  append_float(out, tier_factor);
  out += ", tier_floor: ";
  out += std::to_string(tier_floor);
  out += ", max_merged_docs: ";
  out += std::to_string(max_merged_docs);
  out += " }";
}

// Example with the defaults: 50000 documents gives ln(50) / ln(10) = 1.69..., floor 1, tier 2;
// 1000 documents or fewer stay in tier 0.
std::uint64_t TieredMergePolicy::tier_of(std::uint32_t num_docs, double ln_factor) const {
  if (num_docs <= tier_floor) return 0;
  const double q =
      std::log(static_cast<double>(num_docs) / static_cast<double>(tier_floor)) / ln_factor;
  const double t = std::floor(q);
  // The quotient is negative when tier_factor is below 1, and NaN when tier_factor is NaN; both
  // give tier 1, as if the floor were 0.
  if (!(t >= 0.0)) return 1;  // negative or NaN
  // 2^64 as a double; every double below it converts, and adding 1 cannot overflow.
  constexpr double LIMIT = 18446744073709551616.0;
  if (t >= LIMIT) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(t) + 1;
}

std::vector<MergeCandidate> TieredMergePolicy::find_merges(
    std::span<const SegmentInfo> segments) const {
  std::vector<MergeCandidate> candidates;
  // Fewer than two segments can never form a candidate, which needs at least two ids.
  if (segments.size() < 2) return candidates;
  const double ln_factor = std::log(tier_factor);

  std::unordered_map<std::uint64_t, std::vector<const SegmentInfo*>, SeededIntHash> tiers;
  // The pointers refer into `segments`, which outlives the map; the candidates copy the ids, so
  // nothing points into the input once the call returns.
  for (const SegmentInfo& s : segments) tiers[tier_of(s.num_docs, ln_factor)].push_back(&s);

  for (auto& [tier, group] : tiers) {
    if (group.size() < segments_per_tier) continue;
    // Stable, so segments of equal size keep the order in which the caller passed them, and the
    // choice among equal sizes is the same on every call.
    std::stable_sort(group.begin(), group.end(), [](const SegmentInfo* a, const SegmentInfo* b) {
      return a->num_docs < b->num_docs;
    });
    const std::size_t take = std::min(group.size(), max_merge_at_once);
    if (take < 2) continue;  // also covers max_merge_at_once of 0 and 1
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < take; ++i) total += group[i]->num_docs;
    // The sum is 64-bit, so adding up to max_merge_at_once 32-bit counts cannot overflow before
    // the comparison.
    if (total > max_merged_docs) continue;
    MergeCandidate& c = candidates.emplace_back();
    c.segment_ids.reserve(take);
    for (std::size_t i = 0; i < take; ++i) c.segment_ids.push_back(group[i]->segment_id);
  }
  return candidates;
}

// A plain copy of all five settings; the policy holds no other state.
std::unique_ptr<MergePolicy> TieredMergePolicy::clone_box() const {
  return std::make_unique<TieredMergePolicy>(*this);
}

}  // namespace kavori
