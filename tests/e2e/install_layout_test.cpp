// The program installed as a service is laid out: `cmake --install` puts the
// executable, its assets and the service unit in one folder, and the installed
// program starts there with that folder as its data folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/E2eClients.h"
#include "e2e/GatewayProcess.h"

namespace quillon::e2e {
namespace {

void install_into(const fs::path& prefix) {
  const fs::path build = fs::path(env_or_throw("QUILLON_BINARY")).parent_path();
  const std::string command = "cmake --install '" + build.string() + "' --prefix '" + prefix.string() + "' >'" +
                              (prefix / "install.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << whole_file(prefix / "install.log");
}

TEST(InstallLayout, InstalledProgramRunsFromItsFolderWithTheServiceUnitBesideIt) {
  GatewayProcess gw(Json::object(), [](const fs::path& folder) { install_into(folder); });
  for (const char* file : {"quillon", "quillon.service", "assets/version", "assets/buildparams.json",
                           "assets/installation.json", "assets/subtypeMap.json"}) {
    EXPECT_TRUE(fs::exists(gw.folder() / file)) << file;
  }
  const std::string unit = whole_file(gw.folder() / "quillon.service");
  for (const char* line : {"Restart=on-failure", "NoNewPrivileges=true", "ProtectSystem=strict",
                           "ReadWritePaths=/opt/quillon", "KillSignal=SIGTERM", "User=quillon"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }

  ASSERT_TRUE(gw.start()) << gw.output();
  EXPECT_EQ(http_post(gw.ports().api, "{\"Request\": \"getStatus\"}").json().value("Status", ""), "ok");
  EXPECT_TRUE(fs::exists(gw.folder() / "logs" / "debug.log"));
  EXPECT_EQ(gw.interrupt(), 1);
}

}  // namespace
}  // namespace quillon::e2e
