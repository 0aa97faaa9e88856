// Live seat output on the run's event stream, against the real executable
// with the mock's paced answers: deltas without ids before each seat's
// stored turn, a catch-up delta for a stream that joins mid-turn, and
// nothing new on the wire while the switch is off.

#include "support/backend_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>

using namespace veltrin::testing;
using nlohmann::json;

namespace {

const std::string TOKEN = "e2e-live-output-token-0123456789abcdefghijklmnopqrstuvwxyz";
const std::string QUESTION = "我们团队应该如何安排下季度的工作重点？";

// Runs a backend per test and reads its event stream. call_json handles plain requests, follow
// opens a stream, and drain reads it to the end.
class LiveOutputHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = fresh_temp_dir("live-output");
    backend_ = std::make_unique<BackendProcess>(
        data_dir_, std::vector<std::pair<std::string, std::string>>{{"VELTRIN_INTERNAL_API_TOKEN", TOKEN}}, 0);
    ASSERT_TRUE(backend_->serving()) << backend_->output();
  }
  void TearDown() override {
    // The process object is destroyed before its directory is removed.
    backend_.reset();
    std::filesystem::remove_all(data_dir_);
  }

  json call_json(const std::string& method, const std::string& target, const std::string& body = {}) {
    HttpConnection connection(backend_->port());
    std::vector<std::pair<std::string, std::string>> headers{{"X-Veltrin-Internal-Token", TOKEN}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    const auto answer = connection.request(method, target, headers, body);
    EXPECT_TRUE(answer && answer->status == 200) << method << " " << target << " " << (answer ? answer->body : "");
    // A missing answer gives null and an unreadable body a discarded value, so the failure
    // recorded above is reported without an exception from here.
    return answer ? json::parse(answer->body, nullptr, false) : json();
  }

  // The tests that want deltas call this before creating the run.
  void set_live(bool on) {
    call_json("PUT", "/api/preferences",
              json{{"live_seat_output", on}, {"model_prices", json::array()}, {"currency", "CNY"}}.dump());
  }

  // The run reaches completed with no further request from the test, and drain relies on that to
  // see the stream end.
  std::string start_run() {
    return call_json("POST", "/api/runs", json{{"question", QUESTION}, {"auto_summarize", true}}.dump())["id"];
  }

  // Passing an id resumes after that stored event; without one the header is left out and the
  // stream starts from the beginning.
  std::unique_ptr<SseClient> follow(const std::string& run_id, const std::string& last_event_id = {}) {
    std::vector<std::pair<std::string, std::string>> headers{{"X-Veltrin-Internal-Token", TOKEN}};
    if (!last_event_id.empty()) headers.emplace_back("Last-Event-ID", last_event_id);
    auto client = std::make_unique<SseClient>(backend_->port(), "/api/runs/" + run_id + "/events", headers);
    EXPECT_EQ(client->status(), 200);
    return client;
  }

  // Every block up to the stream's end.
  static std::vector<SseEvent> drain(SseClient& client) {
    std::vector<SseEvent> events;
    while (auto event = client.next(std::chrono::seconds(20))) events.push_back(std::move(*event));
    // An empty result from next can mean a 20 second silence or the end of the stream. Only ended
    // tells them apart.
    EXPECT_TRUE(client.ended());
    return events;
  }

  std::filesystem::path data_dir_;
  std::unique_ptr<BackendProcess> backend_;
};

}  // namespace

TEST_F(LiveOutputHttpTest, EachSeatsTextArrivesInPiecesWithoutIdsBeforeItsStoredTurn) {
  set_live(true);
  const std::string run_id = start_run();
  auto stream = follow(run_id);
  const std::vector<SseEvent> events = drain(*stream);

  std::map<std::string, std::string> text;      // by seat, as the deltas built it
  std::map<std::string, int> pieces;
  std::set<std::string> completed;
  for (const SseEvent& event : events) {
    if (event.event == "agent_turn_delta") {
      EXPECT_EQ(event.id, "") << "a delta carries no id";
      const json data = json::parse(event.data);
      // Exactly five fields: the run id, attempt, speaker, offset and text checked or used below.
      ASSERT_EQ(data.size(), 5u) << event.data;
      EXPECT_EQ(data["run_id"], run_id);
      EXPECT_EQ(data["attempt"], 1);
      const std::string seat = data["speaker_id"];
      EXPECT_EQ(completed.count(seat), 0u) << "a delta of " << seat << " after its turn";
      // Offsets count characters, and each piece continues the last.
      const std::string& so_far = text[seat];
      std::size_t characters = 0;
      // Counts the bytes that are not UTF-8 continuation bytes, those of the form 10xxxxxx. For
      // 我们, six bytes give 2 characters, so the next delta must have offset 2.
      for (unsigned char c : so_far) characters += (c & 0xC0) != 0x80;
      EXPECT_EQ(data["offset"].get<std::size_t>(), characters) << event.data;
      // Appended only after the offset check, because so_far refers to this same string.
      text[seat] += data["text"].get<std::string>();
      ++pieces[seat];
    } else if (event.event == "agent_turn_completed") {
      EXPECT_FALSE(event.id.empty());
      const json turn = json::parse(event.data)["data"]["turn"];
      const std::string seat = turn["speaker_id"];
      completed.insert(seat);
      // The joined pieces must equal the stored turn, so a lost or repeated piece shows up here.
      EXPECT_EQ(text[seat], turn["content"]) << seat;
      EXPECT_GE(pieces[seat], 3) << seat << " came in fewer than three pieces";
    } else {
      EXPECT_FALSE(event.id.empty() && event.retry.empty()) << event.event;
    }
  }
  EXPECT_EQ(completed.size(), 4u);
  EXPECT_EQ(text.size(), 4u) << "only seats stream; the summary does not";
  // Nothing of the deltas was stored.
  const json stored = call_json("GET", "/api/runs/" + run_id);
  EXPECT_EQ(stored["status"], "completed");
  // A stream opened after completion replays stored events, where a saved delta would appear.
  auto replay = follow(run_id);
  for (const SseEvent& event : drain(*replay)) EXPECT_NE(event.event, "agent_turn_delta");
}

// Opens a second stream while a seat is still writing, resuming from the last stored id the first
// stream saw.
TEST_F(LiveOutputHttpTest, AStreamThatJoinsMidTurnGetsOneCatchUpDeltaAndNoStoredEventTwice) {
  set_live(true);
  const std::string run_id = start_run();
  auto first = follow(run_id);
  std::string last_id;
  std::string seat;
  std::string seen;
  // Follow until a seat has written a few pieces.
  for (int pieces = 0; pieces < 3;) {
    auto event = first->next(std::chrono::seconds(10));
    ASSERT_TRUE(event);
    // Deltas have no id, so this stays at the latest stored event.
    if (!event->id.empty()) last_id = event->id;
    if (event->event != "agent_turn_delta") continue;
    const json data = json::parse(event->data);
    if (seat.empty()) seat = data["speaker_id"];
    // seen may hold the text of one seat only, so a delta from another seat ends the loop early.
    if (data["speaker_id"] != seat) break;
    seen += data["text"].get<std::string>();
    ++pieces;
  }
  ASSERT_FALSE(last_id.empty());

  auto second = follow(run_id, last_id);
  const std::vector<SseEvent> events = drain(*second);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].retry, "1000");
  int catch_ups = 0;
  std::set<std::string> ids;
  for (std::size_t i = 1; i < events.size(); ++i) {
    const SseEvent& event = events[i];
    if (!event.id.empty()) {
      // Compared as numbers, since as text "10" would sort before "9".
      EXPECT_GT(std::stoll(event.id), std::stoll(last_id)) << "a stored event handed out twice";
      EXPECT_TRUE(ids.insert(event.id).second);
    }
    if (event.event != "agent_turn_delta") continue;
    const json data = json::parse(event.data);
    // Later seats also start at offset 0, so the speaker has to match before a delta counts as the
    // catch-up.
    if (data["offset"] == 0 && data["speaker_id"] == seat) {
      ++catch_ups;
      // The text so far, at least what the first stream had seen.
      EXPECT_EQ(data["text"].get<std::string>().rfind(seen, 0), 0u) << data.dump();
      EXPECT_EQ(i, 1u) << "the catch-up comes first";
    }
  }
  EXPECT_EQ(catch_ups, 1);
  drain(*first);
}

// set_live is not called and the data directory is new, so this covers the default setting.
TEST_F(LiveOutputHttpTest, WithTheSwitchOffTheStreamCarriesOnlyStoredEvents) {
  const std::string run_id = start_run();
  auto stream = follow(run_id);
  const std::vector<SseEvent> events = drain(*stream);
  ASSERT_FALSE(events.empty());
  // Starts at 1 because the opening block carries the retry time and no id.
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_NE(events[i].event, "agent_turn_delta");
    EXPECT_FALSE(events[i].id.empty()) << events[i].event;
  }
}
