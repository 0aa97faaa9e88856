/*
 * Combines a template with an output contract: decides on high-risk control, refuses a mismatched
 * pair and builds the instruction lines taken from either.
 */
#include "engine/template_rules.hpp"

namespace veltrin::engine {

bool requires_high_risk_control(const DeliberationTemplate& deliberation_template,
                                const OutputContractDefinition& contract) {
  return deliberation_template.requires_high_risk || contract.requires_high_risk;
}

std::optional<std::string> template_contract_conflict(const DeliberationTemplate& deliberation_template,
                                                      OutputContractId contract) {
  // A template without the high-risk flag accepts every contract, even one that itself requires
  // high risk.
  if (!deliberation_template.requires_high_risk) return std::nullopt;
  if (contract == deliberation_template.default_output_contract) return std::nullopt;
  return deliberation_template.name + "必须使用对应的输出契约";
}

std::string template_requirement_line(const DeliberationTemplate& deliberation_template) {
  return "本次模板要求：" + deliberation_template.system_guidance;
}

std::string seat_duty_line(const DeliberationTemplate& deliberation_template, std::string_view seat_id) {
  const auto duty = deliberation_template.seat_guidance.find(std::string(seat_id));
  // The view points into the template's map entry or at the constant, so the text is copied only
  // when the line is joined.
  const std::string_view text =
      duty != deliberation_template.seat_guidance.end() ? std::string_view(duty->second) : GENERIC_SEAT_DUTY;
  return "本席专项职责：" + std::string(text);
}

std::string output_contract_line(const OutputContractDefinition& contract) {
  return "本次输出契约：" + contract.system_guidance;
}

}  // namespace veltrin::engine
