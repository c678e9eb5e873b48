// The loopback bridge over real HTTP: token and Host checks, command calls, the event
// stream, embedded files with their policy, the local-file scope and the capability
// table.
#include "shell/bridge.h"

#include <arpa/inet.h>
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/tasks.h"
#include "shell/event_hub.h"
#include "shell/headless_app.h"
#include "shell/local_scope.h"
#include "shell/shell_ops.h"
#include "support/raw_socket.h"
#include "support/test_env.h"

namespace qm::shell {
namespace {

// Leading bytes of real image files: the local-file route types files by them.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "DATA";
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "JPEG";

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events_ = EventHub::create();
    scope_ = std::make_shared<LocalScope>();
    app_ = std::make_unique<HeadlessApp>(events_, scope_);
    app_->set_opener([this](const std::vector<std::string>& argv) -> Result<void> {
      std::lock_guard lock(mu_);
      opened_.push_back(argv);
      return {};
    });
    BridgeOptions o;
    o.events = events_;
    o.local_scope = scope_;
    o.app = app_.get();
    o.dispatch = [this](Invocation inv) { return dispatch(std::move(inv)); };
    auto b = Bridge::start(std::move(o));
    ASSERT_TRUE(b) << b.error().message();
    bridge_ = std::move(*b);
  }
  void TearDown() override {
    if (bridge_) bridge_->stop();
    for (auto& t : workers_) t.join();
  }

  bool dispatch(Invocation inv) {
    if (inv.command == "echo") {
      inv.respond(true, OJson(inv.args));
      return true;
    }
    if (inv.command == "fail") {
      inv.respond(false,
                  AppError::network(error::code::kNetHttp5xx, "service down", 503).to_json());
      return true;
    }
    if (inv.command == "bad_arg") {
      inv.respond(false, bad_argument_error("bad_arg", "path", "missing field `path`"));
      return true;
    }
    if (inv.command == "later") {
      // Answers from another thread after the handler started waiting.
      workers_.emplace_back([inv = std::move(inv)] { inv.respond(true, OJson{{"late", true}}); });
      return true;
    }
    if (inv.command == "forget") return true;  // drops `respond` without answering
    if (inv.command == "hold") {
      std::lock_guard lock(mu_);
      held_.push_back(std::move(inv));
      return true;
    }
    return false;
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", bridge_->port());
    c.set_read_timeout(30, 0);
    return c;
  }
  httplib::Headers auth() const { return {{"X-Quillmark-Token", bridge_->token()}}; }
  static OJson body_json(const httplib::Result& r) { return OJson::parse(r->body); }

  std::shared_ptr<EventHub> events_;
  std::shared_ptr<LocalScope> scope_;
  std::unique_ptr<HeadlessApp> app_;
  std::unique_ptr<Bridge> bridge_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> opened_;
  std::vector<Invocation> held_;
};

// A bridge whose accepting loop cannot run is a failed start, never a URL that leads
// nowhere.
TEST_F(BridgeTest, AStartWhoseAcceptingThreadIsRefusedFails) {
  BridgeOptions o;
  o.events = EventHub::create();
  o.local_scope = scope_;
  o.app = app_.get();
  o.dispatch = [](Invocation) { return false; };
  platform::ThreadRefusalForTest refusal(0);
  auto b = Bridge::start(std::move(o));
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("bridge could not accept: ")) << b.error().message();
}

TEST_F(BridgeTest, UrlCarriesTheTokenOfTheLaunch) {
  EXPECT_EQ(bridge_->url(),
            "http://127.0.0.1:" + std::to_string(bridge_->port()) + "/#token=" + bridge_->token());
  EXPECT_EQ(bridge_->token().size(), 64u);
  EXPECT_EQ(bridge_->token().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(BridgeTest, GuardedRoutesRefuseMissingOrWrongTokenAndRunNothing) {
  auto c = client();
  struct Case {
    const char* name;
    httplib::Headers headers;
  };
  std::string wrong = bridge_->token();
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  const std::vector<Case> cases = {
      {"none", {}},
      {"wrong header", {{"X-Quillmark-Token", wrong}}},
      {"short header", {{"X-Quillmark-Token", bridge_->token().substr(0, 10)}}},
      {"wrong cookie", {{"Cookie", "quillmark_token=" + wrong}}},
      {"other cookie name", {{"Cookie", "token=" + bridge_->token()}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = c.Post("/ipc/echo", tc.headers, R"({"a":1})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(body_json(r)["code"], "shell.forbidden");
    EXPECT_FALSE(r->has_header("Set-Cookie"));
    auto s = c.Post("/shell/window/close", tc.headers, "{}", "application/json");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, 403);
    auto l = c.Get("/local?path=/etc/hostname", tc.headers);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->status, 403);
  }
}

TEST_F(BridgeTest, HeaderTokenSetsAStrictHttpOnlyCookieThatThenSuffices) {
  auto c = client();
  auto r = c.Post("/ipc/echo", auth(), "{}", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const std::string cookie = r->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("quillmark_token=" + bridge_->token()), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

  auto again = c.Post("/ipc/echo", {{"Cookie", "theme=dark; quillmark_token=" + bridge_->token()}},
                      R"({"x":2})", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(body_json(again)["x"], 2);
  EXPECT_FALSE(again->has_header("Set-Cookie"));
}

TEST_F(BridgeTest, ForeignHostOrOriginIsRefusedEvenWithTheToken) {
  auto c = client();
  const std::string port = std::to_string(bridge_->port());
  struct Case {
    const char* name;
    httplib::Headers extra;
  };
  const std::vector<Case> cases = {
      {"rebinding host", {{"Host", "evil.example:" + port}}},
      {"localhost name", {{"Host", "localhost:" + port}}},
      {"other port", {{"Host", "127.0.0.1:1"}}},
      {"foreign origin", {{"Origin", "http://evil.example"}}},
      {"other local origin", {{"Origin", "http://127.0.0.1:1"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    httplib::Headers h = auth();
    h.insert(tc.extra.begin(), tc.extra.end());
    auto r = c.Post("/ipc/echo", h, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    auto page = c.Get("/", tc.extra);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403);
  }
  httplib::Headers same = auth();
  same.emplace("Origin", bridge_->origin());
  auto ok = c.Post("/ipc/echo", same, "{}", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_FALSE(ok->has_header("Access-Control-Allow-Origin"));
}

// A page on another port of 127.0.0.1 is the same site: the browser sends it the cookie
// without an Origin, but says where the request comes from. Guarded routes take only
// the page's own requests, typed navigations and clients that say nothing.
TEST_F(BridgeTest, RequestsFromAnotherSiteOrPortAreRefused) {
  test::TempDir tmp;
  test::write_file(tmp / "a.png", kPng);
  app_->allow_local_dir(tmp.path());
  auto c = client();
  const httplib::Headers cookie = {{"Cookie", "quillmark_token=" + bridge_->token()}};
  const std::string local =
      "/local?path=" + httplib::detail::encode_query_param((tmp / "a.png").string());
  struct Case {
    const char* site;  // nullptr: no header
    int status;
  };
  const Case cases[] = {
      {"same-site", 403},   {"cross-site", 403}, {"SAME-ORIGIN", 403},
      {"same-origin", 200}, {"none", 200},       {nullptr, 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.site ? tc.site : "(absent)");
    httplib::Headers h = cookie;
    if (tc.site) h.emplace("Sec-Fetch-Site", tc.site);
    auto img = c.Get(local, h);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(img->body, kPng);
    }
    auto call = c.Post("/ipc/echo", h, "{}", "application/json");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->status, tc.status);
  }
  // The page's assets stay public to every site.
  auto page = c.Get("/", {{"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(page);
  EXPECT_NE(page->status, 403);
}

TEST_F(BridgeTest, CommandAnswersAndTheirStatuses) {
  auto c = client();
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string code;  // of the error object, empty for success
  };
  const std::vector<Case> cases = {
      {"/ipc/no_such_command", "{}", 404, "shell.unknown_command"},
      {"/ipc/bad-name!", "{}", 404, "shell.unknown_command"},
      {"/ipc/echo", "[1,2]", 400, "shell.invalid_args"},
      {"/ipc/echo", R"({"a":1,"a":2})", 400, "shell.invalid_args"},
      {"/ipc/echo", "{not json", 400, "shell.invalid_args"},
      {"/ipc/bad_arg", "{}", 400, "shell.invalid_args"},
      {"/ipc/fail", "{}", 422, "net.http_5xx"},
      {"/ipc/forget", "{}", 500, "internal.unspecified"},
      {"/ipc/later", "{}", 200, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.path) + " " + tc.body);
    auto r = c.Post(tc.path, auth(), tc.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    const OJson j = body_json(r);
    if (!tc.code.empty()) {
      EXPECT_EQ(j.value("code", ""), tc.code);
    }
  }
  auto unknown = c.Post("/ipc/no_such_command", auth(), "{}", "application/json");
  EXPECT_EQ(body_json(unknown), unknown_command_error("no_such_command"));
  auto fail = c.Post("/ipc/fail", auth(), "{}", "application/json");
  EXPECT_EQ(body_json(fail)["kind"], "Network");
  EXPECT_EQ(body_json(fail)["message"], "service down");
}

TEST_F(BridgeTest, ArgumentsReachTheCommandUnchanged) {
  auto c = client();
  const OJson args = {{"destinationPath", "/tmp/ä x.zip"},
                      {"n", 18446744073709551615ull},
                      {"nested", {{"k", {1, 2}}}},
                      {"none", nullptr}};
  auto r = c.Post("/ipc/echo", auth(), args.dump(), "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(nlohmann::json::parse(r->body), nlohmann::json::parse(args.dump()));
  auto empty = c.Post("/ipc/echo", auth(), "", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "{}");

  // A large answer goes out as it is, even to a browser offering compression: on loopback,
  // compressing it would only cost time.
  const OJson big = {{"names", std::string(300'000, 'x')}};
  auto h = auth();
  h.emplace("Accept-Encoding", "gzip, deflate, br");
  auto large = c.Post("/ipc/echo", h, big.dump(), "application/json");
  ASSERT_TRUE(large);
  ASSERT_EQ(large->status, 200);
  EXPECT_FALSE(large->has_header("Content-Encoding"));
  EXPECT_EQ(large->get_header_value("Content-Length"), std::to_string(big.dump().size()));
  EXPECT_EQ(large->get_header_value("Cache-Control"), "no-store");
}

TEST_F(BridgeTest, EventStreamDeliversEveryEventInEmissionOrder) {
  constexpr int kEvents = 200;
  std::string received;
  std::atomic<bool> connected{false};
  std::thread reader([&] {
    auto c = client();
    c.Get("/ipc/events", auth(), [&](const char* data, std::size_t len) {
      received.append(data, len);
      if (received.find(": connected") != std::string::npos) connected = true;
      std::size_t frames = 0;
      for (std::size_t p = 0; (p = received.find("event: ", p)) != std::string::npos; ++p) ++frames;
      return frames < kEvents + 1;
    });
  });
  for (int i = 0; i < 3000 && !connected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(connected);
  for (int i = 0; i < kEvents; ++i)
    events_->emit(i % 2 ? "backup-progress" : "device-status", OJson{{"i", i}});
  events_->emit("done", OJson{{"line\nbreak", "a\nb"}});
  reader.join();

  int expected = 0;
  std::size_t pos = 0;
  while ((pos = received.find("event: ", pos)) != std::string::npos) {
    const std::size_t eol = received.find('\n', pos);
    const std::string name = received.substr(pos + 7, eol - pos - 7);
    ASSERT_EQ(received.compare(eol + 1, 6, "data: "), 0);
    const std::size_t end = received.find('\n', eol + 1);
    const OJson data = OJson::parse(received.substr(eol + 7, end - eol - 7));
    if (expected < kEvents) {
      EXPECT_EQ(name, expected % 2 ? "backup-progress" : "device-status");
      EXPECT_EQ(data["i"], expected);
    } else {
      EXPECT_EQ(name, "done");
      EXPECT_EQ(data["line\nbreak"], "a\nb");
    }
    ++expected;
    pos = end;
  }
  EXPECT_EQ(expected, kEvents + 1);
}

TEST_F(BridgeTest, EventStreamNeedsTheTokenButAcceptsTheCookie) {
  auto c = client();
  auto r = c.Get("/ipc/events");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  std::atomic<bool> got{false};
  std::thread reader([&] {
    auto c2 = client();
    c2.Get("/ipc/events", {{"Cookie", "quillmark_token=" + bridge_->token()}},
           [&](const char* d, std::size_t n) {
             if (std::string(d, n).find("connected") != std::string::npos) got = true;
             return !got;
           });
  });
  reader.join();
  EXPECT_TRUE(got);
}

std::string sha256_b64(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, d, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string brotli_plain(const std::string& br) {
  std::string out(1 << 22, '\0');
  std::size_t size = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(br.size(), reinterpret_cast<const uint8_t*>(br.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(size);
  return out;
}

TEST_F(BridgeTest, AssetPageCarriesPolicyWithHashesOfItsInlineScripts) {
  auto c = client();
  auto plain = c.Get("/", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->status, 200);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  EXPECT_EQ(plain->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string html = plain->body;
  const std::string csp = plain->get_header_value("Content-Security-Policy");
  ASSERT_FALSE(csp.empty());
  EXPECT_NE(csp.find("connect-src " + bridge_->origin()), std::string::npos) << csp;
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);

  // Every inline script of the served page is allowed by its hash.
  int inline_scripts = 0;
  for (std::size_t p = 0; (p = html.find("<script", p)) != std::string::npos; ++p) {
    const std::size_t gt = html.find('>', p);
    const std::string tag = html.substr(p, gt - p);
    if (tag.find(" src=") != std::string::npos) continue;
    const std::size_t close = html.find("</script>", gt);
    const std::string text = html.substr(gt + 1, close - gt - 1);
    EXPECT_NE(csp.find("'sha256-" + sha256_b64(text) + "'"), std::string::npos) << text;
    EXPECT_EQ(csp.find("'sha256-" + sha256_b64(text + " ") + "'"), std::string::npos);
    ++inline_scripts;
  }
  EXPECT_GE(inline_scripts, 1);

  // Read the stored stream as sent (the client library would undo the encoding).
  c.set_decompress(false);
  auto br = c.Get("/index.html", {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(br);
  EXPECT_EQ(br->get_header_value("Content-Encoding"), "br");
  EXPECT_EQ(br->get_header_value("Content-Security-Policy"), csp);
  EXPECT_EQ(brotli_plain(br->body), html);

  auto refused = c.Get("/", {{"Accept-Encoding", "br;q=0, gzip"}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_header("Content-Encoding"));
  EXPECT_EQ(refused->body, html);

  auto missing = c.Get("/assets/none.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(BridgeTest, LocalFilesOnlyFromWidenedFoldersAfterResolvingLinks) {
  test::TempDir tmp;
  const fs::path allowed = tmp / "allowed";
  const fs::path outside = tmp / "outside";
  fs::create_directories(allowed / "sub");
  fs::create_directories(outside);
  test::write_file(allowed / "a.png", kPng);
  test::write_file(allowed / "sub" / "b.JPG", kJpeg);
  test::write_file(allowed / "notes.txt", "text");
  test::write_file(allowed / "ab12cd34", kJpeg);
  test::write_file(allowed / "sms.db", std::string("SQLite format 3\0", 16) + "rows");
  test::write_file(allowed / "fake.png", "just text");
  test::write_file(outside / "secret.png", "SECRET");
  fs::create_symlink(outside / "secret.png", allowed / "link.png");
  fs::create_directory_symlink(outside, allowed / "dirlink");
  fs::create_symlink(allowed / "a.png", outside / "back.png");
  app_->allow_local_dir(allowed);

  auto c = client();
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {(allowed / "a.png").string(), 200, kPng},
      {(allowed / "sub" / "b.JPG").string(), 200, kJpeg},
      {(allowed / "sub" / ".." / "a.png").string(), 200, kPng},
      {(outside / "back.png").string(), 200, kPng},  // a link into the scope resolves inside it
      {(allowed / ".." / "outside" / "secret.png").string(), 403, ""},
      {(allowed / "link.png").string(), 403, ""},
      {(allowed / "dirlink" / "secret.png").string(), 403, ""},
      {(allowed / "notes.txt").string(), 403, ""},
      // Typed by content: a backup file without extension is served, a database or a
      // text named like a picture is not.
      {(allowed / "ab12cd34").string(), 200, kJpeg},
      {(allowed / "sms.db").string(), 403, ""},
      {(allowed / "fake.png").string(), 403, ""},
      {(allowed / "sub").string(), 403, ""},
      {(allowed / "missing.png").string(), 404, ""},
      {"a.png", 403, ""},
      {"", 403, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = c.Get("/local?path=" + httplib::detail::encode_query_param(tc.path), auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(r->body, tc.body);
    }
  }
  auto img =
      c.Get("/local?path=" + httplib::detail::encode_query_param((allowed / "a.png").string()),
            {{"Cookie", "quillmark_token=" + bridge_->token()}});
  ASSERT_TRUE(img);
  EXPECT_EQ(img->status, 200);
  EXPECT_EQ(img->get_header_value("Content-Type"), "image/png");
}

TEST_F(BridgeTest, ShellOperationsOutsideTheCapabilityAreRefused) {
  auto c = client();
  struct Case {
    const char* path;
    const char* body;
    int status;
  };
  const std::vector<Case> cases = {
      {"/shell/window/set_size", R"({"width":10})", 403},
      {"/shell/window/set_always_on_top", "{}", 403},
      {"/shell/fs/read_file", R"({"path":"/etc/passwd"})", 403},
      {"/shell/shell/execute", R"({"program":"sh"})", 403},
      {"/shell/window/close", "{}", 200},
      {"/shell/window/minimize", "{}", 200},
      {"/shell/window/toggle_maximize", "{}", 200},
      {"/shell/window/start_dragging", "{}", 200},
      {"/shell/app/version", "{}", 200},
      {"/shell/updater/check", "{}", 404},  // not registered in this bridge
      // Granted, but the headless shell has no window to show it in.
      {"/shell/dialog/save",
       R"({"defaultPath":"x.zip","filters":[{"name":"Zip","extensions":["zip"]}]})", 409},
      {"/shell/dialog/save", R"({"filters":[{"name":"Zip","extensions":"zip"}]})", 400},
      {"/shell/dialog/open_folder", R"({"title":5})", 400},
      {"/shell/opener/open_url", "{\"url\":\"javascript:alert(1)\"}", 403},
      {"/shell/opener/open_url", R"({"url":"file:///etc/passwd"})", 403},
      {"/shell/opener/open_url", R"({})", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + std::string(" ") + tc.body);
    auto r = c.Post(tc.path, auth(), tc.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
  }
  std::lock_guard lock(mu_);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(BridgeTest, ShellOperationsAnswerWhatTheHeadlessShellDid) {
  auto c = client();
  test::TempDir tmp;
  auto version = c.Post("/shell/app/version", auth(), "{}", "application/json");
  ASSERT_TRUE(version);
  EXPECT_EQ(body_json(version)["version"], std::string(app_version()));

  // Without a window no dialog opens: the page is told so, never answered "cancelled".
  for (const char* dialog : {"/shell/dialog/open_folder", "/shell/dialog/save"}) {
    SCOPED_TRACE(dialog);
    auto none =
        c.Post(dialog, auth(), R"({"title":"Choose","defaultPath":"x.zip"})", "application/json");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 409);
    EXPECT_EQ(body_json(none), no_dialog_error());
  }
  {
    test::ScopedEnv env("QUILLMARK_TEST_DIALOG_FOLDER", tmp.path().string());
    auto picked = c.Post("/shell/dialog/open_folder", auth(), "{}", "application/json");
    EXPECT_EQ(body_json(picked)["path"], tmp.path().string());
  }
  app_->set_save_answer(tmp / "logs.zip");
  auto saved =
      c.Post("/shell/dialog/save", auth(), R"({"defaultPath":"x.zip"})", "application/json");
  EXPECT_EQ(body_json(saved)["path"], (tmp / "logs.zip").string());

  test::write_file(tmp / "f.zip", "z");
  auto reveal = c.Post("/shell/opener/reveal", auth(),
                       OJson{{"path", (tmp / "f.zip").string()}}.dump(), "application/json");
  ASSERT_TRUE(reveal);
  EXPECT_EQ(reveal->status, 200);
  auto reveal_missing =
      c.Post("/shell/opener/reveal", auth(), OJson{{"path", (tmp / "gone.zip").string()}}.dump(),
             "application/json");
  EXPECT_EQ(reveal_missing->status, 422);
  auto url = c.Post("/shell/opener/open_url", auth(), R"({"url":"https://example.org/help"})",
                    "application/json");
  EXPECT_EQ(url->status, 200);
  std::lock_guard lock(mu_);
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[0], (std::vector<std::string>{"xdg-open", tmp.path().string()}));
  EXPECT_EQ(opened_[1], (std::vector<std::string>{"xdg-open", "https://example.org/help"}));
}

TEST_F(BridgeTest, ExitAndRelaunchReachTheOwnerOnce) {
  std::vector<std::pair<int, bool>> calls;
  app_->set_on_exit([&](int code, bool relaunch) { calls.emplace_back(code, relaunch); });
  auto c = client();
  EXPECT_EQ(c.Post("/shell/process/relaunch", auth(), "{}", "application/json")->status, 200);
  EXPECT_EQ(c.Post("/shell/process/exit", auth(), R"({"code":3})", "application/json")->status,
            200);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(0, true));
}

TEST_F(BridgeTest, StopAnswersWaitingCallsAndEndsStreams) {
  std::atomic<int> status{0};
  std::thread caller([&] {
    auto c = client();
    auto r = c.Post("/ipc/hold", auth(), "{}", "application/json");
    status = r ? r->status : -1;
  });
  auto held = [&] {
    std::lock_guard lock(mu_);
    return held_.size();
  };
  for (int i = 0; i < 3000 && held() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(held(), 1u);

  std::atomic<bool> ended{false};
  std::thread reader([&] {
    auto c = client();
    c.Get("/ipc/events", auth(), [&](const char*, std::size_t) { return true; });
    ended = true;
  });
  for (int i = 0; i < 3000 && events_->subscribers() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(events_->subscribers(), 1u);
  bridge_->stop();
  reader.join();
  caller.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(status, 503);
}

std::size_t occurrences_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Hundreds of connections that send half a request head, a byte now and then, must
// neither hold up a command nor stay open: a server that only times out silent reads
// would keep a worker on each of them for as long as they trickle.
TEST_F(BridgeTest, HalfSentConnectionsNeitherStallCommandsNorStayOpen) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 2048 && lim.rlim_max > lim.rlim_cur) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2048);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  constexpr int kIdle = 300;
  const std::string half =
      "POST /ipc/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->port()) +
      "\r\nX-Pad: ";
  std::vector<int> socks;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = test::connect_loopback(bridge_->port());
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    socks.push_back(fd);
    ASSERT_TRUE(test::send_all(fd, half));
  }

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread trickle([&] {
    std::vector<bool> gone(socks.size(), false);
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) {
      for (std::size_t i = 0; i < socks.size(); ++i) {
        if (!gone[i] && ::send(socks[i], "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN)
          gone[i] = true;
      }
    }
  });

  // Commands are answered while the idle connections are still there.
  for (int i = 0; i < 3; ++i) {
    auto c = client();
    c.set_read_timeout(test::kHangLimit);
    auto r = c.Post("/ipc/echo", auth(), R"({"n":)" + std::to_string(i) + "}", "application/json");
    // No ASSERT while the trickling thread runs: it must be joined below.
    EXPECT_TRUE(r) << "call " << i << ": " << httplib::to_string(r.error());
    if (!r) break;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(body_json(r), (OJson{{"n", i}}));
  }

  // And every half-sent connection is closed by the bridge, not kept waiting.
  std::vector<bool> closed(socks.size(), false);
  std::size_t closed_count = 0;
  EXPECT_TRUE(test::eventually([&] {
    char buf[256];
    for (std::size_t i = 0; i < socks.size(); ++i) {
      if (closed[i]) continue;
      ssize_t n;
      while ((n = ::recv(socks[i], buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        closed[i] = true;
        ++closed_count;
      }
    }
    return closed_count == socks.size();
  })) << closed_count
      << " of " << socks.size() << " closed";
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  trickle.join();
  for (int fd : socks) ::close(fd);
}

// The gate in front of the workers still serves a head sent in pieces, requests sent
// back to back on one connection and a kept connection, and refuses an endless head.
TEST_F(BridgeTest, HeadsInPiecesPipelinedAndKeptConnectionsAreServed) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge_->port()) + "\r\n";
  const std::string token = "X-Quillmark-Token: " + bridge_->token() + "\r\n";
  auto request = [&](const std::string& body, bool close) {
    return "POST /ipc/echo HTTP/1.1\r\n" + host + token +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n" + body;
  };
  {
    const int fd = test::connect_loopback(bridge_->port());
    ASSERT_GE(fd, 0);
    const std::string first = request(R"({"a":1})", false);
    const std::string both = first + request(R"({"b":2})", true);
    // The first head in three pieces, then its body glued to the whole second request.
    const std::size_t cut1 = 10, cut2 = first.find("\r\n\r\n") + 2;
    ASSERT_TRUE(test::send_all(fd, both.substr(0, cut1)));
    ASSERT_TRUE(test::send_all(fd, both.substr(cut1, cut2 - cut1)));
    ASSERT_TRUE(test::send_all(fd, both.substr(cut2)));
    const std::string got = test::read_to_close(fd);
    ::close(fd);
    EXPECT_EQ(occurrences_of(got, "HTTP/1.1 200"), 2u) << got;
    EXPECT_NE(got.find(R"({"a":1})"), std::string::npos) << got;
    EXPECT_NE(got.find(R"({"b":2})"), std::string::npos) << got;
  }
  {
    auto c = client();
    c.set_keep_alive(true);
    for (int i = 0; i < 4; ++i) {
      auto r =
          c.Post("/ipc/echo", auth(), R"({"k":)" + std::to_string(i) + "}", "application/json");
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->status, 200) << i;
      EXPECT_EQ(body_json(r), (OJson{{"k", i}}));
    }
  }
  {
    const int fd = test::connect_loopback(bridge_->port());
    ASSERT_GE(fd, 0);
    std::string endless = "GET / HTTP/1.1\r\n" + host;
    while (endless.size() < (64u << 10)) endless += "X-Fill: " + std::string(100, 'x') + "\r\n";
    test::send_all(fd, endless);  // the bridge may close before it has read all of it
    const std::string got = test::read_to_close(fd);
    ::close(fd);
    EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << got.substr(0, 200);
  }
}

// A request refused before its body is read leaves that body in the connection. A
// browser that sends its next request on the same kept connection must get a refusal
// of that request, or a closed connection it opens again: never an answer to the body
// read as a request line (a 400 instead of the 403 its origin earns).
TEST_F(BridgeTest, ARefusedRequestWithABodyDoesNotSpoilItsConnection) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge_->port()) + "\r\n";
  const std::string foreign = "Origin: http://127.0.0.1:1\r\nSec-Fetch-Site: same-site\r\n";
  const std::string body = R"({"path":"/tmp/elsewhere"})";
  const std::string refused_post =
      "POST /ipc/echo HTTP/1.1\r\n" + host + foreign +
      "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body;
  const std::string events = "GET /ipc/events HTTP/1.1\r\n" + host + foreign + "\r\n";
  // One whole answer: its head and the body its length announces.
  auto whole_answer = [](const std::string& got) {
    const auto head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const auto at = got.find("Content-Length: ");
    return at != std::string::npos && at < head_end &&
           got.size() >= head_end + 4 + std::stoul(got.substr(at + 16));
  };
  struct Way {
    const char* name;
    bool wait_for_answer;  // the next request after the answer, or sent right behind
  };
  for (const Way way : {Way{"after the answer", true}, Way{"sent back to back", false}}) {
    SCOPED_TRACE(way.name);
    const int fd = test::connect_loopback(bridge_->port());
    ASSERT_GE(fd, 0);
    std::string got;
    if (way.wait_for_answer) {
      ASSERT_TRUE(test::send_all(fd, refused_post));
      got = test::read_to_close(fd, whole_answer);
      EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
      // The answer tells the client not to send anything more on this connection.
      EXPECT_NE(got.substr(0, got.find("\r\n\r\n")).find("\r\nConnection: close"),
                std::string::npos)
          << got;
      test::send_all(fd, events);  // the bridge may have closed the connection already
      got += test::read_to_close(fd);
    } else {
      ASSERT_TRUE(test::send_all(fd, refused_post + events));
      got = test::read_to_close(fd);
    }
    ::close(fd);
    EXPECT_EQ(got.find("HTTP/1.1 400"), std::string::npos) << got;
    EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
    // Whatever else came is the events request's own refusal.
    EXPECT_LE(occurrences_of(got, "HTTP/1.1 "), 2u) << got;
    EXPECT_EQ(occurrences_of(got, "HTTP/1.1 "), occurrences_of(got, "HTTP/1.1 403")) << got;
  }
  // The page's own kept connections still carry call after call.
  auto c = client();
  c.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto r = c.Post("/ipc/echo", auth(), R"({"k":)" + std::to_string(i) + "}", "application/json");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
  }
}
}  // namespace
}  // namespace qm::shell
