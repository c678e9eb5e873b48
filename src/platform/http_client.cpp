#include "platform/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/files.h"
#include "platform/text.h"

namespace qm::platform {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return s ? std::string(s) : std::string("unknown error");
}

// Descriptions are single lines.
std::string one_line(std::string_view s) {
  std::string out(s);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

std::string sending_prefix(std::string_view url) {
  return "error sending request for url (" + url_for_display(url) + ")";
}

HttpError cancelled_error() {
  HttpError e;
  e.cancelled = true;
  e.description = "request cancelled";
  return e;
}

HttpError builder_error(std::string_view url, std::string_view what) {
  HttpError e;
  e.description = "builder error for url (" + url_for_display(url) + "): " + std::string(what);
  return e;
}

struct Transfer;

// One streamed body (the request body or a multipart part) as libcurl reads it.
struct StreamSource {
  BodyStream stream;
  Transfer* transfer = nullptr;
  std::uint64_t produced = 0;
};

struct Transfer {
  const HttpRequest* request = nullptr;
  const CancellationToken* client_cancel = nullptr;
  HttpResponse response;
  std::uint64_t max_body = 0;
  bool body_too_large = false;
  std::optional<BodyReadError> read_error;
  std::uint64_t reported_sent = 0;
  std::vector<std::unique_ptr<StreamSource>> sources;

  bool is_cancelled() const {
    return (request->cancel && request->cancel->is_cancelled()) ||
           (client_cancel != nullptr && client_cancel->is_cancelled());
  }

  void report_sent(std::uint64_t now_sent) {
    if (now_sent < reported_sent) {
      // libcurl started the body over (a resend on a fresh connection).
      reported_sent = now_sent;
      return;
    }
    std::uint64_t delta = now_sent - reported_sent;
    reported_sent = now_sent;
    if (delta == 0 || !request->on_bytes_sent) return;
    try {
      request->on_bytes_sent(delta);
    } catch (...) {
      // A meter that throws must not unwind through libcurl.
    }
  }
};

size_t read_cb(char* buf, size_t size, size_t nitems, void* arg) {
  auto* src = static_cast<StreamSource*>(arg);
  Transfer* t = src->transfer;
  if (t->is_cancelled()) return CURL_READFUNC_ABORT;
  std::size_t cap = size * nitems;
  if (src->stream.size) {
    std::uint64_t left = *src->stream.size - src->produced;
    if (left == 0) return 0;
    cap = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left));
  }
  Expected<std::size_t, BodyReadError> got = std::size_t{0};
  try {
    got = src->stream.read
              ? src->stream.read(buf, cap)
              : Expected<std::size_t, BodyReadError>(BodyReadError{"body has no reader", 0});
  } catch (const std::exception& ex) {
    got = BodyReadError{std::string("body stream failed: ") + ex.what(), 0};
  } catch (...) {
    got = BodyReadError{"body stream failed", 0};
  }
  if (!got) {
    t->read_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  std::size_t n = std::min(*got, cap);
  if (n == 0 && src->stream.size && src->produced < *src->stream.size) {
    // A declared length that the stream cannot fill would leave the server waiting.
    t->read_error = BodyReadError{"body ended after " + std::to_string(src->produced) + " of " +
                                      std::to_string(*src->stream.size) + " declared bytes",
                                  0};
    return CURL_READFUNC_ABORT;
  }
  src->produced += n;
  return n;
}

int seek_cb(void* arg, curl_off_t offset, int origin) {
  auto* src = static_cast<StreamSource*>(arg);
  if (origin != SEEK_SET || offset != 0 || !src->stream.rewind) return CURL_SEEKFUNC_CANTSEEK;
  bool ok = false;
  try {
    ok = src->stream.rewind();
  } catch (...) {
    ok = false;
  }
  if (!ok) return CURL_SEEKFUNC_FAIL;
  src->produced = 0;
  return CURL_SEEKFUNC_OK;
}

size_t write_cb(char* data, size_t size, size_t nmemb, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::size_t n = size * nmemb;
  if (t->response.body.size() + n > t->max_body) {
    t->body_too_large = true;
    return 0;  // fails the transfer with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, n);
  return n;
}

size_t header_cb(char* data, size_t size, size_t nitems, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::size_t n = size * nitems;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after "100 Continue", say): only the final answer's headers count.
    t->response.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t->response.headers.emplace_back(std::string(platform::trim_ascii(line.substr(0, colon))),
                                   std::string(platform::trim_ascii(line.substr(colon + 1))));
  return n;
}

int xferinfo_cb(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(arg);
  if (ulnow >= 0) t->report_sent(static_cast<std::uint64_t>(ulnow));
  return t->is_cancelled() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

long clamp_ms(std::chrono::milliseconds ms) {
  // libcurl reads 0 as "no limit"; a non-positive override means "expire at once".
  return ms.count() <= 0 ? 1L : static_cast<long>(ms.count());
}

}  // namespace

bool safe_header_text(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// --- Process-wide ---------------------------------------------------------------------

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
  });
}

// --- Bodies ---------------------------------------------------------------------------

BodyStream stream_bytes(std::shared_ptr<const std::string> bytes) {
  struct State {
    std::shared_ptr<const std::string> bytes;
    std::size_t pos = 0;
  };
  auto st = std::make_shared<State>();
  st->bytes = bytes ? std::move(bytes) : std::make_shared<const std::string>();
  BodyStream s;
  s.size = st->bytes->size();
  s.read = [st](char* buf, std::size_t cap) -> Expected<std::size_t, BodyReadError> {
    std::size_t n = std::min(cap, st->bytes->size() - st->pos);
    std::memcpy(buf, st->bytes->data() + st->pos, n);
    st->pos += n;
    return n;
  };
  s.rewind = [st] {
    st->pos = 0;
    return true;
  };
  return s;
}

bool FileOpenError::not_found() const {
  return os_errno == ENOENT || os_errno == ENOTDIR;
}

struct OpenedFile::Fd {
  int fd = -1;
  std::filesystem::path path;
  std::uint64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Expected<OpenedFile, FileOpenError> OpenedFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    return FileOpenError{path, err, errno_text(err)};
  }
  return hold(fd, path);
}

Expected<OpenedFile, FileOpenError> OpenedFile::open_inside(const std::filesystem::path& root,
                                                            const std::filesystem::path& path) {
  auto f = FileInside::open(root, path);
  if (!f) {
    const int err = f.error().value();
    if (err == ELOOP || err == EACCES)
      return FileOpenError{path, err, "a link, or a file outside its folder"};
    if (err == EINVAL) return FileOpenError{path, err, "not a regular file"};
    return FileOpenError{path, err, errno_text(err)};
  }
  return hold(f->release(), path);
}

Expected<OpenedFile, FileOpenError> OpenedFile::hold(int fd, const std::filesystem::path& path) {
  auto holder = std::make_shared<Fd>();
  holder->fd = fd;
  holder->path = path;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    return FileOpenError{path, err, errno_text(err)};
  }
  if (!S_ISREG(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return FileOpenError{path, err, S_ISDIR(st.st_mode) ? errno_text(err) : "not a regular file"};
  }
  holder->size = static_cast<std::uint64_t>(st.st_size);
  holder->dev = st.st_dev;
  holder->ino = st.st_ino;
  return OpenedFile(std::move(holder));
}

const std::filesystem::path& OpenedFile::path() const {
  return fd_->path;
}
std::uint64_t OpenedFile::size() const {
  return fd_->size;
}

namespace {
// Reads the next piece of a file of known size at `pos` (which the caller advances).
Expected<std::size_t, BodyReadError> read_piece(int fd, const std::filesystem::path& path,
                                                std::uint64_t size, std::uint64_t pos, char* buf,
                                                std::size_t cap) {
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, size - pos));
  ssize_t got;
  do {
    got = ::pread(fd, buf, want, static_cast<off_t>(pos));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    int err = errno;
    return BodyReadError{path.string() + ": " + errno_text(err), err};
  }
  if (got == 0) return BodyReadError{path.string() + ": file shrank while it was being sent", 0};
  return static_cast<std::size_t>(got);
}
}  // namespace

BodyStream OpenedFile::stream() const {
  struct State {
    std::shared_ptr<Fd> fd;
    std::uint64_t pos = 0;
  };
  auto st = std::make_shared<State>();
  st->fd = fd_;
  BodyStream s;
  s.size = fd_->size;
  s.read = [st](char* buf, std::size_t cap) -> Expected<std::size_t, BodyReadError> {
    const Fd& f = *st->fd;
    if (st->pos >= f.size) return std::size_t{0};
    auto got = read_piece(f.fd, f.path, f.size, st->pos, buf, cap);
    if (got) st->pos += *got;
    return got;
  };
  s.rewind = [st] {
    st->pos = 0;
    return true;
  };
  return s;
}

BodyStream OpenedFile::stream_reopening() const {
  struct State {
    Fd file;  // its descriptor only while the bytes are being read
    std::uint64_t pos = 0;
  };
  auto st = std::make_shared<State>();
  st->file.path = fd_->path;
  st->file.size = fd_->size;
  st->file.dev = fd_->dev;
  st->file.ino = fd_->ino;
  BodyStream s;
  s.size = fd_->size;
  s.read = [st](char* buf, std::size_t cap) -> Expected<std::size_t, BodyReadError> {
    Fd& f = st->file;
    if (st->pos >= f.size) return std::size_t{0};
    if (f.fd < 0) {
      do {
        f.fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
      } while (f.fd < 0 && errno == EINTR);
      if (f.fd < 0) {
        int err = errno;
        return BodyReadError{f.path.string() + ": " + errno_text(err), err};
      }
      struct stat now {};
      if (::fstat(f.fd, &now) != 0 || now.st_dev != f.dev || now.st_ino != f.ino) {
        ::close(std::exchange(f.fd, -1));
        return BodyReadError{f.path.string() + ": file replaced while it was being sent", 0};
      }
    }
    auto got = read_piece(f.fd, f.path, f.size, st->pos, buf, cap);
    if (got) st->pos += *got;
    if (!got || st->pos >= f.size) ::close(std::exchange(f.fd, -1));
    return got;
  };
  s.rewind = [st] {
    st->pos = 0;
    return true;
  };
  return s;
}

MultipartPart MultipartPart::text(std::string name, std::string value) {
  MultipartPart p;
  p.name = std::move(name);
  p.content = std::move(value);
  return p;
}

MultipartPart MultipartPart::stream(std::string name, BodyStream body, std::string filename,
                                    std::string content_type) {
  MultipartPart p;
  p.name = std::move(name);
  p.filename = std::move(filename);
  p.content_type = std::move(content_type);
  p.content = std::move(body);
  return p;
}

MultipartPart MultipartPart::file(std::string name, const OpenedFile& file, std::string filename,
                                  std::string content_type) {
  return stream(std::move(name), file.stream(), std::move(filename), std::move(content_type));
}

std::vector<Expected<MultipartPart, FileOpenError>> open_file_parts(
    const std::vector<FilePartSpec>& specs) {
  std::vector<Expected<MultipartPart, FileOpenError>> out;
  out.reserve(specs.size());
  for (const auto& spec : specs) {
    auto file = OpenedFile::open(spec.path);
    if (!file) {
      out.emplace_back(std::move(file).error());
      continue;
    }
    out.emplace_back(MultipartPart::file(spec.name, *file, spec.filename, spec.content_type));
  }
  return out;
}

// --- Requests and responses -----------------------------------------------------------

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

HttpRequest HttpRequest::post_json(std::string url, std::string json) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = BytesBody{std::move(json), "application/json"};
  return r;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals_ascii(k, name)) return v;
  }
  return std::nullopt;
}

std::string status_text(std::uint16_t status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100:
      phrase = "Continue";
      break;
    case 101:
      phrase = "Switching Protocols";
      break;
    case 102:
      phrase = "Processing";
      break;
    case 200:
      phrase = "OK";
      break;
    case 201:
      phrase = "Created";
      break;
    case 202:
      phrase = "Accepted";
      break;
    case 203:
      phrase = "Non Authoritative Information";
      break;
    case 204:
      phrase = "No Content";
      break;
    case 205:
      phrase = "Reset Content";
      break;
    case 206:
      phrase = "Partial Content";
      break;
    case 207:
      phrase = "Multi-Status";
      break;
    case 208:
      phrase = "Already Reported";
      break;
    case 226:
      phrase = "IM Used";
      break;
    case 300:
      phrase = "Multiple Choices";
      break;
    case 301:
      phrase = "Moved Permanently";
      break;
    case 302:
      phrase = "Found";
      break;
    case 303:
      phrase = "See Other";
      break;
    case 304:
      phrase = "Not Modified";
      break;
    case 305:
      phrase = "Use Proxy";
      break;
    case 307:
      phrase = "Temporary Redirect";
      break;
    case 308:
      phrase = "Permanent Redirect";
      break;
    case 400:
      phrase = "Bad Request";
      break;
    case 401:
      phrase = "Unauthorized";
      break;
    case 402:
      phrase = "Payment Required";
      break;
    case 403:
      phrase = "Forbidden";
      break;
    case 404:
      phrase = "Not Found";
      break;
    case 405:
      phrase = "Method Not Allowed";
      break;
    case 406:
      phrase = "Not Acceptable";
      break;
    case 407:
      phrase = "Proxy Authentication Required";
      break;
    case 408:
      phrase = "Request Timeout";
      break;
    case 409:
      phrase = "Conflict";
      break;
    case 410:
      phrase = "Gone";
      break;
    case 411:
      phrase = "Length Required";
      break;
    case 412:
      phrase = "Precondition Failed";
      break;
    case 413:
      phrase = "Payload Too Large";
      break;
    case 414:
      phrase = "URI Too Long";
      break;
    case 415:
      phrase = "Unsupported Media Type";
      break;
    case 416:
      phrase = "Range Not Satisfiable";
      break;
    case 417:
      phrase = "Expectation Failed";
      break;
    case 418:
      phrase = "I'm a teapot";
      break;
    case 421:
      phrase = "Misdirected Request";
      break;
    case 422:
      phrase = "Unprocessable Entity";
      break;
    case 423:
      phrase = "Locked";
      break;
    case 424:
      phrase = "Failed Dependency";
      break;
    case 426:
      phrase = "Upgrade Required";
      break;
    case 428:
      phrase = "Precondition Required";
      break;
    case 429:
      phrase = "Too Many Requests";
      break;
    case 431:
      phrase = "Request Header Fields Too Large";
      break;
    case 451:
      phrase = "Unavailable For Legal Reasons";
      break;
    case 500:
      phrase = "Internal Server Error";
      break;
    case 501:
      phrase = "Not Implemented";
      break;
    case 502:
      phrase = "Bad Gateway";
      break;
    case 503:
      phrase = "Service Unavailable";
      break;
    case 504:
      phrase = "Gateway Timeout";
      break;
    case 505:
      phrase = "HTTP Version Not Supported";
      break;
    case 506:
      phrase = "Variant Also Negotiates";
      break;
    case 507:
      phrase = "Insufficient Storage";
      break;
    case 508:
      phrase = "Loop Detected";
      break;
    case 510:
      phrase = "Not Extended";
      break;
    case 511:
      phrase = "Network Authentication Required";
      break;
    default:
      break;
  }
  return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

std::string url_for_display(std::string_view url) {
  std::string_view u = url.substr(0, url.find_first_of("?#"));
  auto scheme_end = u.find("://");
  if (scheme_end == std::string_view::npos) return std::string(u);
  std::size_t auth_start = scheme_end + 3;
  std::size_t auth_end = u.find('/', auth_start);
  if (auth_end == std::string_view::npos) auth_end = u.size();
  std::string_view authority = u.substr(auth_start, auth_end - auth_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(u);
  return std::string(u.substr(0, auth_start)) + std::string(authority.substr(at + 1)) +
         std::string(u.substr(auth_end));
}

HttpFailure failure_from_status(const HttpResponse& response) {
  HttpFailure f;
  f.status = response.status;
  const char* kind = response.status >= 500   ? "server error"
                     : response.status >= 400 ? "client error"
                                              : "error";
  f.description = std::string("HTTP status ") + kind + " (" + status_text(response.status) +
                  ") for url (" + url_for_display(response.url) + ")";
  return f;
}

HttpError failure_from_transfer(const TransferFailure& t) {
  auto code = static_cast<CURLcode>(t.curl_code);
  HttpError e;
  std::string detail = one_line(t.detail.empty() ? curl_easy_strerror(code) : t.detail);
  std::string prefix = sending_prefix(t.url);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      // Worded so that the network classification recognises a name-resolution failure.
      e.description = prefix + ": dns error: failed to lookup address information: " + detail;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      e.is_timeout = true;
      e.is_connect = !t.connected;  // a connect-phase time-out is still reported as a time-out
      e.description = prefix + ": operation timed out: " + detail;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      e.is_connect = true;
      e.description = prefix + ": " + detail;
      break;
    case CURLE_SEND_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_UPLOAD_FAILED:
      e.is_request = true;
      e.description = prefix + ": " + detail;
      break;
    default:
      e.description = prefix + ": " + detail;
      break;
  }
  e.causes.push_back(FailureCause{detail, std::nullopt});
  if (t.os_errno != 0 && code != CURLE_COULDNT_RESOLVE_HOST &&
      code != CURLE_COULDNT_RESOLVE_PROXY) {
    e.causes.push_back(
        FailureCause{errno_text(t.os_errno) + " (os error " + std::to_string(t.os_errno) + ")",
                     io_kind_from_errno(t.os_errno)});
  }
  return e;
}

// --- Client ---------------------------------------------------------------------------

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  ignore_sigpipe();
  global_init_once();
  shared_->share = curl_share_init();
  if (shared_->share) {
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpClient::~HttpClient() {
  if (shared_->share) curl_share_cleanup(shared_->share);
}

HttpResult HttpClient::send(const HttpRequest& req) const {
  if ((req.cancel && req.cancel->is_cancelled()) ||
      (options_.cancel && options_.cancel->is_cancelled()))
    return cancelled_error();

  // Header lines are built from caller text; a line break would smuggle in headers.
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || name.find(':') != std::string::npos || !safe_header_text(name) ||
        !safe_header_text(value)) {
      return builder_error(req.url, "invalid header");
    }
  }
  if (req.bearer_token && !safe_header_text(*req.bearer_token)) {
    return builder_error(req.url, "invalid bearer token");
  }
  if (const auto* mp = std::get_if<MultipartBody>(&req.body)) {
    for (const auto& p : mp->parts) {
      if (!safe_header_text(p.name) || (p.filename && !safe_header_text(*p.filename)) ||
          (p.content_type && !safe_header_text(*p.content_type))) {
        return builder_error(req.url, "invalid multipart part header");
      }
    }
  }
  if (!safe_header_text(req.method) || req.method.empty())
    return builder_error(req.url, "invalid method");

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return builder_error(req.url, "could not create a transfer");
  CURL* h = easy.get();

  Transfer t;
  t.request = &req;
  if (options_.cancel) t.client_cancel = &*options_.cancel;
  t.max_body = req.max_response_bytes;
  t.response.url = req.url;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_ms(req.timeout.value_or(options_.timeout)));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   clamp_ms(req.connect_timeout.value_or(options_.connect_timeout)));
  if (shared_->share) curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  if (req.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (!options_.user_agent.empty())
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &xferinfo_cb);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  // Headers.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      headers.release();
      headers.reset(next);
    }
  };
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (iequals_ascii(name, "content-type")) has_content_type = true;
    // "Name;" is libcurl's spelling of a header sent with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  if (req.bearer_token) add_header("Authorization: Bearer " + *req.bearer_token);
  // No "Expect: 100-continue" round trip before large bodies.
  add_header("Expect:");

  // Method and body.
  const bool is_post = req.method == "POST";
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  auto set_content_type = [&](const std::string& ct) {
    if (has_content_type) return;
    // Without a type, libcurl would label a POST body as a url-encoded form.
    add_header(ct.empty() ? std::string("Content-Type:") : "Content-Type: " + ct);
  };
  auto add_source = [&](BodyStream stream) {
    auto src = std::make_unique<StreamSource>();
    src->stream = std::move(stream);
    src->transfer = &t;
    t.sources.push_back(std::move(src));
    return t.sources.back().get();
  };

  if (std::holds_alternative<NoBody>(req.body)) {
    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (is_post || req.method == "PUT" || req.method == "PATCH") {
      // An empty body still says "Content-Length: 0", which servers expect here.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      set_content_type("");
      if (!is_post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  } else if (const auto* bytes = std::get_if<BytesBody>(&req.body)) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->data.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes->data.data());
    set_content_type(bytes->content_type);
    if (!is_post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (const auto* sb = std::get_if<StreamBody>(&req.body)) {
    StreamSource* src = add_source(sb->stream);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_cb);
    curl_easy_setopt(h, CURLOPT_READDATA, src);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &seek_cb);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, src);
    curl_easy_setopt(
        h, CURLOPT_POSTFIELDSIZE_LARGE,
        sb->stream.size ? static_cast<curl_off_t>(*sb->stream.size) : static_cast<curl_off_t>(-1));
    set_content_type(sb->content_type);
    if (!is_post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (const auto* mp = std::get_if<MultipartBody>(&req.body)) {
    mime.reset(curl_mime_init(h));
    if (!mime) return builder_error(req.url, "could not create a multipart body");
    for (const auto& p : mp->parts) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (!part) return builder_error(req.url, "could not create a multipart part");
      curl_mime_name(part, p.name.c_str());
      if (p.filename) curl_mime_filename(part, p.filename->c_str());
      if (p.content_type && !p.content_type->empty()) curl_mime_type(part, p.content_type->c_str());
      if (const auto* text = std::get_if<std::string>(&p.content)) {
        curl_mime_data(part, text->data(), text->size());
      } else {
        const auto& stream = std::get<BodyStream>(p.content);
        StreamSource* src = add_source(stream);
        curl_mime_data_cb(
            part, stream.size ? static_cast<curl_off_t>(*stream.size) : static_cast<curl_off_t>(-1),
            &read_cb, &seek_cb, nullptr, src);
      }
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    if (!is_post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  // Run the transfer on a private multi handle so that a cancellation can wake the wait.
  CURLM* m = multi.get();
  if (curl_multi_add_handle(m, h) != CURLM_OK)
    return builder_error(req.url, "could not start the transfer");
  CURLMcode mc = CURLM_OK;
  bool aborted_by_cancel = false;
  {
    CancellationToken::Registration wake, client_wake;
    if (req.cancel) wake = req.cancel->on_cancel([m] { curl_multi_wakeup(m); });
    if (options_.cancel) client_wake = options_.cancel->on_cancel([m] { curl_multi_wakeup(m); });
    int running = 0;
    mc = curl_multi_perform(m, &running);
    while (mc == CURLM_OK && running > 0) {
      if (t.is_cancelled()) {
        aborted_by_cancel = true;
        break;
      }
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) break;
      mc = curl_multi_perform(m, &running);
    }
  }  // the wake-up registration ends before the multi handle does

  CURLcode code = CURLE_OK;
  bool finished = false;
  if (!aborted_by_cancel && mc == CURLM_OK) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        code = msg->data.result;
        finished = true;
      }
    }
  }
  curl_multi_remove_handle(m, h);

  if (aborted_by_cancel ||
      (code == CURLE_ABORTED_BY_CALLBACK && t.is_cancelled() && !t.read_error)) {
    return cancelled_error();
  }
  if (mc != CURLM_OK) {
    HttpError e;
    e.description = sending_prefix(req.url) + ": " + curl_multi_strerror(mc);
    e.causes.push_back(FailureCause{curl_multi_strerror(mc), std::nullopt});
    return e;
  }
  if (!finished) {
    HttpError e;
    e.description = sending_prefix(req.url) + ": transfer ended without a result";
    return e;
  }

  curl_off_t uploaded = 0;
  if (curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK && uploaded > 0) {
    t.report_sent(static_cast<std::uint64_t>(uploaded));
  }

  if (t.read_error) {
    HttpError e;
    e.is_request = true;
    e.description =
        sending_prefix(req.url) + ": error reading request body: " + one_line(t.read_error->text);
    FailureCause cause{one_line(t.read_error->text), std::nullopt};
    if (t.read_error->os_errno != 0) cause.io_kind = io_kind_from_errno(t.read_error->os_errno);
    e.causes.push_back(std::move(cause));
    return e;
  }
  if (t.body_too_large) {
    HttpError e;
    e.description = "error reading response body for url (" + url_for_display(req.url) +
                    "): body exceeds " + std::to_string(req.max_response_bytes) + " bytes";
    return e;
  }
  if (code != CURLE_OK) {
    TransferFailure tf;
    tf.curl_code = static_cast<int>(code);
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    tf.os_errno = static_cast<int>(os_errno);
    tf.detail = errbuf;
    tf.url = req.url;
    curl_off_t connect_us = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
    tf.connected = connect_us > 0;
    return failure_from_transfer(tf);
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
  return std::move(t.response);
}

}  // namespace qm::platform
