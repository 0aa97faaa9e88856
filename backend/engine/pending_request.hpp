#pragma once

#include <map>
#include <string>
#include <utility>

namespace veltrin::engine {

// Counts one request under way on a run for as long as it lives.
class PendingRequest {
 public:
  PendingRequest(std::map<std::string, int>& counts, std::string run_id)
      : counts_(counts), run_id_(std::move(run_id)) {
    ++counts_[run_id_];
  }
  ~PendingRequest() {
    if (--counts_[run_id_] <= 0) counts_.erase(run_id_);
  }
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

 private:
  std::map<std::string, int>& counts_;
  std::string run_id_;
};

}  // namespace veltrin::engine
