/*
 * Runs the HTTP client against a local test server whose routes each provoke one behaviour: a
 * redirect, an error status, an echoed post, a large body, a body that never ends, and a handler
 * that stalls until released. A RecordingSink receives each exchange through OnResponse and then
 * OnBody, and records what it saw. Tests can then check the status, the declared length, chunk
 * sizes and whether the body was reached at all. Buffered Fetch, cancellation, deadlines, a
 * per-client time limit, transport and scheme failures, and certificate checks against a test
 * authority are covered in turn.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/http.h"
#include "support/http_server.h"
#include "support/tls.h"

namespace {

using common::Context;
using common::Error;
using common::HttpClient;
using common::HttpRequest;

using Clock = std::chrono::steady_clock;

// Keeps every value the client hands over. Setting refuse makes OnResponse return an error, which
// lets a test stop the exchange before any body chunk is delivered.
class RecordingSink : public common::HttpResponseSink {
 public:
  // length starts at -2 so an untouched value stands apart from the 22 the redirect test expects.
  // responses counts calls, which shows whether a redirect hop was reported separately.
  Error OnResponse(int s, int64_t len) override {
    status = s;
    length = len;
    responses++;
    return refuse ? Error::New("refused") : Error();
  }
  // Each call appends one chunk and keeps the largest size seen, which is what the buffer-size
  // test compares against kHttpBufferSize. onChunk is an optional hook run after each chunk.
  Error OnBody(std::string_view chunk) override {
    body.append(chunk);
    chunks++;
    maxChunk = std::max(maxChunk, chunk.size());
    if (onChunk) onChunk();
    return {};
  }
  bool refuse = false;
  int status = 0;
  int64_t length = -2;
  int responses = 0;
  int chunks = 0;
  size_t maxChunk = 0;
  std::string body;
  std::function<void()> onChunk;
};

// Every route is registered before Start, so the server is complete before any request arrives.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("hello " + req.get_header_value("Accept"), "text/plain");
    });
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body + "|" + req.get_header_value("Content-Type"), "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(3 * 1024 * 1024, 'x'), "application/octet-stream");
    });
    // The provider waits 20 ms, writes 4 bytes and returns the sink's write result, so the body
    // goes on as long as the connection stays open. Only a cancellation, a deadline or a time
    // limit ends a read of it.
    s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return sink.write("data", 4);
      });
    });
    // Captures this and polls release_ every 10 ms, at most 1000 times.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // Answers only when the test lets it go (or after 10 s).
      for (int i = 0; i < 1000 && !release_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.set_content("late", "text/plain");
    });
    server_.Start();
  }
  // release_ is set before Stop so a /stall handler still looping ends within one 10 ms poll,
  // rather than running out its limit.
  void TearDown() override {
    release_ = true;
    server_.Stop();
  }

  test::HttpServer server_;
  std::atomic<bool> release_{false};
};

// The hop from /redirect to /hello happens inside one Do call. Length 22 is "hello " (6 bytes)
// plus "application/json" (16), which shows the Accept header reached the final request.
TEST_F(HttpClientTest, GetFollowsRedirectsAndSendsHeaders) {
  HttpClient client;
  HttpRequest req;
  req.url = server_.url("/redirect");
  req.headers.emplace_back("Accept", "application/json");
  RecordingSink sink;
  ASSERT_TRUE(client.Do(Context::Background(), req, sink).ok());
  EXPECT_EQ(sink.status, 200);
  EXPECT_EQ(sink.responses, 1);  // the redirect itself is not reported
  EXPECT_EQ(sink.body, "hello application/json");
  EXPECT_EQ(sink.length, 22);
}

// A 404 still makes Do return ok, with the status handed to the sink. In the second call, the
// sink's error from OnResponse becomes Do's error and no chunk follows.
TEST_F(HttpClientTest, StatusIsReportedAndSinkCanStopBeforeTheBody) {
  HttpClient client;
  HttpRequest req;
  req.url = server_.url("/missing");
  RecordingSink reading;
  ASSERT_TRUE(client.Do(Context::Background(), req, reading).ok());
  EXPECT_EQ(reading.status, 404);
  EXPECT_EQ(reading.body, "not here");

  RecordingSink refusing;
  refusing.refuse = true;
  Error err = client.Do(Context::Background(), req, refusing);
  EXPECT_EQ(err.message(), "refused");
  EXPECT_EQ(refusing.chunks, 0);
}

// The echo route joins the body and the Content-Type with "|", so one comparison checks that both
// were sent.
TEST_F(HttpClientTest, PostSendsBodyAndFetchBuffers) {
  HttpClient client;
  HttpRequest req;
  req.method = "POST";
  req.url = server_.url("/echo");
  req.body = "{\"code\":\"abc\"}";
  req.headers.emplace_back("Content-Type", "application/json");
  auto res = client.Fetch(Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"code\":\"abc\"}|application/json");
}

// A 3 MiB body is far larger than one buffer, so it must arrive as many OnBody calls, none bigger
// than kHttpBufferSize.
TEST_F(HttpClientTest, BodyArrivesInPiecesOfAtMostOneBuffer) {
  HttpClient client;
  HttpRequest req;
  req.url = server_.url("/big");
  RecordingSink sink;
  ASSERT_TRUE(client.Do(Context::Background(), req, sink).ok());
  EXPECT_EQ(sink.body.size(), 3u * 1024 * 1024);
  EXPECT_LE(sink.maxChunk, common::kHttpBufferSize);
}

// /stall waits before any response, while /trickle waits in the middle of the body. A second
// thread cancels after 150 ms, so a result under 5 s means Do returned because of the cancel.
TEST_F(HttpClientTest, CancellationAbortsWhileWaitingAndWhileReading) {
  HttpClient client;
  for (std::string path : {"/stall", "/trickle"}) {
    auto ctx = Context::WithCancel(nullptr);
    std::thread canceller([ctx] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      ctx->Cancel();
    });
    HttpRequest req;
    req.url = server_.url(path);
    RecordingSink sink;
    auto start = Clock::now();
    Error err = client.Do(ctx, req, sink);
    auto took = Clock::now() - start;
    canceller.join();
    EXPECT_TRUE(common::IsCancelled(err)) << path << ": " << err.message();
    // The stalled answer would take 10 s; the trickle never ends.
    EXPECT_LT(took, std::chrono::seconds(5)) << path;
  }
}

// A 100 ms context deadline is reported as IsDeadlineExceeded. A 200 ms limit set in
// HttpClientOptions (second field left empty) fails with "timed out" and does not count as
// cancellation.
TEST_F(HttpClientTest, DeadlineAndTimeLimitAreNotCancellation) {
  HttpRequest req;
  req.url = server_.url("/trickle");
  RecordingSink sink;
  Error err = HttpClient().Do(Context::WithTimeout(nullptr, std::chrono::milliseconds(100)), req, sink);
  EXPECT_TRUE(common::IsDeadlineExceeded(err)) << err.message();

  RecordingSink sink2;
  HttpClient limited(common::HttpClientOptions{std::chrono::milliseconds(200), {}});
  err = limited.Do(Context::Background(), req, sink2);
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(common::IsCancelled(err));
  EXPECT_NE(err.message().find("timed out"), std::string::npos) << err.message();
}

// Every URL must fail before any response is reported, and the message must quote the URL exactly
// as given, leading space included. FreePort supplies a port with no listener.
TEST(HttpClientErrors, TransportFailuresAndRefusedSchemes) {
  HttpClient client;
  struct Case {
    std::string url;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(test::FreePort()) + "/x"},  // nothing listens
      {"file:///etc/passwd"},                                           // only http and https
      {" http://127.0.0.1/x"},                                          // used as written: refused
      {"not a url"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = c.url;
    RecordingSink sink;
    Error err = client.Do(Context::Background(), req, sink);
    EXPECT_FALSE(err.ok()) << c.url;
    EXPECT_EQ(sink.responses, 0) << c.url;
    EXPECT_NE(err.message().find(c.url), std::string::npos) << err.message();
  }
}

// A client given the test authority's file as its second option accepts the server. A
// default-built client fails Fetch against the same server.
TEST(HttpClientTls, VerifiesTheServerCertificate) {
  test::TestCertificates certs;
  test::MakeTestCertificates(certs);
  test::HttpServer server(certs.certFile, certs.keyFile);
  server.server().Get("/m", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.Start();

  HttpRequest req;
  req.url = server.url("/m");
  // Trusted through the test authority: the exchange works end to end.
  HttpClient trusting(common::HttpClientOptions{std::chrono::seconds(10), certs.caFile});
  auto ok = trusting.Fetch(Context::Background(), req);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->body, "{}");
  // The system store does not know the test authority: refused.
  auto refused = HttpClient().Fetch(Context::Background(), req);
  EXPECT_FALSE(refused.ok());
}

}  // namespace
