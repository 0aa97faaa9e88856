/*
 * Decides which base addresses a model client may use, and turns model listings into bounded
 * catalogs. An address is first normalised as text, then taken apart by check_base_url;
 * check_resolved_address judges each IP it leads to, because a harmless name can still resolve to
 * a forbidden address. Refusals leave as EndpointRefused carrying one of the message constants
 * below. Names from a JSON listing or a fallback list pass through NameCollector, so trimming,
 * duplicates and the size cap are handled in one place. Names from the SQLite log are filtered by
 * their own query and loop, where failures end in an empty list.
 */
#include "providers/endpoint_validation.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "store/sqlite.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <system_error>
#include <unordered_set>

namespace veltrin::providers {

namespace {

namespace ip = boost::asio::ip;

// Shared by three refusals: text that does not parse, a wrong scheme or absent host, and a host
// that is empty once its trailing dots are gone.
constexpr std::string_view SCHEME_MESSAGE = "地址必须使用 http 或 https，并包含主机名";
constexpr std::string_view PARTS_MESSAGE =
    "Provider 基础地址不能包含用户名、密码、查询参数或片段；请使用独立的 API Key 字段";
constexpr std::string_view PORT_MESSAGE = "Provider 端口必须在 1 到 65535 之间";
constexpr std::string_view METADATA_HOST_MESSAGE = "出于 SSRF 防护，云元数据地址不可用";
constexpr std::string_view LOOPBACK_ONLY_MESSAGE = "CC Switch 默认只允许本机 loopback 地址";
constexpr std::string_view METADATA_ADDRESS_MESSAGE = "出于 SSRF 防护，云元数据或 link-local 地址不可用";
// Also the answer for unspecified and multicast addresses and for text that is no IP address.
constexpr std::string_view RESERVED_MESSAGE = "地址属于危险保留网段";
constexpr std::string_view RESOLVED_LOOPBACK_MESSAGE = "CC Switch 主机名必须全部解析到 loopback 地址";

// Cloud instance-metadata endpoints, refused as host names and as addresses.
constexpr std::array<std::string_view, 3> BLOCKED_HOSTS = {"100.100.100.200", "169.254.169.254",
                                                           "metadata.google.internal"};
constexpr std::array<std::string_view, 3> LOOPBACK_NAMES = {"::1", "127.0.0.1", "localhost"};

bool is_blocked_host(std::string_view host) {
  return std::find(BLOCKED_HOSTS.begin(), BLOCKED_HOSTS.end(), host) != BLOCKED_HOSTS.end();
}

// "localhost." and "localhost" name the same host in DNS, and with the dot left on, the exact
// comparisons would miss it. The result may be empty, which check_base_url tests for.
std::string strip_trailing_dots(std::string host) {
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// The host of a parsed address as compared: lower case, no trailing dots, an
// IPv6 literal without its brackets.
std::string comparable_host(const boost::urls::url_view& url) {
  std::string host;
  // Printing the parsed address gives one canonical spelling: "[0:0:0:0:0:0:0:1]" becomes "::1"
  // and so matches the lists.
  if (url.host_type() == boost::urls::host_type::ipv6) {
    host = url.host_ipv6_address().to_string();
  } else {
    host = std::string(url.encoded_host());
  }
  return strip_trailing_dots(to_lower_ascii(host));
}

// Doubles as the test for "is this a literal": the error_code overload makes a host name come back
// as nullopt instead of an exception.
std::optional<ip::address> parse_ip(std::string_view text) {
  boost::system::error_code error;
  const ip::address address = ip::make_address(std::string(text), error);
  if (error) return std::nullopt;
  return address;
}

// An IPv4 address carried inside IPv6 is judged as the IPv4 address it is.
ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Compares the leading bits of the address, looking at its first two bytes only, so bits must lie
// in 0 to 16. For fe00::/9 the mask is 0xFF80: fe7f masks to fe00 and matches, while the
// link-local fe80 stays fe80 and does not.
bool in_v6_prefix(const ip::address_v6& address, std::array<unsigned char, 2> prefix, int bits) {
  const auto bytes = address.to_bytes();
  const unsigned value = (unsigned(bytes[0]) << 8) | bytes[1];
  const unsigned want = (unsigned(prefix[0]) << 8) | prefix[1];
  const unsigned mask = bits == 0 ? 0 : (0xFFFFu << (16 - bits)) & 0xFFFFu;
  return (value & mask) == (want & mask);
}

// Ranges set aside by the address registries and never valid as a service:
// 240.0.0.0/4, and the IPv6 blocks outside global unicast, unique-local,
// link-local and multicast space (loopback and the IPv4-mapped form are judged
// apart).
bool is_reserved(const ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 28) == 0xF;
  // A mapped IPv4 address would fall into the first block below, so callers pass addresses through
  // unmapped beforehand.
  const ip::address_v6 v6 = address.to_v6();
  // ::1 lies inside 0000::/8, so without this exit every IPv6 loopback address would count as
  // reserved.
  if (v6.is_loopback()) return false;
  struct Block {
    std::array<unsigned char, 2> prefix;
    int bits;
  };
  // In the first 16 bits the blocks cover 0000 to 1fff, 4000 to fbff and fe00 to fe7f. That leaves
  // 2000 to 3fff, fc00 to fdff and fe80 upwards, of which link-local and multicast are refused by
  // their own tests.
  static constexpr std::array<Block, 15> blocks = {{{{0x00, 0x00}, 8},
                                                    {{0x01, 0x00}, 8},
                                                    {{0x02, 0x00}, 7},
                                                    {{0x04, 0x00}, 6},
                                                    {{0x08, 0x00}, 5},
                                                    {{0x10, 0x00}, 4},
                                                    {{0x40, 0x00}, 3},
                                                    {{0x60, 0x00}, 3},
                                                    {{0x80, 0x00}, 3},
                                                    {{0xA0, 0x00}, 3},
                                                    {{0xC0, 0x00}, 3},
                                                    {{0xE0, 0x00}, 4},
                                                    {{0xF0, 0x00}, 5},
                                                    {{0xF8, 0x00}, 6},
                                                    {{0xFE, 0x00}, 9}}};
  return std::any_of(blocks.begin(), blocks.end(),
                     [&](const Block& block) { return in_v6_prefix(v6, block.prefix, block.bits); });
}

// Covers the whole IPv4 block, so any 169.254.x.y is refused and not just the one listed in
// BLOCKED_HOSTS.
bool is_link_local(const ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 16) == 0xA9FE;  // 169.254.0.0/16
  return address.to_v6().is_link_local();
}

bool is_multicast(const ip::address& address) {
  // to_v4 and to_v6 throw when the address is of the other family, hence the choice before the
  // call.
  return address.is_v4() ? address.to_v4().is_multicast() : address.to_v6().is_multicast();
}

// Expects the form comparable_host gives. No name is looked up, so a name other than localhost is
// refused here even if it would resolve to 127.0.0.1.
bool is_loopback_host(const std::string& host) {
  if (std::find(LOOPBACK_NAMES.begin(), LOOPBACK_NAMES.end(), host) != LOOPBACK_NAMES.end()) return true;
  const auto address = parse_ip(host);
  return address && unmapped(*address).is_loopback();
}

// Collects catalog names: trimmed, without blanks and repeats, in first-seen
// order, at most MAX_CATALOG_MODELS. Linear in what it is given: a listing
// may hold hundreds of thousands of names.
class NameCollector {
 public:
  // False once the catalog is full.
  bool add(std::string_view name) {
    if (full()) return false;
    const std::string_view cleaned = trim_unicode(name);
    // True means "go on", not "stored": blanks and repeats are skipped without ending the caller's
    // loop.
    if (cleaned.empty() || seen_.contains(cleaned)) return true;
    // The view must be taken from the stored string, not from the argument, whose buffer may be
    // gone after the call.
    seen_.insert(names_.emplace_back(cleaned));
    // The name that fills the last place is stored and still gives false, so false does not mean
    // the name was rejected.
    return !full();
  }
  bool full() const { return names_.size() >= MAX_CATALOG_MODELS; }
  std::vector<std::string> take() {
    std::vector<std::string> names(std::make_move_iterator(names_.begin()), std::make_move_iterator(names_.end()));
    // The views refer to strings that were just moved from, so the set is emptied together with
    // the names.
    seen_.clear();
    names_.clear();
    return names;
  }

 private:
  std::deque<std::string> names_;  // never moved once added, so the views below stay valid
  std::unordered_set<std::string_view> seen_;
};

// Reads a listing's names as its JSON text is parsed, without building the
// document: a listing of several MiB would otherwise hold hundreds of
// thousands of objects in memory at once. Follows the rules of
// extract_model_ids; where a key repeats, its last value counts, as in a
// parsed document.
class ListingReader {
 public:
  using json = nlohmann::json;

  // Called once parsing has ended; it moves the names out. "data" wins whenever it is non-empty,
  // even if it is no list: {"data":"x","models":["a"]} gives nothing, while
  // {"data":[],"models":["a"]} gives a.
  std::vector<std::string> names() {
    if (!root_object_) return {};
    Member* chosen = data_.usable ? &data_ : models_.usable ? &models_ : nullptr;
    if (chosen == nullptr || !chosen->is_array) return {};
    return chosen->names.take();
  }

  // Scalars.
  bool null() { return scalar(Scalar::null, {}); }
  // Booleans and numbers count as present but are never names, whatever their value, so a "data"
  // of 0 still hides "models".
  bool boolean(bool) { return scalar(Scalar::other, {}); }
  bool number_integer(json::number_integer_t) { return scalar(Scalar::other, {}); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(Scalar::other, {}); }
  bool number_float(json::number_float_t, const std::string&) { return scalar(Scalar::other, {}); }
  bool binary(json::binary_t&) { return scalar(Scalar::other, {}); }
  bool string(std::string& text) { return scalar(Scalar::string, text); }

  bool start_object(std::size_t) {
    opened(true);
    return true;
  }
  bool start_array(std::size_t) {
    opened(false);
    return true;
  }
  bool end_object() {
    // Must run before the depth is lowered. Objects nested inside an item close at depth 4 or more
    // and do not end it.
    if (depth_ == 3 && item_open_) finish_item();
    --depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }

  bool key(std::string& name) {
    if (depth_ == 1) {
      member_ = name == "data" ? &data_ : name == "models" ? &models_ : nullptr;
      // A fresh Member drops what an earlier occurrence collected: {"data":["a"],"data":["b"]}
      // gives only b.
      if (member_ != nullptr) *member_ = Member{};
    } else if (depth_ == 2 && member_ != nullptr && !member_->is_array) {
      member_->usable = true;  // a non-empty object: present, but not a list
    } else if (depth_ == 3 && item_open_) {
      // Any other key clears field_, so its value is passed over by scalar and opened.
      field_ = name == "id" ? &id_ : name == "slug" ? &slug_ : name == "model" ? &model_ : nullptr;
    }
    return true;
  }

  // Returning false stops the parse, and extract_model_ids then discards the names read so far.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Scalar { null, string, other };

  struct Member {
    bool usable = false;  // present and neither null nor empty
    bool is_array = false;
    NameCollector names;
  };

  // A name field of an item: absent (or null or empty), a non-string, or text.
  struct Field {
    // The difference between absent and not_text matters in finish_item: the first lets the next
    // field be tried, the second ends the search.
    enum class State { absent, not_text, text } state = State::absent;
    std::string text;
  };

  // Sends a value to its place by depth: 1 is a root member's value, 2 an element of the list, 3 a
  // field of an item.
  bool scalar(Scalar kind, std::string_view text) {
    if (depth_ == 0) return true;  // a root that is not an object: no names
    if (depth_ == 1 && member_ != nullptr) {
      // null and "" leave the member unusable, so names() goes on to the other one.
      member_->usable = kind == Scalar::other || (kind == Scalar::string && !text.empty());
    } else if (depth_ == 2 && in_member_array()) {
      member_->usable = true;
      // The result of add is ignored on purpose of the parse: even with a full catalog, later text
      // may prove malformed or repeat the key and replace this list.
      if (kind == Scalar::string) member_->names.add(text);
    } else if (depth_ == 3 && item_open_ && field_ != nullptr) {
      set_field(*field_, kind, text);
    }
    return true;
  }

  // Runs before depth_ is raised, so depth_ here is that of the surrounding container.
  void opened(bool object) {
    if (depth_ == 0) {
      root_object_ = object;
    } else if (depth_ == 1 && member_ != nullptr) {
      // A container starts out as empty; its first element or key marks it usable.
      member_->usable = false;
      member_->is_array = !object;
    } else if (depth_ == 2 && in_member_array()) {
      member_->usable = true;
      // An array inside the list makes the list non-empty but opens no item, so strings within it
      // are not taken as names.
      if (object) {
        item_open_ = true;
        // Without this reset an item lacking an id would inherit the one of the item before it.
        id_ = slug_ = model_ = Field{};
        field_ = nullptr;
      }
    } else if (depth_ == 3 && item_open_ && field_ != nullptr) {
      set_field(*field_, Scalar::other, {});
      field_ = nullptr;
    }
    ++depth_;
  }

  bool in_member_array() const { return member_ != nullptr && member_->is_array; }

  // Overwrites whatever the field held, so the last of repeated keys counts:
  // {"id":"a","id":null,"slug":"b"} gives b.
  static void set_field(Field& field, Scalar kind, std::string_view text) {
    if (kind == Scalar::null || (kind == Scalar::string && text.empty())) {
      field = Field{};
    } else if (kind == Scalar::string) {
      field.state = Field::State::text;
      field.text.assign(text);
    } else {
      field.state = Field::State::not_text;
      field.text.clear();
    }
  }

  // An item object gives its id, else its slug, else its model; a field that
  // is present but not text gives nothing.
  void finish_item() {
    item_open_ = false;
    for (const Field* field : {&id_, &slug_, &model_}) {
      if (field->state == Field::State::absent) continue;
      // An id of blanks only is text too: add drops it, and the item gives nothing rather than its
      // slug.
      if (field->state == Field::State::text) member_->names.add(field->text);
      return;
    }
  }

  // Number of containers open: 1 inside the root, 2 inside a member's value, 3 inside an item.
  int depth_ = 0;
  bool root_object_ = false;
  Member data_;
  Member models_;
  // Points into this same object, so a reader must not be copied or moved while parsing.
  Member* member_ = nullptr;  // the root member being read, when it is one of the two
  bool item_open_ = false;
  Field id_, slug_, model_;
  Field* field_ = nullptr;
};

std::vector<std::string> clean_names(const std::vector<std::string>& names) {
  NameCollector collector;
  for (const std::string& name : names) {
    // The name that brought the false is already stored when it was the last to fit, so stopping
    // loses nothing.
    if (!collector.add(name)) break;
  }
  return collector.take();
}

// SQLite's URI form of a file path: characters with a meaning in URIs are
// escaped so the path cannot add query parameters of its own.
std::string file_uri(const std::filesystem::path& path) {
  static constexpr std::string_view hex = "0123456789ABCDEF";
  std::string uri = "file:";
  // Unsigned, so that UTF-8 bytes from 0x80 up give valid indexes into hex.
  for (const unsigned char c : path.string()) {
    // "/a b?.db" becomes "file:/a%20b%3F.db". The percent sign is escaped too, or SQLite would
    // decode a "%20" that really is part of the file name.
    if (c == '?' || c == '#' || c == '%' || c < 0x21 || c >= 0x7F) {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 0xF];
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri + "?mode=ro";
}

bool has_control_character(std::string_view text) {
  // The cast keeps bytes of multi-byte UTF-8 characters, negative where char is signed, from
  // counting as below 32.
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32; });
}

}  // namespace

std::string normalize_base_url(std::string_view address, ProviderType type) {
  // Until neither applies: "http://host/ /" is "http://host", and normalising
  // a normalised address changes nothing.
  std::string result(trim_unicode(address));
  while (!result.empty() && result.back() == '/') {
    result.pop_back();
    result = std::string(trim_unicode(result));
  }
  if (type != ProviderType::ccswitch_local) return result;
  // Must precede the suffix step, which would turn an empty address into a bare "/v1".
  if (result.empty()) return std::string(DEFAULT_CCSWITCH_URL);
  if (!result.ends_with("/v1")) result += "/v1";
  return result;
}

// Unparsable text and addresses without an authority give false instead of an exception. The
// scheme is not looked at.
bool is_loopback_url(std::string_view address) {
  const auto parsed = boost::urls::parse_uri(address);
  if (!parsed || !parsed->has_authority()) return false;
  return is_loopback_host(comparable_host(*parsed));
}

CheckedBaseUrl check_base_url(std::string_view address, bool local_only) {
  const auto parsed = boost::urls::parse_uri(address);
  if (!parsed) throw EndpointRefused(std::string(SCHEME_MESSAGE));
  const boost::urls::url_view& url = *parsed;
  const std::string scheme = to_lower_ascii(url.scheme());
  if ((scheme != "http" && scheme != "https") || !url.has_authority() || url.encoded_host().empty()) {
    throw EndpointRefused(std::string(SCHEME_MESSAGE));
  }
  if (url.has_userinfo() || url.has_password() || (url.has_query() && !url.encoded_query().empty()) ||
      url.has_fragment()) {
    throw EndpointRefused(std::string(PARTS_MESSAGE));
  }
  CheckedBaseUrl checked;
  checked.tls = scheme == "https";
  checked.port = checked.tls ? 443 : 80;
  // The port as written: the parser is lenient about trailing junk after
  // the digits, so the authority's own text is checked.
  std::string_view authority = address.substr(address.find("//") + 2);
  // An http address with an authority has "//" right after the scheme, so the search above found
  // it.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t bracket = authority.rfind(']');
  // Starting at the bracket skips the colons of an IPv6 literal: in "[::1]:8080" the one found is
  // at index 5, and the port reads 8080.
  const std::size_t colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
  const std::string_view written_port =
      colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
  if (!written_port.empty()) {
    const std::string_view port = written_port;
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw EndpointRefused(std::string(PORT_MESSAGE));
    }
    const int value = std::stoi(std::string(port));
    if (value < 1 || value > 65535) throw EndpointRefused(std::string(PORT_MESSAGE));
    checked.port = static_cast<std::uint16_t>(value);
  }
  checked.host = comparable_host(url);
  // "http://." names no host once its trailing dots are gone.
  if (checked.host.empty()) throw EndpointRefused(std::string(SCHEME_MESSAGE));
  // Comes before the loopback rule, so a metadata host gets its own message even with local_only.
  if (is_blocked_host(checked.host)) throw EndpointRefused(std::string(METADATA_HOST_MESSAGE));
  if (local_only && !is_loopback_host(checked.host)) throw EndpointRefused(std::string(LOOPBACK_ONLY_MESSAGE));
  // Lets resolve_checked skip the lookup and makes the TLS set-up verify an IP address instead of
  // a name.
  checked.host_is_literal = parse_ip(checked.host).has_value();
  // Kept percent-encoded, because the HTTP client puts it into the request target unchanged. A
  // path of "/" ends up empty.
  checked.path = std::string(url.encoded_path());
  while (!checked.path.empty() && checked.path.back() == '/') checked.path.pop_back();
  const bool v6_literal = url.host_type() == boost::urls::host_type::ipv6;
  // Appended piece by piece: g++ 12 at -O3 misreads `":" + std::to_string(...)`
  // as an overlapping copy and stops warnings-as-errors builds.
  if (v6_literal) {
    checked.host_header.append("[").append(checked.host).append("]");
  } else {
    checked.host_header = checked.host;
  }
  if (!written_port.empty() && checked.port != (checked.tls ? 443 : 80)) {
    checked.host_header.append(":").append(std::to_string(checked.port));
  }
  return checked;
}

void check_resolved_address(std::string_view ip_text, bool local_only) {
  const auto parsed = parse_ip(ip_text);
  // Text that cannot be judged is refused rather than let through.
  if (!parsed) throw EndpointRefused(std::string(RESERVED_MESSAGE));
  const ip::address address = unmapped(*parsed);
  if (is_blocked_host(address.to_string()) || is_link_local(address)) {
    throw EndpointRefused(std::string(METADATA_ADDRESS_MESSAGE));
  }
  if (address.is_unspecified() || is_multicast(address) || is_reserved(address)) {
    throw EndpointRefused(std::string(RESERVED_MESSAGE));
  }
  if (local_only && !address.is_loopback()) throw EndpointRefused(std::string(RESOLVED_LOOPBACK_MESSAGE));
}

std::vector<std::string> extract_model_ids(std::string_view listing) {
  ListingReader reader;
  if (!nlohmann::json::sax_parse(listing, &reader)) return {};
  return reader.names();
}

ModelCatalog resolve_model_catalog(const std::vector<std::string>& live, const std::vector<std::string>& fallback,
                                   ModelSource fallback_source) {
  std::vector<std::string> names = clean_names(live);
  if (!names.empty()) {
    // Counted after cleaning and before the move empties the vector: a live list of a, b, a gives
    // 2.
    const int count = static_cast<int>(names.size());
    return {std::move(names), ModelSource::provider, count};
  }
  names = clean_names(fallback);
  if (!names.empty()) return {std::move(names), fallback_source, 0};
  return {{}, ModelSource::none, 0};
}

void replace_model_catalog(ProviderProfile& profile, const std::vector<std::string>& models, ModelSource source) {
  profile.available_models = clean_names(models);
  profile.model_source = source;
  const auto& list = profile.available_models;
  // The catalog and its source are replaced even by an empty list, but the default model stays as
  // it was.
  if (list.empty()) return;
  const bool missing = std::find(list.begin(), list.end(), profile.default_model) == list.end();
  // A fallback list that lacks the default model does not change it; only a live listing is taken
  // as proof that the model is gone.
  if (profile.default_model.empty() || (source == ModelSource::provider && missing)) {
    profile.default_model = list.front();
  }
}

std::filesystem::path default_ccswitch_db_path() {
  const auto home = [] {
    const auto value = env_value("HOME");
    return std::filesystem::path(value && !value->empty() ? *value : std::string("."));
  };
  if (const auto configured = env_value("CCSWITCH_DB_PATH"); configured && !configured->empty()) {
    const std::string& path = *configured;
    if (path == "~") return home();
    // Both characters must go: joining home with a path that starts with "/" would discard home. A
    // form like "~name/x" is not expanded.
    if (path.starts_with("~/")) return home() / path.substr(2);
    return path;
  }
  return home() / ".cc-switch" / "cc-switch.db";
}

std::vector<std::string> discover_ccswitch_models(const std::optional<std::filesystem::path>& database, int limit) {
  const std::filesystem::path path = database ? *database : default_ccswitch_db_path();
  std::error_code error;
  // The error_code overload turns a missing or unreadable path into false instead of an exception.
  if (!std::filesystem::is_regular_file(path, error)) return {};
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  try {
    sqlite::Database db = sqlite::Database::open_uri(file_uri(path), sqlite::OpenMode::read_only);
    db.busy_timeout(std::chrono::milliseconds(250));
    if (!db.has_table("proxy_request_logs")) return {};
    // Each row gives its request_model, or its model when that is blank, or NULL when both are,
    // which the outer query drops. Grouping leaves each name once, ordered by its latest use.
    sqlite::Statement rows = db.prepare(
        "SELECT name FROM ("
        "  SELECT CASE"
        "    WHEN TRIM(COALESCE(CAST(request_model AS TEXT), '')) <> '' THEN TRIM(CAST(request_model AS TEXT))"
        "    WHEN TRIM(COALESCE(CAST(model AS TEXT), '')) <> '' THEN TRIM(CAST(model AS TEXT))"
        "  END AS name, created_at"
        "  FROM proxy_request_logs"
        "  WHERE app_type = 'codex' AND status_code BETWEEN 200 AND 299"
        ") WHERE name IS NOT NULL GROUP BY name ORDER BY MAX(created_at) DESC LIMIT ?");
    // A limit of 0 or -5 becomes 1 and 500 becomes 100. The lower bound matters because SQLite
    // reads a negative LIMIT as no limit.
    rows.bind(1, std::max(1, std::min(limit, 100)));
    while (rows.step()) {
      if (rows.column_is_null(0)) continue;
      std::string name = rows.column_text(0);
      const std::size_t length = code_point_count(name);
      // Length is in code points, so 200 three-byte characters still pass. A row dropped here has
      // already used up a place of the LIMIT, so fewer names may come back.
      if (length < 1 || length > 200 || has_control_character(name)) continue;
      if (!seen.insert(name).second) continue;
      names.push_back(std::move(name));
    }
  } catch (const std::exception&) {
    // Names already read are dropped as well; a failure never gives a partial list.
    return {};
  }
  return names;
}

}  // namespace veltrin::providers
