#pragma once

// A throw-away certificate authority and a server certificate it signed, made
// fresh by each test run, so TLS can be tested without trusting anything
// stored in the repository.

#include <filesystem>
#include <string>

namespace veltrin::testing {

struct TestCertificates {
  std::string ca_pem;           // the authority's certificate
  std::string server_cert_pem;  // for "localhost" and 127.0.0.1, signed by the authority
  std::string server_key_pem;
};

// `authority_name` only changes the authority's subject, so two calls give two
// unrelated authorities.
// `server_names` are the subject alternative names of the server certificate.
TestCertificates make_test_certificates(const std::string& authority_name = "Veltrin Test CA",
                                        const std::string& server_names = "DNS:localhost,IP:127.0.0.1");

// Writes `pem` to a new file in a fresh temporary folder and returns its path.
std::filesystem::path write_pem_file(const std::string& pem, const std::string& name);

}  // namespace veltrin::testing
