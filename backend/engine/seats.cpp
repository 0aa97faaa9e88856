/*
 * Turns a seat into JSON and works out which seats of the fixed panel take part in a run.
 */
#include "engine/seats.hpp"

#include "engine/run_record.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::engine {

JsonValue seat_json(const Seat& seat) {
  return nlohmann::json{{"id", seat.id}, {"name", seat.name}, {"role", seat.role}, {"brief", seat.brief}};
}

std::vector<Seat> active_seats(const RunRecord& run) {
  const auto& roles = run.participant_roles;
  bool is_prefix = !roles.empty() && roles.size() <= PARTICIPANTS.size();
  // Ids must match position by position: stored analyst, challenger gives 2 seats, while
  // challenger alone fails at index 0 and gives all 4, as an empty list does.
  for (std::size_t i = 0; is_prefix && i < roles.size(); ++i) {
    const nlohmann::json& role = *roles[i];
    is_prefix = role.is_object() && role.contains("id") && role["id"].is_string() &&
                role["id"].get<std::string>() == PARTICIPANTS[i].id;
  }
  const std::size_t count = is_prefix ? roles.size() : PARTICIPANTS.size();
  return {PARTICIPANTS.begin(), PARTICIPANTS.begin() + static_cast<std::ptrdiff_t>(count)};
}

}  // namespace veltrin::engine
