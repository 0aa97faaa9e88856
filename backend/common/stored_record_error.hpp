#pragma once

#include <stdexcept>

namespace veltrin {

// A record kept in the database that no longer reads back as its record.
// Its message is the user's text: which record, why, and what can be done.
// Requests that reach such a record are answered with it instead of a
// generic failure, so the user can still act on the record (delete it).
class StoredRecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace veltrin
