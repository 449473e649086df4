#pragma once
// The reused one-pass decompression contexts, each brought into one fixed state for the
// dictionary of the frame it decodes. Internal to the decompression files.
//
// zstd keeps state across calls on a context that changes which error a damaged frame
// reports, and even whether it is accepted: a digested dictionary counts as "cold" (and takes
// another sequence decoder) unless the previous call on the context used it too, and a call
// without one inherits the flag. So each frame is decoded by a context in one fixed state for
// its dictionary: with its own digested dictionary warm, or (a frame without one) with the
// flag clear. Its result and error are then a function of the frame and its dictionary alone,
// whatever the context decoded before. (An error can differ from what a new context with the
// dictionary cold would report; it is the same on every call.) A new context per frame would
// cost ~4.5 us (zstd probes the CPU for each).
//
// A context reaches that state by decoding NEUTRAL_FRAME with the frame's own digested
// dictionary (or with none); that costs a set of tables and is done only when the context is
// not in the state already, as DictionaryState tracks.

#include <cstdint>
#include <memory>

#include "structures/dictionary_access.h"

struct ZSTD_DCtx_s;

namespace kavori {

// What a reused context is known to hold, from the calls made on it, of what zstd keeps
// across calls. zstd compares a digest's end with that of the dictionary the context last
// began a frame with, and calls the digest cold when they differ; only a call with a digest
// ever sets the flag, and any frame that reaches a compressed block clears it. So:
//   Clear     nothing with a digest since the context was made or last decoded NEUTRAL_FRAME
//             without a dictionary: the flag is clear, and a frame without a digest finds it
//             so; such frames leave it Clear.
//   Warm(D)   NEUTRAL_FRAME decoded with digest D, then frames of D only: the context last
//             began a frame with D, which it finds warm.
//   Spent     a frame of a digest decoded on a Clear context (NEUTRAL_FRAME did not decode
//             with the digest, so the context was cleared instead): the flag may be set and
//             the digest may be warm. Ready for nothing.
// A frame of digest D on a Warm(D) context leaves it Warm(D) however it ends: one that fails
// before its first compressed block may leave the flag set, which only a frame without a
// digest would meet, and such a frame needs a Clear context; the dictionary stays the one
// the context began the frame with.
class DictionaryState {
 public:
  // Whether a frame of `dict` decodes in its fixed state on the context as it is.
  [[nodiscard]] bool ready_for(const DictionaryUse& dict) const {
    // warm_for_ is 0 outside Warm, and no digest's id is 0.
    if (dict.ddict != nullptr) return warm_for_ == dict.ddict_id;
    return kind_ == Kind::Clear;
  }
  // NEUTRAL_FRAME decoded with the digest `ddict_id`.
  void warmed(std::uint64_t ddict_id) {
    kind_ = Kind::Warm;
    warm_for_ = ddict_id;
  }
  // NEUTRAL_FRAME decoded without a dictionary.
  void cleared() {
    kind_ = Kind::Clear;
    warm_for_ = 0;
  }
  // A frame of `dict` was decoded on the context, or failed, after ready_for(dict) or one of
  // the transitions above; a frame without a digest changes nothing.
  void decoded(const DictionaryUse& dict) {
    if (dict.ddict != nullptr && kind_ == Kind::Clear) kind_ = Kind::Spent;
  }

 private:
  enum class Kind : std::uint8_t { Clear, Warm, Spent };
  Kind kind_ = Kind::Clear;     // a new context
  std::uint64_t warm_for_ = 0;  // the digest id of D in Warm(D); 0 otherwise
};

// A reused context and what it is known to hold.
struct DecodeContext {
  ZSTD_DCtx_s* dctx = nullptr;
  DictionaryState state;

  ~DecodeContext();
};
using ContextPtr = std::unique_ptr<DecodeContext>;

// An idle context, or a new one, in the fixed state for frames of `dict`; null when none can
// be brought into it (not expected from any zstd). Throws std::bad_alloc when memory runs
// short.
[[nodiscard]] ContextPtr ready_context(const DictionaryUse& dict);

// Keeps `ctx` idle for a later ready_context, once the frame decoded on it is recorded in its
// state (DictionaryState::decoded).
void give_back(ContextPtr ctx);

}  // namespace kavori
