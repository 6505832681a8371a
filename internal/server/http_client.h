// The HTTP client of the server link: libcurl with the system's trust store,
// one overall time-out per request, proxies taken from the environment.
//
// A development server's own certificate can be trusted in addition to the
// system's store by naming a PEM file in the environment variable
// ORV_EXTRA_CA_FILE; unset (the default), only the system's store counts.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace orv::server {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Keep at most this many bytes of the reply body; the rest is not read.
  size_t max_body = std::numeric_limits<size_t>::max();
  // When set, the reply body goes here piece by piece instead of into
  // HttpResponse::body; returning false ends the transfer, which then counts
  // as complete (the caller has what it wanted). Called on the calling thread.
  std::function<bool(std::string_view)> on_body;
  // Only https, redirects included (otherwise http and https).
  bool https_only = false;
  // When requested, a transfer in progress ends within about a second and
  // fails with "stopped".
  std::stop_token stop;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// The environment variable that names an extra trusted certificate file.
inline constexpr const char* kExtraCaFileVariable = "ORV_EXTRA_CA_FILE";

// Threading: Do may be called from any number of threads at once; each call
// makes its own transfer.
class HttpClient {
 public:
  // `timeout` bounds each whole request; zero means no limit.
  explicit HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // A reply with any status is a success; a transport failure (no reply) is
  // an error "METHOD \"url\": cause", the address without its query.
  Result<HttpResponse> Do(const HttpRequest& req) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace orv::server
