#include "shell/updater.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>

#include "logging/log.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/json.h"
#include "shell/minisign.h"

namespace qm::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxManifestBytes = 1u << 20;
constexpr curl_off_t kMaxDownloadBytes = curl_off_t{2} << 30;

// ---- Versions

struct Version {
  std::vector<unsigned long> parts;
  std::string pre;
};

std::optional<Version> parse_version(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  const auto plus = s.find('+');
  if (plus != std::string_view::npos) s = s.substr(0, plus);
  Version v;
  const auto dash = s.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    s = s.substr(0, dash);
  }
  std::size_t pos = 0;
  while (true) {
    std::size_t end = s.find('.', pos);
    if (end == std::string_view::npos) end = s.size();
    const auto part = s.substr(pos, end - pos);
    if (part.empty() || part.size() > 9) return std::nullopt;
    unsigned long n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    v.parts.push_back(n);
    if (end == s.size()) break;
    pos = end + 1;
  }
  return v;
}

// ---- HTTP (libcurl; TLS verification on; plain http only to the loopback address)

bool is_loopback_url(std::string_view url) {
  return url.rfind("http://127.0.0.1:", 0) == 0 || url.rfind("http://127.0.0.1/", 0) == 0 ||
         url.rfind("http://localhost:", 0) == 0 || url.rfind("http://localhost/", 0) == 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct Transfer {
  const platform::CancellationToken* cancel = nullptr;
  std::string body;
  std::FILE* file = nullptr;
  std::size_t limit = 0;
  bool started = false;
  bool too_large = false;
  bool write_failed = false;
  CURL* curl = nullptr;
  const Updater::Emit* emit = nullptr;
};

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->file == nullptr) {
    if (t->body.size() + len > t->limit) {
      t->too_large = true;
      return 0;
    }
    t->body.append(data, len);
    return len;
  }
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return len;  // an error body is not the update
  if (!t->started) {
    t->started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    nlohmann::ordered_json ev;
    ev["event"] = "Started";
    ev["contentLength"] =
        length >= 0 ? nlohmann::ordered_json(static_cast<std::uint64_t>(length)) : nullptr;
    (*t->emit)(kUpdaterProgressEvent, ev);
  }
  if (std::fwrite(data, 1, len, t->file) != len) {
    t->write_failed = true;
    return 0;
  }
  nlohmann::ordered_json ev;
  ev["event"] = "Progress";
  ev["data"] = {{"chunkLength", len}};
  ev["chunkLength"] = len;
  (*t->emit)(kUpdaterProgressEvent, ev);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel->is_cancelled() ? 1 : 0;
}

Result<long> perform(const std::string& url, Transfer& t, long timeout_seconds) {
  static const bool inited = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!inited) return AppError::internal("libcurl could not start");
  CurlPtr c(curl_easy_init());
  if (!c) return AppError::internal("libcurl could not start");
  t.curl = c.get();
  const bool loopback = is_loopback_url(url);
  if (!loopback && url.rfind("https://", 0) != 0)
    return AppError::network(error::code::kNetUnspecified, "the update host must use https");
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, loopback ? "http" : "https");
  curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, loopback ? "http" : "https");
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(c.get(), CURLOPT_USERAGENT, "quillmark-updater");
  curl_easy_setopt(c.get(), CURLOPT_MAXFILESIZE_LARGE, kMaxDownloadBytes);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(c.get());
  if (rc == CURLE_ABORTED_BY_CALLBACK) return AppError::cancelled("update download cancelled");
  if (t.too_large)
    return AppError::network(error::code::kNetBodyDecode, "update manifest too large");
  if (t.write_failed)
    return AppError::io(error::code::kIoUnspecified, "could not write the update file");
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return AppError::network(error::code::kNetTimeout, "update host timed out");
  if (rc == CURLE_COULDNT_RESOLVE_HOST)
    return AppError::network(error::code::kNetDns, "update host not found");
  if (rc == CURLE_COULDNT_CONNECT)
    return AppError::network(error::code::kNetConnect, "update host unreachable");
  if (rc != CURLE_OK)
    return AppError::network(error::code::kNetUnspecified,
                             std::string("update transfer failed: ") + curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string random_name() {
  static std::atomic<unsigned> n{0};
  return std::to_string(::getpid()) + "-" + std::to_string(n++) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  const std::size_t n = std::max(va->parts.size(), vb->parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned long x = i < va->parts.size() ? va->parts[i] : 0;
    const unsigned long y = i < vb->parts.size() ? vb->parts[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (va->pre == vb->pre) return 0;
  if (va->pre.empty()) return 1;
  if (vb->pre.empty()) return -1;
  return va->pre < vb->pre ? -1 : 1;
}

Result<UpdateOffer> parse_update_manifest(std::string_view text, std::string_view current_version) {
  auto bad = [](const std::string& why) { return AppError::parse("update manifest: " + why); };
  auto doc = platform::parse_json_strict(text);
  if (!doc) return bad(doc.error().message);
  UpdateOffer o;
  o.current_version = std::string(current_version);
  auto version = platform::require_string(*doc, "version");
  if (!version) return bad(version.error().message);
  o.version = *version;
  if (!o.version.empty() && (o.version[0] == 'v' || o.version[0] == 'V')) o.version.erase(0, 1);
  if (!compare_versions(o.version, "0")) return bad("version is not a version: " + o.version);
  auto notes = platform::optional_string(*doc, "notes");
  if (!notes) return bad(notes.error().message);
  o.body = notes->value_or("");
  auto date = platform::optional_string(*doc, "pub_date");
  if (!date) return bad(date.error().message);
  o.date = date->value_or("");

  const platform::Json* entry = nullptr;
  auto platforms = platform::optional_object(*doc, "platforms");
  if (!platforms) return bad(platforms.error().message);
  if (*platforms != nullptr) {
    for (const char* key : {"linux-x86_64", "darwin-x86_64", "darwin-aarch64"}) {
      if (const auto* e = platform::json_find(**platforms, key)) {
        entry = e;
        o.platform = key;
        break;
      }
    }
  }
  if (entry == nullptr) entry = &*doc;
  auto url = platform::require_string(*entry, "url");
  if (!url) return bad(url.error().message);
  auto sig = platform::require_string(*entry, "signature");
  if (!sig) return bad(sig.error().message);
  o.url = *url;
  o.signature = *sig;
  return o;
}

Updater::Updater(UpdaterSettings settings, std::string current_version, Emit emit)
    : settings_(std::move(settings)),
      current_version_(std::move(current_version)),
      emit_(std::move(emit)) {}

Result<std::optional<UpdateOffer>> Updater::check(const platform::CancellationToken& cancel) {
  if (settings_.host.empty()) return AppError::other("no update host configured");
  Transfer t;
  t.cancel = &cancel;
  t.limit = kMaxManifestBytes;
  t.emit = &emit_;
  const long status = QM_TRY(perform(settings_.host + std::string(kUpdaterManifestPath), t, 30));
  if (status == 204) return std::optional<UpdateOffer>{};
  if (status != 200)
    return AppError::network(status >= 500 ? error::code::kNetHttp5xx : error::code::kNetHttp4xx,
                             "update host answered " + std::to_string(status),
                             static_cast<std::uint16_t>(status));
  UpdateOffer offer = QM_TRY(parse_update_manifest(t.body, current_version_));
  const auto cmp = compare_versions(offer.version, current_version_);
  std::lock_guard lock(mu_);
  if (!cmp || *cmp <= 0) {
    offer_.reset();
    return std::optional<UpdateOffer>{};
  }
  offer_ = offer;
  return std::optional<UpdateOffer>{std::move(offer)};
}

bool Updater::cancel_download() {
  std::lock_guard lock(mu_);
  if (!transfer_cancel_) return false;
  transfer_cancel_->cancel();
  return true;
}

Result<fs::path> Updater::download(const platform::CancellationToken& cancel) {
  const platform::CancellationToken mine = cancel.child();
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = ++download_generation_;
    if (transfer_cancel_) transfer_cancel_->cancel();
  }
  std::unique_lock one_at_a_time(transfer_mu_);
  std::optional<UpdateOffer> offer;
  {
    std::lock_guard lock(mu_);
    // A newer call came while this one waited: it takes over.
    if (generation != download_generation_) return AppError::cancelled("update download cancelled");
    transfer_cancel_ = mine;
    offer = offer_;
  }
  struct Release {
    Updater& u;
    ~Release() {
      std::lock_guard lock(u.mu_);
      u.transfer_cancel_.reset();
    }
  } release{*this};
  if (!offer) return AppError::other("no update to download: check for updates first");
  // Both parts of the signature check are read before the download, so a manifest
  // with a bad key or signature costs no transfer.
  auto key = parse_minisign_public_key(settings_.public_key);
  if (!key) return AppError::other("update key unusable: " + key.error().message);
  auto sig = parse_minisign_signature(offer->signature);
  if (!sig) return AppError::other("update rejected: " + sig.error().message);

  const auto tmp = platform::private_temp_dir();
  if (!tmp) return AppError::io(error::code::kIoUnspecified, "no private temporary folder");
  std::error_code ec;
  fs::create_directories(*tmp / "updates", ec);
  const fs::path file = *tmp / "updates" / ("update-" + random_name() + ".part");
  std::FILE* f = std::fopen(file.c_str(), "wbx");
  if (f == nullptr)
    return AppError::io(error::code::kIoUnspecified, "could not create the update file");

  Transfer t;
  t.cancel = &mine;
  t.file = f;
  t.emit = &emit_;
  auto status = perform(offer->url, t, 20 * 60);
  const bool closed_ok = std::fclose(f) == 0;
  auto discard = [&] { fs::remove(file, ec); };
  if (!status) {
    discard();
    return status.error();
  }
  if (*status != 200) {
    discard();
    return AppError::network(*status >= 500 ? error::code::kNetHttp5xx : error::code::kNetHttp4xx,
                             "update download answered " + std::to_string(*status),
                             static_cast<std::uint16_t>(*status));
  }
  if (!closed_ok) {
    discard();
    return AppError::io(error::code::kIoUnspecified, "could not write the update file");
  }
  if (auto v = minisign_verify_file(*key, *sig, file); !v) {
    discard();
    logging::warn("shell", "update rejected", {{"reason", v.error().message}});
    return AppError::other("update rejected: " + v.error().message);
  }
  nlohmann::ordered_json fin;
  fin["event"] = "Finished";
  emit_(kUpdaterProgressEvent, fin);
  std::lock_guard lock(mu_);
  if (downloaded_ && *downloaded_ != file) fs::remove(*downloaded_, ec);
  downloaded_ = file;
  return file;
}

Result<void> Updater::install() {
  std::optional<UpdateOffer> offer;
  std::optional<fs::path> file;
  {
    std::lock_guard lock(mu_);
    offer = offer_;
    file = downloaded_;
  }
  if (!file || !offer) return AppError::other("no verified update to install: download it first");
  if (offer->platform != kInstallablePlatform) {
    return AppError::other("the update offered is for " +
                           (offer->platform.empty() ? "another platform" : offer->platform) +
                           ", not for this one; nothing was installed");
  }
  const auto target = settings_.install_target.empty() ? platform::current_exe()
                                                       : std::optional(settings_.install_target);
  if (!target)
    return AppError::io(error::code::kIoUnspecified, "cannot find the installed program");

  auto bytes = platform::read_whole_file(*file);
  if (!bytes) return AppError::io_ctx("reading the downloaded update", bytes.error());
  // The signature says who made the file; this says it is a program for this system
  // and not, say, the macOS package under the wrong name.
  if (bytes->size() < 4 || bytes->compare(0, 4,
                                          "\x7f"
                                          "ELF") != 0) {
    return AppError::other(
        "the downloaded update is not a program for this system; nothing was installed");
  }
  const fs::path staged =
      target->parent_path() / ("." + target->filename().string() + ".update-" + random_name());
  if (auto w = platform::write_file_atomic(staged, fs::path(staged.string() + ".tmp"), *bytes);
      !w) {
    return AppError::io_ctx("writing the update beside the program", w.error());
  }
  std::error_code ec;
  fs::permissions(staged,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  if (!ec) fs::rename(staged, *target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    return AppError::io_ctx("replacing the program", ec);
  }
  fs::remove(*file, ec);
  {
    std::lock_guard lock(mu_);
    downloaded_.reset();
  }
  logging::info("shell", "update installed", {{"version", logging::display(offer->version)}});
  return {};
}

}  // namespace qm::shell
