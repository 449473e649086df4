#pragma once
// Off the read path: held by IndexConfig::merge_policy; no query reaches it.
// Merge policies: which segments of an index would be merged together.
//
// The reading side carries a policy in its IndexConfig but never asks it anything; the policy
// is kept so that a writer sharing these settings proposes the same merges.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kavori {

// What a policy knows of one segment; built and owned by the caller.
struct SegmentInfo {
  std::string segment_id;        // the segment's id as text
  std::uint32_t num_docs = 0;    // documents in the segment
  std::uint64_t size_bytes = 0;  // total size of its files; not read by TieredMergePolicy
};

// One proposed merge: at least two segment ids, in ascending order of document count.
struct MergeCandidate {
  std::vector<std::string> segment_ids;

  bool operator==(const MergeCandidate&) const = default;
};

// Policies are immutable values; every operation may be called from many threads at once.
class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  // Appends a readable one-line description of the policy and its settings to `out`.
  virtual void debug_format(std::string& out) const = 0;
  // The proposed merges for `segments`; pure.
  [[nodiscard]] virtual std::vector<MergeCandidate> find_merges(
      std::span<const SegmentInfo> segments) const = 0;
  // A new owned copy of the policy.
  [[nodiscard]] virtual std::unique_ptr<MergePolicy> clone_box() const = 0;

  // The text of debug_format.
  [[nodiscard]] std::string debug_string() const {
    std::string out;
    debug_format(out);
    return out;
  }
};

// Groups segments into tiers by document count: tier 0 holds the segments of at most
// `tier_floor` documents, and each further tier `tier_factor` times larger counts. A tier
// with at least `segments_per_tier` segments proposes its `max_merge_at_once` smallest
// segments, if together they hold at most `max_merged_docs` documents; otherwise nothing
// (no smaller selection is tried). At most one candidate per tier; the order of the tiers in
// the result follows a randomly seeded map and differs from run to run.
//
// The tier of a segment with n > tier_floor documents is floor(ln(n / tier_floor) /
// ln(tier_factor)) + 1, computed in double precision, so its boundaries are those of the
// floating-point quotient: with the defaults 1000000 documents is tier 3 (the quotient is
// 2.9999999999999996) and 1000001 tier 4. A negative or undefined quotient counts as 0, and
// an infinite or huge one gives the largest tier, so odd settings never overflow.
class TieredMergePolicy final : public MergePolicy {
 public:
  std::size_t segments_per_tier = 10;
  std::size_t max_merge_at_once = 10;
  double tier_factor = 10.0;
  std::uint32_t tier_floor = 1000;
  std::uint32_t max_merged_docs = 5000000;

  // "TieredMergePolicy { segments_per_tier: 10, max_merge_at_once: 10, tier_factor: 10.0,
  // tier_floor: 1000, max_merged_docs: 5000000 }" for the defaults.
  void debug_format(std::string& out) const override;
  [[nodiscard]] std::vector<MergeCandidate> find_merges(
      std::span<const SegmentInfo> segments) const override;
  [[nodiscard]] std::unique_ptr<MergePolicy> clone_box() const override;

  // The tier of a segment of `num_docs` documents, given ln(tier_factor).
  [[nodiscard]] std::uint64_t tier_of(std::uint32_t num_docs, double ln_factor) const;
};

// Formats a double as a readable number that always shows it is a float: shortest
// round-trip digits, a ".0" on integral values, exponent form outside [1e-4, 1e16).
void append_float(std::string& out, double v);

}  // namespace kavori
