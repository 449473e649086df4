#pragma once
// VectorScorer: a scorer over fixed (doc, score) lists, standing in for posting lists when
// query code is tested apart from the storage formats.
//
//   auto s = VectorScorer::make({1, 4, 7}, 2.0f);  // docs 1, 4, 7, each scoring 2
//
// With ascending docs it keeps the scorer contract exactly. Given docs that do not ascend
// it reports them as listed (advance may go down), and with `Seek::FromStart` its seek
// scans from the first entry, so a parent's own progress guarantees can be tested against
// children that break the contract.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "query/query.h"

namespace kavori::testing {

class VectorScorer final : public Scorer {
 public:
  struct Posting {
    std::uint32_t doc;
    float score;
  };
  enum class Seek { FromCurrent, FromStart };

  explicit VectorScorer(std::vector<Posting> postings, Seek mode = Seek::FromCurrent,
                        std::uint32_t hint = 0)
      : postings_(std::move(postings)), mode_(mode), hint_(hint) {}

  static std::unique_ptr<VectorScorer> make(const std::vector<std::uint32_t>& docs,
                                            float score = 1.0f, Seek mode = Seek::FromCurrent) {
    std::vector<Posting> p;
    p.reserve(docs.size());
    for (std::uint32_t d : docs) p.push_back({d, score});
    return std::make_unique<VectorScorer>(std::move(p), mode);
  }

  [[nodiscard]] std::uint32_t doc() const override {
    return pos_ < postings_.size() ? postings_[pos_].doc : TERMINATED;
  }
  [[nodiscard]] float score() override {
    return pos_ < postings_.size() ? postings_[pos_].score : 0.0f;
  }
  std::uint32_t advance() override {
    ++advances_;
    if (pos_ < postings_.size()) ++pos_;
    return doc();
  }
  std::uint32_t seek(std::uint32_t target) override {
    seek_targets_.push_back(target);
    if (mode_ == Seek::FromStart) pos_ = 0;
    while (pos_ < postings_.size() && postings_[pos_].doc < target) ++pos_;
    return doc();
  }
  [[nodiscard]] std::uint32_t size_hint() const override { return hint_; }

  // What the scorer was asked, for tests of the parents' call patterns.
  [[nodiscard]] const std::vector<std::uint32_t>& seek_targets() const { return seek_targets_; }
  [[nodiscard]] std::size_t advances() const { return advances_; }

 private:
  std::vector<Posting> postings_;
  Seek mode_;
  std::uint32_t hint_;
  std::size_t pos_ = 0;
  std::vector<std::uint32_t> seek_targets_;
  std::size_t advances_ = 0;
};

}  // namespace kavori::testing
