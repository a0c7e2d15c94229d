#include "common/http.h"

#include "common/text.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace common {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared with libcurl's callbacks during one exchange.
struct Exchange {
  CURL* easy = nullptr;
  const ContextPtr* ctx = nullptr;
  HttpResponseSink* sink = nullptr;
  bool responded = false;
  bool hasLocation = false;  // the current answer names a redirect target
  Error stop;  // why a callback stopped the transfer

  // Delivers the final status once. Returns false to stop the transfer.
  bool respond() {
    if (responded) return true;
    responded = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    stop = sink->OnResponse(static_cast<int>(status), length < 0 ? -1 : static_cast<int64_t>(length));
    return stop.ok();
  }
};

// Whether `line` begins with `prefix`, ignoring letter case.
bool StartsWithNoCase(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && EqualFold(line.substr(0, prefix.size()), prefix);
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (StartsWithNoCase(line, "http/")) {
    ex->hasLocation = false;  // a new answer begins
    return n;
  }
  if (StartsWithNoCase(line, "location:")) {
    ex->hasLocation = true;
    return n;
  }
  if (line != "\r\n" && line != "\n") return n;
  // End of one header block: skip informational answers and redirects that
  // libcurl is about to follow. A proxy's answer to CONNECT is not the
  // server's: libcurl keeps its status apart and leaves the response code at
  // 0 until the server has answered through the tunnel.
  long status = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status == 0) return n;
  if (status >= 100 && status < 200) return n;
  if (status >= 300 && status < 400 && ex->hasLocation) return n;
  return ex->respond() ? n : 0;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (!ex->respond()) return 0;
  if (Error err = (*ex->ctx)->Err()) {
    ex->stop = err;
    return 0;
  }
  if (Error err = ex->sink->OnBody(std::string_view(data, n))) {
    ex->stop = err;
    return 0;
  }
  return n;
}

int OnProgress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
               curl_off_t /*ulnow*/) {
  auto* ex = static_cast<Exchange*>(user);
  if (Error err = (*ex->ctx)->Err()) {
    ex->stop = err;
    return 1;
  }
  return 0;
}

// A transport failure, named like the request: GET "url": what went wrong.
Error CurlError(const HttpRequest& request, CURLcode code, const char* detail) {
  std::string msg = request.method + " \"" + request.url + "\": ";
  msg += (detail != nullptr && *detail != '\0') ? detail : curl_easy_strerror(code);
  return Error::New(msg);
}

class BufferSink : public HttpResponseSink {
 public:
  explicit BufferSink(HttpResponse& out) : out_(out) {}
  Error OnResponse(int status, int64_t /*contentLength*/) override {
    out_.status = status;
    return {};
  }
  Error OnBody(std::string_view chunk) override {
    out_.body.append(chunk);
    return {};
  }

 private:
  HttpResponse& out_;
};

}  // namespace

Error HttpClient::Do(const ContextPtr& ctx, const HttpRequest& request, HttpResponseSink& sink) const {
  GlobalInit();
  if (Error err = ctx->Err()) return err;

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Error::New("http: cannot create a transfer");

  Exchange ex;
  ex.easy = easy.get();
  ex.ctx = &ctx;
  ex.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Error::New("http: out of memory");
    (void)headers.release();
    headers.reset(next);
  }

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kHttpBufferSize));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
  if (options_.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  }
  // Keep the proxy's answers to CONNECT out of the header callback: only the
  // server's answers are this exchange's.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    return Error::New("http: unsupported method " + request.method);
  }

  curl_multi_add_handle(multi.get(), h);
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), h);
      return Error::New(std::string("http: ") + curl_multi_strerror(mc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (Error err = ctx->Err()) {
      ex.stop = err;
      break;
    }
    // Wake up at least every 50 ms to see a cancellation while nothing moves.
    curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
  }
  curl_multi_remove_handle(multi.get(), h);

  if (!ex.stop.ok()) return ex.stop;
  if (!finished) return Error::New("http: transfer did not finish");
  if (result != CURLE_OK) return CurlError(request, result, errbuf);
  if (!ex.respond()) return ex.stop;  // an answer without a body
  return {};
}

Result<HttpResponse> HttpClient::Fetch(const ContextPtr& ctx, const HttpRequest& request) const {
  HttpResponse response;
  BufferSink sink(response);
  if (Error err = Do(ctx, request, sink)) return err;
  return response;
}

}  // namespace common

