// The updater: version order, manifest reading, minisign checks (keys made here with
// libsodium, and with the minisign tool when it is installed) and the download over a
// loopback update host.
#include "shell/updater.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "shell/bridge.h"
#include "shell/event_hub.h"
#include "shell/headless_app.h"
#include "shell/local_scope.h"
#include "shell/minisign.h"
#include "support/test_env.h"

namespace qm::shell {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

std::string b64(const void* data, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), n,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}
std::string b64(const std::string& s) {
  return b64(s.data(), s.size());
}

// A signer writing minisign's file formats, to make fixtures.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char id[8];

  TestKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }
  std::string pub_file() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id), 8);
    raw.append(reinterpret_cast<const char*>(pk), 32);
    return "untrusted comment: minisign public key: TEST\n" + b64(raw) + "\n";
  }
  std::string sign(const std::string& data, bool prehashed = true,
                   const std::string& comment = "timestamp:1") const {
    std::string msg = data;
    if (prehashed) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      msg.assign(reinterpret_cast<char*>(h), sizeof h);
    }
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), sk);
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(id), 8);
    line.append(reinterpret_cast<const char*>(sig), 64);
    std::string global(reinterpret_cast<const char*>(sig), 64);
    global += comment;
    unsigned char gsig[64];
    crypto_sign_detached(gsig, nullptr, reinterpret_cast<const unsigned char*>(global.data()),
                         global.size(), sk);
    return "untrusted comment: signature from minisign secret key\n" + b64(line) +
           "\ntrusted comment: " + comment + "\n" + b64(gsig, 64) + "\n";
  }
};

TEST(UpdaterVersions, OrderOfVersions) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> cmp;
  };
  const std::vector<Case> cases = {
      {"1.1.7", "1.1.7", 0},         {"1.1.8", "1.1.7", 1},
      {"1.1.10", "1.1.9", 1},        {"v1.2.0", "1.1.99", 1},
      {"1.2", "1.2.0", 0},           {"2.0.0-beta.1", "2.0.0", -1},
      {"2.0.0", "1.9.9-rc", 1},      {"2.0.0-rc.2", "2.0.0-rc.1", 1},
      {"1.x", "1.0", std::nullopt},  {"", "1.0", std::nullopt},
      {"1..2", "1.0", std::nullopt}, {"1.2.3-", "1.0", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.a) + " vs " + tc.b);
    EXPECT_EQ(compare_versions(tc.a, tc.b), tc.cmp);
    if (tc.cmp) {
      EXPECT_EQ(compare_versions(tc.b, tc.a), -*tc.cmp);
    }
  }
}

TEST(UpdaterManifest, ReadsPlatformEntryOrTopLevel) {
  auto platforms = parse_update_manifest(
      R"({"version":"v1.2.0","notes":"Fixes","pub_date":"2026-01-02T03:04:05Z",
          "platforms":{"darwin-x86_64":{"url":"https://h/x.dmg","signature":"SIG"}}})",
      "1.1.7");
  ASSERT_TRUE(platforms) << platforms.error().message();
  EXPECT_EQ(platforms->version, "1.2.0");
  EXPECT_EQ(platforms->current_version, "1.1.7");
  EXPECT_EQ(platforms->body, "Fixes");
  EXPECT_EQ(platforms->date, "2026-01-02T03:04:05Z");
  EXPECT_EQ(platforms->url, "https://h/x.dmg");
  EXPECT_EQ(platforms->signature, "SIG");

  auto flat =
      parse_update_manifest(R"({"version":"1.3.0","url":"https://h/y","signature":"S"})", "1.1.7");
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->url, "https://h/y");
  EXPECT_EQ(flat->body, "");

  for (const char* bad : {
           R"({"version":"1.3.0","url":"https://h/y"})",                          // unsigned
           R"({"url":"https://h/y","signature":"S"})",                            // no version
           R"({"version":"soon","url":"https://h/y","signature":"S"})",           // not a version
           R"({"version":"1.3.0","version":"1.4.0","url":"u","signature":"S"})",  // repeated key
           R"({"version":"1.3.0","url":5,"signature":"S"})",
           "not json",
       }) {
    SCOPED_TRACE(bad);
    auto r = parse_update_manifest(bad, "1.1.7");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Parse);
  }
}

class UpdaterMinisign : public ::testing::Test {
 protected:
  void write(const std::string& data) { test::write_file(file_, data); }
  MinisignResult<void> verify(const std::string& pub, const std::string& sig) {
    auto k = parse_minisign_public_key(pub);
    if (!k) return k.error();
    auto s = parse_minisign_signature(sig);
    if (!s) return s.error();
    return minisign_verify_file(*k, *s, file_);
  }
  test::TempDir tmp_;
  fs::path file_ = tmp_ / "update.dmg";
  TestKey key_;
  TestKey other_;
};

TEST_F(UpdaterMinisign, VerificationTable) {
  const std::string data(300000, 'q');
  write(data);
  const std::string good = key_.sign(data);
  std::string bad_comment = good;
  bad_comment.replace(bad_comment.find("timestamp:1"), 11, "timestamp:2");
  struct Case {
    const char* name;
    std::string pub;
    std::string sig;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"prehashed, both wrapped in base64", b64(key_.pub_file()), b64(good), true},
      {"prehashed, plain texts", key_.pub_file(), good, true},
      {"legacy whole-file signature", b64(key_.pub_file()), b64(key_.sign(data, false)), true},
      {"bare key line", key_.pub_file().substr(key_.pub_file().find('\n') + 1), good, true},
      {"tampered file", b64(key_.pub_file()), b64(key_.sign(data + "x")), false},
      {"wrong key", b64(other_.pub_file()), b64(good), false},
      {"edited trusted comment", b64(key_.pub_file()), b64(bad_comment), false},
      {"garbage signature", b64(key_.pub_file()), "bm90IGEgc2lnbmF0dXJl", false},
      {"truncated signature", b64(key_.pub_file()), b64(good.substr(0, good.size() / 2)), false},
      {"empty signature", b64(key_.pub_file()), "", false},
      {"malformed key", "RWQ" + std::string(53, '!'), b64(good), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(static_cast<bool>(verify(tc.pub, tc.sig)), tc.ok);
  }
}

TEST_F(UpdaterMinisign, SameKeyIdButOtherKeyIsRefused) {
  write("payload");
  TestKey impostor;
  std::memcpy(impostor.id, key_.id, 8);
  auto r = verify(key_.pub_file(), impostor.sign("payload"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("does not match"), std::string::npos);
}

TEST_F(UpdaterMinisign, FilesMadeByTheMinisignTool) {
  if (std::system("command -v minisign >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "minisign tool not installed";
  write("release bytes\n");
  const std::string dir = tmp_.path().string();
  const std::string gen =
      "cd '" + dir +
      "' && minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1 && "
      "minisign -S -s key.sec -m update.dmg -t 'file:update.dmg' >/dev/null 2>&1 </dev/null";
  ASSERT_EQ(std::system(gen.c_str()), 0);
  const std::string pub = test::read_file(tmp_ / "key.pub");
  const std::string sig = test::read_file(tmp_ / "update.dmg.minisig");
  EXPECT_TRUE(verify(b64(pub), b64(sig)));
  write("release bytes!\n");
  EXPECT_FALSE(verify(b64(pub), b64(sig)));
}

// A loopback update host.
class UpdaterFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/macos-prod-dmg/latest.json",
                [this](const httplib::Request&, httplib::Response& res) {
                  std::lock_guard lock(mu_);
                  res.set_content(manifest_, "application/json");
                });
    server_.Get("/files/update.dmg", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (!slow_) {
        res.set_content(file_, "application/octet-stream");
        return;
      }
      // A slow host: the first 64 KiB at once, the rest once the test lets it go.
      res.set_content_provider(
          file_.size(), "application/octet-stream",
          [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::unique_lock l(mu_);
            if (offset >= 65536) {
              if (!release_cv_.wait_for(l, std::chrono::seconds(60), [&] { return released_; }))
                return false;
            }
            const std::size_t n =
                std::min<std::size_t>(length, offset < 65536 ? 65536 - offset : length);
            const std::string piece = file_.substr(offset, n);
            l.unlock();
            return sink.write(piece.data(), piece.size());
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    release();
    server_.stop();
    thread_.join();
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    release_cv_.notify_all();
  }
  // Waits until `n` "Started" events were emitted (a deadline only bounds a hang).
  bool wait_started(std::size_t n) {
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard lock(mu_);
        std::size_t c = 0;
        for (const auto& [_, e] : events_) c += e["event"] == "Started" ? 1 : 0;
        if (c >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string host() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void serve(const std::string& version, const std::string& file, const std::string& signature,
             const std::string& platform = "darwin-x86_64") {
    std::lock_guard lock(mu_);
    file_ = file;
    OJson m = {{"version", version},
               {"notes", "Notes"},
               {"pub_date", "2026-03-01T00:00:00Z"},
               {"platforms",
                {{platform, {{"url", host() + "/files/update.dmg"}, {"signature", signature}}}}}};
    manifest_ = m.dump();
  }
  Updater make(const TestKey& key, fs::path install_target = {}) {
    return Updater(UpdaterSettings{host(), b64(key.pub_file()), std::move(install_target)}, "1.1.7",
                   [this](std::string_view name, const OJson& payload) {
                     std::lock_guard lock(mu_);
                     events_.emplace_back(std::string(name), payload);
                   });
  }
  std::vector<fs::path> staged() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path(), ec))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }

  test::TempDir tmp_;
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable release_cv_;
  bool slow_ = false;
  bool released_ = false;
  std::string manifest_;
  std::string file_;
  std::vector<std::pair<std::string, OJson>> events_;
  TestKey key_;
  platform::CancellationToken cancel_;
};

TEST_F(UpdaterFlow, SignedUpdateDownloadsWithProgressAndVerifies) {
  const std::string payload(200000, 'u');
  serve("1.2.0", payload, b64(key_.sign(payload)));
  Updater u = make(key_);
  auto offer = u.check(cancel_);
  ASSERT_TRUE(offer) << offer.error().message();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "1.2.0");
  EXPECT_EQ((*offer)->current_version, "1.1.7");

  auto file = u.download(cancel_);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(test::read_file(*file), payload);

  std::lock_guard lock(mu_);
  ASSERT_GE(events_.size(), 3u);
  for (const auto& [name, _] : events_) EXPECT_EQ(name, "updater://progress");
  EXPECT_EQ(events_.front().second["event"], "Started");
  EXPECT_EQ(events_.front().second["contentLength"], payload.size());
  EXPECT_EQ(events_.back().second, (OJson{{"event", "Finished"}}));
  std::size_t sum = 0;
  for (std::size_t i = 1; i + 1 < events_.size(); ++i) {
    EXPECT_EQ(events_[i].second["event"], "Progress");
    sum += events_[i].second["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(sum, payload.size());

  // The offer is the macOS package: it downloads, but it is never installed here.
  auto install = u.install();
  ASSERT_FALSE(install);
  EXPECT_NE(install.error().message().find("for darwin-x86_64, not for this one"),
            std::string::npos);
}

TEST_F(UpdaterFlow, InstallReplacesTheProgramOnlyWithAVerifiedLinuxProgram) {
  struct Case {
    const char* name;
    std::string payload;
    bool downloaded_first;
    bool installs;
  };
  const Case cases[] = {
      {"verified program",
       std::string("\x7f"
                   "ELF") +
           std::string(5000, 'n'),
       true, true},
      {"verified but not a program", "#!/bin/sh\nrm -rf ~\n", true, false},
      {"nothing downloaded",
       std::string("\x7f"
                   "ELF") +
           "x",
       false, false},
  };
  for (const auto& c : cases) {
    test::TempDir bin;
    const fs::path target = bin / "quillmark";
    test::write_file(target, "old program");
    serve("1.2.0", c.payload, b64(key_.sign(c.payload)), "linux-x86_64");
    Updater u = make(key_, target);
    ASSERT_TRUE(u.check(cancel_)) << c.name;
    if (c.downloaded_first) {
      ASSERT_TRUE(u.download(cancel_)) << c.name;
    }
    auto r = u.install();
    EXPECT_EQ(r.has_value(), c.installs) << c.name;
    EXPECT_EQ(test::read_file(target), c.installs ? c.payload : "old program") << c.name;
    if (c.installs) {
      EXPECT_NE(fs::status(target).permissions() & fs::perms::owner_exec, fs::perms::none);
      // A second install has nothing verified left to install.
      EXPECT_FALSE(u.install()) << c.name;
    }
    // Nothing but the program is left beside it.
    std::size_t entries = 0;
    for (auto& e : fs::directory_iterator(bin.path())) entries += e.path() == target ? 0 : 1;
    EXPECT_EQ(entries, 0u) << c.name;
  }
}

TEST_F(UpdaterFlow, BadSignaturesLeaveNothingBehind) {
  const std::string payload = "the real update";
  TestKey other;
  struct Case {
    const char* name;
    std::string file;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"tampered file", payload + " with extras", b64(key_.sign(payload))},
      {"signed by another key", payload, b64(other.sign(payload))},
      {"malformed signature", payload, "AAAA"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    serve("1.2.0", tc.file, tc.signature);
    Updater u = make(key_);
    ASSERT_TRUE(u.check(cancel_));
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    auto r = u.download(cancel_);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("update rejected"), std::string::npos)
        << r.error().message();
    EXPECT_TRUE(staged().empty());
    std::lock_guard lock(mu_);
    for (const auto& [_, e] : events_) EXPECT_NE(e["event"], "Finished");
  }
}

TEST_F(UpdaterFlow, UnsignedOrOlderManifestsOfferNothing) {
  Updater u = make(key_);
  {
    std::lock_guard lock(mu_);
    manifest_ = OJson{{"version", "9.0.0"}, {"url", host() + "/files/update.dmg"}}.dump();
  }
  auto unsigned_check = u.check(cancel_);
  ASSERT_FALSE(unsigned_check);
  EXPECT_FALSE(u.download(cancel_));

  for (const char* v : {"1.1.7", "1.0.0"}) {
    serve(v, "x", b64(key_.sign("x")));
    auto r = u.check(cancel_);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value()) << v;
    EXPECT_FALSE(u.download(cancel_));
  }
}

TEST_F(UpdaterFlow, CancelledDownloadStopsAndRemovesTheFile) {
  const std::string payload(4 << 20, 'c');
  serve("1.2.0", payload, b64(key_.sign(payload)));
  Updater u = make(key_);
  ASSERT_TRUE(u.check(cancel_));
  cancel_.cancel();
  auto r = u.download(cancel_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Cancelled);
  EXPECT_TRUE(staged().empty());
}

TEST_F(UpdaterFlow, DownloadTheCallerGaveUpOnStopsAndANewOneTakesOver) {
  const std::string payload(1 << 20, 's');
  serve("1.2.0", payload, b64(key_.sign(payload)));
  slow_ = true;
  Updater u = make(key_);
  ASSERT_TRUE(u.check(cancel_));
  EXPECT_FALSE(u.cancel_download());  // nothing in flight

  // The page's cancel stops the transfer and leaves no file.
  Result<fs::path> first = AppError::internal("not run");
  std::thread a([&] { first = u.download(cancel_); });
  ASSERT_TRUE(wait_started(1));
  EXPECT_TRUE(u.cancel_download());
  a.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), error::Kind::Cancelled);
  EXPECT_TRUE(staged().empty());

  // A retry while one still runs: the older one ends before the newer one starts, so
  // their progress never adds up.
  Result<fs::path> older = AppError::internal("not run");
  std::thread b([&] { older = u.download(cancel_); });
  ASSERT_TRUE(wait_started(2));
  Result<fs::path> newer = AppError::internal("not run");
  std::thread c([&] { newer = u.download(cancel_); });
  b.join();
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().kind(), error::Kind::Cancelled);
  ASSERT_TRUE(wait_started(3));
  release();
  c.join();
  ASSERT_TRUE(newer) << newer.error().message();
  EXPECT_EQ(test::read_file(*newer), payload);
  std::lock_guard lock(mu_);
  std::size_t after_last_start = 0;
  for (const auto& [_, e] : events_) {
    if (e["event"] == "Started") after_last_start = 0;
    if (e["event"] == "Progress") after_last_start += e["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(after_last_start, payload.size());
}

TEST_F(UpdaterFlow, BridgeRoutesOfARegisteredUpdater) {
  const std::string payload = "bytes of 1.2.0";
  serve("1.2.0", payload, b64(key_.sign(payload)));
  auto hub = EventHub::create();
  auto scope = std::make_shared<LocalScope>();
  HeadlessApp app(hub, scope);
  BridgeOptions o;
  o.events = hub;
  o.local_scope = scope;
  o.app = &app;
  o.updater =
      std::make_shared<Updater>(UpdaterSettings{host(), b64(key_.pub_file())}, "1.1.7",
                                [hub](std::string_view n, const OJson& p) { hub->emit(n, p); });
  auto bridge = Bridge::start(std::move(o));
  ASSERT_TRUE(bridge);
  httplib::Client c("127.0.0.1", (*bridge)->port());
  const httplib::Headers h = {{"X-Quillmark-Token", (*bridge)->token()}};

  auto check = c.Post("/shell/updater/check", h, "{}", "application/json");
  ASSERT_TRUE(check);
  ASSERT_EQ(check->status, 200);
  EXPECT_EQ(OJson::parse(check->body), (OJson{{"available", true},
                                              {"version", "1.2.0"},
                                              {"currentVersion", "1.1.7"},
                                              {"date", "2026-03-01T00:00:00Z"},
                                              {"body", "Notes"}}));
  auto stop = c.Post("/shell/updater/cancel", h, "{}", "application/json");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  auto install = c.Post("/shell/updater/download_and_install", h, "{}", "application/json");
  ASSERT_TRUE(install);
  EXPECT_EQ(install->status, 422);
  EXPECT_NE(install->body.find("not for this one"), std::string::npos);
  (*bridge)->stop();
}

}  // namespace
}  // namespace qm::shell
