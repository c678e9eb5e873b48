#include "platform/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- A loopback HTTP/1.1 server small enough to misbehave on purpose -------------------

struct RawRequest {
  std::string method;
  std::string target;
  std::vector<Header> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    HttpResponse r;
    r.headers = headers;
    return r.header(name);
  }
};

class LoopbackServer;

// One accepted connection, handed to the handler after its request was read.
class Conn {
 public:
  Conn(int fd, LoopbackServer* server, bool keep_alive)
      : fd_(fd), server_(server), keep_alive_(keep_alive) {}
  void write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void respond(int status, std::string_view body, std::string_view extra_headers = "") {
    write("HTTP/1.1 " + std::to_string(status) +
          " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
          (keep_alive_ ? "" : "Connection: close\r\n") + std::string(extra_headers) + "\r\n");
    write(body);
  }
  // Closes with a TCP reset instead of an orderly close.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  // Waits up to `d`; false when the server is stopping.
  bool wait(std::chrono::milliseconds d);

 private:
  int fd_;
  LoopbackServer* server_;
  bool keep_alive_;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const RawRequest&, Conn&)>;

  // With `keep_alive`, a connection serves requests until the client closes it.
  explicit LoopbackServer(Handler handler, bool keep_alive = false)
      : handler_(std::move(handler)), keep_alive_(keep_alive) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackServer() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lk(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    ::close(listen_fd_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::vector<RawRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

  int connections() const {
    std::lock_guard lk(mu_);
    return connections_;
  }

  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return !cv_.wait_for(lk, d, [this] { return stopping_; });
  }

 private:
  bool stopping() const {
    std::lock_guard lk(mu_);
    return stopping_;
  }

  void accept_loop() {
    while (!stopping()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(mu_);
      ++connections_;
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads until `buf` holds `n` bytes past `from`; false on end of stream.
  static bool fill(int fd, std::string& buf, std::size_t need) {
    char chunk[65536];
    while (buf.size() < need) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  static bool read_line(int fd, std::string& buf, std::size_t& pos, std::string& line) {
    char chunk[4096];
    for (;;) {
      auto eol = buf.find("\r\n", pos);
      if (eol != std::string::npos) {
        line = buf.substr(pos, eol - pos);
        pos = eol + 2;
        return true;
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

  static std::optional<RawRequest> read_request(int fd) {
    std::string buf;
    std::size_t pos = 0;
    std::string line;
    RawRequest req;
    if (!read_line(fd, buf, pos, line)) return std::nullopt;
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (;;) {
      if (!read_line(fd, buf, pos, line)) return std::nullopt;
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    if (auto te = req.header("Transfer-Encoding"); te && *te == "chunked") {
      for (;;) {
        if (!read_line(fd, buf, pos, line)) return std::nullopt;
        std::size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) {
          read_line(fd, buf, pos, line);  // the blank line after the last chunk
          break;
        }
        if (!fill(fd, buf, pos + size + 2)) return std::nullopt;
        req.body.append(buf, pos, size);
        pos += size + 2;
      }
    } else if (auto cl = req.header("Content-Length")) {
      std::size_t size = std::stoul(*cl);
      if (!fill(fd, buf, pos + size)) return std::nullopt;
      req.body = buf.substr(pos, size);
    }
    return req;
  }

  void serve(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (auto req = read_request(fd)) {
      {
        std::lock_guard lk(mu_);
        requests_.push_back(*req);
      }
      Conn conn(fd, this, keep_alive_);
      handler_(*req, conn);
      if (!keep_alive_ || stopping()) break;
    }
    ::close(fd);
  }

  Handler handler_;
  bool keep_alive_ = false;
  int connections_ = 0;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::vector<RawRequest> requests_;
};

bool Conn::wait(std::chrono::milliseconds d) {
  return server_->wait(d);
}

struct FormPart {
  std::string disposition;
  std::string content_type;
  std::string body;
};

// Splits a multipart/form-data body by the boundary named in its content type.
std::vector<FormPart> parse_multipart(const RawRequest& req) {
  std::vector<FormPart> parts;
  auto ct = req.header("Content-Type").value_or("");
  auto b = ct.find("boundary=");
  if (b == std::string::npos) return parts;
  std::string delim = "--" + ct.substr(b + 9);
  std::size_t pos = req.body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (req.body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF after the delimiter
    auto head_end = req.body.find("\r\n\r\n", pos);
    auto next = req.body.find("\r\n" + delim, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    FormPart part;
    std::string head = req.body.substr(pos, head_end - pos);
    std::size_t hp = 0;
    while (hp < head.size()) {
      auto eol = head.find("\r\n", hp);
      if (eol == std::string::npos) eol = head.size();
      std::string line = head.substr(hp, eol - hp);
      if (line.rfind("Content-Disposition:", 0) == 0) part.disposition = line.substr(21);
      if (line.rfind("Content-Type:", 0) == 0) part.content_type = line.substr(14);
      hp = eol + 2;
    }
    part.body = req.body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    pos = next + 2;
  }
  return parts;
}

std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qm-http-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? fs::path(tmpl) : fs::path();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path write(const std::string& name, const std::string& content) const {
    fs::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A port on which nothing listens: bound (so nobody else takes it) but never listening.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

void echo(const RawRequest& req, Conn& c) {
  c.respond(200, req.body);
}

// --- Answers ------------------------------------------------------------------------

TEST(HttpClient, ReturnsEveryStatusWithItsBodyAndHeaders) {
  struct Case {
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {200, "ok"}, {204, ""}, {302, "moved"}, {404, "nope"}, {500, "boom"}};
  LoopbackServer server([&](const RawRequest& req, Conn& c) {
    int status = std::stoi(req.target.substr(1));
    for (const auto& k : cases) {
      if (k.status == status) {
        c.respond(status, status == 204 ? "" : k.body,
                  "X-Custom-Thing: value-" + std::to_string(status) + "\r\n");
      }
    }
  });
  HttpClient client;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    auto r = client.send(HttpRequest::get(server.url("/" + std::to_string(k.status))));
    ASSERT_TRUE(r.has_value()) << r.error().description;
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
    EXPECT_EQ(r->header("x-CUSTOM-thing"), "value-" + std::to_string(k.status));
    EXPECT_EQ(r->header("X-Absent"), std::nullopt);
    EXPECT_EQ(r->is_success(), k.status / 100 == 2);
  }
}

TEST(HttpClient, SendsBearerTokenAndJsonBody) {
  LoopbackServer server(echo);
  HttpClient client;
  auto req = HttpRequest::post_json(server.url("/imessages/store"), R"([{"a":1}])");
  req.bearer_token = "tok-123";
  req.headers.push_back({"X-Extra", "yes"});
  auto r = client.send(req);
  ASSERT_TRUE(r.has_value()) << r.error().description;
  EXPECT_EQ(r->body, R"([{"a":1}])");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/imessages/store");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Extra"), "yes");
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
}

TEST(HttpClient, MethodsCarryTheirBodies) {
  struct Case {
    std::string method;
    RequestBody body;
    std::string expected_body;
    std::optional<std::string> content_length;
  };
  const std::vector<Case> cases = {
      {"GET", NoBody{}, "", std::nullopt},
      {"DELETE", NoBody{}, "", std::nullopt},
      {"POST", NoBody{}, "", "0"},
      {"PUT", BytesBody{"put-body", "text/plain"}, "put-body", "8"},
      {"PATCH", BytesBody{"{}", "application/json"}, "{}", "2"},
  };
  LoopbackServer server(echo);
  HttpClient client;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    HttpRequest req;
    req.method = k.method;
    req.url = server.url("/m");
    req.body = k.body;
    auto r = client.send(req);
    ASSERT_TRUE(r.has_value()) << r.error().description;
    auto seen = server.requests().back();
    EXPECT_EQ(seen.method, k.method);
    EXPECT_EQ(seen.body, k.expected_body);
    EXPECT_EQ(seen.header("Content-Length"), k.content_length);
  }
}

TEST(HttpClient, RedirectIsReturnedNotFollowed) {
  LoopbackServer server([](const RawRequest& req, Conn& c) {
    if (req.target == "/start") {
      c.respond(302, "", "Location: /elsewhere\r\n");
    } else {
      c.respond(200, "followed");
    }
  });
  HttpClient client;
  auto req = HttpRequest::get(server.url("/start"));
  req.bearer_token = "secret";
  auto r = client.send(req);
  ASSERT_TRUE(r.has_value()) << r.error().description;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "/elsewhere");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, PathAsIsKeepsDotSegments) {
  LoopbackServer server([](const RawRequest& req, Conn& c) { c.respond(200, req.target); });
  HttpClient client;
  for (bool as_is : {false, true}) {
    auto req = HttpRequest::get(server.url("/a/../b"));
    req.path_as_is = as_is;
    auto r = client.send(req);
    ASSERT_TRUE(r.has_value()) << r.error().description;
    EXPECT_EQ(r->body, as_is ? "/a/../b" : "/b");
  }
}

TEST(HttpClient, RefusesHeaderTextThatWouldBreakTheLine) {
  LoopbackServer server(echo);
  HttpClient client;
  std::vector<HttpRequest> bad;
  {
    auto r = HttpRequest::get(server.url("/x"));
    r.headers.push_back({"X-A", "v\r\nX-Injected: 1"});
    bad.push_back(r);
  }
  {
    auto r = HttpRequest::get(server.url("/x"));
    r.bearer_token = "tok\nX-Injected: 1";
    bad.push_back(r);
  }
  {
    HttpRequest r;
    r.method = "POST";
    r.url = server.url("/x");
    r.body = MultipartBody{
        {MultipartPart::stream("files", stream_bytes(std::make_shared<std::string>("x")),
                               "a\r\nX-Injected: 1", "text/plain")}};
    bad.push_back(r);
  }
  for (const auto& r : bad) {
    auto res = client.send(r);
    ASSERT_FALSE(res.has_value());
    EXPECT_FALSE(res.error().cancelled);
    EXPECT_NE(res.error().description.find("builder error"), std::string::npos);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, OversizedAnswerFailsInsteadOfFillingMemory) {
  LoopbackServer server([](const RawRequest&, Conn& c) { c.respond(200, std::string(5000, 'x')); });
  HttpClient client;
  auto req = HttpRequest::get(server.url("/big"));
  req.max_response_bytes = 1000;
  auto r = client.send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().description.find("body exceeds 1000 bytes"), std::string::npos);
  req.max_response_bytes = 5000;
  auto ok = client.send(req);
  ASSERT_TRUE(ok.has_value()) << ok.error().description;
  EXPECT_EQ(ok->body.size(), 5000u);
}

TEST(HttpClient, ConcurrentRequestsShareOneClient) {
  LoopbackServer server([](const RawRequest& req, Conn& c) { c.respond(200, req.target); });
  HttpClient client;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto r = client.send(HttpRequest::get(server.url(path)));
        if (r && r->status == 200 && r->body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}

TEST(HttpClient, ClientIgnoresSigpipeProcessWide) {
  HttpClient client;
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST(HttpClient, SequentialRequestsReuseOneConnection) {
  LoopbackServer server([](const RawRequest& req, Conn& c) { c.respond(200, req.target); },
                        /*keep_alive=*/true);
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    std::string path = "/r" + std::to_string(i);
    auto r = client.send(HttpRequest::get(server.url(path)));
    ASSERT_TRUE(r.has_value()) << r.error().description;
    EXPECT_EQ(r->body, path);
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 1);
}

// --- Streamed and multipart bodies ----------------------------------------------------

TEST(HttpClient, StreamedBodyArrivesWholeAndCountsEveryByte) {
  const std::string payload = patterned(200'000);
  LoopbackServer server(echo);
  HttpClient client;
  for (bool size_known : {true, false}) {
    SCOPED_TRACE(size_known ? "declared length" : "chunked");
    BodyStream stream = stream_bytes(std::make_shared<std::string>(payload));
    if (!size_known) stream.size.reset();
    std::uint64_t counted = 0;
    HttpRequest req;
    req.method = "POST";
    req.url = server.url("/stream");
    req.body = StreamBody{stream, "application/octet-stream"};
    req.on_bytes_sent = [&](std::uint64_t d) { counted += d; };
    auto r = client.send(req);
    ASSERT_TRUE(r.has_value()) << r.error().description;
    auto seen = server.requests().back();
    EXPECT_EQ(seen.body.size(), payload.size());
    EXPECT_TRUE(seen.body == payload);
    EXPECT_EQ(seen.header("Content-Type"), "application/octet-stream");
    if (size_known) {
      EXPECT_EQ(counted, payload.size());
      EXPECT_EQ(seen.header("Content-Length"), std::to_string(payload.size()));
    } else {
      EXPECT_EQ(seen.header("Transfer-Encoding"), "chunked");
      // Chunk framing goes out on the wire too, a few bytes per 64 KiB chunk.
      EXPECT_GE(counted, payload.size());
      EXPECT_LT(counted, payload.size() + 200);
    }
  }
}

TEST(HttpClient, StreamThatFailsOrFallsShortEndsAsRequestFailure) {
  struct Case {
    std::string name;
    BodyStream stream;
    std::optional<IoKind> kind;
    std::string text;
  };
  auto failing = [](int err) {
    auto sent = std::make_shared<bool>(false);
    BodyStream s;
    s.size = 100'000;
    s.read = [sent, err](char* buf, std::size_t cap) -> Expected<std::size_t, BodyReadError> {
      if (*sent) return BodyReadError{"disk said no", err};
      *sent = true;
      std::size_t n = std::min<std::size_t>(cap, 1000);
      std::memset(buf, 'z', n);
      return n;
    };
    return s;
  };
  BodyStream short_stream = stream_bytes(std::make_shared<std::string>(std::string(10, 'q')));
  short_stream.size = 50;
  const std::vector<Case> cases = {
      {"os error", failing(EIO), IoKind::Other, "disk said no"},
      {"reset", failing(ECONNRESET), IoKind::ConnectionReset, "disk said no"},
      {"short", short_stream, std::nullopt, "body ended after 10 of 50 declared bytes"},
  };
  LoopbackServer server(echo);
  HttpClient client;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    HttpRequest req;
    req.method = "POST";
    req.url = server.url("/fail");
    req.body = StreamBody{k.stream, "application/octet-stream"};
    req.timeout = 5s;  // a short body that went unnoticed would hang until this
    auto r = client.send(req);
    ASSERT_FALSE(r.has_value());
    const HttpError& e = r.error();
    EXPECT_TRUE(e.is_request);
    EXPECT_FALSE(e.is_timeout);
    EXPECT_FALSE(e.cancelled);
    EXPECT_NE(e.description.find("error reading request body: " + k.text), std::string::npos)
        << e.description;
    ASSERT_EQ(e.causes.size(), 1u);
    EXPECT_EQ(e.causes[0].io_kind, k.kind);
  }
}

TEST(HttpClient, MultipartFilesAreOpenedFirstAndStreamed) {
  TempDir dir;
  const std::string a = patterned(70'000);
  const std::string b = "second file";
  auto pa = dir.write("a.bin", a);
  auto pb = dir.write("b.txt", b);
  std::vector<FilePartSpec> specs = {
      {"files", pa, "a.bin", "application/octet-stream"},
      {"files", dir.path() / "gone.jpg", "gone.jpg", "image/jpeg"},
      {"files", pb, "b.txt", "text/plain"},
      {"files", dir.path(), "dir", "text/plain"},
  };
  auto opened = open_file_parts(specs);
  ASSERT_EQ(opened.size(), 4u);
  ASSERT_TRUE(opened[0].has_value());
  ASSERT_FALSE(opened[1].has_value());
  EXPECT_TRUE(opened[1].error().not_found());
  EXPECT_EQ(opened[1].error().path, dir.path() / "gone.jpg");
  ASSERT_TRUE(opened[2].has_value());
  ASSERT_FALSE(opened[3].has_value());
  EXPECT_FALSE(opened[3].error().not_found());

  LoopbackServer server(echo);
  HttpClient client;
  MultipartBody body;
  body.parts.push_back(*opened[0]);
  body.parts.push_back(MultipartPart::text("attachment_ids", "11"));
  body.parts.push_back(*opened[2]);
  body.parts.push_back(MultipartPart::text("attachment_ids", "13"));
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/imessages/media_upload");
  req.bearer_token = "tok";
  req.body = body;
  std::uint64_t counted = 0;
  req.on_bytes_sent = [&](std::uint64_t d) { counted += d; };
  auto r = client.send(req);
  ASSERT_TRUE(r.has_value()) << r.error().description;

  auto seen = server.requests().back();
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
  EXPECT_EQ(counted, seen.body.size());
  auto parts = parse_multipart(seen);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].disposition, R"(form-data; name="files"; filename="a.bin")");
  EXPECT_EQ(parts[0].content_type, "application/octet-stream");
  EXPECT_TRUE(parts[0].body == a);
  EXPECT_EQ(parts[1].disposition, R"(form-data; name="attachment_ids")");
  EXPECT_EQ(parts[1].body, "11");
  EXPECT_EQ(parts[2].disposition, R"(form-data; name="files"; filename="b.txt")");
  EXPECT_EQ(parts[2].content_type, "text/plain");
  EXPECT_EQ(parts[2].body, b);
  EXPECT_EQ(parts[3].body, "13");
}

TEST(HttpClient, FileThatShrinksAfterOpeningFailsTheRequest) {
  TempDir dir;
  auto p = dir.write("shrinks.bin", patterned(100'000));
  auto file = OpenedFile::open(p);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size(), 100'000u);
  fs::resize_file(p, 10'000);

  LoopbackServer server(echo);
  HttpClient client;
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/upload");
  req.body = MultipartBody{
      {MultipartPart::file("files", *file, "shrinks.bin", "application/octet-stream")}};
  req.timeout = 5s;
  auto r = client.send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_request);
  EXPECT_NE(r.error().description.find("file shrank"), std::string::npos) << r.error().description;
}

// --- Transport failures ---------------------------------------------------------------

TEST(HttpClient, PerRequestTimeoutIsReportedAsTimeout) {
  LoopbackServer server([](const RawRequest&, Conn& c) {
    if (c.wait(30s)) c.respond(200, "late");
  });
  HttpClient client;
  auto req = HttpRequest::get(server.url("/slow"));
  req.timeout = 200ms;
  auto r = client.send(req);
  ASSERT_FALSE(r.has_value());
  const HttpError& e = r.error();
  EXPECT_TRUE(e.is_timeout);
  EXPECT_FALSE(e.is_connect);  // the connection was made; the answer was late
  EXPECT_FALSE(e.cancelled);
  EXPECT_FALSE(e.status.has_value());
}

TEST(HttpClient, ClosedPortIsAConnectFailure) {
  ClosedPort closed;
  HttpClient client;
  auto r =
      client.send(HttpRequest::get("http://127.0.0.1:" + std::to_string(closed.port()) + "/x"));
  ASSERT_FALSE(r.has_value());
  const HttpError& e = r.error();
  EXPECT_TRUE(e.is_connect);
  EXPECT_FALSE(e.is_timeout);
  ASSERT_EQ(e.causes.size(), 2u);
  EXPECT_NE(e.causes[1].text.find("os error " + std::to_string(ECONNREFUSED)), std::string::npos);
  EXPECT_EQ(e.causes[1].io_kind, IoKind::Other);
}

TEST(HttpClient, DroppedConnectionMidAnswer) {
  struct Case {
    std::string name;
    bool reset;
  };
  for (const Case& k : std::vector<Case>{{"reset", true}, {"orderly close", false}}) {
    SCOPED_TRACE(k.name);
    LoopbackServer server([&](const RawRequest&, Conn& c) {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
      c.write(std::string(10, 'x'));
      if (k.reset) c.reset();
    });
    HttpClient client;
    auto r = client.send(HttpRequest::get(server.url("/drop")));
    ASSERT_FALSE(r.has_value());
    const HttpError& e = r.error();
    EXPECT_FALSE(e.is_timeout);
    EXPECT_FALSE(e.is_connect);
    EXPECT_FALSE(e.status.has_value());
    ASSERT_FALSE(e.causes.empty());
    bool dropped = false;
    for (const auto& c : e.causes) {
      if (c.io_kind == IoKind::ConnectionReset) dropped = true;
    }
    // A reset shows as a reset (a dropped connection); an orderly close in the middle of
    // the body is an incomplete answer and must not pass for a dropped connection.
    EXPECT_EQ(dropped, k.reset) << e.description;
  }
}

TEST(HttpClient, CancellationStopsAWaitingTransfer) {
  // The request's own token, or the client's (the program's shutdown), ends the wait.
  for (const bool client_wide : {false, true}) {
    SCOPED_TRACE(client_wide ? "client's token" : "request's token");
    std::promise<void> got_request;
    auto got = got_request.get_future();
    std::once_flag once;
    LoopbackServer server([&](const RawRequest&, Conn& c) {
      std::call_once(once, [&] { got_request.set_value(); });
      if (c.wait(30s)) c.respond(200, "too late");
    });
    CancellationToken token;
    HttpClientOptions options;
    if (client_wide) options.cancel = token;
    HttpClient client(options);
    auto req = HttpRequest::get(server.url("/wait"));
    if (!client_wide) req.cancel = token;
    auto fut = std::async(std::launch::async, [&] { return client.send(req); });
    got.wait();
    token.cancel();
    auto r = fut.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().cancelled);
    EXPECT_FALSE(r.error().is_timeout);
    EXPECT_EQ(r.error().description, "request cancelled");
    // Once the client's token is cancelled, nothing more is sent.
    if (client_wide) {
      auto later = client.send(HttpRequest::get(server.url("/later")));
      ASSERT_FALSE(later.has_value());
      EXPECT_TRUE(later.error().cancelled);
      EXPECT_EQ(server.requests().size(), 1u);
    }
  }
}

TEST(HttpClient, CancelledTokenSendsNothing) {
  LoopbackServer server(echo);
  HttpClient client;
  CancellationToken parent;
  auto req = HttpRequest::get(server.url("/never"));
  req.cancel = parent.child();
  parent.cancel();
  auto r = client.send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().cancelled);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, CancellationDuringUploadStopsTheStream) {
  LoopbackServer server(echo);
  HttpClient client;
  CancellationToken token;
  std::atomic<int> reads{0};
  BodyStream endless;  // never ends by itself; cancelled after a few pieces
  endless.read = [&](char* buf, std::size_t cap) -> Expected<std::size_t, BodyReadError> {
    if (++reads == 3) token.cancel();
    std::memset(buf, 'u', cap);
    return cap;
  };
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/up");
  req.body = StreamBody{endless, "application/octet-stream"};
  req.cancel = token;
  auto r = client.send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().cancelled);
  EXPECT_FALSE(r.error().is_request);
}

// --- Failure records ------------------------------------------------------------------

TEST(HttpFailureMapping, CurlCodesBecomeFailureRecords) {
  struct Case {
    CURLcode code;
    int os_errno;
    bool connected;
    bool timeout, connect, request, dns;
    std::optional<IoKind> kind;  // of the OS cause, when there is one
  };
  const std::vector<Case> cases = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, false, false, false, false, true, std::nullopt},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, false, false, false, false, true, std::nullopt},
      {CURLE_OPERATION_TIMEDOUT, 0, false, true, true, false, false, std::nullopt},
      {CURLE_OPERATION_TIMEDOUT, ETIMEDOUT, true, true, false, false, false, IoKind::TimedOut},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, false, false, true, false, false, IoKind::Other},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, false, false, true, false, false,
       IoKind::NetworkUnreachable},
      {CURLE_SEND_ERROR, EPIPE, true, false, false, true, false, IoKind::BrokenPipe},
      {CURLE_READ_ERROR, 0, true, false, false, true, false, std::nullopt},
      {CURLE_RECV_ERROR, ECONNRESET, true, false, false, false, false, IoKind::ConnectionReset},
      {CURLE_PARTIAL_FILE, 0, true, false, false, false, false, std::nullopt},
      {CURLE_GOT_NOTHING, 0, true, false, false, false, false, std::nullopt},
  };
  const std::vector<std::string> dns_markers = {
      "dns",          "name resolution",           "failed to lookup",
      "no such host", "name or service not known", "getaddrinfo"};
  for (const auto& k : cases) {
    SCOPED_TRACE(curl_easy_strerror(k.code));
    TransferFailure t;
    t.curl_code = k.code;
    t.os_errno = k.os_errno;
    t.connected = k.connected;
    t.url = "https://user:pw@api.example.test/v1/things?sig=abc#frag";
    HttpError e = failure_from_transfer(t);
    EXPECT_EQ(e.is_timeout, k.timeout);
    EXPECT_EQ(e.is_connect, k.connect);
    EXPECT_EQ(e.is_request, k.request);
    EXPECT_FALSE(e.cancelled);
    EXPECT_FALSE(e.status.has_value());
    EXPECT_EQ(e.description.find('\n'), std::string::npos);
    // Only name-resolution failures may read as such to the classification.
    std::string lower = e.description;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool names_dns = false;
    for (const auto& m : dns_markers) names_dns |= lower.find(m) != std::string::npos;
    EXPECT_EQ(names_dns, k.dns) << e.description;
    if (k.dns) {
      EXPECT_NE(e.description.find("dns error: failed to lookup address information"),
                std::string::npos);
    }
    EXPECT_NE(e.description.find("(https://api.example.test/v1/things)"), std::string::npos)
        << e.description;
    EXPECT_EQ(e.description.find("pw"), std::string::npos);
    EXPECT_EQ(e.description.find("sig="), std::string::npos);
    ASSERT_FALSE(e.causes.empty());
    EXPECT_EQ(e.causes[0].text, curl_easy_strerror(k.code));
    if (k.kind) {
      ASSERT_EQ(e.causes.size(), 2u);
      EXPECT_EQ(e.causes[1].io_kind, k.kind);
      EXPECT_NE(e.causes[1].text.find("(os error " + std::to_string(k.os_errno) + ")"),
                std::string::npos);
    } else {
      EXPECT_EQ(e.causes.size(), 1u);
    }
  }
}

TEST(HttpFailureMapping, CurlDetailIsKeptOnOneLine) {
  TransferFailure t;
  t.curl_code = CURLE_RECV_ERROR;
  t.detail = "Recv failure: Connection reset by peer\n";
  t.url = "http://127.0.0.1:9/x";
  HttpError e = failure_from_transfer(t);
  EXPECT_EQ(e.description,
            "error sending request for url (http://127.0.0.1:9/x): Recv failure: Connection reset "
            "by peer");
  EXPECT_EQ(e.causes[0].text, "Recv failure: Connection reset by peer");
}

TEST(HttpFailureMapping, ErrorStatusFailure) {
  struct Case {
    std::uint16_t status;
    std::string url;
    std::string description;
  };
  const std::vector<Case> cases = {
      {404, "http://127.0.0.1:1/x",
       "HTTP status client error (404 Not Found) for url (http://127.0.0.1:1/x)"},
      {429, "http://h/x", "HTTP status client error (429 Too Many Requests) for url (http://h/x)"},
      {503, "https://h/api",
       "HTTP status server error (503 Service Unavailable) for url (https://h/api)"},
      {600, "https://h/",
       "HTTP status server error (600 <unknown status code>) for url (https://h/)"},
      {302, "https://h/", "HTTP status error (302 Found) for url (https://h/)"},
      {403, "https://me:secret@h/p?X-Amz-Signature=zz",
       "HTTP status client error (403 Forbidden) for url (https://h/p)"},
  };
  for (const auto& k : cases) {
    HttpResponse resp;
    resp.status = k.status;
    resp.url = k.url;
    HttpFailure f = failure_from_status(resp);
    EXPECT_EQ(f.status, k.status);
    EXPECT_EQ(f.description, k.description);
    EXPECT_FALSE(f.is_timeout || f.is_connect || f.is_request);
  }
}

TEST(HttpFailureMapping, UrlForDisplay) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h/p", "https://h/p"}, {"https://u:p@h:8443/p/q?a=1#f", "https://h:8443/p/q"},
      {"http://h?x=@y", "http://h"},  {"https://h/a@b/c", "https://h/a@b/c"},
      {"not a url?q", "not a url"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_for_display(in), out) << in;
}

}  // namespace
}  // namespace qm::platform
