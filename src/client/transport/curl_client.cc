#include "client/transport/curl_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "client/transport/log_redaction.h"
#include "support/mutex.h"
#include "support/text.h"
#include "support/trace.h"

namespace kivo::client {

namespace {

namespace trace = support::trace;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Tab, the visible bytes and bytes 0x80 to 0xFF; never CR, LF, NUL or another control byte.
bool is_header_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

using Clock = std::chrono::steady_clock;

// What the callbacks gather of one transfer.
struct Transfer {
  HttpResponse response;
  // How long the transfer may go without progress once connected; none: no limit.
  std::optional<Clock::duration> stall;
  // The connection is made (or an open one taken up again); until then the connect time-out
  // bounds the transfer.
  bool connected = false;
  // The last progress: the connection made or taken up again, a line of the reply's headers, a
  // piece of its body or of the request's.
  Clock::time_point moved = Clock::now();
  curl_off_t received = 0;
  curl_off_t sent = 0;
  // The transfer went a stall without progress and was stopped.
  bool stalled = false;
  std::uint64_t max_body_bytes = 0;
  // The final header block has ended: a failure from here on is a failure to read the body.
  bool headers_done = false;
  // The body was announced as, or grew, larger than max_body_bytes; the transfer was stopped.
  bool body_too_large = false;
  // The content-length that announced it, as received.
  std::string announced;
};

// A callback's return value other than the size it was handed stops the transfer.
constexpr std::size_t kStop = 0;

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > transfer->max_body_bytes - transfer->response.body.size()) {
    transfer->body_too_large = true;
    return kStop;
  }
  transfer->response.body.append(data, n);
  return n;
}

// Whether a content-length value is a number above `limit`; digits too many for 64 bits are.
// Any other form is libcurl's to judge.
bool declares_more_than(std::string_view value, std::uint64_t limit) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (end != value.data() + value.size()) return false;
  return ec == std::errc::result_out_of_range || (ec == std::errc() && n > limit);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->moved = Clock::now();
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim (1xx) reply's headers are not the reply's.
    transfer->response.headers.clear();
    transfer->headers_done = false;
  } else if (trim(line).empty()) {
    transfer->headers_done = true;
  } else if (const std::size_t colon = line.find(':');
             colon != std::string_view::npos && colon > 0 && line.front() != ' ') {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string_view value = trim(line.substr(colon + 1));
    // Refused before any of the body is read.
    if (name == "content-length" && declares_more_than(value, transfer->max_body_bytes)) {
      transfer->body_too_large = true;
      transfer->announced = value;
      return kStop;
    }
    transfer->response.headers.emplace_back(std::move(name), value);
  }
  return size * count;
}

// Called before the request goes out, on a new connection or one taken up again: the time spent
// connecting was bounded by the connect time-out, and the stall counts from here.
int on_connected(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->connected = true;
  transfer->moved = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Stops a transfer that has gone a stall without progress. libcurl calls this at least about once
// a second, and whenever bytes move. Its own low-speed limit would not do: it counts only a body's
// bytes, so a reply whose headers come slowly failed however steadily they came.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* transfer = static_cast<Transfer*>(user);
  const Clock::time_point now = Clock::now();
  if (received != transfer->received || sent != transfer->sent) {
    transfer->received = received;
    transfer->sent = sent;
    transfer->moved = now;
  }
  if (transfer->connected && transfer->stall && now - transfer->moved > *transfer->stall) {
    transfer->stalled = true;
    return 1;  // any value but 0 stops the transfer
  }
  return 0;
}

// libcurl's own progress lines (connecting, TLS) as TRACE events with the target "log". Header
// and data lines are never forwarded: they may carry the bearer token.
int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
  if (type != CURLINFO_TEXT) return 0;
  const std::string_view text = trim(std::string_view(data, size));
  if (text.empty() || mentions_authorization(text)) return 0;
  KIVO_TRACE("log", scrub_secrets(text));
  return 0;
}

HttpClientError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpClientError::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return HttpClientError::Kind::Connect;
    default:
      return HttpClientError::Kind::Other;
  }
}

// "name: value"; an empty value needs libcurl's "name;" form, since "name:" removes the header.
Slist header_list(const std::vector<HttpHeader>& headers) {
  Slist list;
  for (const HttpHeader& h : headers) {
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    (void)list.release();
    list.reset(grown);
  }
  return list;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(CurlClientOptions options) : options_(std::move(options)) {
    init_curl_once();
  }

  // Stops the reaper; the idle handles close with the pool.
  ~CurlClient() override {
    {
      support::MutexLock lock(mu_);
      stopping_ = true;
    }
    reaper_cv_.notify_all();
    if (reaper_.joinable()) reaper_.join();
  }

  support::Result<HttpResponse, HttpClientError> execute(const HttpRequest& request) override {
    KIVO_TRY(check_request(request));
    Easy easy = acquire();
    CURL* h = easy.get();
    Transfer transfer;
    transfer.max_body_bytes = options_.max_body_bytes;
    char detail[CURL_ERROR_SIZE] = {};
    const Slist headers = header_list(request.headers);

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Path segments are sent as encoded: "." and ".." are names, not steps.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "GET" && request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      if (!request.body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body.data());
      }
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    if (options_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
    if (options_.stall_limit) {
      // Progress, not the length of the whole transfer: a large body over a slow link lands.
      const auto ms = std::max<std::int64_t>(options_.stall_limit->count(), 1);
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
      transfer.stall = std::chrono::milliseconds(ms);
      curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
      curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    if (trace::enabled(trace::Level::Trace)) {
      curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
      curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    }

    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    release(std::move(easy));

    if (code != CURLE_OK && transfer.body_too_large) {
      const std::string what =
          transfer.announced.empty()
              ? fmt::format("the body is larger than {} bytes", options_.max_body_bytes)
              : fmt::format("the reply announces {} bytes, more than {}", transfer.announced,
                            options_.max_body_bytes);
      return support::err(HttpClientError{
          HttpClientError::Kind::Other,
          fmt::format("error reading the body of the reply from {}: {}", request.url, what), true});
    }
    if (code != CURLE_OK) {
      const std::string stalled = transfer.stalled
                                      ? fmt::format("Operation too slow: nothing moved for {}",
                                                    support::debug_duration(*transfer.stall))
                                      : std::string();
      const std::string_view why = transfer.stalled    ? std::string_view(stalled)
                                   : detail[0] != '\0' ? detail
                                                       : curl_easy_strerror(code);
      HttpClientError error{transfer.stalled ? HttpClientError::Kind::Timeout : kind_of(code), "",
                            transfer.headers_done};
      error.message =
          transfer.headers_done
              ? fmt::format("error reading the body of the reply from {}: {}", request.url, why)
              : fmt::format("error sending request for url ({}): {}", request.url, why);
      return support::err(std::move(error));
    }
    transfer.response.status = static_cast<std::uint16_t>(status);
    return std::move(transfer.response);
  }

 private:
  struct IdleHandle {
    Easy easy;
    Clock::time_point since;
  };

  // The most recently used idle handle (whose connection is likeliest still open) or a new one.
  Easy acquire() {
    {
      support::MutexLock lock(mu_);
      if (!idle_.empty()) {
        Easy easy = std::move(idle_.back().easy);
        idle_.pop_back();
        curl_easy_reset(easy.get());
        return easy;
      }
    }
    Easy easy(curl_easy_init());
    if (!easy) throw std::bad_alloc();
    return easy;
  }

  // Keeps the handle for reuse when the pool has room; otherwise it closes here, outside the
  // lock. Starts the reaper with the first idle handle.
  void release(Easy easy) {
    if (options_.max_idle_handles == 0) return;
    {
      support::MutexLock lock(mu_);
      if (idle_.size() < options_.max_idle_handles) {
        idle_.push_back({std::move(easy), Clock::now()});
        if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
      }
    }
    reaper_cv_.notify_one();
  }

  // Closes handles idle past the limit, oldest first (they sit at the front), until the pool
  // stops. Sleeps until the oldest handle's limit, or indefinitely while the pool is empty.
  void reap() {
    support::MutexLock lock(mu_);
    while (!stopping_) {
      if (idle_.empty()) {
        reaper_cv_.wait(lock);
        continue;
      }
      const Clock::time_point expiry = idle_.front().since + options_.idle_timeout;
      if (Clock::now() < expiry) {
        reaper_cv_.wait_until(lock, expiry);
        continue;
      }
      std::vector<Easy> expired;
      while (!idle_.empty() && idle_.front().since + options_.idle_timeout <= Clock::now()) {
        expired.push_back(std::move(idle_.front().easy));
        idle_.erase(idle_.begin());
      }
      // curl_easy_cleanup may write to the connection (a TLS close); never under the lock.
      lock.unlock();
      expired.clear();
      lock.lock();
    }
  }

  const CurlClientOptions options_;
  support::Mutex mu_;
  support::CondVar reaper_cv_;
  // Oldest first; at most options_.max_idle_handles.
  std::vector<IdleHandle> idle_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread reaper_;  // started under mu_, joined by the destructor
};

}  // namespace

CurlClientOptions CurlClientOptions::from_environment() {
  CurlClientOptions options;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    options.ca_file = file;
  }
  return options;
}

std::shared_ptr<HttpClient> new_curl_client(CurlClientOptions options) {
  return std::make_shared<CurlClient>(std::move(options));
}

support::Result<void, HttpClientError> check_request(const HttpRequest& request) {
  auto refuse = [](std::string message) {
    return support::err(HttpClientError{HttpClientError::Kind::Other, std::move(message)});
  };
  init_curl_once();
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) throw std::bad_alloc();
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0);
      rc != CURLUE_OK) {
    return refuse(
        fmt::format("builder error for url ({}): {}", request.url, curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  const std::string scheme_text = scheme != nullptr ? scheme : "";
  curl_free(scheme);
  if (scheme_text != "http" && scheme_text != "https") {
    return refuse(
        fmt::format("builder error for url ({}): URL scheme is not allowed", request.url));
  }
  for (const HttpHeader& h : request.headers) {
    if (!is_valid_header_name(h.name)) return refuse("builder error: invalid HTTP header name");
    if (!is_valid_header_value(h.value)) {
      return refuse(fmt::format("builder error: invalid value for header {}", h.name));
    }
  }
  return {};
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

bool same_header_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return is_header_value_byte(static_cast<unsigned char>(c)); });
}

}  // namespace kivo::client
