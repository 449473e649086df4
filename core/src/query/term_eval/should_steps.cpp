#include "query/term_eval/should_steps.h"

#include "query/match_steps.h"
#include "query/term_eval/entry_bar.h"

namespace kavori::term_eval {
namespace {

// Should and must-not clauses, and no must clause, as the match steps take them.
struct ShouldLists {
  Clauses& should_list;
  Clauses& must_not_list;

  [[nodiscard]] static NoCursors must() { return {}; }
  [[nodiscard]] AnyClauses should() const { return AnyClauses(should_list); }
  [[nodiscard]] AnyClauses must_not() const { return AnyClauses(must_not_list); }
};

}  // namespace

bool collect_should_steps(Clauses& should, Clauses& must_not, std::uint32_t first,
                          std::optional<double> lowest_bound, TopKCollector& collector,
                          std::uint64_t& matches) {
  const ShouldLists lists{should, must_not};
  EntryBar bar(should.size(), collector);
  for (std::uint32_t d = first; d != TERMINATED; d = advance_match(lists, d)) {
    collector.collect(d, match_score(lists, d));
    ++matches;
    if (!lowest_bound) continue;
    bar.refresh(collector);
    if (!bar.would_enter(*lowest_bound)) {
      advance_match(lists, d);  // the cursors stand at or above the next match
      return true;
    }
  }
  return false;
}

}  // namespace kavori::term_eval
