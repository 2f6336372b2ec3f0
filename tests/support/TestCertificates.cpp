/*
 * Builds a throwaway certificate set by running the openssl tool once per step. The self-signed CA
 * has to come first, because its key signs both other certificates; each of those then goes
 * through a new key with a signing request, an extension file and a signing call. The first
 * failing command throws and leaves the files made so far in the folder.
 */
#include "support/TestCertificates.h"

#include <fstream>
#include <stdexcept>

#include "core/Subprocess.h"

namespace quillon::test {

namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = run_command(argv, std::chrono::seconds(60));
  // A tool that never started and one that ran and exited non-zero both end here, so the message
  // joins the two texts.
  if (!r.started || r.exit_status != 0) throw std::runtime_error("openssl failed: " + r.error + r.output);
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& folder, const std::string& dns_name,
                                        bool with_loopback_ip, const std::string& extra_ip) {
  std::filesystem::create_directories(folder);
  TestCertificates out{folder / "ca.crt",     folder / "ca.key",     folder / "server.crt",
                       folder / "server.key", folder / "client.crt", folder / "client.key"};
  const auto& ca_key = out.ca_key;
  const auto request = folder / "server.csr";
  const auto extensions = folder / "server.ext";
  // -nodes writes the key unencrypted, so neither this command nor the later signing asks for a
  // passphrase.
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key.string(), "-out", out.ca_cert.string(),
           "-days", "2", "-subj", "/CN=Quillon Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", out.server_key.string(), "-out", request.string(),
           "-subj", "/CN=" + dns_name});
  {
    // The enclosing block closes the stream, which flushes the file before openssl reads it. With
    // the default arguments the last line becomes subjectAltName=DNS:localhost,IP:127.0.0.1.
    std::ofstream ext(extensions);
    ext << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
        << "subjectAltName=DNS:" << dns_name << (with_loopback_ip ? ",IP:127.0.0.1" : "")
        << (extra_ip.empty() ? "" : ",IP:" + extra_ip) << "\n";
  }
  openssl({"x509", "-req", "-in", request.string(), "-CA", out.ca_cert.string(), "-CAkey", ca_key.string(),
           "-CAcreateserial", "-out", out.server_cert.string(), "-days", "2", "-extfile", extensions.string()});
  const auto client_request = folder / "client.csr";
  const auto client_extensions = folder / "client.ext";
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", out.client_key.string(), "-out",
           client_request.string(), "-subj", "/CN=quillon-gateway"});
  {
    std::ofstream ext(client_extensions);
    ext << "extendedKeyUsage=clientAuth\n";
  }
  // The serial file made by the first signing is found again here and counted on, so the two
  // certificates carry different serial numbers.
  openssl({"x509", "-req", "-in", client_request.string(), "-CA", out.ca_cert.string(), "-CAkey", ca_key.string(),
           "-CAcreateserial", "-out", out.client_cert.string(), "-days", "2", "-extfile", client_extensions.string()});
  return out;
}

}  // namespace quillon::test
