/*
 * Stores profiles in a vector and treats their ids as keys. The const find does the searching, and
 * the other lookups and insert_or_assign build on it.
 */
#include "providers/provider_map.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace veltrin::providers {

const ProviderProfile* ProviderMap::find(std::string_view id) const {
  const auto it = std::find_if(profiles_.begin(), profiles_.end(),
                               [id](const ProviderProfile& profile) { return profile.id == id; });
  return it == profiles_.end() ? nullptr : &*it;
}

ProviderProfile* ProviderMap::find(std::string_view id) {
  // Casting const away is allowed here because this overload runs only on a non-const map.
  return const_cast<ProviderProfile*>(std::as_const(*this).find(id));
}

const ProviderProfile& ProviderMap::at(std::string_view id) const {
  const ProviderProfile* profile = find(id);
  if (profile == nullptr) throw std::out_of_range("no provider profile with id " + std::string(id));
  return *profile;
}

ProviderProfile& ProviderMap::at(std::string_view id) {
  return const_cast<ProviderProfile&>(std::as_const(*this).at(id));
}

void ProviderMap::insert_or_assign(ProviderProfile profile) {
  // The id is looked up before the profile is moved from. Appending may reallocate the vector, so
  // pointers and references from find or at do not outlive an insertion of a new id.
  if (ProviderProfile* existing = find(profile.id)) {
    *existing = std::move(profile);
  } else {
    profiles_.push_back(std::move(profile));
  }
}

bool ProviderMap::erase(std::string_view id) {
  // Later profiles move up one place, which keeps their order but invalidates pointers to them.
  return std::erase_if(profiles_, [id](const ProviderProfile& profile) { return profile.id == id; }) > 0;
}

}  // namespace veltrin::providers
