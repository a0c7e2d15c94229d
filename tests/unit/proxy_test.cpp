// The manifest load and mirror downloads behind a real forwarding proxy, found
// through the proxy variables of the environment, over HTTP and HTTPS.
#include "support/proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "common/http.h"
#include "manifest/manifest.h"
#include "patcher/patcher.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/tls.h"

namespace {

using common::Context;

const std::string kManifest = R"({"schema": 1, "project": "morvik"})";
const std::string kPayload(300 * 1024 + 3, 'p');

class ProxyTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The proxy is started first so that its URL exists when ProxyEnvironment is built from it on
    // the next line.
    ASSERT_TRUE(proxy_.Start()) << "tinyproxy did not start (is it installed?)";
    env_ = std::make_unique<test::ProxyEnvironment>(proxy_.url());
    common::HttpClientOptions options;
    options.timeout = std::chrono::seconds(60);
    if (tls()) {
      test::MakeTestCertificates(certs_);
      // MakeTestCertificates reports its problems with gtest assertions. A fatal one stops SetUp
      // here, so no server is built from certificate files that were never written.
      if (HasFatalFailure()) return;
      server_ = std::make_unique<test::HttpServer>(certs_.certFile, certs_.keyFile);
      // The client trusts the test CA, so the certificate of the server built just above verifies.
      options.caFile = certs_.caFile;
    } else {
      server_ = std::make_unique<test::HttpServer>();
    }
    client_ = common::HttpClient(options);
    auto& s = server_->server();
    s.Get("/manifest.json",
          [](const httplib::Request&, httplib::Response& res) { res.set_content(kManifest, "application/json"); });
    s.Get("/files/pack.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPayload, "application/octet-stream");
    });
    // Answers with a redirect to /files/pack.bin, so the download only succeeds if the client
    // follows the redirect, and that second request also goes through the proxy.
    s.Get("/moved/pack.bin",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/files/pack.bin"); });
    // Sends no body, only status 404. It serves both as a failing mirror and as a failing manifest
    // URL.
    s.Get("/missing.bin", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_->Start();
  }
  void TearDown() override {
    if (server_) server_->Stop();
    env_.reset();
  }

  bool tls() const { return GetParam(); }

  // Whether the proxy carried a request to the test server.
  bool ProxyCarriedRequests() const {
    const std::string port = "127.0.0.1:" + std::to_string(server_->port());
    auto requests = proxy_.Requests();
    return std::any_of(requests.begin(), requests.end(), [&](const std::string& line) {
      return line.find(port) != std::string::npos &&
             line.rfind(tls() ? "CONNECT " + port : "GET http://" + port, 0) == 0;
    });
  }

  // Builds a manifest entry that expects exactly kPayload, 307203 bytes with its SHA-256. urls are
  // the mirrors, and the tests put a failing one first.
  manifest::ClientFile Entry(std::vector<std::string> urls) const {
    manifest::ClientFile f;
    f.Path = "data/pack.bin";
    f.Size = static_cast<int64_t>(kPayload.size());
    f.SHA256 = test::Sha256Hex(kPayload);
    f.URLs = std::move(urls);
    return f;
  }

  test::Proxy proxy_;
  std::unique_ptr<test::ProxyEnvironment> env_;
  test::TestCertificates certs_;
  std::unique_ptr<test::HttpServer> server_;
  common::HttpClient client_;
  test::TempDir dir_;
};

TEST_P(ProxyTest, ManifestLoadsThroughTheProxy) {
  auto m = manifest::LoadURL(Context::Background(), server_->url("/manifest.json"), &client_);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ((*m)->Project, "morvik");
  EXPECT_TRUE(ProxyCarriedRequests());
  // Statuses of the server still come through as they are.
  auto missing = manifest::LoadURL(Context::Background(), server_->url("/missing.bin"), &client_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "manifest HTTP 404");
}

TEST_P(ProxyTest, DownloadsAndRedirectsGoThroughTheProxy) {
  // Runs once for the direct file and once through the redirect. The earlier output is unlinked
  // first, so each pass has to write the file anew.
  for (const std::string path : {"/files/pack.bin", "/moved/pack.bin"}) {
    ::unlink(dir_.sub("data/pack.bin").c_str());
    auto err = patcher::DownloadFile(Context::Background(), dir_.path(),
                                     Entry({server_->url("/missing.bin"), server_->url(path)}), &client_, nullptr);
    ASSERT_TRUE(err.ok()) << path << ": " << err.message();
    EXPECT_EQ(test::ReadFile(dir_.sub("data/pack.bin")), kPayload) << path;
    // A finished download leaves no .download temporary behind.
    EXPECT_FALSE(test::Exists(dir_.sub("data/pack.bin.download")));
  }
  EXPECT_TRUE(ProxyCarriedRequests());
  // The mirror that failed is reported with the server's own status.
  auto err = patcher::DownloadFile(Context::Background(), dir_.path(), Entry({server_->url("/missing.bin")}), &client_,
                                   nullptr);
  EXPECT_EQ(err.message(), "data/pack.bin: HTTP 404 from " + server_->url("/missing.bin"));
}

// Names the two instances HTTP and HTTPS instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(PlainAndTLS, ProxyTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "HTTPS" : "HTTP"; });

}  // namespace
