// The transfer honours the standard proxy variables, as the system's URL loading honours its
// proxy settings: the tunnel goes through the proxy, the URL policy still judges every address
// fetched, and no_proxy exempts its hosts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "DownloadFixture.hpp"
#include "support/ConnectProxy.hpp"

namespace {

using namespace DownloadTesting;
using InstallerCore::Downloader;
using InstallerCore::Transfer;

// Sets an environment variable for the life of the object and puts the old value back.
class EnvironmentVariable {
 public:
  EnvironmentVariable(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) {
      old_ = old;
    }
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~EnvironmentVariable() {
    old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str());
  }
  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class DownloadProxyTest : public DownloadTest {
 protected:
  // Only the test CA: no connect-to entries, so that the release hosts' names, which resolve
  // nowhere, are reached through the proxy or not at all.
  InstallerCore::TransportOptions rootsOnly() const { return {{}, server.caFile().string()}; }

  std::string download(const InstallerCore::Artifact& artifact,
                       const InstallerCore::TransportOptions& transport) {
    Downloader downloader(config, cancel, transport);
    return failureOf([&] { downloader.download(artifact, file, {}); });
  }

  TalvoTest::ConnectProxy proxy{server.port()};
  EnvironmentVariable httpsProxy{"https_proxy", proxy.url()};
};

TEST_F(DownloadProxyTest, TheTransferTunnelsThroughTheProxyNamedByHttpsProxy) {
  EXPECT_EQ(download(artifact(), rootsOnly()), "");
  EXPECT_TRUE(fileContents() == image);
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{downloadHost() + ":443"});
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests().front().host, downloadHost()) << "TLS and Host name the target";

  // The feed goes the same way.
  Downloader downloader(config, cancel, rootsOnly());
  server.publish(Platform::URL(config.channelURL).path(), "version: 2.0.0\n");
  EXPECT_EQ(downloader.manifest(), "version: 2.0.0\n");
  EXPECT_EQ(proxy.targets().size(), 2u);
}

TEST_F(DownloadProxyTest, ThePolicyJudgesTheAddressesFetchedNotTheProxy) {
  // A foreign address is refused before anything is sent, to the proxy or anywhere.
  auto foreign = artifact();
  foreign.url = server.url(foreignHost, imagePath);
  EXPECT_EQ(download(foreign, rootsOnly()), "Untrusted download URL");
  EXPECT_TRUE(proxy.targets().empty());

  // A redirect to a foreign host through the proxy is the final answer; no tunnel is opened to it.
  TalvoTest::Fault redirect;
  redirect.redirectTo = server.url(foreignHost, imagePath);
  server.queueFaults(imagePath, {redirect});
  Transfer transfer(rootsOnly(), config, file, static_cast<std::int64_t>(image.size()), cancel, {});
  EXPECT_EQ(failureOf([&] { transfer.run(Platform::URL(imageURL())); }), "HTTP 302");
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{downloadHost() + ":443"});
  for (const auto& request : server.requests()) {
    EXPECT_NE(request.host, foreignHost);
  }
}

TEST_F(DownloadProxyTest, NoProxyExemptsItsHosts) {
  EnvironmentVariable noProxy{"no_proxy", downloadHost()};
  // Connected directly (through the test's connect-to entries), never through the proxy.
  EXPECT_EQ(download(artifact(), server.transport()), "");
  EXPECT_TRUE(fileContents() == image);
  EXPECT_TRUE(proxy.targets().empty());
  EXPECT_EQ(server.requestCount(), 1u);
}

}  // namespace
