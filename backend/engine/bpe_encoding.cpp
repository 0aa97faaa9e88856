// Counts the tokens of a text under a byte-pair encoding loaded from disk. Loading parses a JSON
// file into a table from token bytes to rank and compiles the splitting pattern. Counting walks
// the text match by match and hands each piece, and each gap between matches, to a merge routine
// that returns only how many parts remain. Loaded encodings are shared process-wide behind a
// mutex, while scratch buffers and match data are kept per thread, so counting itself takes no
// lock.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "engine/bpe_encoding.hpp"

#include "common/text.hpp"

#include <nlohmann/json.hpp>
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#ifndef VELTRIN_DEFAULT_TIKTOKEN_DIR
#define VELTRIN_DEFAULT_TIKTOKEN_DIR ""
#endif

namespace veltrin::engine {

namespace {

// FNV-1a over the bytes, mixed once more: token byte strings are short and
// the table is built once, so a simple hash with heterogeneous lookup is
// enough and avoids building a std::string per lookup.
struct BytesHash {
  using is_transparent = void;
  // The final shift folds high bits into the low ones, so the bucket choice depends on more of the
  // hash. is_transparent is needed here and in BytesEqual for find() to accept a string_view.
  std::size_t operator()(std::string_view bytes) const noexcept {
    std::uint64_t hash = 1469598103934665603ULL;
    for (const unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ULL;
    return static_cast<std::size_t>(hash ^ (hash >> 29));
  }
};

struct BytesEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// Binary mode keeps the bytes as stored, with no newline translation. A file that cannot be opened
// throws; callers that tolerate a missing file catch it.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const unsigned char c : text) {
    if (c == '=') break;
    const int value = base64_value(c);
    if (value < 0) throw std::runtime_error("malformed rank file");
    // Old bits may fall off the top of the 32-bit buffer without harm, since fewer than eight
    // pending bits are ever carried over.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// Means "no such pair" in rank lists and "no part before this one" in prev. A real rank must never
// equal it.
constexpr std::uint32_t NO_RANK = 0xFFFFFFFFu;

}  // namespace

struct BpeEncoding::Impl {
  std::unordered_map<std::string, std::uint32_t, BytesHash, BytesEqual> ranks;
  pcre2_code* pattern = nullptr;
  bool jit = false;

  ~Impl() {
    // load() can throw before the pattern is compiled, so the pointer may still be null here.
    if (pattern != nullptr) pcre2_code_free(pattern);
  }

  std::uint32_t rank_of(std::string_view bytes) const {
    const auto it = ranks.find(bytes);
    return it == ranks.end() ? NO_RANK : it->second;
  }

  // Tokens of one piece: merge the lowest-ranked adjacent pair (leftmost on
  // ties) until no pair has a rank. A heap keeps long pieces (a run of one
  // character) at n log n instead of quadratic.
  std::int64_t piece_tokens(std::string_view piece) const {
    const std::size_t n = piece.size();
    // An empty piece is no token and a single byte is one, without a look at the table.
    if (n <= 1) return static_cast<std::int64_t>(n);
    // A piece that is itself a token needs no merging; this shortcut also spares the heap for
    // common words.
    if (ranks.find(piece) != ranks.end()) return 1;
    struct Work {
      std::vector<std::uint32_t> next;
      std::vector<std::uint32_t> prev;
      std::vector<std::uint32_t> pair_rank;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> heap;  // (rank, start), min first
    };
    // Kept per thread so the vectors reuse their capacity between pieces. Everything in them must
    // be reset below before use.
    thread_local Work work;
    auto& next = work.next;
    auto& prev = work.prev;
    auto& pair_rank = work.pair_rank;
    auto& heap = work.heap;
    next.resize(n);
    prev.resize(n);
    pair_rank.assign(n, NO_RANK);
    heap.clear();
    const auto greater = [](const auto& a, const auto& b) { return a > b; };
    // Parts form a linked list indexed by start byte: next[i] is where the following part begins,
    // or n after the last one.
    for (std::uint32_t i = 0; i < n; ++i) {
      next[i] = i + 1;
      prev[i] = i == 0 ? NO_RANK : i - 1;
    }
    // Rank of the part at start joined with the part after it. The last part has no partner, so it
    // gets NO_RANK, and the check also keeps next[middle] within bounds.
    const auto rank_at = [&](std::uint32_t start) -> std::uint32_t {
      const std::uint32_t middle = next[start];
      if (middle >= n) return NO_RANK;
      const std::uint32_t end = next[middle];
      return rank_of(piece.substr(start, end - start));
    };
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
      pair_rank[i] = rank_of(piece.substr(i, 2));
      if (pair_rank[i] != NO_RANK) heap.emplace_back(pair_rank[i], i);
    }
    std::make_heap(heap.begin(), heap.end(), greater);
    std::int64_t parts = static_cast<std::int64_t>(n);
    // Example: "abc" where "ab" ranks 5 and "bc" ranks 3. The entry (3, 1) comes out first and
    // joins b and c, leaving 2 parts. "abc" has no rank, or the shortcut above would have
    // returned, so pair_rank[0] becomes NO_RANK. The entry (5, 0) is then skipped as stale, and
    // the result is 2.
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), greater);
      const auto [rank, start] = heap.back();
      heap.pop_back();
      if (pair_rank[start] != rank) continue;  // stale: the part changed since
      const std::uint32_t merged = next[start];
      next[start] = next[merged];
      if (next[start] < n) prev[next[start]] = start;
      // The absorbed part no longer exists; clearing its rank makes heap entries that still name
      // it stale.
      pair_rank[merged] = NO_RANK;
      --parts;
      pair_rank[start] = rank_at(start);
      if (pair_rank[start] != NO_RANK) {
        heap.emplace_back(pair_rank[start], start);
        std::push_heap(heap.begin(), heap.end(), greater);
      }
      // The part before now has a longer neighbour, so its pair must be ranked again. Its old heap
      // entry stays behind and is recognised by the changed rank.
      if (prev[start] != NO_RANK) {
        const std::uint32_t before = prev[start];
        pair_rank[before] = rank_at(before);
        if (pair_rank[before] != NO_RANK) {
          heap.emplace_back(pair_rank[before], before);
          std::push_heap(heap.begin(), heap.end(), greater);
        }
      }
    }
    return parts;
  }
};

BpeEncoding::BpeEncoding(std::string name, std::unique_ptr<Impl> impl) : name_(std::move(name)), impl_(std::move(impl)) {}

BpeEncoding::~BpeEncoding() = default;

std::size_t BpeEncoding::rank_count() const { return impl_->ranks.size(); }

std::shared_ptr<const BpeEncoding> BpeEncoding::load(const std::filesystem::path& file, std::string name) {
  const std::string content = read_file(file);
  // With exceptions turned off, bad JSON yields a discarded value, which fails the is_object()
  // test below and is reported with the file name.
  const nlohmann::json parsed = nlohmann::json::parse(content, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("pat_str") || !parsed.contains("bpe_ranks") ||
      !parsed["pat_str"].is_string() || !parsed["bpe_ranks"].is_string()) {
    throw std::runtime_error("malformed rank file " + file.string());
  }
  auto impl = std::make_unique<Impl>();
  const std::string& ranks = parsed["bpe_ranks"].get_ref<const std::string&>();
  impl->ranks.reserve(210000);
  std::size_t line_start = 0;
  while (line_start < ranks.size()) {
    std::size_t line_end = ranks.find('\n', line_start);
    if (line_end == std::string::npos) line_end = ranks.size();
    const std::string_view line(ranks.data() + line_start, line_end - line_start);
    line_start = line_end + 1;
    // "<ignored> <first rank> <token> <token> ...", tokens in base64.
    std::size_t at = line.find(' ');
    if (at == std::string_view::npos) continue;
    std::size_t field_end = line.find(' ', at + 1);
    if (field_end == std::string_view::npos) field_end = line.size();
    // The line states only its first rank; the tokens after it take consecutive ones. In "x 10
    // YQ== Yg==", "a" gets 10 and "b" gets 11.
    std::uint32_t rank = static_cast<std::uint32_t>(std::stoul(std::string(line.substr(at + 1, field_end - at - 1))));
    at = field_end;
    while (at < line.size()) {
      const std::size_t begin = at + 1;
      std::size_t end = line.find(' ', begin);
      if (end == std::string_view::npos) end = line.size();
      // Doubled spaces give empty fields, which are skipped without using up a rank.
      if (end > begin) impl->ranks.emplace(base64_decode(line.substr(begin, end - begin)), rank++);
      at = end;
    }
  }
  const std::string& pattern = parsed["pat_str"].get_ref<const std::string&>();
  int error = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_MATCH_INVALID_UTF lets count() take ill-formed text instead of having the match fail on
  // it.
  impl->pattern = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (impl->pattern == nullptr) throw std::runtime_error("cannot compile the pattern of " + file.string());
  // JIT support is optional: if this fails, count() uses the interpreting matcher with the same
  // pattern.
  impl->jit = pcre2_jit_compile(impl->pattern, PCRE2_JIT_COMPLETE) == 0;
  return std::shared_ptr<const BpeEncoding>(new BpeEncoding(std::move(name), std::move(impl)));
}

std::int64_t BpeEncoding::count(std::string_view text) const {
  if (text.empty()) return 0;
  struct MatchData {
    pcre2_match_data* data = nullptr;
    ~MatchData() {
      if (data != nullptr) pcre2_match_data_free(data);
    }
  };
  thread_local MatchData match;
  // Created once per thread and shared by all encodings. Four pairs suffice whatever the pattern
  // captures, as only the first pair, the whole match, is read.
  if (match.data == nullptr) match.data = pcre2_match_data_create(4, nullptr);
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::int64_t total = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const int rc = impl_->jit ? pcre2_jit_match(impl_->pattern, subject, text.size(), offset, 0, match.data, nullptr)
                              : pcre2_match(impl_->pattern, subject, text.size(), offset, 0, match.data, nullptr);
    // No match and a matching error are treated alike: the rest of the text is counted as one
    // piece, so no bytes go uncounted.
    if (rc < 0) {
      total += impl_->piece_tokens(text.substr(offset));
      break;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
    const std::size_t start = ovector[0];
    std::size_t end = ovector[1];
    // Text the pattern skipped over still costs tokens, so the gap is counted as a piece of its
    // own.
    if (start > offset) total += impl_->piece_tokens(text.substr(offset, start - offset));
    if (end <= start) end = start + 1;  // never stall on an empty match
    total += impl_->piece_tokens(text.substr(start, end - start));
    offset = end;
  }
  return total;
}

std::filesystem::path tiktoken_directory() {
  if (const auto configured = env_value("VELTRIN_TIKTOKEN_DIR"); configured && !configured->empty()) {
    return *configured;
  }
  return VELTRIN_DEFAULT_TIKTOKEN_DIR;
}

std::shared_ptr<const BpeEncoding> shared_bpe_encoding(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const BpeEncoding>, std::less<>> loaded;
  // Held during loading too, so threads asking for the same encoding at once do not read the file
  // twice.
  std::lock_guard lock(mutex);
  if (const auto it = loaded.find(name); it != loaded.end()) return it->second;
  std::shared_ptr<const BpeEncoding> encoding;
  const std::filesystem::path directory = tiktoken_directory();
  if (!directory.empty()) {
    try {
      encoding = BpeEncoding::load(directory / "encoders" / (std::string(name) + ".json"), std::string(name));
    } catch (const std::exception&) {
      encoding = nullptr;  // missing or damaged: callers fall back to the conservative count
    }
  }
  // A failed load is stored as well, so the file is not tried again during the life of the
  // process.
  loaded.emplace(std::string(name), encoding);
  return encoding;
}

std::optional<std::string> encoding_name_for_model(std::string_view model_id) {
  // Built once, on the first call; later changes to the file or the environment are not seen. Any
  // failure leaves the table empty, and every model is then unknown.
  static const std::map<std::string, std::string, std::less<>> models = [] {
    std::map<std::string, std::string, std::less<>> table;
    try {
      const std::filesystem::path directory = tiktoken_directory();
      if (directory.empty()) return table;
      const nlohmann::json parsed =
          nlohmann::json::parse(read_file(directory / "model_to_encoding.json"), nullptr, false);
      if (!parsed.is_object()) return table;
      for (const auto& [model, encoding] : parsed.items()) {
        if (encoding.is_string()) table.emplace(model, encoding.get<std::string>());
      }
    } catch (const std::exception&) {
      table.clear();
    }
    return table;
  }();
  // Only an exact model id matches; there is no prefix or alias search.
  const auto it = models.find(model_id);
  if (it == models.end()) return std::nullopt;
  return it->second;
}

}  // namespace veltrin::engine
