#pragma once

// Where releases are published. The values are fixed when the back end is
// built (see maintenance/CMakeLists.txt); nothing read at run time can move
// the place packages are trusted from. Tests install their own.

#include <string>

namespace veltrin::maintenance {

struct ReleaseConfig {
  std::string repository;    // "owner/name"
  std::string release_api;   // the latest-release JSON endpoint of `repository`
  std::string release_page;  // the web page of the latest release
  // The host of the service's download links ("host" or "host:port" when
  // the port is not 443); the only host packages are fetched from.
  std::string release_host;
  // A PEM file of trusted authorities instead of the system's (tests).
  std::string ca_file;
};

// The configuration of this process: the built-in one unless replaced.
const ReleaseConfig& release_config();
ReleaseConfig built_in_release_config();
void set_release_config(ReleaseConfig config);

}  // namespace veltrin::maintenance
