#pragma once
// The gateway's cloud relay pointed at a TLS relay stand-in on 127.0.0.1:
// the stand-in's CA beside the assets and the relay's address in the
// installation settings.
#include <filesystem>
#include <string>

#include "e2e/GatewayProcess.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace quillon::e2e {

inline void point_relay_at(GatewayProcess& gw, const test::TestCertificates& certs, int relay_port,
                           const std::string& shared_text = "a-shared-text-of-25-chars") {
  const fs::path assets = gw.folder() / "assets";
  fs::copy_file(certs.ca_cert, assets / "stationsCA.crt", fs::copy_options::overwrite_existing);
  test::write_file(assets / "installation.json",
                   to_file_text(Json{{"neridaHost", "127.0.0.1"},
                                     {"neridaPort", relay_port},
                                     {"neridaSharedText", shared_text}}));
}

}  // namespace quillon::e2e
