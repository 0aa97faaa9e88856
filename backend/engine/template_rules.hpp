#pragma once

// How a template and an output contract shape a run: which runs they force
// under high-risk control, which contract a professional template demands,
// and the lines they put into a seat's instruction.

#include "engine/deliberation_template.hpp"
#include "engine/output_contract.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace veltrin::engine {

// Used for a seat the template gives no duty of its own.
inline constexpr std::string_view GENERIC_SEAT_DUTY = "按通用席位职责工作。";

// True when the template or the contract allows the run only under
// high-risk control.
bool requires_high_risk_control(const DeliberationTemplate& deliberation_template,
                                const OutputContractDefinition& contract);

// The refusal "<template name>必须使用对应的输出契约" when a high-risk template
// is paired with any contract but its default; nullopt when the pair is allowed.
std::optional<std::string> template_contract_conflict(const DeliberationTemplate& deliberation_template,
                                                      OutputContractId contract);

// "本次模板要求：" + the template's system guidance.
std::string template_requirement_line(const DeliberationTemplate& deliberation_template);

// "本席专项职责：" + the template's duty for the seat, or the generic duty.
std::string seat_duty_line(const DeliberationTemplate& deliberation_template, std::string_view seat_id);

// "本次输出契约：" + the contract's system guidance.
std::string output_contract_line(const OutputContractDefinition& contract);

}  // namespace veltrin::engine
