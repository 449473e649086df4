/*
 * Runs the must loop with no block step, choosing the cursor count as a template argument for one
 * or two must clauses so that advance_must's pass is built for that size.
 */
#include "query/term_eval/must_loop.h"

namespace kavori::term_eval {
namespace {

// No step through decoded blocks: every step is advance_must's.
struct NoBlocks {
  // Returning nothing every time makes walk_must take advance_must for each step, so the cursors
  // see only their own calls.
  std::optional<MustStep> step(MustMatchOffer&) const { return std::nullopt; }
};

template <std::size_t N>
void collect_must_n(Clauses& must, Clauses& must_not, std::uint32_t first, MustMatchOffer& offer) {
  NoBlocks none;
  walk_must(ClauseCursors<N>(must), AnyClauses(must_not), offer, first, none);
}

}  // namespace

std::uint32_t restart_must(const AnyClauses& must, const AnyClauses& must_not, std::uint32_t from) {
  return next_must_match(must, must_not, from);
}

void collect_must_steps(Clauses& must, Clauses& must_not, std::uint32_t first,
                        MustMatchOffer& offer) {
  if (must.size() == 1) {
    collect_must_n<1>(must, must_not, first, offer);
  } else if (must.size() == 2) {
    collect_must_n<2>(must, must_not, first, offer);
  } else {
    collect_must_n<0>(must, must_not, first, offer);
  }
}

}  // namespace kavori::term_eval
