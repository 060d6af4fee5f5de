#include "platform/https_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include "platform/ascii.h"
#include "platform/settings.h"

namespace platform {

namespace {

// A server may send any number of header lines; these bound what one answer may cost us.
constexpr std::size_t max_header_bytes = 256 * 1024;
constexpr long max_redirects = 10;

struct Transfer {
  CURL* curl = nullptr;
  const HttpsRequest* request = nullptr;
  HttpsResponse* response = nullptr;
  std::size_t header_bytes = 0;
  std::uint64_t announced = 0;  // the final response's Content-Length, when it gave one
  std::uint64_t reported = ~std::uint64_t{0};
  bool too_large = false;
  bool headers_too_large = false;
};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const std::string* find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view lower_name) {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return &value;
  return nullptr;
}

// The end of one response's headers: refuse a body announced as too long before any of it comes.
bool announced_length_fits(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  const auto& headers = t.response->headers;
  if (status >= 300 && status < 400 && find_header(headers, "location")) return true;  // followed
  if (find_header(headers, "transfer-encoding")) return true;  // the length header is void then
  const std::string* length = find_header(headers, "content-length");
  if (!length) return true;
  std::string_view text = trim_space(*length);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return true;  // curl judges it
  t.announced = n;
  if (n > t.request->max_body) {
    t.too_large = true;
    return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  std::size_t len = size * count;
  std::string_view line(data, len);
  auto& headers = t.response->headers;
  if (line.starts_with("HTTP/")) {  // a new response (after a redirect or a 100 Continue)
    headers.clear();
    t.header_bytes = 0;
    t.announced = 0;
  }
  t.header_bytes += len;
  if (t.header_bytes > max_header_bytes) {
    t.headers_too_large = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) return len;
  if (trim_space(line).empty()) return announced_length_fits(t) ? len : 0;
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {  // a folded line
    headers.back().second += ' ';
    headers.back().second += trim_space(line);
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  headers.emplace_back(lower_ascii(trim_space(line.substr(0, colon))),
                       std::string(trim_space(line.substr(colon + 1))));
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  std::size_t len = size * count;
  auto& body = t.response->body;
  if (len > t.request->max_body - body.size()) {
    t.too_large = true;
    return 0;  // curl ends the transfer
  }
  if (body.empty() && t.announced > 0) body.reserve(static_cast<std::size_t>(t.announced));
  body.insert(body.end(), reinterpret_cast<const std::uint8_t*>(data),
              reinterpret_cast<const std::uint8_t*>(data) + len);
  return len;
}

int on_progress(void* p, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(p);
  auto received = static_cast<std::uint64_t>(now);
  if (received != t.reported) {
    t.reported = received;
    t.request->progress(received, static_cast<std::uint64_t>(total));
  }
  return 0;
}

// Adds the tests' certificate authority to the system's before the handshake.
CURLcode add_test_ca(CURL*, void* ssl_ctx, void* path) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_file(store, static_cast<const std::string*>(path)->c_str()) != 1) {
    ERR_clear_error();
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string failed_text(CURLcode code, const char* detail) {
  if (code == CURLE_UNSUPPORTED_PROTOCOL) return std::string(https_only_text);
  if (detail && *detail) return detail;
  return curl_easy_strerror(code);
}

}  // namespace

const std::string* HttpsResponse::header(std::string_view lower_name) const {
  return find_header(headers, lower_name);
}

HttpsResponse https_get(const HttpsRequest& request) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  HttpsResponse response;
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    response.error = curl_easy_strerror(CURLE_FAILED_INIT);
    return response;
  }
  std::unique_ptr<curl_slist, CurlFree> headers;
  for (const auto& [name, value] : request.headers) {
    if ((name + value).find_first_of("\r\n") != std::string::npos) {
      response.error = "a request header holds a line break";
      return response;
    }
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) {
      response.error = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
      return response;
    }
    headers.release();
    headers.reset(grown);
  }

  Transfer t{curl.get(), &request, &response};
  std::string agent(https_user_agent);
  std::string test_ca = setting(settings::test_ca);
  char detail[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, max_redirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!test_ca.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_test_ca);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &test_ca);
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.time_limit.count())));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<long long>(1, request.connect_limit.count())));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, request.error_status_fails ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (request.progress) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }

  CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  if (code == CURLE_OK) {
    response.outcome = HttpsOutcome::ok;
    return response;
  }
  response.body.clear();
  response.body.shrink_to_fit();
  if (t.too_large) {
    response.outcome = HttpsOutcome::too_large;
    response.error = std::string(too_large_text) + std::to_string(request.max_body) + " bytes";
  } else if (t.headers_too_large) {
    response.outcome = HttpsOutcome::failed;
    response.error = std::string(headers_too_large_text);
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    response.outcome = HttpsOutcome::timed_out;
    response.error = failed_text(code, detail);
  } else {
    response.outcome = HttpsOutcome::failed;
    response.error = failed_text(code, detail);
  }
  return response;
}

}  // namespace platform
