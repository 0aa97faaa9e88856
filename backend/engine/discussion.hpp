#pragma once

#include "common/clock.hpp"
#include "common/enum_text.hpp"
#include "common/validation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {
class JsonReader;
}

namespace veltrin::engine {

inline constexpr std::size_t MAX_DISCUSSION_MESSAGE_LENGTH = 6000;

enum class DiscussionActionKind { continue_, interject, question };

// Body of the advance and interject requests.
struct DiscussionAction {
  DiscussionActionKind action = DiscussionActionKind::continue_;
  std::string message;                      // at most 6000 characters
  std::optional<std::string> target_agent;  // seat a "question" is addressed to

  static DiscussionAction from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const DiscussionAction&, const DiscussionAction&) = default;
};

enum class SpeakerType { user, agent, system };

// "initial_opinion": agent turns of an independent run; "discussion": agent
// turns of a sequential run and routing notices; "user_input": user turns.
enum class TurnStage { initial_opinion, discussion, user_input, system };

// One entry of the public discussion.
struct DiscussionTurn {
  std::string id;            // required; a random UUID
  SpeakerType speaker_type = SpeakerType::agent;  // required
  std::string speaker_id;    // required; seat id, "user" or "route"
  std::string speaker_name;  // required; seat name, "你" or "路由"
  std::string role_label;
  std::string content;  // required
  std::optional<std::string> provider_id;
  std::optional<std::string> provider_name;
  std::optional<std::string> model;
  int round = 1;
  TurnStage stage = TurnStage::discussion;
  // Set on turns copied into a fork from its parent run.
  std::optional<std::string> reused_from_run_id;
  Timestamp created_at = utc_now();

  static DiscussionTurn from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const DiscussionTurn&, const DiscussionTurn&) = default;
};

nlohmann::json to_json(const DiscussionAction& value);
nlohmann::json to_json(const DiscussionTurn& value);
void validate(const DiscussionAction& value);
void validate(const DiscussionTurn& value);

}  // namespace veltrin::engine

namespace veltrin {

template <>
struct EnumText<engine::DiscussionActionKind> {
  static constexpr std::array<std::string_view, 3> names{"continue", "interject", "question"};
};

template <>
struct EnumText<engine::SpeakerType> {
  static constexpr std::array<std::string_view, 3> names{"user", "agent", "system"};
};

template <>
struct EnumText<engine::TurnStage> {
  static constexpr std::array<std::string_view, 4> names{"initial_opinion", "discussion", "user_input",
                                                          "system"};
};

}  // namespace veltrin
