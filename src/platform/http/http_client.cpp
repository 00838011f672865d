#include "platform/http/http_client.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/base/ascii.h"
#include "platform/base/unique_fd.h"
#include "platform/base/url.h"
#include "platform/base/write_all.h"

namespace platform {

using Clock = std::chrono::steady_clock;

namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
// Holds one reference to a trust store.
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

}  // namespace

struct HttpTransfer {
  HttpOptions options;
  ProxyChoice proxy;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  // Of the call in flight; `generation` tells a response whether it is still the current one.
  unsigned long generation = 0;
  bool attached = false;
  std::string request_body;
  curl_slist* request_headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  size_t block_bytes = 0;
  long status = 0;
  std::string reason;
  std::vector<HttpHeader> headers;
  bool body_started = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string failure;  // our own reason for ending the transfer

  std::string pending;  // body bytes that came with the header block, before a reader asked
  size_t received = 0;
  size_t limit = SIZE_MAX;
  const BodySink* sink = nullptr;
  Clock::time_point last_byte;
  // The rate window under way: when it began and how much of the body had come by then.
  Clock::time_point window_start;
  size_t window_received = 0;
  StorePtr trust;  // of this call, taken at its first TLS connection

  ~HttpTransfer() {
    detach();
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }

  void detach() {
    if (attached) curl_multi_remove_handle(multi, easy);
    attached = false;
    curl_slist_free_all(request_headers);
    request_headers = nullptr;
  }

  std::string error_text() const {
    if (!failure.empty()) return failure;
    if (errbuf[0]) {
      std::string text = errbuf;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      return text;
    }
    return curl_easy_strerror(result);
  }
};

namespace {

std::once_flag g_init_once;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != s.npos;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<HttpTransfer*>(user);
  size_t n = size * count;
  t->last_byte = Clock::now();
  try {
    HeaderLine line = parse_header_line(std::string_view(data, n));
    if (line.kind == HeaderLine::kStatus) {
      // A new block: an interim answer or a redirect came before it.
      t->block_bytes = 0;
      t->status = line.status;
      t->reason = line.reason.empty() ? usual_reason(line.status) : line.reason;
      t->headers.clear();
    }
    t->block_bytes += n;
    if (t->block_bytes > t->options.header_block_cap) {
      t->failure = "the answer's header block is larger than " +
                   std::to_string(t->options.header_block_cap / 1024) + " KiB";
      return 0;
    }
    if (line.kind == HeaderLine::kField) {
      t->headers.push_back({std::move(line.name), std::move(line.value)});
    } else if (line.kind == HeaderLine::kContinuation && !t->headers.empty()) {
      std::string& v = t->headers.back().value;
      if (!v.empty() && !line.value.empty()) v += ' ';
      v += line.value;
    }
  } catch (...) {
    t->failure = "out of memory reading the answer's headers";
    return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<HttpTransfer*>(user);
  size_t n = size * count;
  t->last_byte = Clock::now();
  t->body_started = true;
  if (n > t->limit - t->received) {
    t->failure = "the answer's body is longer than " + std::to_string(t->limit) + " bytes";
    return 0;
  }
  t->received += n;
  try {
    if (!t->sink) {
      t->pending.append(data, n);
      return n;
    }
    Result<void> r = (*t->sink)(std::string_view(data, n));
    if (!r) {
      t->failure = r.error();
      return 0;
    }
  } catch (...) {
    t->failure = "out of memory reading the answer's body";
    return 0;
  }
  return n;
}

std::string seconds_text(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

void start_rate_window(HttpTransfer& t) {
  t.window_start = Clock::now();
  t.window_received = t.received;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<HttpTransfer*>(user);
  const Clock::time_point now = Clock::now();
  auto stall = t->options.stall_limit;
  if (stall.count() > 0 && now - t->last_byte > stall) {
    t->failure = "no data arrived for " + seconds_text(stall);
    return 1;
  }
  // A peer that sends a byte now and then never stalls, yet would hold the call for ever.
  const auto window = t->options.rate_window;
  const size_t rate = t->options.lowest_rate;
  if (rate > 0 && window.count() > 0 && now - t->window_start >= window) {
    const double wanted = double(rate) * std::chrono::duration<double>(window).count();
    if (double(t->received - t->window_received) < wanted) {
      t->failure = "fewer than " + std::to_string(rate) + " bytes a second arrived over " +
                   seconds_text(window);
      return 1;
    }
    start_rate_window(*t);
  }
  return 0;
}

// Parsing the system bundle (about 150 certificates) costs some 100 ms, and libcurl does it
// again for every new connection of every handle. Every call has its own handle, so the parsed
// store is kept here, once per process, and handed to each connection's TLS context. It is
// read-only once built; OpenSSL locks its own lookups, so connections on any thread share it.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long mtime_s = 0;
  long mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct TrustSource {
  std::string file;  // a PEM bundle
  std::string dir;   // a hashed folder of certificates, looked up on demand; may be empty
};

// Where libcurl itself would look: our bundle in place of its file, and its folder in any case
// (setting a bundle leaves the built-in folder on). libcurl reads neither SSL_CERT_FILE nor
// CURL_CA_BUNDLE, so neither is read here.
TrustSource trust_source(const HttpOptions& o) {
  static const TrustSource builtin = [] {
    TrustSource s;
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    if (v && v->cainfo) s.file = v->cainfo;
    if (v && v->capath) s.dir = v->capath;
    // A libcurl built without either would trust nothing; OpenSSL's own bundle is the sane one.
    if (s.file.empty() && s.dir.empty()) s.file = X509_get_default_cert_file();
    return s;
  }();
  TrustSource s = builtin;
  if (!o.ca_bundle.empty()) s.file = o.ca_bundle;
  return s;
}

Result<std::string> read_whole(int fd) {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(strerror(errno));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

// The store libcurl would build from the same places, with the same checks: issuers from the
// store first, and a chain may end at any certificate of the store.
Result<StorePtr> build_store(const std::string& file, std::string_view pem,
                             const std::string& dir) {
  StorePtr store(X509_STORE_new());
  if (!store) return fail("out of memory");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return fail("out of memory");
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!infos) return fail("the CA bundle " + file + " could not be parsed");
  int added = 0;
  bool ok = true;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509) {
      ok = ok && X509_STORE_add_cert(store.get(), info->x509) == 1;
      ++added;
    }
    if (info->crl) {
      ok = ok && X509_STORE_add_crl(store.get(), info->crl) == 1;
      ++added;
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (!ok) return fail("the CA bundle " + file + " could not be loaded");
  // An empty store would refuse every peer with a misleading reason.
  if (added == 0) return fail("the CA bundle " + file + " holds no certificate");
  if (!dir.empty() && X509_STORE_load_path(store.get(), dir.c_str()) != 1) {
    return fail("the CA folder " + dir + " could not be used");
  }
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// The parsed store for the bundle, read again when the file at that path is another one or has
// changed. Each result holds a reference of its own.
Result<StorePtr> shared_trust_store(const TrustSource& source) {
  struct Cached {
    FileIdentity identity;
    StorePtr store;
  };
  static std::mutex mutex;
  static std::map<std::string, Cached> cache;

  const std::string& file = source.file;
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("the CA bundle " + file + " could not be opened: " + strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return fail("the CA bundle " + file + " could not be read: " + strerror(errno));
  }
  FileIdentity identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};

  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(file);
  if (it == cache.end() || it->second.identity != identity) {
    // Read through the descriptor just checked, so the store matches the identity kept.
    Result<std::string> pem = read_whole(fd.get());
    if (!pem) return fail("the CA bundle " + file + " could not be read: " + pem.error());
    Result<StorePtr> built = build_store(file, *pem, source.dir);
    // Whatever failed is told in our text; the queue must not colour libcurl's next message.
    ERR_clear_error();
    if (!built) return std::move(built).take_error();
    it = cache.insert_or_assign(file, Cached{identity, std::move(*built)}).first;
  }
  if (X509_STORE_up_ref(it->second.store.get()) != 1) return fail("out of memory");
  return StorePtr(it->second.store.get());
}

// Runs for every new TLS connection, after libcurl has applied its own TLS options.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<HttpTransfer*>(user);
  try {
    if (!t->trust) {
      Result<StorePtr> store = shared_trust_store(trust_source(t->options));
      if (!store) {
        t->failure = store.error();
        return CURLE_SSL_CACERT_BADFILE;
      }
      t->trust = std::move(*store);
    }
  } catch (...) {
    t->failure = "out of memory loading the CA bundle";
    return CURLE_SSL_CACERT_BADFILE;
  }
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), t->trust.get());
  return CURLE_OK;
}

// Runs the transfer until the body begins (or the transfer ends), or until it ends.
void drive(HttpTransfer& t, bool until_body) {
  while (!t.done) {
    if (until_body && t.body_started) return;
    int running = 0;
    CURLMcode mc = curl_multi_perform(t.multi, &running);
    if (mc != CURLM_OK) {
      t.failure = curl_multi_strerror(mc);
      t.result = CURLE_FAILED_INIT;
      t.done = true;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(t.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy) {
        t.done = true;
        t.result = msg->data.result;
      }
    }
    if (t.done || (until_body && t.body_started)) break;
    // Wake at least once a second, so the stall check runs even on a silent connection.
    curl_multi_poll(t.multi, nullptr, 0, 1000, nullptr);
  }
  if (t.done) t.detach();
}

Result<void> set_options(HttpTransfer& t, HttpRequest& request) {
  CURL* e = t.easy;
  const HttpOptions& o = t.options;
  curl_easy_reset(e);
  t.errbuf[0] = 0;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, o.https_only ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, o.max_redirects);
  // A redirect to plain http would carry the request (and a re-sent POST body) in clear text.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Authorization stays with the first origin (libcurl compares scheme, host and port).
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trust store comes from the cache above; left set, libcurl would parse the bundle
  // again for each connection before the context callback replaces what it built.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
  if (!o.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  // An empty proxy text turns libcurl's own lookup of the environment off.
  curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, t.proxy.no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  bool has_content_type = false;
  for (const HttpHeader& h : request.headers) {
    if (h.name.empty() || has_line_break(h.name) || has_line_break(h.value) ||
        h.name.find(':') != std::string::npos) {
      return fail("a request header is malformed");
    }
    if (ascii_iequals(h.name, "content-type")) has_content_type = true;
    std::string line = h.name + (h.value.empty() ? ";" : ": " + h.value);
    curl_slist* next = curl_slist_append(t.request_headers, line.c_str());
    if (!next) return fail("out of memory");
    t.request_headers = next;
  }
  // No waiting for "100 Continue" before a large body, and no made-up form content type.
  std::vector<std::string> extra = {"Expect:"};
  if (request.body && !has_content_type) extra.emplace_back("Content-Type:");
  for (const std::string& line : extra) {
    curl_slist* next = curl_slist_append(t.request_headers, line.c_str());
    if (!next) return fail("out of memory");
    t.request_headers = next;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.request_headers);

  t.request_body = request.body ? std::move(*request.body) : std::string();
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body || request.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t.request_body.size()));
    }
  }
  return {};
}

}  // namespace

void http_global_init() {
  std::call_once(g_init_once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      std::fprintf(stderr, "libcurl could not be initialised\n");
      std::abort();
    }
  });
}

void set_json_body(HttpRequest& request, const nlohmann::json& value) {
  request.body = value.dump(2);
  for (auto it = request.headers.begin(); it != request.headers.end();) {
    it = ascii_iequals(it->name, "content-type") ? request.headers.erase(it) : it + 1;
  }
  request.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
}

BodySink fd_sink(int fd) {
  return [fd](std::string_view piece) -> Result<void> {
    if (auto failed = write_all(fd, piece.data(), piece.size()))
      return fail(std::string("write: ") + (*failed ? strerror(*failed) : "no progress"));
    return {};
  };
}

HttpClient::HttpClient(HttpOptions options) : transfer_(std::make_shared<HttpTransfer>()) {
  http_global_init();
  transfer_->options = std::move(options);
  transfer_->proxy = choose_proxy([](const char* name) { return std::getenv(name); });
  transfer_->easy = curl_easy_init();
  transfer_->multi = curl_multi_init();
}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

HttpResponse::HttpResponse(std::shared_ptr<HttpTransfer> t)
    : transfer_(std::move(t)), generation_(transfer_->generation) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&& o) noexcept {
  if (this != &o) {
    drop();
    transfer_ = std::move(o.transfer_);
    generation_ = o.generation_;
    status_ = o.status_;
    reason_ = std::move(o.reason_);
    headers_ = std::move(o.headers_);
    final_url_ = std::move(o.final_url_);
  }
  return *this;
}
HttpResponse::~HttpResponse() {
  drop();
}

void HttpResponse::drop() {
  // Dropping an unread answer ends its transfer, unless the client has moved on to another.
  if (transfer_ && transfer_->generation == generation_) transfer_->detach();
  transfer_.reset();
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers_) {
    if (ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Result<HttpResponse> http_request(HttpClient& client, HttpRequest request) {
  std::shared_ptr<HttpTransfer> t = client.transfer_;
  if (!t || !t->easy || !t->multi) return fail("the HTTP client could not be made");
  t->detach();
  ++t->generation;
  t->block_bytes = 0;
  t->status = 0;
  t->reason.clear();
  t->headers.clear();
  t->body_started = false;
  t->done = false;
  t->result = CURLE_OK;
  t->failure.clear();
  t->pending.clear();
  t->received = 0;
  t->limit = SIZE_MAX;
  t->sink = nullptr;
  t->last_byte = Clock::now();
  start_rate_window(*t);
  t->trust.reset();  // a bundle changed since the last call is read again
  if (Result<void> r = set_options(*t, request); !r) {
    t->detach();
    return std::move(r).take_error();
  }
  if (curl_multi_add_handle(t->multi, t->easy) != CURLM_OK) {
    t->detach();
    return fail("the HTTP client could not start the request");
  }
  t->attached = true;
  drive(*t, true);
  if (!t->body_started && (!t->done || t->result != CURLE_OK)) return fail(t->error_text());
  if (t->status == 0) return fail("the answer had no status line");

  HttpResponse response(t);
  response.status_ = t->status;
  response.reason_ = t->reason;
  response.headers_ = std::move(t->headers);
  char* url = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
    response.final_url_ = url;
  }
  return response;
}

Result<void> read_body_into(HttpResponse& response, size_t limit, const BodySink& sink) {
  std::shared_ptr<HttpTransfer> t = std::move(response.transfer_);
  if (!t) return fail("the answer's body was already read");
  if (t->generation != response.generation_)
    return fail("the client has moved on to another request");
  t->limit = limit;
  if (t->received > limit) {
    t->detach();
    return fail("the answer's body is longer than " + std::to_string(limit) + " bytes");
  }
  if (!t->pending.empty()) {
    std::string first = std::move(t->pending);
    t->pending.clear();
    if (Result<void> r = sink(first); !r) {
      t->detach();
      return r;
    }
  }
  t->sink = &sink;
  t->last_byte = Clock::now();
  start_rate_window(*t);
  drive(*t, false);
  t->sink = nullptr;
  if (t->result != CURLE_OK) return fail(t->error_text());
  return {};
}

Result<std::string> read_body_capped(HttpResponse& response, size_t limit) {
  std::string body;
  BodySink into = [&body](std::string_view piece) -> Result<void> {
    body.append(piece);
    return {};
  };
  if (Result<void> r = read_body_into(response, limit, into); !r) return std::move(r).take_error();
  return body;
}

nlohmann::json read_json_body(HttpResponse& response) {
  Result<std::string> body = read_body_capped(response, 10 * 1024 * 1024);
  if (!body) return nullptr;
  nlohmann::json value = nlohmann::json::parse(*body, nullptr, false);
  return value.is_discarded() ? nlohmann::json(nullptr) : value;
}

bool valid_proxy_address(std::string_view text) {
  if (trim(text).size() != text.size() || text.empty()) return false;
  std::string full(text);
  if (full.find("://") == std::string::npos) full = "http://" + full;
  Result<Url> url = parse_url(full);
  if (!url) return false;
  static const char* const kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  bool known = false;
  for (const char* s : kSchemes) known = known || url->scheme == s;
  if (!known || !url->host || url->host->empty()) return false;
  if (url->query || url->fragment) return false;
  return url->path.empty() || url->path == "/";
}

ProxyChoice choose_proxy(const std::function<const char*(const char*)>& getenv) {
  ProxyChoice choice;
  static const char* const kOrder[] = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                       "https_proxy", "HTTP_PROXY", "http_proxy"};
  for (const char* name : kOrder) {
    const char* value = getenv(name);
    if (value && valid_proxy_address(value)) {
      choice.proxy = value;
      break;
    }
  }
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* value = getenv(name)) {
      choice.no_proxy = value;
      break;
    }
  }
  return choice;
}

HeaderLine parse_header_line(std::string_view line) {
  HeaderLine out{HeaderLine::kBad};
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    out.kind = HeaderLine::kEnd;
    return out;
  }
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    if (sp == line.npos || line.size() < sp + 4) return out;
    std::string_view code = line.substr(sp + 1, 3);
    long status = 0;
    for (char c : code) {
      if (c < '0' || c > '9') return out;
      status = status * 10 + (c - '0');
    }
    std::string_view rest = line.substr(sp + 4);
    if (!rest.empty() && rest.front() != ' ') return out;
    out.kind = HeaderLine::kStatus;
    out.status = status;
    out.reason = std::string(trim(rest));
    return out;
  }
  if (is_blank(line.front())) {
    out.kind = HeaderLine::kContinuation;
    out.value = std::string(trim(line));
    return out;
  }
  size_t colon = line.find(':');
  if (colon == 0 || colon == line.npos) return out;
  std::string_view name = line.substr(0, colon);
  for (char c : name) {
    if (is_blank(c)) return out;
  }
  out.kind = HeaderLine::kField;
  out.name = std::string(name);
  out.value = std::string(trim(line.substr(colon + 1)));
  return out;
}

std::string usual_reason(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace platform
