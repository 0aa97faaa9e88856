// Web addresses a user asks to import, with what their host names resolve
// to. The input is the address, then one resolved address a line.
//
// Invariants: an address is accepted or refused with the user's text,
// nothing else; an accepted one names a host, and every address it will
// connect to is public and is one the resolver gave (or the literal itself).
#include "sources/public_address.hpp"
#include "sources/text_extraction.hpp"

#include "fuzz_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

using namespace veltrin;
namespace net = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string address(input.substr(0, newline));
  std::vector<std::string> answers;
  if (newline != std::string_view::npos) {
    std::string_view rest = input.substr(newline + 1);
    while (!rest.empty() && answers.size() < 8) {
      const std::size_t end = rest.find('\n');
      answers.emplace_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  const sources::NameResolver resolve = [answers](std::string, std::uint16_t) -> net::awaitable<std::vector<std::string>> {
    co_return answers;
  };

  net::io_context io;
  std::exception_ptr failure;
  std::optional<sources::PublicUrl> accepted;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        try {
          accepted = co_await sources::validate_public_url(address, resolve);
        } catch (const sources::SourceRefused&) {
        } catch (...) {
          failure = std::current_exception();
        }
      },
      net::detached);
  io.run();
  if (failure) fuzz::fail("public_url_fuzzer", "a refusal that is not the user's text");
  if (!accepted) return 0;
  if (accepted->endpoint.host.empty()) fuzz::fail("public_url_fuzzer", "an accepted address without a host");
  if (accepted->addresses.empty()) fuzz::fail("public_url_fuzzer", "an accepted address with nothing to connect to");
  for (const auto& resolved : accepted->addresses) {
    if (!sources::is_public_address(resolved.ip)) fuzz::fail("public_url_fuzzer", "a non-public address accepted");
    const bool given = std::find(answers.begin(), answers.end(), resolved.ip) != answers.end();
    if (!given && resolved.ip != accepted->endpoint.host) fuzz::fail("public_url_fuzzer", "an address nobody resolved");
  }
  return 0;
}
