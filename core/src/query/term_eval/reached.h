#pragma once
// What one run of the term evaluation reached: how many times it entered each of its
// algorithms, and how far each went. Counted per scorer at the entry and exit of each
// algorithm (and by the block walks in a register), never per posting, so that the tests
// that are there to reach an algorithm can show that they did.

#include <array>
#include <cstddef>
#include <cstdint>

namespace kavori::term_eval {

enum class Algorithm : std::uint8_t {
  MustSteps,       // the must loop, every step by the cursors' calls (must_loop.h)
  TwoMustMerge,    // two must clauses block against block (must_intersection.h)
  MustButNotWalk,  // one must clause against one must-not clause (must_not_exclusion.h)
  ShouldWindows,   // should clauses a window at a time (should_windows.h)
  ShouldSteps,     // should clauses beside must-not clauses, document at a time (should_steps.h)
  MaxScore,        // should clauses once pruning can start (max_score.h)
};
inline constexpr std::size_t ALGORITHMS = 6;

class Reached {
 public:
  // The algorithm was entered and did `work` units of its own: the steps through decoded
  // blocks for the two block walks, windows for the windows, matches offered for the
  // should steps, documents drawn for MaxScore (0 for the must steps).
  void add(Algorithm a, std::uint64_t work) {
    ++runs_[index(a)];
    work_[index(a)] += work;
  }

  // How many times the algorithm was entered.
  [[nodiscard]] std::uint64_t runs(Algorithm a) const { return runs_[index(a)]; }
  // The units of its own work it did, over all its runs.
  [[nodiscard]] std::uint64_t work(Algorithm a) const { return work_[index(a)]; }

  void add(const Reached& other) {
    for (std::size_t i = 0; i < ALGORITHMS; ++i) {
      runs_[i] += other.runs_[i];
      work_[i] += other.work_[i];
    }
  }

 private:
  [[nodiscard]] static std::size_t index(Algorithm a) { return static_cast<std::size_t>(a); }

  std::array<std::uint64_t, ALGORITHMS> runs_{};
  std::array<std::uint64_t, ALGORITHMS> work_{};
};

}  // namespace kavori::term_eval
