#pragma once

#include "providers/provider_map.hpp"
#include "providers/provider_profile.hpp"

#include <array>
#include <string_view>

namespace veltrin::providers {

// Where the CC Switch proxy listens unless the user moved it.
inline constexpr std::string_view DEFAULT_CCSWITCH_URL = "http://127.0.0.1:15721/v1";

// The built-in profiles, in catalog order. They cannot be deleted.
inline constexpr std::array<std::string_view, 8> BUILTIN_PROVIDER_IDS{
    "ccswitch", "deepseek", "zhipu", "kimi", "siliconflow", "openai", "custom", "mock"};

// Fields a saved built-in profile always takes from the current catalog when
// it is restored, so renamed or moved pages reach existing installations.
inline constexpr std::array<std::string_view, 6> CATALOG_FIELDS{
    "display_name", "preset_id", "description", "key_url", "docs_url", "supports_api_key"};

bool is_builtin_provider(std::string_view id);

// The eight built-in profiles in catalog order, freshly built on every call
// so callers may change them freely.
ProviderMap builtin_providers();

// Copies the CATALOG_FIELDS of a catalog profile onto a saved one.
void apply_catalog_fields(const ProviderProfile& catalog, ProviderProfile& saved);

}  // namespace veltrin::providers
