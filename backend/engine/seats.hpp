#pragma once

// The fixed panel of seats, in speaking order. The summary seat is not one of
// them; its assignment has the role "finalizer".

#include "common/json_value.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace veltrin::engine {

struct RunRecord;

struct Seat {
  std::string_view id;
  std::string_view name;
  std::string_view role;
  std::string_view brief;
};

inline constexpr std::array<Seat, 4> PARTICIPANTS{{
    {"analyst", "析理", "拆解者", "澄清问题、条件和真正的决策目标"},
    {"challenger", "诘问", "挑战者", "寻找反例、漏洞和被忽略的代价"},
    {"builder", "构策", "方案师", "提出可执行方案、取舍和验证步骤"},
    {"observer", "观澜", "观察者", "连接各方观点、指出分歧，但不提前裁决"},
}};

inline constexpr std::string_view FINALIZER_ROLE = "finalizer";

// The seat as the map {id, name, role, brief} stored in runs and events.
JsonValue seat_json(const Seat& seat);

// The run's stored roles when they are a prefix of the panel, else the whole panel.
std::vector<Seat> active_seats(const RunRecord& run);

}  // namespace veltrin::engine
