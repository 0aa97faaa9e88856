#pragma once

#include <stdexcept>

namespace veltrin::store {

// The schema cannot be brought to the version this program supports. The
// message is written for the user who starts the program.
class MigrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace veltrin::store
