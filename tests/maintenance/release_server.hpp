/*
 * Plays the release service from a single HTTPS peer, so the updater's own fetching code runs
 * unchanged against it. Construction starts the peer, then writes its address and authority into
 * the process-wide configuration; publish fills the paths that the updater reaches by following
 * the links in the release document. Since configuration and cache belong to the process, two
 * servers alive at once would overwrite each other's settings.
 */
#pragma once

// A release service on a loopback port for the updater's tests: the
// latest-release document, a checksum file and a package, over TLS with a
// throw-away authority. The process's release configuration points at it
// while it lives.

#include "common/hashing.hpp"
#include "maintenance/release_config.hpp"
#include "maintenance/release_fetch.hpp"
#include "support/fake_openai_peer.hpp"
#include "support/test_certificates.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace veltrin::maintenance::testing {

inline const std::string REPOSITORY = "owner/app";
inline const std::string RELEASE_API_PATH = "/repos/owner/app/releases/latest";

class ReleaseServer {
 public:
  ReleaseServer() : certificates_(veltrin::testing::make_test_certificates()),
                    peer_(veltrin::testing::PeerTls{certificates_.server_cert_pem, certificates_.server_key_pem}) {
    ReleaseConfig config;
    config.repository = REPOSITORY;
    config.release_host = "127.0.0.1:" + std::to_string(peer_.port());
    config.release_api = origin() + RELEASE_API_PATH;
    config.release_page = origin() + "/owner/app/releases/latest";
    config.ca_file = veltrin::testing::write_pem_file(certificates_.ca_pem, "release-ca.pem").string();
    set_release_config(config);
    // A release kept from an earlier server would carry links to that server's port, so the cache
    // is emptied whenever the configuration changes, here and in the destructor.
    reset_release_cache();
  }
  ~ReleaseServer() {
    set_release_config(built_in_release_config());
    reset_release_cache();
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(peer_.port()); }
  // Version "1.2.0" and name "SHA256SUMS.txt" give
  // /owner/app/releases/download/v1.2.0/SHA256SUMS.txt. The same function builds the links and the
  // served paths, which keeps the two in step.
  static std::string download_path(const std::string& version, const std::string& name) {
    return "/owner/app/releases/download/v" + version + "/" + name;
  }

  // A release of `version` whose assets are the package and SHA256SUMS.txt.
  nlohmann::json release_document(const std::string& version, const std::string& package_name, bool with_checksum = true) {
    nlohmann::json assets = nlohmann::json::array();
    assets.push_back({{"name", package_name}, {"browser_download_url", origin() + download_path(version, package_name)}});
    // Leaves out only the link; publish serves the checksum file either way.
    if (with_checksum) {
      assets.push_back({{"name", "SHA256SUMS.txt"},
                        {"browser_download_url", origin() + download_path(version, "SHA256SUMS.txt")}});
    }
    return {{"tag_name", "v" + version},
            {"html_url", origin() + "/owner/app/releases/tag/v" + version},
            {"body", "新版说明"},
            {"published_at", "2026-12-01T00:00:00Z"},
            {"assets", assets}};
  }

  // Publishes the release with `package` and a checksum file naming it.
  void publish(const std::string& version, const std::string& package, bool with_checksum = true) {
    const std::string name = "Veltrin-v" + version + "-macOS.zip";
    peer_.set_default(RELEASE_API_PATH,
                      veltrin::testing::PeerReply::json(200, release_document(version, name, with_checksum).dump()));
    // The first line names another file, so the right hash is found only by matching names, not by
    // taking the first. The second uses the " *" form of sha256sum, whose star must not be read as
    // part of the name.
    peer_.set_default(download_path(version, "SHA256SUMS.txt"),
                      veltrin::testing::PeerReply::json(200, sha256_hex("other") + "  other.zip\n" +
                                                                 sha256_hex(package) + " *" + name + "\n"));
    peer_.set_default(download_path(version, name), veltrin::testing::PeerReply::json(200, package));
  }

  veltrin::testing::FakeOpenAiPeer& peer() { return peer_; }

 private:
  // Declared before peer_, whose initializer reads the server certificate and key from it.
  veltrin::testing::TestCertificates certificates_;
  veltrin::testing::FakeOpenAiPeer peer_;
};

}  // namespace veltrin::maintenance::testing
