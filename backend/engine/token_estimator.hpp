#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace veltrin::engine {

// Counts the tokens a model would see for a text. Every count is a full
// recount; the empty text counts 0.
class TokenEstimator {
 public:
  virtual ~TokenEstimator() = default;
  virtual std::string_view name() const = 0;
  // Whether the count is the model's own token count rather than an upper estimate.
  virtual bool exact() const = 0;
  virtual std::int64_t count(std::string_view text) const = 0;
};

inline constexpr std::string_view CONSERVATIVE_ESTIMATOR_NAME = "conservative_utf8";

// Needs no tokenizer: a Wide or Fullwidth character counts 1 token, all other
// characters together count one token per started 4 bytes of their UTF-8
// form. Ill-formed bytes count as bytes of other characters.
class ConservativeTokenEstimator final : public TokenEstimator {
 public:
  std::string_view name() const override { return CONSERVATIVE_ESTIMATOR_NAME; }
  bool exact() const override { return false; }
  std::int64_t count(std::string_view text) const override;
};

const ConservativeTokenEstimator& conservative_token_estimator();

// Whether the model would be counted with an OpenAI BPE encoding, were a BPE
// tokenizer available.
bool is_bpe_compatible_model(std::string_view provider_id, std::string_view model_id);

class BpeEncoding;

// Counts with a byte-pair encoding, times a safety margin, rounded up.
class BpeTokenEstimator final : public TokenEstimator {
 public:
  BpeTokenEstimator(std::shared_ptr<const BpeEncoding> encoding, std::string name, bool exact, double margin = 1.0);
  std::string_view name() const override { return name_; }
  bool exact() const override { return exact_; }
  std::int64_t count(std::string_view text) const override;

 private:
  std::shared_ptr<const BpeEncoding> encoding_;
  std::string name_;
  bool exact_;
  double margin_;
};

// The estimator for a seat's model: the model's own encoding when the
// tokenizer knows it ("bpe:<encoding>", exact), o200k_base with a 1.2 margin
// for other BPE-compatible models ("bpe:o200k_base_compatible"), and the
// conservative estimator for everything else or when the rank files are
// missing; the estimator's name tells which rule produced a run's figures.
std::shared_ptr<const TokenEstimator> choose_token_estimator(std::string_view provider_id,
                                                             std::string_view model_id);

}  // namespace veltrin::engine
