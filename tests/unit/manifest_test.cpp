/*
 * Checks manifest::Decode, which turns a JSON manifest into a structure, then the ActiveChannel
 * and NewsText queries, then LoadURL, which fetches a manifest over HTTP or HTTPS and decodes it.
 * The Decode cases pin the exact rules: a fixed key set matched ignoring case, null treated as
 * empty, integers only and within the 64-bit range, and a required schema and project. Error
 * messages must carry the path of the value at fault. LoadURL runs against a local server whose
 * routes each return one status or body, and against a TLS server trusted through a client built
 * with the test authority.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/http_server.h"
#include "support/tls.h"

namespace {

using common::Context;
using manifest::Decode;

// Sets each known field once, with edge values. It has a project with spaces around it, a null
// inside notes, a size of INT64_MAX, a negative size, and a file entry with no urls.
const char* kFull = R"({
  "schema": 1,
  "project": " morvik-kz9 ",
  "generatedAt": "2026-12-01T10:00:00Z",
  "launcher": {"version": "0.3.14", "channel": "zbt", "updateUrl": "https://x/l.exe",
               "sha256": "AB", "notes": ["one", null, "two"]},
  "auth": {"sessionUrl": "https://a/api/session", "accountUrl": "https://a/"},
  "links": {"site": "https://s/", "forum": "https://f/", "account": "https://a/", "map": "https://s/map/"},
  "client": {
    "channel": "zbt", "version": "1.2", "build": "b77", "installSubdir": "Morvik",
    "executable": "system\\qd.exe",
    "fullClient": [{"name": "client.zip", "version": "1.2", "size": 123, "sha256": "cd",
                    "urls": ["https://m1/c.zip", "https://m2/c.zip"]}],
    "files": [{"path": "system/qd.exe", "size": 9223372036854775807, "sha256": "ef", "urls": ["u"]},
              {"path": "a.txt", "size": -5}]
  },
  "channels": [{"id": "zbt", "name": "ZBT", "status": "active", "clientBuild": "b77",
                "patchVersion": "p1", "checksumIndexUrl": "https://c/",
                "news": [{"date": "D1", "title": "T1", "body": "B1"}]}]
})";

// The decoder checks a project after trimming, since a project of only whitespace is rejected
// below, but it stores the value untrimmed. A null inside a string list becomes an empty string,
// and negative sizes pass through.
TEST(DecodeTest, FullDocumentFillsEveryField) {
  auto r = Decode(kFull);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& m = **r;
  EXPECT_EQ(m.Schema, 1);
  EXPECT_EQ(m.Project, " morvik-kz9 ");  // kept as received
  EXPECT_EQ(m.GeneratedAt, "2026-12-01T10:00:00Z");
  EXPECT_EQ(m.Launcher.Version, "0.3.14");
  EXPECT_EQ(m.Launcher.UpdateURL, "https://x/l.exe");
  EXPECT_EQ(m.Launcher.Notes, (std::vector<std::string>{"one", "", "two"}));
  EXPECT_EQ(m.Auth.AccountURL, "https://a/");
  EXPECT_EQ(m.Links.Map, "https://s/map/");
  EXPECT_EQ(m.Client.Executable, "system\\qd.exe");
  EXPECT_EQ(m.Client.InstallSubdir, "Morvik");
  ASSERT_EQ(m.Client.FullClient.size(), 1u);
  EXPECT_EQ(m.Client.FullClient[0].Size, 123);
  EXPECT_EQ(m.Client.FullClient[0].URLs.size(), 2u);
  ASSERT_EQ(m.Client.Files.size(), 2u);
  EXPECT_EQ(m.Client.Files[0].Size, INT64_MAX);
  EXPECT_EQ(m.Client.Files[1].Size, -5);
  EXPECT_TRUE(m.Client.Files[1].URLs.empty());
  ASSERT_EQ(m.Channels.size(), 1u);
  EXPECT_EQ(m.Channels[0].ChecksumIndexURL, "https://c/");
  EXPECT_EQ(m.Channels[0].News[0].Body, "B1");
}

// Each document must fail, and its message must contain the expected fragment.
TEST(DecodeTest, Rejections) {
  // The schema counts as missing when it is absent, 0, negative, or when the whole document is
  // null, so only a positive integer passes. A project that is absent or only whitespace,
  // including U+00A0, counts as missing.
  struct Case {
    std::string doc;
    std::string wantInMessage;
  };
  // For numbers, 1.0 and 1e3 are refused as not integers, 2^63 is out of range, and -2^63-1 only
  // reports "expected integer". Empty, blank, cut-off input and a lone 0xff byte fail in parsing
  // with a message starting "manifest:". Unknown keys are reported with their path, for example
  // client.files[1].
  const Case cases[] = {
      {R"({"schema": 0, "project": ""})", "manifest schema is missing"},
      {R"({"project": "p"})", "manifest schema is missing"},
      {"null", "manifest schema is missing"},
      {R"({"schema": -1, "project": "p"})", "manifest schema is missing"},
      {R"({"schema": 1, "project": "  \u00a0 "})", "manifest project is missing"},
      {R"({"schema": 1})", "manifest project is missing"},
      {"[]", "expected object"},
      {"\"text\"", "expected object"},
      {"", "manifest:"},
      {"   ", "manifest:"},
      {R"({"schema": 1, "project": "p", "extra": 1})", "unknown key \"extra\""},
      {R"({"schema": 1, "project": "p", "client": {"files": [{"path": "a"}, {"path": "b", "mode": 1}]}})",
       "unknown key \"mode\" in client.files[1]"},
      {R"({"schema": 1, "project": "p", "launcher": {"extra": null}})", "unknown key \"extra\" in launcher"},
      {R"({"schema": "1", "project": "p"})", "schema: expected integer, got string"},
      {R"({"schema": 1.0, "project": "p"})", "schema: expected integer, got number 1.0"},
      {R"({"schema": 1e3, "project": "p"})", "expected integer"},
      {R"({"schema": 9223372036854775808, "project": "p"})", "out of the integer range"},
      {R"({"schema": -9223372036854775809, "project": "p"})", "expected integer"},
      {R"({"schema": true, "project": "p"})", "got boolean"},
      {R"({"schema": 1, "project": 5})", "project: expected string, got number"},
      {R"({"schema": 1, "project": "p", "channels": {}})", "channels: expected list of objects, got object"},
      {R"({"schema": 1, "project": "p", "channels": ["x"]})", "channels[0]: expected object, got string"},
      {R"({"schema": 1, "project": "p", "launcher": {"notes": [1]}})", "launcher.notes[0]: expected string"},
      {R"({"schema": 1, "project": "p", "launcher": {"notes": [[]]}})", "expected string, got array"},
      {R"({"schema": 1, "project": "p", "links": []})", "links: expected object, got array"},
      {R"({"schema": 1, "project": "p",)", "manifest:"},
      {"{\"schema\": 1, \"project\": \"\xff\"}", "manifest:"},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_NE(r.error().message().find(c.wantInMessage), std::string::npos)
        << c.doc << "\n  got: " << r.error().message();
  }
}

// Keys match ignoring case at every level. A null element in a list of objects decodes as an empty
// record, a null object or list leaves the field empty, and a Cyrillic id passes through
// unchanged.
TEST(DecodeTest, KeysMatchIgnoringCaseAndNullLeavesEmpty) {
  auto r = Decode(R"({"SCHEMA": 2, "Project": "p", "CLIENT": {"Files": [{"PATH": "a", "Sha256": "x"}, null]},
                     "launcher": null, "channels": [{"ID": "Бета", "NEWS": null}]})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->Schema, 2);
  ASSERT_EQ((*r)->Client.Files.size(), 2u);
  EXPECT_EQ((*r)->Client.Files[0].Path, "a");
  EXPECT_EQ((*r)->Client.Files[0].SHA256, "x");
  EXPECT_EQ((*r)->Client.Files[1].Path, "");  // a null element is an empty record
  EXPECT_EQ((*r)->Channels[0].ID, "Бета");
  EXPECT_TRUE((*r)->Channels[0].News.empty());
}

// Decoding stops after the first complete JSON value. Trailing text that is invalid JSON is
// ignored, and the stream overload also succeeds with text right after the closing brace.
TEST(DecodeTest, OnlyTheFirstValueIsRead) {
  auto r = Decode(R"({"schema": 1, "project": "p"} {"schema": "garbage" ]]])");
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::istringstream stream(R"({"schema": 3, "project": "q"}trailing)");
  auto s = Decode(stream);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->Schema, 3);
}

// The lookup order is: an id matching ignoring case (Cyrillic too), then a channel whose status is
// "active" in any case, then the first channel, then nullptr when there are no channels. An empty
// name still matches the empty id before the active "x". The name is not trimmed, so " збт"
// matches nothing and falls back to "a".
TEST(ManifestQueries, ActiveChannel) {
  auto two = Decode(R"({"schema":1,"project":"p","channels":[{"id":"beta"},{"id":"main","status":"ACTIVE"}]})");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ((*two)->ActiveChannel("BETA")->ID, "beta");
  EXPECT_EQ((*two)->ActiveChannel("zbt")->ID, "main");
  auto plain = Decode(R"({"schema":1,"project":"p","channels":[{"id":"a"},{"id":"b"}]})");
  EXPECT_EQ((*plain)->ActiveChannel("zbt")->ID, "a");
  auto none = Decode(R"({"schema":1,"project":"p"})");
  EXPECT_EQ((*none)->ActiveChannel("zbt"), nullptr);
  auto empty = Decode(R"({"schema":1,"project":"p","channels":[{"id":"x","status":"active"},{"id":""}]})");
  EXPECT_EQ((*empty)->ActiveChannel("")->ID, "");
  auto cyr = Decode(R"({"schema":1,"project":"p","channels":[{"id":"a"},{"id":"ЗБТ"}]})");
  EXPECT_EQ((*cyr)->ActiveChannel("збт")->ID, "ЗБТ");
  EXPECT_EQ((*cyr)->ActiveChannel(" збт")->ID, "a");  // not trimmed
}

// Items are joined by a blank line (CRLF twice). A date is written as "date - " before the title,
// and the body goes on the next line. Only the ends of the whole text are trimmed, which is why
// the results are "D1 -" and "T \r\n B". Null, missing or empty news, or no channels at all, give
// the fixed fallback text.
TEST(ManifestQueries, NewsText) {
  struct Case {
    std::string channels;
    std::string want;
  };
  const Case cases[] = {
      {R"([{"id":"zbt","news":[{"date":"D1","title":"T1","body":"B1"},{"title":"T2"}]}])",
       "D1 - T1\r\nB1\r\n\r\nT2"},
      {R"([{"id":"zbt","news":[{"title":"T1"},{"date":"D1"}]}])", "T1\r\n\r\nD1 -"},
      {R"([{"id":"zbt","news":null}])", "Новостей в manifest пока нет."},
      {R"([{"id":"zbt"}])", "Новостей в manifest пока нет."},
      {R"([])", "Новостей в manifest пока нет."},
      {R"([{"id":"zbt","news":[{"title":" T ","body":" B "}]}])", "T \r\n B"},
  };
  for (const auto& c : cases) {
    auto m = Decode(R"({"schema":1,"project":"p","channels":)" + c.channels + "}");
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ((*m)->NewsText("zbt"), c.want) << c.channels;
  }
}

// /ok stores the Accept header it received in accept_ so the test can check what LoadURL asks for.
// The other routes return an empty 200, a redirect, a 304, a 404 carrying a valid manifest, and a
// manifest with an unknown key.
class LoadURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/ok", [this](const httplib::Request& req, httplib::Response& res) {
      accept_ = req.get_header_value("Accept");
      res.set_content(R"({"schema":1,"project":"p","client":{"version":"v"}})", "application/json");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    s.Get("/304", [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
    s.Get("/404", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{\"schema\":1,\"project\":\"p\"}", "application/json");
    });
    s.Get("/bad", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"schema":1,"project":"p","x":1})", "application/json");
    });
    server_.Start();
  }
  void TearDown() override { server_.Stop(); }
  test::HttpServer server_;
  std::string accept_;
};

// Passing nullptr as the client still loads over plain HTTP, and the redirect is followed. The 404
// fails with its status even though its body is a valid manifest, so the body is not decoded. A
// context cancelled before the call gives a cancellation error.
TEST_F(LoadURLTest, StatusesAndBodies) {
  auto ok = manifest::LoadURL(Context::Background(), server_.url("/ok"), nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ((*ok)->Client.Version, "v");
  EXPECT_EQ(accept_, "application/json");
  EXPECT_TRUE(manifest::LoadURL(Context::Background(), server_.url("/moved"), nullptr).ok());

  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/304", "manifest HTTP 304"},
      {"/404", "manifest HTTP 404"},
      {"/empty", "manifest:"},
      {"/bad", "unknown key \"x\""},
  };
  for (const auto& c : cases) {
    auto r = manifest::LoadURL(Context::Background(), server_.url(c.path), nullptr);
    ASSERT_FALSE(r.ok()) << c.path;
    // Status errors must match in full, while decode errors are matched only by a fragment of the
    // parser's message.
    if (c.want.starts_with("manifest HTTP")) {
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.path << ": " << r.error().message();
    }
  }
  auto cancelled = Context::WithCancel(nullptr);
  cancelled->Cancel();
  auto r = manifest::LoadURL(cancelled, server_.url("/ok"), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(common::IsCancelled(r.error()));
}

// The client built with the test authority is passed as LoadURL's third argument, so the HTTPS
// server's certificate is accepted.
TEST(LoadURLTls, LoadsOverHttps) {
  test::TestCertificates certs;
  test::MakeTestCertificates(certs);
  test::HttpServer server(certs.certFile, certs.keyFile);
  server.server().Get("/launcher/manifest/v1.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"schema":1,"project":"morvik"})", "application/json");
  });
  server.Start();
  common::HttpClient client(common::HttpClientOptions{std::chrono::seconds(8), certs.caFile});
  auto r = manifest::LoadURL(Context::Background(), server.url("/launcher/manifest/v1.json"), &client);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->Project, "morvik");
}

}  // namespace
