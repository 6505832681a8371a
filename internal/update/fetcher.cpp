// The libcurl fetcher of update checks and downloads.
#include <fmt/format.h>  // formatting of orv::Error needs the full formatter definitions

#include <cctype>

#include "internal/server/http_client.h"
#include "internal/update/update.h"

namespace orv::update {
namespace {

// Threading: stateless; each Get makes its own client and transfer.
class CurlFetcher final : public Fetcher {
 public:
  Result<int> Get(const std::string& url, std::chrono::milliseconds timeout, std::stop_token stop,
                  const std::function<bool(std::string_view)>& sink) override {
    server::HttpClient client(timeout);
    server::HttpRequest req;
    req.url = url;
    req.stop = stop;
    req.on_body = sink;
    // An https address stays https: no redirect may step down to http.
    std::string scheme = url.substr(0, 8);
    for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    req.https_only = scheme == "https://";
    auto res = client.Do(req);
    if (!res) return Fail(res.error());
    return res->status;
  }
};

}  // namespace

Fetcher& DefaultFetcher() {
  static CurlFetcher fetcher;
  return fetcher;
}

}  // namespace orv::update
