// Attachment upload throughput: 1,000 attachments sent to the service stand-in through
// the uploader (batches of up to 180 files, five in parallel), beside curl sending the
// same multipart bodies to the same stand-in, five requests at a time. Peak memory:
// this process's peak so far for ours, the largest curl process (by /usr/bin/time).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "upload/upload_service.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::FixedToken;
using qm::upload::AttachmentUploadItem;

constexpr int kAttachments = 1000;
constexpr std::size_t kFileBytes = 200 * 1024;

// The stand-in's account and the files to send, made once for the whole run.
struct Service {
  std::string base;
  std::string token;
  fs::path dir;
  std::vector<AttachmentUploadItem> items;
  std::shared_ptr<qm::platform::HttpClient> http = std::make_shared<qm::platform::HttpClient>();

  ~Service() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Service& service() {
  static Service s = [] {
    Service out;
    out.base = qm::bench::standin().base;
    qm::bench::seed_user("upload@example.com");
    out.token = qm::bench::login("upload@example.com");
    out.dir = fs::temp_directory_path() / ("qm-upload-bench-" + std::to_string(::getpid()));
    fs::create_directories(out.dir);
    std::string bytes(kFileBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    for (int i = 0; i < kAttachments; ++i) {
      const auto p = out.dir / ("IMG_" + std::to_string(i) + ".jpg");
      std::ofstream(p, std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      AttachmentUploadItem it;
      it.attachment_id = i + 1;
      it.message_id = 10'000 + i;
      it.chat_id = "bench";
      it.file_path = p.string();
      it.filename = p.filename().string();
      it.mime_type = "image/jpeg";
      it.total_bytes = static_cast<std::int64_t>(kFileBytes);
      out.items.push_back(it);
    }
    return out;
  }();
  return s;
}

struct NoStore : qm::upload::AttachmentRetryQueue {
  std::string user = "bench";
  const std::string& user_id() const override { return user; }
  qm::Result<void> seed_pending_batch(const std::vector<qm::upload::FailedAttachment>&) override {
    return {};
  }
  qm::Result<void> save_failed(const std::vector<qm::upload::FailedAttachment>&) override {
    return {};
  }
  qm::Result<void> save_failed_keep_count(
      const std::vector<qm::upload::FailedAttachment>&) override {
    return {};
  }
  qm::Result<void> remove_succeeded(const std::vector<qm::upload::AttachmentKey>&) override {
    return {};
  }
};

void BM_UploadAttachments1000(benchmark::State& state) {
  auto& s = service();
  qm::upload::UploadService svc(s.http, s.base, std::make_shared<FixedToken>(s.token));
  NoStore store;
  std::size_t failed = 0;
  for (auto _ : state) {
    std::set<qm::upload::AttachmentKey> uploaded;
    std::uint32_t streak = 0;
    qm::upload::AttachmentUploadRequest req;
    req.items = s.items;
    req.uploaded_ids = &uploaded;
    req.consecutive_transport_failures = &streak;
    failed += svc.upload_attachments(std::move(req), store, {}).size();
  }
  if (failed) state.SkipWithError("some attachments failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kAttachments);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kAttachments *
                          static_cast<std::int64_t>(kFileBytes));
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_rss_kib"] = static_cast<double>(u.ru_maxrss);
}
BENCHMARK(BM_UploadAttachments1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlSameBodies1000(benchmark::State& state) {
  auto& s = service();
  // The same batches the uploader makes: 180 files each, five requests at a time.
  std::vector<std::string> commands;
  for (std::size_t start = 0; start < s.items.size(); start += 180) {
    const auto mem = s.dir / ("curl_mem_" + std::to_string(start));
    std::string cmd = "/usr/bin/time -f %M -o '" + mem.string() +
                      "' curl -s -o /dev/null -f -H 'Authorization: Bearer " + s.token + "'";
    for (std::size_t i = start; i < std::min(s.items.size(), start + 180); ++i) {
      const auto& it = s.items[i];
      cmd += " -F 'files=@" + it.file_path + ";filename=" + it.filename + ";type=image/jpeg'";
      cmd += " -F 'attachment_ids=" + std::to_string(it.attachment_id) + "'";
      cmd += " -F 'filenames=" + it.filename + "' -F 'latitudes=' -F 'longitudes='";
    }
    cmd += " '" + s.base + "imessages/media_upload'";
    commands.push_back(cmd);
  }
  const auto script_path = s.dir / "curl.sh";
  {
    std::ofstream sh(script_path);
    sh << "set -e\n";
    for (std::size_t i = 0; i < commands.size(); ++i) {
      sh << commands[i] << " &\n";
      if ((i + 1) % 5 == 0) sh << "wait\n";
    }
    sh << "wait\n";
  }
  for (auto _ : state) {
    if (std::system(("bash '" + script_path.string() + "'").c_str()) != 0)
      state.SkipWithError("curl failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kAttachments);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kAttachments *
                          static_cast<std::int64_t>(kFileBytes));
  long peak = 0;
  for (std::size_t start = 0; start < s.items.size(); start += 180) {
    std::ifstream f(s.dir / ("curl_mem_" + std::to_string(start)));
    long kib = 0;
    if (f >> kib) peak = std::max(peak, kib);
  }
  state.counters["curl_peak_rss_kib"] = static_cast<double>(peak);
}
BENCHMARK(BM_CurlSameBodies1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
