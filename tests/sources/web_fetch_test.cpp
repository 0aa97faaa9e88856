/*
 * Tests fetching a web page by address, above all that requests reach public addresses only. Names
 * are answered by a scripted resolver, and a dial hook then sends two public addresses to servers
 * on this machine, so the address check sees the public address while the connection stays local.
 * A fetch resolves the name, checks what came back, connects, and repeats this for each redirect;
 * the tests count lookups, connections and requests to show where it stopped. Other tests cover
 * charset, title, size limits, error statuses and certificate names.
 */
#include "sources/web_fetch.hpp"

#include "common/worker_pool.hpp"
#include "providers/io_runner.hpp"
#include "sources/text_extraction.hpp"
#include "support/fake_openai_peer.hpp"
#include "support/test_certificates.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace veltrin::sources;
using veltrin::testing::FakeOpenAiPeer;
using veltrin::testing::PeerReply;
using veltrin::testing::run_io;

namespace {

// Public addresses the fake name service hands out; connections to them go
// to the test's servers on this machine instead.
constexpr const char* PUBLIC_A = "93.184.216.34";
constexpr const char* PUBLIC_B = "93.184.216.35";

// Answers each name with its scripted lists in turn (the last one again
// once they are used up) and counts the lookups.
struct FakeNames {
  // The outer list is indexed by lookup and each inner list is one complete answer, so a name can
  // resolve differently the second time.
  std::map<std::string, std::vector<std::vector<std::string>>> answers;
  std::map<std::string, int> lookups;

  NameResolver resolver() {
    // The closure keeps a pointer to this object, which must therefore outlive the fetches that
    // use it. The host is taken by value so that the coroutine owns its text while suspended.
    return [this](std::string host, std::uint16_t) -> boost::asio::awaitable<std::vector<std::string>> {
      // Counted before the name is searched for, so lookups of unknown names count too.
      const int seen = lookups[host]++;
      const auto found = answers.find(host);
      if (found == answers.end() || found->second.empty()) throw std::runtime_error("no such name");
      const auto& lists = found->second;
      // With two lists, lookups 0, 1 and 2 give lists 0, 1 and 1. The check above for an empty
      // script keeps size() - 1 from wrapping around.
      co_return lists[std::min<std::size_t>(static_cast<std::size_t>(seen), lists.size() - 1)];
    };
  }
};

PeerReply page(std::string body, std::string type = "text/html; charset=utf-8") {
  PeerReply reply;
  reply.status = 200;
  reply.headers = {{"Content-Type", std::move(type)}};
  reply.body = std::move(body);
  return reply;
}

// An empty location leaves the header out altogether, which is how a redirect without a target is
// made.
PeerReply redirect(std::string location, int status = 302) {
  PeerReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "text/html"}};
  if (!location.empty()) reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

class WebFetchTest : public ::testing::Test {
 protected:
  FetchOptions options() {
    FetchOptions options;
    options.resolve = names_.resolver();
    options.timeout = std::chrono::milliseconds(5000);
    // Replaces both address and port, so a URL's own port has no effect for the two public
    // addresses. Other addresses are dialled unchanged: if a loopback address got past the check,
    // it would really be connected to and the connection counters would show it.
    options.test_dial = [this](const veltrin::providers::ResolvedAddress& address) {
      if (address.ip == PUBLIC_A) return veltrin::providers::ResolvedAddress{"127.0.0.1", static_cast<std::uint16_t>(public_.port())};
      if (address.ip == PUBLIC_B) return veltrin::providers::ResolvedAddress{"127.0.0.1", static_cast<std::uint16_t>(other_.port())};
      return address;
    };
    return options;
  }

  std::string site(const std::string& path) { return "http://news.example" + path; }

  // Options are built anew for each call, but the resolver refers to names_, so lookup counts
  // carry over from one fetch to the next within a test.
  FetchedPage fetch(const std::string& address) { return run_io(fetch_webpage(address, options())); }

  // The refusal's message, or "" when the fetch succeeded.
  std::string refusal_of(const std::string& address) {
    try {
      fetch(address);
    } catch (const SourceRefused& refusal) {
      return refusal.what();
    } catch (const FetchFailed& failure) {
      // The prefix tells a failed fetch from a refused address or page, so comparing the string
      // also checks which exception was thrown.
      return std::string("failed: ") + failure.what();
    }
    return "";
  }

  void SetUp() override {
    names_.answers["news.example"] = {{PUBLIC_A}};
    names_.answers["other.example"] = {{PUBLIC_B}};
  }

  FakeNames names_;
  FakeOpenAiPeer public_;
  FakeOpenAiPeer other_;
};

constexpr const char* NON_PUBLIC = "网页资料不能访问本机、内网、云元数据或保留地址";

TEST_F(WebFetchTest, RefusesAddressesThatAreNotPublicBeforeAnyRequest) {
  names_.answers["intranet.example"] = {{"127.0.0.1"}};
  // One private address among the answers is enough for refusal, even though the first one is
  // public.
  names_.answers["mixed.example"] = {{PUBLIC_A, "10.1.2.3"}};
  // This name has no address to give, while nowhere.example has no entry and makes the resolver
  // throw. Both are expected to end in the same message.
  names_.answers["empty.example"] = {{}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ftp://news.example/file.txt", "网页地址必须使用 http 或 https"},
      {"news.example/page", "网页地址必须使用 http 或 https"},
      {"http:///page", "网页地址必须使用 http 或 https"},
      {"http://localhost:8001/api/health", "网页资料只允许公开互联网地址"},
      {"http://LocalHost./", "网页资料只允许公开互联网地址"},
      {"http://metadata.google.internal/computeMetadata/v1/", "网页资料只允许公开互联网地址"},
      {"http://instance-data/latest/", "网页资料只允许公开互联网地址"},
      {"http://10.0.0.5/", NON_PUBLIC},
      {"http://127.0.0.1/", NON_PUBLIC},
      {"http://0.0.0.0/", NON_PUBLIC},
      {"http://169.254.169.254/latest/meta-data/", NON_PUBLIC},
      {"http://172.16.0.1/", NON_PUBLIC},
      {"http://192.168.1.1/", NON_PUBLIC},
      {"http://100.64.0.1/", NON_PUBLIC},
      {"http://192.0.2.10/", NON_PUBLIC},
      {"http://198.18.0.1/", NON_PUBLIC},
      {"http://224.0.0.1/", NON_PUBLIC},
      {"http://240.0.0.1/", NON_PUBLIC},
      {"http://255.255.255.255/", NON_PUBLIC},
      {"http://[::1]/", NON_PUBLIC},
      {"http://[::]/", NON_PUBLIC},
      {"http://[::ffff:127.0.0.1]/", NON_PUBLIC},
      {"http://[::ffff:93.184.216.34]/", NON_PUBLIC},
      {"http://[::7f00:1]/", NON_PUBLIC},
      {"http://[64:ff9b::a00:1]/", NON_PUBLIC},
      {"http://[2002:7f00:1::]/", NON_PUBLIC},
      {"http://[2001:0:4136:e378:8000:63bf:3fff:fdd2]/", NON_PUBLIC},
      {"http://[2001:db8::1]/", NON_PUBLIC},
      {"http://[fc00::1]/", NON_PUBLIC},
      {"http://[fd12:3456::1]/", NON_PUBLIC},
      {"http://[fec0::1]/", NON_PUBLIC},
      {"http://[fe80::1]/", NON_PUBLIC},
      {"http://[ff02::1]/", NON_PUBLIC},
      {"http://intranet.example/", NON_PUBLIC},
      {"http://mixed.example/", NON_PUBLIC},
      {"http://nowhere.example/", "无法解析网页地址：nowhere.example"},
      {"http://empty.example/", "无法解析网页地址：empty.example"},
  };
  for (const auto& [address, message] : cases) EXPECT_EQ(refusal_of(address), message) << address;
  // Refusing with the right message is not enough: neither server may have seen so much as a
  // connection.
  EXPECT_EQ(public_.connections() + other_.connections(), 0u);
}

TEST_F(WebFetchTest, NumericFormsTheSystemResolverReadsAsLoopbackAreRefused) {
  veltrin::WorkerPool pool(1);
  FetchOptions system = options();
  // Uses the system's resolver in place of the scripted one, because the point is how the platform
  // reads unusual number forms.
  system.resolve = system_resolver(pool, std::chrono::milliseconds(5000));
  // All three spell 127.0.0.1. 2130706433 is 127 × 16777216 + 1, 0x7f.1 gives the first byte in
  // hexadecimal and the rest as one number, and 017700000001 is the same 32-bit value in octal.
  for (const std::string address : {"http://2130706433/", "http://0x7f.1/", "http://017700000001/"}) {
    try {
      run_io(fetch_webpage(address, system));
      ADD_FAILURE() << address << " fetched";
    } catch (const SourceRefused& refusal) {
      EXPECT_EQ(std::string(refusal.what()), NON_PUBLIC) << address;
    }
  }
}

TEST_F(WebFetchTest, ReadsAPageItsTitleAndItsCharset) {
  public_.script("/zh", {page("<html><head><title>资讯 &amp; 动态</title></head><body><p>第一段</p>"
                              "<script>secret()</script><p>第二段</p></body></html>")});
  const FetchedPage zh = fetch(site("/zh"));
  EXPECT_EQ(zh.url, site("/zh"));
  // The title keeps the reference as written, while the text below has it decoded and includes the
  // title as its first line. The script's content appears in neither.
  EXPECT_EQ(zh.title, "资讯 &amp; 动态");
  EXPECT_EQ(zh.text, "资讯 & 动态\n第一段\n第二段");

  // The charset is quoted in the header, and the body is not valid UTF-8, so the expected text
  // depends on the declared charset being used.
  public_.script("/gb", {page("<p>\xD6\xD0\xCE\xC4</p>", "text/html; charset=\"GB18030\"")});
  const FetchedPage gb = fetch(site("/gb?x=1"));
  EXPECT_EQ(gb.text, "中文");
  // Without a title element the host name serves as the title; the plain text page below does the
  // same.
  EXPECT_EQ(gb.title, "news.example");

  public_.script("/plain", {page("  plain   text \n", "text/plain")});
  const FetchedPage plain = fetch(site("/plain"));
  EXPECT_EQ(plain.text, "plain text");
  EXPECT_EQ(plain.title, "news.example");

  const auto requests = public_.requests();
  // Stops the test here if a request is missing, since the next lines index the list. Entry 1 is
  // the /gb page, whose query must have been sent along.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/gb?x=1");
  EXPECT_EQ(requests[1].headers.at("host"), "news.example");
  EXPECT_EQ(requests[1].headers.at("user-agent"), std::string(FETCH_USER_AGENT));
}

TEST_F(WebFetchTest, FollowsFourRedirectsAndRefusesTheFifth) {
  // The four hops use different forms of target: an absolute path, a name relative to /r2, a full
  // address on another host, and one starting with // that takes over the current scheme.
  public_.script("/r1", {redirect("/r2", 301)});
  public_.script("/r2", {redirect("r3", 303)});
  public_.script("/r3", {redirect("http://other.example/r4", 307)});
  other_.script("/r4", {redirect("//news.example/final#part", 308)});
  public_.script("/final", {page("<p>arrived</p>")});
  const FetchedPage arrived = fetch(site("/r1"));
  // The reported address is that of the last page, without the #part fragment carried by the final
  // redirect.
  EXPECT_EQ(arrived.url, site("/final"));
  EXPECT_EQ(arrived.text, "arrived");

  for (const char* path : {"/s1", "/s2", "/s3", "/s4", "/s5"}) {
    // Each path points to the next: for "/s1" the character at index 2 is '1', which gives "/s2".
    // The last one points to /s6, which has no script because it should not be asked for.
    public_.script(path, {redirect(std::string("/s") + std::to_string(path[2] - '0' + 1))});
  }
  const std::size_t before = public_.requests().size();
  EXPECT_EQ(refusal_of(site("/s1")), "网页重定向次数过多");
  // The first request and four followed redirects make five. The fifth redirect is received but
  // not followed.
  EXPECT_EQ(public_.requests().size() - before, 5u);

  public_.script("/nowhere", {redirect("")});
  EXPECT_EQ(refusal_of(site("/nowhere")), "网页重定向缺少目标地址");
}

TEST_F(WebFetchTest, ARedirectToThisMachineIsRefusedBeforeItIsRequested) {
  FakeOpenAiPeer secret;
  secret.script("/secret", {page("<p>secret</p>")});
  // The target names the real port of a running server, so following the redirect would succeed
  // and be counted.
  public_.script("/jump", {redirect("http://127.0.0.1:" + std::to_string(secret.port()) + "/secret")});
  EXPECT_EQ(refusal_of(site("/jump")), NON_PUBLIC);
  EXPECT_EQ(secret.connections(), 0u);
}

TEST_F(WebFetchTest, ANameThatAnswersPublicThenPrivateNeverLeadsToThePrivateAddress) {
  FakeOpenAiPeer inside;  // the service on this machine a rebinding name would reach
  inside.script("/start", {page("<p>inside</p>")});
  inside.script("/next", {page("<p>inside</p>")});
  const std::string host = "rebind.example:" + std::to_string(inside.port());
  names_.answers["rebind.example"] = {{PUBLIC_A}, {"127.0.0.1"}};

  // One request: the name is looked up once and the checked address is the
  // one connected to, whatever the name answers afterwards.
  public_.script("/start", {page("<p>outside</p>")});
  const FetchedPage first = fetch("http://" + host + "/start");
  EXPECT_EQ(first.text, "outside");
  // A second lookup would have received the loopback answer, so a count of one shows that checking
  // and connecting used the same result.
  EXPECT_EQ(names_.lookups["rebind.example"], 1);

  // A redirect to the same name is looked up again, checked again, refused.
  names_.lookups["rebind.example"] = 0;
  public_.script("/start", {redirect("/next")});
  EXPECT_EQ(refusal_of("http://" + host + "/start"), NON_PUBLIC);
  EXPECT_EQ(names_.lookups["rebind.example"], 2);
  // One request from each of the two fetches above; the refused redirect added none.
  EXPECT_EQ(public_.request_count("/start"), 2u);
  EXPECT_EQ(inside.connections(), 0u);
}

TEST_F(WebFetchTest, StopsReadingABodyPastTwoMebibytes) {
  // Three mebibytes, well past the limit, with the whole body given to the peer at once.
  PeerReply declared = page(std::string(3 * 1024 * 1024, 'x'));
  public_.script("/declared", {declared});
  EXPECT_EQ(refusal_of(site("/declared")), "网页正文超过 2 MB，未导入");

  // A body without a length that never ends: refused once past the limit,
  // long before the read timeout.
  PeerReply endless = page("");
  endless.mode = PeerReply::Mode::endless_body;
  public_.script("/endless", {endless});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(refusal_of(site("/endless")), "网页正文超过 2 MB，未导入");
  // Below the five-second timeout set in options(), so a fetch that merely ran until it timed out
  // would not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));

  // A body of exactly the limit is accepted, then shortened to the limit for extracted text. Each
  // letter is one byte, so size() counts characters here.
  PeerReply at_limit = page(std::string(MAX_FETCH_BYTES, 'y'), "text/plain");
  public_.script("/limit", {at_limit});
  EXPECT_EQ(fetch(site("/limit")).text.size(), MAX_EXTRACTED_CHARS);
}

TEST_F(WebFetchTest, RefusesOtherContentAndReportsErrorStatuses) {
  public_.script("/doc.pdf", {page("%PDF-1.4", "application/pdf")});
  EXPECT_EQ(refusal_of(site("/doc.pdf")), "网页资料目前只支持 HTML 或纯文本");
  public_.script("/gone", {page("<p>not here</p>")});
  PeerReply missing = page("<p>missing</p>");
  missing.status = 404;
  public_.script("/missing", {missing});
  EXPECT_EQ(refusal_of(site("/missing")), "failed: 网页返回 HTTP 404");
  // The response is a valid page, but its only content is a script, which leaves no text to
  // import.
  public_.script("/blank", {page("<script>only()</script>")});
  EXPECT_EQ(refusal_of(site("/blank")), "网页中没有提取到可读正文");
}

TEST(WebFetchTls, VerifiesTheNameOfTheAddressOnTheCheckedConnection) {
  using namespace veltrin::testing;
  const TestCertificates certificates = make_test_certificates("Fetch Test CA", "DNS:secure.example");
  FakeOpenAiPeer peer(PeerTls{certificates.server_cert_pem, certificates.server_key_pem});
  peer.script("/page", {page("<title>安全</title><p>加密页面</p>")});
  FakeNames names;
  names.answers["secure.example"] = {{PUBLIC_A}};
  // Both names lead to the same address and server, so the name checked against the certificate is
  // the only thing that differs between the two fetches.
  names.answers["other.example"] = {{PUBLIC_A}};
  FetchOptions options;
  options.resolve = names.resolver();
  // The test's own certificate authority has to be named as trusted for the first fetch to
  // succeed.
  options.ca_file = write_pem_file(certificates.ca_pem, "ca.pem").string();
  options.test_dial = [&](const veltrin::providers::ResolvedAddress&) {
    return veltrin::providers::ResolvedAddress{"127.0.0.1", static_cast<std::uint16_t>(peer.port())};
  };
  const std::string port = std::to_string(peer.port());
  const FetchedPage fetched = run_io(fetch_webpage("https://secure.example:" + port + "/page", options));
  EXPECT_EQ(fetched.text, "安全\n加密页面");
  // The Host header carries the port when the address gives one, and also shows that the name was
  // sent rather than the address dialled.
  EXPECT_EQ(peer.requests().at(0).headers.at("host"), "secure.example:" + port);
  // The same server under a name its certificate does not carry is refused.
  try {
    // The connection goes to the same peer as before, so the expected message is about the
    // certificate and not about reaching the server.
    run_io(fetch_webpage("https://other.example:" + port + "/page", options));
    ADD_FAILURE() << "fetched under the wrong name";
  } catch (const FetchFailed& failure) {
    EXPECT_EQ(std::string(failure.what()), "网页服务器的 HTTPS 证书校验失败");
  }
}

TEST(DeclaredCharset, ReadsTheParameterOfTheMediaType) {
  EXPECT_EQ(declared_charset("text/html; charset=UTF-8"), "UTF-8");
  // Quotes are removed and the value ends before the next parameter.
  EXPECT_EQ(declared_charset("text/html;charset=\"gbk\"; q=1"), "gbk");
  EXPECT_EQ(declared_charset("text/html"), "");
}

}  // namespace
