#pragma once
// The program's HTTP client, a thin layer over libcurl.
//
// One `HttpClient` holds the connection cache (connections, DNS answers and TLS sessions
// shared by every request) and the default time-outs; it is safe to call from any
// number of threads at once, each request running on its own transfer. Every HTTP
// answer is returned as an `HttpResponse`, whatever its status: the caller decides what
// a status means (see `failure_from_status`). Transport failures come back as an
// `HttpError`, which is an `HttpFailure` (so the network classification reads it as is)
// plus whether the transfer was cancelled.
//
// TLS peer and host verification are always on, redirects are never followed (a bearer
// token must not travel to wherever a Location header points) and only http and https
// URLs are accepted.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/cancel.h"
#include "platform/expected.h"
#include "platform/http_failure.h"

namespace qm::platform {

// Ignores SIGPIPE for the whole process (a peer closing a socket must not kill us).
// Idempotent; `HttpClient` calls it.
void ignore_sigpipe();

// True when text can go into a header line or a multipart part header without
// breaking the line (no CR, LF or NUL). The client refuses a request that breaks this.
bool safe_header_text(std::string_view s);

// --- Request bodies -------------------------------------------------------------------

// A failure of the code that produces a streamed body (a file read, for example).
struct BodyReadError {
  std::string text;
  int os_errno = 0;  // 0 when the failure is not an OS error
};

// A body produced piece by piece as the transfer asks for it, never held whole.
struct BodyStream {
  // Fills up to `cap` bytes of `buf`; returns how many it wrote, 0 at the end.
  std::function<Expected<std::size_t, BodyReadError>(char* buf, std::size_t cap)> read;
  // The total length when known; unknown lengths go out with chunked encoding.
  std::optional<std::uint64_t> size;
  // Goes back to the first byte (libcurl needs this when it resends a request on a
  // fresh connection); returns false when the stream cannot start over.
  std::function<bool()> rewind;
};

// A stream over bytes held in memory (shared, so copies of the stream share nothing
// else but the bytes).
BodyStream stream_bytes(std::shared_ptr<const std::string> bytes);

struct FileOpenError {
  std::filesystem::path path;
  int os_errno = 0;
  std::string text;  // the system's text for the error
  bool not_found() const;
};

// A regular file opened for sending. Opening happens before a request is built, so a
// missing file is known per item before anything goes out; the descriptor is closed
// with the last copy.
class OpenedFile {
 public:
  static Expected<OpenedFile, FileOpenError> open(const std::filesystem::path& path);
  // A file of a folder someone else fills, opened as FileInside opens it: never through
  // a link, and only when its real path lies inside `root`.
  static Expected<OpenedFile, FileOpenError> open_inside(const std::filesystem::path& root,
                                                         const std::filesystem::path& path);

  const std::filesystem::path& path() const;
  std::uint64_t size() const;  // the size when it was opened
  // A stream over the file's bytes from its start; each call gives an independent
  // position. It reads `size()` bytes and reports a file that shrank as an error.
  BodyStream stream() const;
  // The same, without holding this descriptor: the stream opens the file again when its
  // first byte is read and closes it after its last, so a request of many files keeps
  // at most one of them open. A file replaced in between is reported as an error.
  BodyStream stream_reopening() const;

 private:
  struct Fd;
  explicit OpenedFile(std::shared_ptr<Fd> fd) : fd_(std::move(fd)) {}
  // Takes `fd` over (closing it on failure) and keeps what is needed to send it.
  static Expected<OpenedFile, FileOpenError> hold(int fd, const std::filesystem::path& path);
  std::shared_ptr<Fd> fd_;
};

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  // Plain text (or small bytes) or a stream.
  std::variant<std::string, BodyStream> content;

  static MultipartPart text(std::string name, std::string value);
  static MultipartPart stream(std::string name, BodyStream body, std::string filename,
                              std::string content_type);
  static MultipartPart file(std::string name, const OpenedFile& file, std::string filename,
                            std::string content_type);
};

struct FilePartSpec {
  std::string name;  // form field name
  std::filesystem::path path;
  std::string filename;      // the file name the server is told
  std::string content_type;  // e.g. "application/octet-stream"
};

// Opens every file and builds its part; the result is aligned with `specs`, so the
// caller sees which items failed (and why) before sending any of them.
std::vector<Expected<MultipartPart, FileOpenError>> open_file_parts(
    const std::vector<FilePartSpec>& specs);

struct NoBody {};
struct BytesBody {
  std::string data;
  std::string content_type;  // e.g. "application/json"
};
struct StreamBody {
  BodyStream stream;
  std::string content_type;
};
struct MultipartBody {
  std::vector<MultipartPart> parts;
};
using RequestBody = std::variant<NoBody, BytesBody, StreamBody, MultipartBody>;

// --- Request and response -------------------------------------------------------------

using Header = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  std::vector<Header> headers;
  // Sent as "Authorization: Bearer <token>".
  std::optional<std::string> bearer_token;
  RequestBody body;

  // Overrides of the client's defaults, for this request only.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;

  // Called with the number of body bytes each time more of the request body has gone out
  // on the connection; the deltas add up to the body as sent (multipart boundaries and
  // chunked-encoding framing included). Called on the requesting thread.
  std::function<void(std::uint64_t delta)> on_bytes_sent;

  // Aborts the transfer when cancelled (also while waiting for an answer).
  std::optional<CancellationToken> cancel;

  // Sends the URL path exactly as given, without resolving "." and ".." segments.
  bool path_as_is = false;

  // A larger answer body fails the request instead of filling memory.
  std::uint64_t max_response_bytes = 256ull * 1024 * 1024;

  static HttpRequest get(std::string url);
  static HttpRequest post_json(std::string url, std::string json);
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<Header> headers;  // in the order received (of the final answer)
  std::string body;
  std::string url;  // the URL the request went to

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  bool is_success() const { return status >= 200 && status <= 299; }
};

// A transport failure. Being an `HttpFailure`, it goes straight to http_code_for and
// friendly_network_error; `cancelled` tells a transfer ended by its cancellation token
// (also reported as the description "request cancelled").
struct HttpError : HttpFailure {
  bool cancelled = false;
};

using HttpResult = Expected<HttpResponse, HttpError>;

// "404 Not Found"; a status without a standard phrase gives "<n> <unknown status code>".
std::string status_text(std::uint16_t status);

// The failure that an answer with an error status stands for: status set and the
// description "HTTP status client error (404 Not Found) for url (...)" ("server error"
// from 500 on). Query and credentials are left out of the URL in the text.
HttpFailure failure_from_status(const HttpResponse& response);

// The URL as it may appear in messages and logs: without user information, query and
// fragment (which may carry credentials or signatures).
std::string url_for_display(std::string_view url);

// What is known about a failed libcurl transfer; turned into an `HttpError` by
// `failure_from_transfer`. Exposed so that the mapping can be checked for every code.
struct TransferFailure {
  int curl_code = 0;   // a CURLcode
  int os_errno = 0;    // CURLINFO_OS_ERRNO
  std::string detail;  // libcurl's error buffer (may be empty)
  std::string url;
  bool connected = false;  // a connection had been made when it failed
};
HttpError failure_from_transfer(const TransferFailure& t);

// --- Client ---------------------------------------------------------------------------

struct HttpClientOptions {
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::string user_agent;  // empty: libcurl sends none
  // Ends every transfer of this client, as a request's own token does (the program's
  // shutdown: no request keeps the process alive after the window closed).
  std::optional<CancellationToken> cancel;
};

// Requests must have returned before the client is destroyed.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs the request on the calling thread. Thread-safe.
  HttpResult send(const HttpRequest& request) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Shared;
  HttpClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace qm::platform
