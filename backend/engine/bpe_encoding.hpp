#pragma once

// Byte-pair encodings of the OpenAI model family (cl100k_base, o200k_base),
// read from the rank files the tiktoken package ships: the text is split by
// the encoding's pattern and each piece merged by rank, exactly as the
// reference encoder does. Only counting is needed, so token ids are not kept.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin::engine {

class BpeEncoding {
 public:
  // Reads `<name>.json` (pattern, special tokens, ranks). Throws
  // std::runtime_error when the file is missing or malformed.
  static std::shared_ptr<const BpeEncoding> load(const std::filesystem::path& file, std::string name);

  ~BpeEncoding();
  BpeEncoding(const BpeEncoding&) = delete;
  BpeEncoding& operator=(const BpeEncoding&) = delete;

  const std::string& name() const { return name_; }
  std::size_t rank_count() const;

  // Tokens of `text`; special-token texts count as ordinary text. Ill-formed
  // UTF-8 is counted byte by byte where it occurs.
  std::int64_t count(std::string_view text) const;

  struct Impl;

 private:
  BpeEncoding(std::string name, std::unique_ptr<Impl> impl);
  std::string name_;
  std::unique_ptr<Impl> impl_;
};

// The folder holding the tiktoken package (with encoders/ and
// model_to_encoding.json): VELTRIN_TIKTOKEN_DIR when set, else the copy the
// developer set-up installs beside the build.
std::filesystem::path tiktoken_directory();

// The encodings this process uses, each loaded once on first use; nullptr
// when its file is missing or unreadable.
std::shared_ptr<const BpeEncoding> shared_bpe_encoding(std::string_view name);

// The encoding the tokenizer names for a model id, or nullopt when the
// model is unknown to it.
std::optional<std::string> encoding_name_for_model(std::string_view model_id);

}  // namespace veltrin::engine
