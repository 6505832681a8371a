#include "internal/server/http_client.h"

#include <fmt/format.h>  // formatting of orv::Error needs the full formatter definitions
#include <memory>
#include <mutex>

#include <cstdlib>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "internal/base/url.h"

namespace orv::server {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct Sink {
  std::string body;
  size_t max = 0;
  bool truncated = false;
  const std::function<bool(std::string_view)>* stream = nullptr;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->stream) {
    if ((*sink->stream)(std::string_view(data, len))) return len;
    sink->truncated = true;
    return 0;
  }
  size_t room = sink->max - sink->body.size();
  if (len > room) {
    sink->body.append(data, room);
    sink->truncated = true;
    return 0;  // stop the transfer: the caller reads no further
  }
  sink->body.append(data, len);
  return len;
}

// libcurl calls it at least once a second while a transfer runs.
int CheckStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// The extra trusted certificate file named in the environment, if any.
std::string ExtraCaFile() {
  const char* v = std::getenv(kExtraCaFileVariable);
  return std::string(v ? v : "");
}

// Adds the certificates of the file `user` names to the system's store of
// this transfer.
CURLcode AddExtraCa(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

bool AddHeader(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

}  // namespace

Result<HttpResponse> HttpClient::Do(const HttpRequest& req) const {
  GlobalInit();
  // The address is named without its query, which could carry a secret.
  auto fail = [&](std::string_view cause) {
    return Failf("{} \"{}\": {}", req.method, url::WithoutQuery(req.url), cause);
  };

  Easy easy(curl_easy_init());
  if (!easy) return fail("cannot create a transfer");
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  sink.max = req.max_body;
  if (req.on_body) sink.stream = &req.on_body;

  Slist headers;
  // libcurl would add these on its own; the server link sends only its own headers.
  for (const char* suppress : {"Accept:", "Expect:"}) {
    if (!AddHeader(headers, suppress)) return fail("out of memory");
  }
  for (const auto& [name, value] : req.headers) {
    if (!AddHeader(headers, name + ": " + value)) return fail("out of memory");
  }

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, req.https_only ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, req.https_only ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  const std::string extra_ca = ExtraCaFile();
  if (!extra_ca.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCa);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &extra_ca);
  }
  if (timeout_.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (req.stop.stop_possible()) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CheckStop);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &req.stop);
  }

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method == "POST" || req.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK && req.stop.stop_requested()) return fail("stopped");
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) {
    std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
    return fail(cause);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{static_cast<int>(status), std::move(sink.body)};
}

}  // namespace orv::server
