#include "structures/decode_context.h"

#include "structures/zstd_memory.h"
#include "util/idle_objects.h"

namespace kavori {
namespace {

// A frame of one compressed block with one sequence and tables of its own, made by zstd from
// "b" and 31 "a"s.
constexpr std::uint8_t NEUTRAL_FRAME[] = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x20, 0x45, 0x00, 0x00,
                                          0x10, 0x62, 0x61, 0x01, 0x00, 0x22, 0xC0, 0x02};
constexpr std::size_t NEUTRAL_CONTENT = 32;

constinit IdleObjects<DecodeContext> idle_contexts;

bool decode_neutral(ZSTD_DCtx* ctx, const ZSTD_DDict* ddict) {
  std::uint8_t scratch[NEUTRAL_CONTENT];
  const std::size_t rc =
      ddict != nullptr ? ZSTD_decompress_usingDDict(ctx, scratch, sizeof scratch, NEUTRAL_FRAME,
                                                    sizeof NEUTRAL_FRAME, ddict)
                       : ZSTD_decompress_usingDict(ctx, scratch, sizeof scratch, NEUTRAL_FRAME,
                                                   sizeof NEUTRAL_FRAME, nullptr, 0);
  return rc == NEUTRAL_CONTENT;
}

// Brings `ctx` into the fixed state for frames of `dict`; false if it cannot. Should
// NEUTRAL_FRAME not decode with the digest, it is decoded without one, which leaves the
// digest cold for the frame, the same every time as well.
bool make_ready(DecodeContext& ctx, const DictionaryUse& dict) {
  if (ctx.state.ready_for(dict)) return true;
  if (dict.ddict != nullptr && decode_neutral(ctx.dctx, dict.ddict)) {
    ctx.state.warmed(dict.ddict_id);
    return true;
  }
  if (!decode_neutral(ctx.dctx, nullptr)) return false;
  ctx.state.cleared();
  return true;
}

}  // namespace

DecodeContext::~DecodeContext() { ZSTD_freeDCtx(dctx); }

ContextPtr ready_context(const DictionaryUse& dict) {
  ContextPtr ctx = idle_contexts.take();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!ctx) {
      ctx = std::make_unique<DecodeContext>();
      ctx->dctx = new_decompression_context();
    }
    if (make_ready(*ctx, dict)) return ctx;
    // Not expected from any zstd; start again from a context made anew.
    ctx.reset();
  }
  return nullptr;
}

void give_back(ContextPtr ctx) { idle_contexts.give_back(std::move(ctx)); }

}  // namespace kavori
