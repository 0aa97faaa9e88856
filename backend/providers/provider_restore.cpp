/*
 * Builds the working provider map from the catalog and the saved profiles, then picks the active
 * profile and judges saved seat assignments against that map. The model check is shared: it
 * decides whether a built-in keeps its saved default and whether a seat may use its model.
 * Selection and assignment checks expect a map that has already been restored.
 */
#include "providers/provider_restore.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "providers/provider_catalog.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace veltrin::providers {

namespace {

// The demo profile always stands as the catalog defines it.
constexpr std::string_view MOCK_PROVIDER_ID = "mock";
constexpr std::string_view CCSWITCH_PROVIDER_ID = "ccswitch";

bool contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Edits `saved` in place. The model list and its source are settled before the default model is
// checked, because that check reads both.
void restore_builtin(const ProviderProfile& catalog, ProviderProfile& saved) {
  apply_catalog_fields(catalog, saved);
  if (!saved.api_key_reference || saved.api_key_reference->empty()) {
    saved.api_key_reference = catalog.api_key_reference;
  }
  saved.requires_api_key = catalog.requires_api_key;
  if (saved.available_models.empty()) {
    saved.available_models = catalog.available_models;
    saved.model_source = catalog.model_source;
  } else if (saved.model_source == ModelSource::none) {
    // The `saved` label does not count as confirmation by the service: a default of `kimi-k3` with
    // such a list is replaced below, together with the list.
    saved.model_source = ModelSource::saved;
  }
  // An empty default model is not a legacy name, so it passes and stays empty;
  // `select_active_profile` then passes over the profile.
  if (!model_is_verified(saved, saved.default_model)) {
    saved.default_model = catalog.default_model;
    saved.available_models = catalog.available_models;
    saved.model_source = catalog.model_source;
  }
}

bool has_default_model(const ProviderProfile& profile) { return !profile.default_model.empty(); }

ProviderProfile& make_only_active(ProviderMap& providers, ProviderProfile& chosen) {
  // `chosen` is itself an element of the map and is cleared by this loop, so its flag has to be
  // set afterwards.
  for (ProviderProfile& profile : providers) profile.is_active = false;
  chosen.is_active = true;
  return chosen;
}

}  // namespace

bool model_is_verified(const ProviderProfile& profile, std::string_view model) {
  if (std::find(LEGACY_UNVERIFIED_MODELS.begin(), LEGACY_UNVERIFIED_MODELS.end(), model) ==
      LEGACY_UNVERIFIED_MODELS.end()) {
    return true;
  }
  // `glm-5.1` in a list with source `recommended` is refused; in the same list with source
  // `provider` it is accepted.
  if (!contains(profile.available_models, model)) return false;
  return profile.model_source == ModelSource::provider ||
         (profile.provider_type == ProviderType::ccswitch_local &&
          profile.model_source == ModelSource::ccswitch_history);
}

ProviderMap restore_provider_profiles(std::vector<ProviderProfile> saved) {
  const ProviderMap catalog = builtin_providers();
  // The untouched `catalog` stays as the reference for built-in values while `providers` is
  // overwritten.
  ProviderMap providers = catalog;
  for (ProviderProfile& profile : saved) {
    if (profile.id == MOCK_PROVIDER_ID) continue;
    if (const ProviderProfile* builtin = catalog.find(profile.id)) restore_builtin(*builtin, profile);
    providers.insert_or_assign(std::move(profile));
  }
  return providers;
}

ProviderProfile& select_active_profile(ProviderMap& providers) {
  for (ProviderProfile& profile : providers) {
    if (profile.is_active && has_default_model(profile)) return profile;
  }
  // Read before any flag changes, since `make_only_active` resets them all.
  const bool any_active =
      std::any_of(providers.begin(), providers.end(), [](const ProviderProfile& p) { return p.is_active; });
  // A marked profile without a model (CC Switch on a fresh installation)
  // hands over to the demo; with nothing marked, the local proxy comes first.
  const std::array<std::string_view, 2> preferred =
      any_active ? std::array{MOCK_PROVIDER_ID, CCSWITCH_PROVIDER_ID} : std::array{CCSWITCH_PROVIDER_ID, MOCK_PROVIDER_ID};
  for (const std::string_view id : preferred) {
    ProviderProfile* profile = providers.find(id);
    if (profile != nullptr && has_default_model(*profile)) return make_only_active(providers, *profile);
  }
  // Reached when neither preferred profile exists with a default model; map order decides.
  const auto first = std::find_if(providers.begin(), providers.end(), has_default_model);
  if (first == providers.end()) throw std::runtime_error(std::string(NO_DEFAULT_MODEL_MESSAGE));
  return make_only_active(providers, *first);
}

bool assignment_config_is_valid(const std::optional<AgentAssignmentsConfig>& config, const ProviderMap& providers) {
  if (!config) return false;
  const auto usable = [&providers](const AgentModelAssignment& assignment) {
    // The blank test is needed because `model_is_verified` accepts any name outside the legacy
    // list, even an empty one.
    if (trim_unicode(assignment.model).empty()) return false;
    const ProviderProfile* provider = providers.find(assignment.provider_id);
    return provider != nullptr && model_is_verified(*provider, assignment.model);
  };
  return std::all_of(config->seats.begin(), config->seats.end(), usable) && usable(config->finalizer);
}

}  // namespace veltrin::providers
