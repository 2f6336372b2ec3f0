#pragma once
// A test CA with a server and a client certificate signed by it, made with
// the openssl tool in a folder: the server's valid for "localhost" and
// 127.0.0.1, or for another name when a test needs one that must be refused.
#include <filesystem>
#include <string>

namespace quillon::test {

struct TestCertificates {
  std::filesystem::path ca_cert, ca_key, server_cert, server_key, client_cert, client_key;
};

// Throws when the openssl tool fails. `dns_name` goes into the subject
// alternative names together with IP:127.0.0.1 unless `with_loopback_ip` is
// false, and `extra_ip` when given (a server on a namespace's address).
TestCertificates make_test_certificates(const std::filesystem::path& folder, const std::string& dns_name = "localhost",
                                        bool with_loopback_ip = true, const std::string& extra_ip = "");

}  // namespace quillon::test
