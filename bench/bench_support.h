#pragma once
// What several benchmarks share: the service stand-in (tests/standin/service.py) started
// once per benchmark binary on 127.0.0.1 with port 0 (and again, empty, where a
// measurement needs a fresh service), in private home, configuration
// and temporary folders; seeding and signing in its users; measuring one step in a
// child process of its own, so each peak memory figure is that step's alone; and the
// noisy 12-megapixel photos the image benchmarks prepare; a fixed token and a sink that
// drops events for clients built without an application.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "media/image_processor.h"
#include "platform/event_sink.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "upload/token_source.h"

namespace qm::bench {

struct Standin {
  pid_t pid = -1;
  std::string base;  // "http://127.0.0.1:<port>/"
  std::filesystem::path dir;

  // Starts the stand-in on `port` (0: any free one) and reads its address line.
  void start(int port) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // a benchmark that aborts takes it along
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      const std::string script = std::string(QM_SOURCE_DIR) + "/tests/standin/service.py";
      const std::string p = std::to_string(port);
      execlp("python3", "python3", script.c_str(), "--port", p.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    FILE* f = fdopen(fds[0], "r");
    char line[256] = {0};
    if (!f || !fgets(line, sizeof line, f)) {
      std::fprintf(stderr, "the service stand-in did not start\n");
      std::abort();
    }
    // The pipe stays open: a later line from the stand-in must not meet a closed pipe.
    base = line;
    while (!base.empty() && (base.back() == '\n' || base.back() == '\r')) base.pop_back();
  }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~Standin() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Started on first use; HOME, XDG_CONFIG_HOME and TMPDIR then point into its folder.
inline Standin& standin() {
  static Standin s = [] {
    Standin out;
    out.start(0);
    out.dir = std::filesystem::temp_directory_path() / ("qm-bench-" + std::to_string(::getpid()));
    for (const char* d : {"home", "cfg", "tmp"}) std::filesystem::create_directories(out.dir / d);
    setenv("HOME", (out.dir / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (out.dir / "cfg").c_str(), 1);
    setenv("TMPDIR", (out.dir / "tmp").c_str(), 1);
    return out;
  }();
  return s;
}

// The stand-in started again, empty, on the same address (the folders stay). A run
// compared with its floor must meet the service in the state the floor met: the stand-in
// keeps every user's data in one Python heap, and the cyclic collector's passes over it
// make a 100k-message store body about 0.5 s slower once another user holds as many.
inline Standin& fresh_standin() {
  Standin& s = standin();
  const auto colon = s.base.rfind(':');
  const int port = std::atoi(s.base.c_str() + colon + 1);
  s.stop();
  s.start(port);
  return s;
}

inline platform::Json standin_call(const std::string& method, const std::string& path,
                                   const platform::Json& body = nullptr) {
  platform::HttpClient http;
  platform::HttpRequest req;
  req.method = method;
  req.url = standin().base + path;
  if (!body.is_null()) req.body = platform::BytesBody{body.dump(), "application/json"};
  auto r = http.send(req);
  if (!r || r->status != 200) {
    std::fprintf(stderr, "stand-in request %s %s failed\n", method.c_str(), path.c_str());
    std::abort();
  }
  return platform::Json::parse(r->body);
}

inline platform::Json standin_post(const std::string& path, const platform::Json& body) {
  return standin_call("POST", path, body);
}

// Seeds an account (password "pw") and answers its user id. The stand-in is shared by
// every benchmark of the binary: each uses addresses of its own.
inline std::string seed_user(const std::string& email) {
  return standin_post("__admin/users", {{"email", email}, {"password", "pw"}})["user"]["id"]
      .get<std::string>();
}

// Signs a seeded account in; answers its access token.
inline std::string login(const std::string& email) {
  platform::Json body = platform::Json::object();
  body["email"] = email;
  body["password"] = "pw";
  body["device_id"] = "bench";
  body["device_name"] = "bench";
  body["device_type"] = "desktop";
  body["has_installed_quillmark"] = true;
  return standin_post("v2/users/login", body)["access_token"].get<std::string>();
}

// One access token for every request; a benchmark never refreshes.
struct FixedToken : upload::TokenSource {
  std::string t;
  explicit FixedToken(std::string v) : t(std::move(v)) {}
  Result<std::string> current_token() override { return t; }
  Result<std::string> force_refresh(const std::string&) override { return t; }
  void report_retry_401(const std::string&) override {}
  void handle_unauthorized(upload::SessionEndReason) override {}
};

struct NoEvents : platform::EventSink {
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

struct Measured {
  double seconds = 0;
  double peak_rss_mib = 0;
  double messages = 0;
  double attachments = 0;
  double extra = 0;  // a third figure of the step's own choosing
  bool ok = false;
};

// Runs `work` in a child process; its wall time and peak memory come back through a
// pipe (the child's own peak, not this process's).
inline Measured in_child(const std::function<bool(Measured&)>& work) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Measured m;
    const auto t0 = std::chrono::steady_clock::now();
    m.ok = work(m);
    if (m.seconds == 0)
      m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    m.peak_rss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
    if (write(fds[1], &m, sizeof m) != sizeof m) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  Measured m;
  if (read(fds[0], &m, sizeof m) != sizeof m) m.ok = false;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return m;
}

// Noisy 12-megapixel photos (JPEG and HEIC), so encoders work as hard as on real
// pictures; made once per benchmark binary.
struct Photos {
  std::filesystem::path dir;
  std::vector<std::filesystem::path> jpeg;
  std::vector<std::filesystem::path> heic;
};

inline const Photos& photos_12mp() {
  constexpr int kPhotos = 8;
  constexpr int kWidth = 4032;
  constexpr int kHeight = 3024;
  static const Photos p = [] {
    media::ensure_vips();
    Photos out;
    out.dir =
        std::filesystem::temp_directory_path() / ("qm-image-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(out.dir);
    for (int i = 0; i < kPhotos; ++i) {
      auto base = vips::VImage::xyz(kWidth, kHeight).extract_band(0) * (i + 1) % 255;
      auto noise =
          vips::VImage::gaussnoise(kWidth, kHeight, vips::VImage::option()->set("sigma", 25.0));
      auto band = (base + noise).cast(VIPS_FORMAT_UCHAR);
      auto img = band.bandjoin(band).bandjoin(band).copy(
          vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
      const auto j = out.dir / ("photo" + std::to_string(i) + ".jpg");
      img.jpegsave(j.c_str(), vips::VImage::option()->set("Q", 92));
      out.jpeg.push_back(j);
      const auto h = out.dir / ("photo" + std::to_string(i) + ".heic");
      img.heifsave(h.c_str(), vips::VImage::option()->set("Q", 60)->set(
                                  "compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
      out.heic.push_back(h);
    }
    return out;
  }();
  return p;
}

}  // namespace qm::bench
