#pragma once

#include "providers/provider_profile.hpp"

#include <string_view>
#include <vector>

namespace veltrin::providers {

// The profiles of the process by id, in insertion order rather than sorted:
// the settings list shows the built-ins in catalog order and then the custom
// profiles as they were loaded or added, and start-up picks the first active
// profile in that order. Lookups are linear; a map holds about ten profiles.
class ProviderMap {
 public:
  using iterator = std::vector<ProviderProfile>::iterator;
  using const_iterator = std::vector<ProviderProfile>::const_iterator;

  const ProviderProfile* find(std::string_view id) const;
  ProviderProfile* find(std::string_view id);
  bool contains(std::string_view id) const { return find(id) != nullptr; }

  // Throw std::out_of_range for an id that is not in the map.
  const ProviderProfile& at(std::string_view id) const;
  ProviderProfile& at(std::string_view id);

  // Replaces the profile with the same id where it stands, so an edited
  // profile keeps its place in the list; a new id is appended.
  void insert_or_assign(ProviderProfile profile);

  // Answers whether a profile was removed.
  bool erase(std::string_view id);

  std::size_t size() const { return profiles_.size(); }
  bool empty() const { return profiles_.empty(); }

  // Iteration in map order. Never change a profile's id through an iterator:
  // ids are the keys.
  iterator begin() { return profiles_.begin(); }
  iterator end() { return profiles_.end(); }
  const_iterator begin() const { return profiles_.begin(); }
  const_iterator end() const { return profiles_.end(); }

  friend bool operator==(const ProviderMap&, const ProviderMap&) = default;

 private:
  std::vector<ProviderProfile> profiles_;
};

}  // namespace veltrin::providers
