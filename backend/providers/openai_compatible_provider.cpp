/*
 * Sends a prompt to an OpenAI-style HTTP service and turns the reply into a Generation holding the
 * text, the token counts and a record of the tries. generate and generate_live both lead to
 * generate_with, which picks the endpoint, builds the body and hands it to post_with_retry for the
 * tries and the waits between them. A streamed try runs through post_streamed and LiveBody and
 * comes back as an HttpReply like a plain one, with the parsed answer beside it. Failed statuses
 * become errors in generate_with, while a try without a usable reply throws from post_with_retry
 * itself. list_models and health_check send one GET through the same client and never enter the
 * retry loop.
 */
#include "providers/openai_compatible_provider.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "common/worker_pool.hpp"
#include "providers/endpoint_validation.hpp"
#include "providers/http_client.hpp"
#include "providers/upstream_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>

namespace veltrin::providers {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
// Bodies sent upstream keep their keys in the order written: `model` first.
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view TRANSPORT_FAILURE_MESSAGE = "Provider request could not be completed";
constexpr std::string_view EMPTY_RESPONSES_TEXT_MESSAGE = "Responses 接口成功但没有返回可用文本";
constexpr std::string_view INVALID_JSON_MESSAGE = "上游返回的内容不是有效的 JSON。请检查 Provider 地址后重试当前席位。";
constexpr std::string_view REDACTED = "[redacted]";
// The longest Retry-After honoured; a longer one is waited for this long.
constexpr std::chrono::seconds MAX_RETRY_AFTER{20};

// 501 is left out on purpose of the flow: generate_with reads it as a missing endpoint and may
// fall back at once, so waiting and asking again would only cost time.
bool is_retryable_status(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Byte offset of the code point with index `count`.
std::size_t code_point_offset(std::string_view text, std::size_t count) {
  // Bytes of the form 10xxxxxx continue a code point, so only the other bytes are counted. In "aé"
  // (three bytes) index 1 gives offset 1 and index 2 gives 3, the size, because the text has run
  // out.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return i;
      ++seen;
    }
  }
  return text.size();
}

// Cuts by code points rather than bytes, so a multi-byte character is kept whole or dropped whole;
// a shorter text comes back unchanged.
std::string clip(std::string_view text, std::size_t max_code_points) {
  return std::string(text.substr(0, code_point_offset(text, max_code_points)));
}

// Usage figures are optional extras, so anything missing, non-numeric, negative or not finite
// counts as 0 instead of failing an answer that did arrive. Fractions are cut off: 12.7 becomes
// 12.
long long token_count(const json& usage, const char* key) {
  if (!usage.is_object()) return 0;
  const auto it = usage.find(key);
  if (it == usage.end() || !it->is_number()) return 0;
  const double value = it->get<double>();
  if (!std::isfinite(value) || value <= 0) return 0;
  // Converting a double beyond the range of long long is undefined behaviour, so the value is
  // capped before the cast.
  return value > 1e15 ? static_cast<long long>(1e15) : static_cast<long long>(value);
}

// Rethrows the stored exception to sort it by type, and gives the short word that post_with_retry
// files as the attempt's error_kind. A TransportError brings its own kind; an unlisted type ends
// as "transport_error".
std::string describe_kind(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const UpstreamTimeout&) {
    return "timeout";
  } catch (const TransportError& error) {
    return error.kind();
  } catch (const EndpointRefused&) {
    return "address_refused";
  } catch (const UpstreamStreamError&) {
    return "stream_error";
  } catch (...) {
    return "transport_error";
  }
}

// Seconds from a Retry-After header given as a number of seconds; dates and
// junk are ignored.
std::optional<std::chrono::milliseconds> retry_after(const HttpReply& reply) {
  const auto it = reply.headers.find("retry-after");
  if (it == reply.headers.end()) return std::nullopt;
  const std::string value(trim(it->second));
  // Nine digits at most keep both stoll and the multiplication by 1000 in range: 999999999 seconds
  // is about 10^12 milliseconds. The digit test also shuts out signs, which stoll would accept.
  if (value.empty() || value.size() > 9 || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::stoll(value) * 1000);
}

}  // namespace

// What post_with_retry hands back: the final reply, whatever its status, and one attempt for each
// try made, oldest first.
struct OpenAICompatibleProvider::Posted {
  HttpReply reply;
  std::vector<ProviderAttempt> attempts;
  // The answer of a 2xx reply that came as an event stream; a JSON reply to
  // a streamed request is in `reply.body` as usual.
  std::optional<StreamedAnswer> streamed;
};

// Passed to post_with_retry by pointer, where null means a plain request. The object sits in
// generate_with's coroutine frame, so it outlives the tries that read it.
struct OpenAICompatibleProvider::LiveRead {
  StreamProtocol protocol;
  TextSink on_text;
};

namespace {

// How much of a streamed answer each read may hand on at most.
constexpr std::size_t STREAM_READ_BYTES = 16 * 1024;
constexpr std::string_view STREAM_FAILURE_MESSAGE = "上游在输出过程中报告错误：";

// The piece sink has to return an awaitable, but LiveBody deals with each piece before returning,
// so there is nothing left to suspend on.
boost::asio::awaitable<void> nothing_to_wait_for() { co_return; }

// One streamed try's body as it arrives: events go to the parser, anything
// else (a JSON answer, an error body) is kept whole within the bound.
struct LiveBody {
  // The parser gets the same size bound that take applies to plain bodies, so switching between
  // the two forms does not change how large an answer may be.
  explicit LiveBody(StreamProtocol protocol, TextSink on_text)
      : parser(protocol, DEFAULT_MAX_ANSWER_BYTES, std::move(on_text)) {}
  UpstreamStreamParser parser;
  bool events = false;
  std::string plain;

  // Has to run before the first take, since it decides where the pieces go; until then `events` is
  // false and they would be gathered as plain text.
  void take_head(const HttpHead& head) {
    const auto type = head.headers.find("content-type");
    // Compares only the start, in lower case, so "Text/Event-Stream; charset=utf-8" also counts as
    // an event stream.
    events = type != head.headers.end() && to_lower_ascii(trim(type->second)).starts_with("text/event-stream");
  }
  void take(std::string_view piece) {
    if (events) return parser.feed(piece);
    // Tested before appending, so `plain` never grows past the bound; an answer of exactly that
    // size is still accepted.
    if (plain.size() + piece.size() > DEFAULT_MAX_ANSWER_BYTES) {
      throw TransportError("answer_too_large", "upstream answer exceeds the size limit");
    }
    plain.append(piece);
  }
};

// A streamed try as a plain reply (and its streamed answer, when it was one).
boost::asio::awaitable<HttpReply> post_streamed(std::shared_ptr<HttpClient> client, std::string path,
                                                std::string payload, std::shared_ptr<LiveBody> body,
                                                std::optional<StreamedAnswer>& streamed) {
  // Both callbacks share ownership of `body`, which keeps it alive for as long as the client holds
  // either of them. `streamed` is a reference to the caller's local and is filled only for a 2xx
  // event stream.
  StreamOptions how;
  how.json_body = std::move(payload);
  how.each_read = true;
  // Asks for a failed reply's body in the returned head, where the last branch below picks it up
  // for the error kept for callers.
  how.read_error_body = true;
  std::function<void(const HttpHead&)> on_head = [body](const HttpHead& head) { body->take_head(head); };
  HttpPieceSink on_piece = [body](std::string_view piece) {
    body->take(piece);
    return nothing_to_wait_for();
  };
  HttpHead head = co_await client->stream("POST", path, std::move(how), std::move(on_head), std::move(on_piece),
                                          STREAM_READ_BYTES);
  HttpReply reply;
  reply.status = head.status;
  reply.headers = std::move(head.headers);
  if (head.status >= 200 && head.status < 300) {
    if (body->events) {
      // The pieces have already gone to the text sink by now; finish closes the parse and yields
      // the whole answer with its token counts.
      streamed = body->parser.finish();
    } else {
      reply.body = std::move(body->plain);
    }
  } else {
    reply.body = std::move(head.body);
  }
  co_return reply;
}

}  // namespace

std::string provider_http_error_message(int status) {
  const std::string code = std::to_string(status);
  if (status == 401 || status == 403) {
    return "上游拒绝了请求（HTTP " + code + "）。请检查路由授权、账号状态和模型访问权限。";
  }
  if (status == 429) return "上游请求过多（HTTP 429）。已按配置重试；请稍后重试当前席位。";
  if (status >= 500) return "上游服务暂不可用（HTTP " + code + "）。已按配置重试；请稍后重试当前席位。";
  return "上游返回 HTTP " + code + "。请检查 Provider 配置后重试当前席位。";
}

// Lengths are counted in code points, so the cuts never split a character. An id of 400 code
// points keeps 0 to 147 and 251 to 399, which with the three dots makes 300.
std::optional<std::string> bound_upstream_request_id(std::string_view value) {
  const std::string_view trimmed = trim_unicode(value);
  if (trimmed.empty()) return std::nullopt;
  const std::size_t length = code_point_count(trimmed);
  if (length <= MAX_UPSTREAM_REQUEST_ID_LENGTH) return std::string(trimmed);
  const std::string head(trimmed.substr(0, code_point_offset(trimmed, 148)));
  const std::string tail(trimmed.substr(code_point_offset(trimmed, length - 149)));
  return head + "..." + tail;
}

// Looks in a fixed order and returns the first text found, without joining several: `output_text`,
// then `output` as a string, then the items of `output` with their content. Each level is checked
// for its type first, so an unexpected shape leads to an empty string, not an exception.
std::string extract_responses_text(const json& reply) {
  if (!reply.is_object()) return {};
  // Trimming serves only to test for blankness; the text that is returned keeps its white space,
  // as Generation promises.
  const auto blank = [](const json& value) {
    return !value.is_string() || trim_unicode(value.get_ref<const std::string&>()).empty();
  };
  if (const auto it = reply.find("output_text"); it != reply.end() && !blank(*it)) return it->get<std::string>();
  const auto output = reply.find("output");
  if (output == reply.end()) return {};
  if (output->is_string()) return output->get<std::string>();
  if (!output->is_array()) return {};
  for (const json& item : *output) {
    if (!item.is_object()) continue;
    const auto content = item.find("content");
    if (content == item.end()) continue;
    if (content->is_string() && !blank(*content)) return content->get<std::string>();
    if (!content->is_array()) continue;
    for (const json& part : *content) {
      if (!part.is_object()) continue;
      const auto text = part.find("text");
      if (text != part.end() && !blank(*text)) return text->get<std::string>();
    }
  }
  return {};
}

// The key is replaced before the text is shortened. In the other order the cut could fall inside a
// key, and the piece left at the end would no longer match.
std::string scrub_upstream_body(std::string_view body, std::string_view key) {
  std::string kept(body);
  // An empty key would match at every position and never let the loop finish, so a provider
  // without a key skips the replacement.
  if (!key.empty()) {
    std::size_t at = 0;
    while ((at = kept.find(key, at)) != std::string::npos) {
      kept.replace(at, key.size(), REDACTED);
      // Continues behind the inserted marker. Searching it again would loop forever with a key
      // that is itself part of the marker.
      at += REDACTED.size();
    }
  }
  if (kept.size() > MAX_KEPT_ERROR_BODY_BYTES) {
    // The cut moves back until the first dropped byte starts a character. If a three-byte
    // character begins at 16383, byte 16384 is a continuation byte, so the cut becomes 16383 and
    // the whole character goes.
    std::size_t cut = MAX_KEPT_ERROR_BODY_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
    kept.resize(cut);
  }
  return kept;
}

// The key is trimmed before use, so one made only of white space counts as empty and sends no
// Authorization header.
OpenAICompatibleProvider::OpenAICompatibleProvider(ProviderProfile profile, const std::string& api_key,
                                                   ClientSettings settings)
    : profile_(std::move(profile)), api_key_(trim(api_key)), settings_(std::move(settings)) {
  // Reads `profile_`, not the parameter, which was moved from in the initialiser list.
  const std::string base = normalize_base_url(profile_.base_url.str(), profile_.provider_type);
  HttpClientOptions options;
  options.url = check_base_url(base, profile_.local_only);
  options.local_only = profile_.local_only;
  const double seconds = std::clamp(profile_.timeout_seconds, 0.001, MAX_PROVIDER_TIMEOUT_SECONDS);
  // Rounds up so that a fraction of a millisecond is not lost: 0.0015 seconds gives 2 ms, and the
  // lower clamp gives 1 ms rather than 0.
  options.io_timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
  call_time_ = options.io_timeout;
  // A whole exchange may take the connect and the wait for the answer, but a
  // server that trickles bytes forever is cut off.
  options.exchange_timeout = options.io_timeout * 2;
  options.ca_file = settings_.ca_file;
  if (!api_key_.empty()) options.headers.emplace_back("Authorization", "Bearer " + api_key_);
  client_ = std::make_shared<HttpClient>(std::move(options));
  // post_with_retry derives its number of tries from this field, so the clamp here is what bounds
  // that loop.
  profile_.max_retries = std::clamp(profile_.max_retries, MIN_PROVIDER_RETRIES, MAX_PROVIDER_RETRIES);
}

OpenAICompatibleProvider::~OpenAICompatibleProvider() = default;

std::size_t OpenAICompatibleProvider::connections_opened() const { return client_->connections_opened(); }

std::optional<std::chrono::milliseconds> OpenAICompatibleProvider::wait_before_retry(const HttpReply& reply,
                                                                                     int attempt_number,
                                                                                     Clock::time_point deadline) const {
  // With the override set, the wait's length in seconds is multiplied by the unit: 1.5 s with a
  // unit of 10 ms becomes 15 ms. Schedule and Retry-After are scaled alike, so their relation
  // stays the same.
  const auto scaled = [&](std::chrono::milliseconds wait) {
    if (!settings_.retry_wait_unit) return wait;
    return std::chrono::milliseconds(static_cast<long long>(std::chrono::duration<double>(wait).count() *
                                                            settings_.retry_wait_unit->count()));
  };
  const auto fits = [&](std::chrono::milliseconds wait) { return Clock::now() + wait < deadline; };
  // Grows with the try just made: 1.5 s after the first, 3 s after the second, 4 s from the third
  // on.
  const std::chrono::milliseconds schedule =
      scaled(std::chrono::milliseconds(static_cast<long long>(std::min(1.5 * attempt_number, 4.0) * 1000)));
  if (const auto asked = retry_after(reply)) {
    // Retry-After can lengthen the scheduled wait but not shorten it: a request for 1 s after the
    // second try still waits 3 s. With 8 s left, a request for 20 s does not fit, and the first
    // try's 1.5 s is used instead.
    const auto honoured = std::max(schedule, scaled(std::min(*asked, std::chrono::milliseconds(MAX_RETRY_AFTER))));
    if (fits(honoured)) return honoured;
  }
  if (fits(schedule)) return schedule;
  return std::nullopt;
}

// Only replies with an overload status are tried again; a try that ends without a usable reply
// throws at once. `body` is a reference, so the caller must keep it alive until this coroutine
// finishes, as generate_with does by awaiting it directly.
boost::asio::awaitable<OpenAICompatibleProvider::Posted> OpenAICompatibleProvider::post_with_retry(
    std::string path, const ordered_json& body, Clock::time_point deadline, const LiveRead* live) {
  const std::shared_ptr<HttpClient> client = client_;
  Posted posted;
  // Serialised once, so every try sends the same bytes. The replace handler swaps invalid UTF-8
  // for the replacement character, where the default handler would throw.
  const std::string payload = body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  const auto model_it = body.find("model");
  const std::string model =
      model_it != body.end() && model_it->is_string() && !model_it->get_ref<const std::string&>().empty()
          ? model_it->get<std::string>()
          : "unknown";
  // The first request is not a retry, so a setting of 2 allows three tries.
  const int tries = profile_.max_retries + 1;
  for (int attempt_number = 1; attempt_number <= tries; ++attempt_number) {
    ProviderAttempt attempt;
    attempt.provider_id = clip(profile_.id, MAX_ATTEMPT_PROVIDER_ID_LENGTH);
    attempt.provider_name = clip(profile_.display_name.empty() ? profile_.id : profile_.display_name,
                                 MAX_ATTEMPT_PROVIDER_NAME_LENGTH);
    attempt.model = clip(model, MAX_ATTEMPT_MODEL_LENGTH);
    attempt.endpoint = path;
    attempt.attempt = attempt_number;
    const auto started = Clock::now();
    const auto elapsed = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    };
    std::optional<HttpReply> reply;
    std::optional<StreamedAnswer> streamed;
    std::exception_ptr failure;
    try {
      if (live) {
        // Each try gets a new body and parser, so half an answer from an earlier try cannot mix
        // with the next one.
        auto live_body = std::make_shared<LiveBody>(live->protocol, live->on_text);
        reply = co_await post_streamed(client, path, payload, live_body, streamed);
      } else {
        reply = co_await client->request("POST", path, payload);
      }
      // A status outside 100 to 599 is handled as a transport failure, so callers never have to
      // interpret it.
      if (reply->status < 100 || reply->status > 599) {
        throw TransportError("protocol_error", "upstream answered an impossible status");
      }
    } catch (const boost::system::system_error& error) {
      // Cancellation is not an upstream failure: it passes through unchanged, so whoever cancelled
      // sees operation_aborted, and no attempt is recorded.
      if (error.code() == boost::asio::error::operation_aborted) throw;
      failure = std::current_exception();
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    // Every path through this block throws. `reply` may hold a value even here, after an
    // impossible status, which is why the failure is tested first.
    if (failure) {
      attempt.duration_ms = elapsed();
      attempt.error_kind = describe_kind(failure);
      posted.attempts.push_back(std::move(attempt));
      // Callers see this general sentence unless the failure is one of the two kinds below; the
      // original exception stays reachable as the nested one.
      std::string message(TRANSPORT_FAILURE_MESSAGE);
      try {
        std::rethrow_exception(failure);
      } catch (const EndpointRefused& refused) {
        message = refused.what();  // the address check's own words
      } catch (const UpstreamStreamError& reported) {
        // This text was written by the upstream, so it gets the same key removal and bound as an
        // error body.
        message = std::string(STREAM_FAILURE_MESSAGE) + scrub_upstream_body(reported.what(), api_key_);
      } catch (...) {
      }
      try {
        // throw_with_nested attaches the exception being handled at that moment, so the original
        // has to be rethrown and caught again for it to be the nested one.
        std::rethrow_exception(failure);
      } catch (...) {
        std::throw_with_nested(ProviderRequestError(message, std::move(posted.attempts)));
      }
    }
    attempt.duration_ms = elapsed();
    attempt.status_code = reply->status;
    // The first header present wins, in this order. If its value is blank, the attempt has no id
    // and the later names are not consulted.
    const char* id_headers[] = {"x-request-id", "request-id", "x-correlation-id"};
    for (const char* name : id_headers) {
      const auto it = reply->headers.find(name);
      if (it == reply->headers.end()) continue;
      attempt.upstream_request_id = bound_upstream_request_id(it->second);
      break;
    }
    if (reply->status >= 400) attempt.error_kind = "http_" + std::to_string(reply->status);
    posted.attempts.push_back(std::move(attempt));
    // Success leaves here too, as does any status that waiting would not change; only an overload
    // status with tries left goes on.
    if (!is_retryable_status(reply->status) || attempt_number == tries) {
      posted.reply = std::move(*reply);
      posted.streamed = std::move(streamed);
      co_return posted;
    }
    const auto wait = wait_before_retry(*reply, attempt_number, deadline);
    // No wait fits before the deadline, so the overloaded reply is final. `streamed` is not passed
    // on because it is set only for 2xx replies, which have already returned above.
    if (!wait) {
      posted.reply = std::move(*reply);
      co_return posted;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return posted;  // not reached: the last try answers above
}

namespace {

// A failed reply as callers may keep it: bounded and without the key.
UpstreamResponse kept_response(const HttpReply& reply, std::string_view key) {
  UpstreamResponse response;
  response.status_code = reply.status;
  // Header values are scrubbed like the body, since an upstream may echo the key in either.
  for (const auto& [name, value] : reply.headers) response.headers.emplace(name, scrub_upstream_body(value, key));
  response.body = scrub_upstream_body(reply.body, key);
  return response;
}

// The reply as JSON; a body that is not JSON fails the call and marks the
// attempt that brought it.
json parse_reply(const HttpReply& reply, std::vector<ProviderAttempt>& attempts, std::string_view key) {
  // With exceptions switched off, bad input, an empty body included, yields a discarded value,
  // which allows the error below to carry the reply and the attempts.
  json parsed = json::parse(reply.body, nullptr, false);
  if (parsed.is_discarded()) {
    // `attempts` is the caller's own list, and its last entry is the try that brought this reply.
    // That try had a good status, so it gets its error kind only now.
    if (!attempts.empty()) attempts.back().error_kind = "invalid_json";
    throw ProviderRequestError(std::string(INVALID_JSON_MESSAGE), attempts, kept_response(reply, key));
  }
  return parsed;
}

}  // namespace

boost::asio::awaitable<Generation> OpenAICompatibleProvider::generate(std::string prompt, std::string system,
                                                                      std::string model, double temperature) {
  co_return co_await generate_with(std::move(prompt), std::move(system), std::move(model), temperature, nullptr);
}

boost::asio::awaitable<Generation> OpenAICompatibleProvider::generate_live(std::string prompt, std::string system,
                                                                           std::string model, double temperature,
                                                                           TextSink on_text) {
  // An empty sink makes generate_with leave out the stream fields and read a plain reply, so the
  // caller receives no pieces, only the finished Generation.
  if (!profile_.capabilities.supports_streaming) on_text = nullptr;
  co_return co_await generate_with(std::move(prompt), std::move(system), std::move(model), temperature,
                                   std::move(on_text));
}

// Tries the Responses endpoint first where mode and capability allow it, and otherwise, or after a
// fallback, Chat Completions. The deadline is set once, so retry waits at the second endpoint get
// only the time the first has left over.
boost::asio::awaitable<Generation> OpenAICompatibleProvider::generate_with(std::string prompt, std::string system,
                                                                           std::string model, double temperature,
                                                                           TextSink on_text) {
  const bool live = static_cast<bool>(on_text);
  const auto deadline = Clock::now() + call_time_;
  std::vector<ProviderAttempt> attempts;
  const ordered_json messages = ordered_json::array({ordered_json{{"role", "system"}, {"content", system}},
                                                     ordered_json{{"role", "user"}, {"content", prompt}}});
  const ProtocolMode mode = profile_.protocol_mode;
  // Both conditions must hold: a profile set to `responses` but without the capability goes
  // straight to Chat Completions.
  if ((mode == ProtocolMode::auto_detect || mode == ProtocolMode::responses) &&
      profile_.capabilities.supports_responses) {
    std::optional<std::string> effort;
    if (profile_.capabilities.supports_reasoning_effort) effort = std::string(enum_text(profile_.reasoning_effort));
    ordered_json body = ordered_json::object();
    body["model"] = model;
    body["input"] = messages;
    if (effort) body["reasoning"] = ordered_json{{"effort", *effort}};
    if (live) body["stream"] = true;
    // The sink is copied, not moved, because the chat request below needs it again after a
    // fallback.
    const LiveRead read{StreamProtocol::responses, on_text};
    Posted posted = co_await post_with_retry("/responses", body, deadline, live ? &read : nullptr);
    attempts = std::move(posted.attempts);
    const int status = posted.reply.status;
    // These statuses are taken to mean that the service lacks this endpoint. Only auto-detection
    // moves on; with the mode fixed to `responses` a 404 is an error. The attempts gathered so far
    // stay in the list, so the result shows both endpoints.
    const bool fall_back = mode == ProtocolMode::auto_detect && (status == 404 || status == 405 || status == 501);
    if (!fall_back) {
      if (status >= 400) {
        throw ProviderRequestError(provider_http_error_message(status), attempts, kept_response(posted.reply, api_key_));
      }
      Generation generation;
      if (posted.streamed) {
        generation.text = std::move(posted.streamed->text);
        generation.input_tokens = posted.streamed->input_tokens;
        generation.output_tokens = posted.streamed->output_tokens;
      } else {
        // Has to come before `attempts` is moved into the result, because a parse failure marks
        // its last entry and copies the list into the error.
        const json reply = parse_reply(posted.reply, attempts, api_key_);
        generation.text = extract_responses_text(reply);
        const json usage = reply.value("usage", json());
        generation.input_tokens = token_count(usage, "input_tokens");
        generation.output_tokens = token_count(usage, "output_tokens");
      }
      // An answer without text is a failure on this path, thrown as a plain runtime_error, so a
      // handler for ProviderRequestError alone does not catch it.
      if (generation.text.empty()) throw std::runtime_error(std::string(EMPTY_RESPONSES_TEXT_MESSAGE));
      generation.protocol = "responses";
      // Reported only here, because the chat body carries no effort; in turn, `temperature` is
      // sent only in the chat body.
      generation.reasoning_effort_applied = effort;
      generation.attempts = std::move(attempts);
      co_return generation;
    }
  }
  ordered_json body = ordered_json::object();
  body["model"] = model;
  body["messages"] = messages;
  body["temperature"] = temperature;
  if (live) {
    body["stream"] = true;
    // Chat Completions streams leave out token usage unless it is asked for, and the counts would
    // then stay 0.
    body["stream_options"] = ordered_json{{"include_usage", true}};
  }
  const LiveRead read{StreamProtocol::chat_completions, on_text};
  Posted posted;
  try {
    posted = co_await post_with_retry("/chat/completions", body, deadline, live ? &read : nullptr);
  } catch (const ProviderRequestError& error) {
    // The error knows only the chat tries, so it is rebuilt with the Responses tries in front.
    // Attempt numbers start again at 1 for each endpoint; `endpoint` tells them apart.
    std::vector<ProviderAttempt> all = attempts;
    all.insert(all.end(), error.attempts().begin(), error.attempts().end());
    std::throw_with_nested(ProviderRequestError(error.what(), std::move(all)));
  }
  attempts.insert(attempts.end(), posted.attempts.begin(), posted.attempts.end());
  const int status = posted.reply.status;
  if (status < 200 || status > 299) {
    throw ProviderRequestError(provider_http_error_message(status), attempts, kept_response(posted.reply, api_key_));
  }
  Generation generation;
  if (posted.streamed) {
    generation.text = std::move(posted.streamed->text);
    generation.input_tokens = posted.streamed->input_tokens;
    generation.output_tokens = posted.streamed->output_tokens;
    generation.protocol = "chat_completions";
    generation.attempts = std::move(attempts);
    co_return generation;
  }
  const json reply = parse_reply(posted.reply, attempts, api_key_);
  // The object check also covers `usage`, since value() throws on anything but an object. A valid
  // JSON reply of another shape gives empty text and zero counts.
  if (reply.is_object()) {
    const auto choices = reply.find("choices");
    if (choices != reply.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
      const auto message = (*choices)[0].find("message");
      if (message != (*choices)[0].end() && message->is_object()) {
        const auto content = message->find("content");
        // Only the first choice is read. A null `content` leaves the text empty instead of
        // throwing.
        if (content != message->end() && content->is_string()) generation.text = content->get<std::string>();
      }
    }
    const json usage = reply.value("usage", json());
    generation.input_tokens = token_count(usage, "prompt_tokens");
    generation.output_tokens = token_count(usage, "completion_tokens");
  }
  generation.protocol = "chat_completions";
  generation.attempts = std::move(attempts);
  co_return generation;
}

namespace {

// The model names of a listing's body, read on a worker thread: a listing may
// be megabytes of JSON.
boost::asio::awaitable<std::vector<std::string>> listed_models(WorkerPool* workers, std::string body) {
  // The listing is moved into the function object, so the worker has its own text and does not
  // depend on this coroutine's parameter.
  std::function<std::vector<std::string>()> read = [body = std::move(body)] { return extract_model_ids(body); };
  if (workers == nullptr) co_return read();
  co_return co_await workers->compute(std::move(read));
}

}  // namespace

boost::asio::awaitable<std::vector<std::string>> OpenAICompatibleProvider::list_models() {
  const std::shared_ptr<HttpClient> client = client_;
  HttpReply reply = co_await client->request("GET", "/models");
  if (reply.status < 200 || reply.status > 299) {
    // A single request with no attempt records, hence the empty list; an overload status fails at
    // once.
    throw ProviderRequestError(provider_http_error_message(reply.status), {}, kept_response(reply, api_key_));
  }
  co_return co_await listed_models(settings_.workers, std::move(reply.body));
}

// Turns failures of the request into a status instead of throwing, apart from cancellation. Only
// 401 counts as an authentication error; a 403 or 500 still shows that something answered, so it
// gives "route_reachable" with the code in `error`.
boost::asio::awaitable<HealthReport> OpenAICompatibleProvider::health_check() {
  const std::shared_ptr<HttpClient> client = client_;
  HealthReport report;
  report.protocol = "unknown";
  std::string listing;
  try {
    HttpReply reply = co_await client->request("GET", "/models");
    if (reply.status == 401) {
      report.status = "authentication_error";
    } else if (reply.status >= 200 && reply.status <= 299) {
      report.status = "connected";
      listing = std::move(reply.body);
    } else {
      report.status = "route_reachable";
      report.error = "HTTP " + std::to_string(reply.status);
    }
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) throw;
    report.status = "unknown";
    report.error = error.what();
  } catch (const UpstreamTimeout&) {
    report.status = "timeout";
  } catch (const TransportError& error) {
    // Only a failure to connect gets its own status; other transport failures are "unknown" and
    // keep their text in `error`.
    if (error.kind() == "connect_error") {
      report.status = "connection_refused";
    } else {
      report.status = "unknown";
      report.error = error.what();
    }
  } catch (const std::exception& error) {
    report.status = "unknown";
    report.error = error.what();
  }
  // Runs outside the try block, so an exception while reading the listing reaches the caller and
  // does not alter the status. A 2xx reply with an empty body stays "connected" with no models.
  if (!listing.empty()) report.models = co_await listed_models(settings_.workers, std::move(listing));
  co_return report;
}

boost::asio::awaitable<void> OpenAICompatibleProvider::aclose() {
  // An awaitable starts only when awaited, so calling aclose without co_await closes nothing.
  client_->close();
  co_return;
}

}  // namespace veltrin::providers
