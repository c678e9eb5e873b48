#include "upload/attachment_upload.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "logging/log.h"
#include "media/retry_stage.h"
#include "support/test_env.h"
#include "upload/failed_store.h"
#include "upload/fake_tokens.h"
#include "upload/standin.h"
#include "upload/upload_service.h"

namespace qm::upload {
namespace {

using platform::Json;
namespace fs = std::filesystem;

constexpr const char* kPhone1 = "/backups/phone1";

std::vector<std::int64_t> ids_of(const std::vector<AttachmentKey>& keys) {
  std::vector<std::int64_t> out;
  for (const auto& k : keys) out.push_back(k.attachment_id);
  return out;
}

std::set<AttachmentKey> keys_of(std::initializer_list<std::int64_t> ids,
                                const std::string& backup = kPhone1) {
  std::set<AttachmentKey> out;
  for (auto id : ids) out.insert({backup, id});
  return out;
}

TEST(UploadOutcomes, ClassifyTable) {
  const ErrorMap errors = {{1, "file missing on disk (temp dir cleared)"},
                           {2, "virus found"},
                           {3, "oh: File Missing On Disk"},
                           {4, "stage: file missing on disk, retry later"}};
  const ConfirmedMap confirmed = {{5, "https://s3/x"}, {2, "https://s3/y"}};
  struct Case {
    std::int64_t id;
    ItemOutcome expected;
  };
  const std::vector<Case> cases = {
      {1, {ItemOutcome::Kind::Missing, ""}},
      {2, {ItemOutcome::Kind::Failed, "virus found"}},  // the error map wins
      {3, {ItemOutcome::Kind::Failed, "oh: File Missing On Disk"}},
      {4, {ItemOutcome::Kind::Missing, ""}},
      {5, {ItemOutcome::Kind::Uploaded, ""}},
      {6, {ItemOutcome::Kind::Failed, "server reported success but returned no s3_url"}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_item(c.id, errors, confirmed), c.expected) << c.id;
}

TEST(UploadOutcomes, AnswerMaps) {
  MediaUploadResponse r;
  r.results = {{true, 1, "u1", std::nullopt, {}},
               {false, 2, std::nullopt, std::nullopt, {}},
               {true, 3, std::nullopt, std::nullopt, {}},
               {false, 4, std::nullopt, "too big", {}},
               {true, 4, "u4", std::nullopt, {}}};
  r.errors = {{1, "late error", {}}, {5, std::nullopt, {}}, {2, "ignored", {}}};
  auto [errors, confirmed] = answer_maps(r);
  EXPECT_EQ(
      errors,
      (ErrorMap{{2, "Server rejected (no error msg)"}, {4, "too big"}, {5, "Server rejected"}}));
  EXPECT_EQ(confirmed, (ConfirmedMap{{1, "u1"}, {4, "u4"}}));
}

// Records every store call; can be told to fail.
struct FakeQueue : AttachmentRetryQueue {
  std::mutex mu;
  std::string user = "u-1";
  std::vector<FailedAttachment> seeded, failed, kept;
  std::vector<std::int64_t> removed;
  std::vector<AttachmentKey> removed_keys;
  bool fail_all = false;
  const std::string& user_id() const override { return user; }
  Result<void> maybe() {
    if (fail_all) return AppError::database("unknown", "Failed store save: disk I/O error");
    return {};
  }
  Result<void> seed_pending_batch(const std::vector<FailedAttachment>& rows) override {
    std::lock_guard l(mu);
    seeded.insert(seeded.end(), rows.begin(), rows.end());
    return maybe();
  }
  Result<void> save_failed(const std::vector<FailedAttachment>& rows) override {
    std::lock_guard l(mu);
    failed.insert(failed.end(), rows.begin(), rows.end());
    return maybe();
  }
  Result<void> save_failed_keep_count(const std::vector<FailedAttachment>& rows) override {
    std::lock_guard l(mu);
    kept.insert(kept.end(), rows.begin(), rows.end());
    return maybe();
  }
  Result<void> remove_succeeded(const std::vector<AttachmentKey>& keys) override {
    std::lock_guard l(mu);
    for (const auto& k : keys) removed.push_back(k.attachment_id);
    removed_keys.insert(removed_keys.end(), keys.begin(), keys.end());
    return maybe();
  }
};

struct Env {
  test::Standin s;
  std::string uid = s.seed_user();
  std::shared_ptr<test::StandinTokens> tokens = std::make_shared<test::StandinTokens>(s);
  UploadService svc{s.http(), s.base(), tokens, std::make_shared<platform::ManualClock>(),
                    std::make_shared<platform::FixedJitter>(0)};
  test::TempDir dir;
  FakeQueue store;
  std::vector<std::pair<std::string, std::string>> staged;
  std::vector<std::string> unstaged;
  RetryStaging staging{
      [this](const std::string& p, const std::string& key) -> std::optional<std::string> {
        staged.emplace_back(p, key);
        return "/staged/" + key;
      },
      [this](const std::string& p) { unstaged.push_back(p); }};
  std::set<AttachmentKey> uploaded;
  std::uint32_t streak = 0;

  std::vector<AttachmentUploadItem> items(int n, int first_id = 1) {
    std::vector<AttachmentUploadItem> out;
    for (int i = 0; i < n; ++i) {
      const auto id = first_id + i;
      const auto p = dir / ("f" + std::to_string(id) + ".jpg");
      test::write_file(p, "data" + std::to_string(id));
      AttachmentUploadItem it;
      it.attachment_id = id;
      it.message_id = 500 + id;
      it.chat_id = "chat";
      it.file_path = p.string();
      it.filename = "IMG_" + std::to_string(id) + ".JPG";
      it.mime_type = "image/jpeg";
      it.total_bytes = 10;
      out.push_back(it);
    }
    return out;
  }
  AttachmentUploadRequest request(std::vector<AttachmentUploadItem> items) {
    AttachmentUploadRequest r;
    r.items = std::move(items);
    r.backup_path = kPhone1;
    r.uploaded_ids = &uploaded;
    r.consecutive_transport_failures = &streak;
    return r;
  }
};

TEST(UploadOutcomes, AllConfirmed) {
  Env e;
  auto [tx, rx] = make_channel<UploadProgress>();
  auto req = e.request(e.items(3));
  req.progress.emplace(std::move(tx));
  std::set<AttachmentKey> batch_failed = keys_of({99});
  req.batch_failed_ids = &batch_failed;
  logging::Capture cap;
  auto failed = e.svc.upload_attachments(std::move(req), e.store, e.staging);
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(e.uploaded, keys_of({1, 2, 3}));
  ASSERT_EQ(e.store.seeded.size(), 3u);
  EXPECT_EQ(e.store.seeded[0].backup_path, "/backups/phone1");
  EXPECT_EQ(e.store.seeded[0].retry_count, 0);
  EXPECT_EQ(e.store.removed, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(e.unstaged.size(), 3u);
  EXPECT_TRUE(batch_failed.empty());
  EXPECT_EQ(rx.latest(), (UploadProgress{3, 3}));
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(cap.find("Upload completed").size(), 1u);
}

TEST(UploadOutcomes, PerItemRefusals) {
  Env e;
  e.s.admin("POST", "__admin/media-rules",
            {{"reject", {{"2", "unsupported codec"}}},
             {"errors", {{"3", "quota"}}},
             {"no_url", {4}},
             {"omit", {5}}});
  auto items = e.items(6);
  fs::remove(items[5].file_path);  // id 6 is gone from disk
  auto failed = e.svc.upload_attachments(e.request(items), e.store, e.staging);
  EXPECT_EQ(ids_of(failed), (std::vector<std::int64_t>{2, 3, 4, 5}));
  EXPECT_EQ(e.uploaded, keys_of({1}));
  ASSERT_EQ(e.store.failed.size(), 4u);
  EXPECT_EQ(e.store.failed[0].error_message, "unsupported codec");
  EXPECT_EQ(e.store.failed[0].retry_count, 1);
  EXPECT_EQ(e.store.failed[0].file_path,
            "/staged/" + media::owner_stage_key("im", "u-1", kPhone1, "2"));
  EXPECT_EQ(e.store.failed[1].error_message, "quota");
  EXPECT_EQ(e.store.failed[2].error_message, "server reported success but returned no s3_url");
  EXPECT_EQ(e.store.failed[3].error_message, "server reported success but returned no s3_url");
  // The missing file's row is pruned on its own, then the confirmed ones together.
  EXPECT_EQ(e.store.removed, (std::vector<std::int64_t>{6, 1}));
  EXPECT_EQ(e.staged.size(), 4u);
}

TEST(UploadOutcomes, DedupAndNothingToUpload) {
  Env e;
  e.uploaded = keys_of({1, 2});
  logging::Capture cap;
  auto failed = e.svc.upload_attachments(e.request(e.items(2)), e.store, e.staging);
  EXPECT_TRUE(failed.empty());
  EXPECT_TRUE(e.store.seeded.empty());
  EXPECT_TRUE(e.s.requests("imessages/media_upload").empty());
  auto dedup = cap.find("iMessage media_upload: reusing cached uploads (dedup cache hit)");
  ASSERT_EQ(dedup.size(), 1u);
  EXPECT_EQ(logging::value_text(*logging::field(dedup[0], "cache_hit_rate_pct")).substr(0, 3),
            "100");
  EXPECT_EQ(cap.find("Upload completed (nothing to upload)").size(), 1u);
  cap.clear();
  EXPECT_TRUE(e.svc.upload_attachments(e.request({}), e.store, e.staging).empty());
  EXPECT_TRUE(cap.find("iMessage media_upload: reusing cached uploads (dedup cache hit)").empty());
  EXPECT_EQ(cap.find("Upload completed (nothing to upload)").size(), 1u);
}

TEST(UploadOutcomes, BatchThatFailsWholeAndTransportStreak) {
  Env e;
  // 400 items: batches of 180, 180, 40. The first fails with 503, the second and third
  // lose their connection.
  e.s.script("imessages/media_upload", Json::array({{{"status", 503}, {"body", "down"}},
                                                    {{"action", "drop"}, {"times", -1}}}));
  std::set<AttachmentKey> batch_failed;
  auto req = e.request(e.items(400));
  req.batch_failed_ids = &batch_failed;
  auto [tx, rx] = make_channel<UploadProgress>();
  req.progress.emplace(std::move(tx));
  auto failed = e.svc.upload_attachments(std::move(req), e.store, e.staging);
  EXPECT_EQ(failed.size(), 400u);
  EXPECT_EQ(batch_failed.size(), 400u);
  ASSERT_EQ(e.store.kept.size(), 400u);
  EXPECT_EQ(e.store.kept[0].retry_count, 0);
  EXPECT_EQ(e.store.kept[0].file_path,
            "/staged/" + media::owner_stage_key("im", "u-1", kPhone1, "1"));
  EXPECT_TRUE(e.store.kept[0].error_message.rfind("Attachment batch HTTP 503", 0) == 0 ||
              e.store.kept[0].error_message ==
                  "The connection dropped. Check your internet connection.")
      << e.store.kept[0].error_message;
  EXPECT_EQ(rx.latest(), (UploadProgress{400, 400}));
  // Which batch met the 503 depends on arrival order; at least two lost their
  // connection in a row after it or before it.
  EXPECT_GE(e.streak, 1u);
  EXPECT_LE(e.streak, 3u);
}

TEST(UploadOutcomes, TransportStreakCountsConsecutiveFailures) {
  Env e;
  e.s.script("imessages/media_upload", Json::array({{{"action", "drop"}, {"times", -1}}}));
  auto items = e.items(3);
  // Three batches of one large file each (sizes checked on disk).
  for (auto& i : items) fs::resize_file(i.file_path, 40u << 20);
  auto failed = e.svc.upload_attachments(e.request(items), e.store, e.staging);
  EXPECT_EQ(failed.size(), 3u);
  EXPECT_EQ(e.streak, 3u);
}

TEST(UploadOutcomes, StoreFailuresAreLoggedNotFatal) {
  Env e;
  e.store.fail_all = true;
  logging::Capture cap;
  auto failed = e.svc.upload_attachments(e.request(e.items(2)), e.store, e.staging);
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(e.uploaded.size(), 2u);
  EXPECT_EQ(
      cap.find("seed_pending_batch failed; resume-toast accuracy degraded for this run").size(),
      1u);
  bool logged = false;
  for (const auto& r : cap.records())
    logged |= r.message.rfind("failed_store.remove_succeeded for 2 ids: ", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST(UploadOutcomes, CancellationDuringABatch) {
  Env e;
  // Every batch answers slowly; the token is cancelled while they are in flight.
  e.s.script("imessages/media_upload", Json::array({{{"delay_ms", 3000}, {"times", -1}}}));
  auto items = e.items(7);
  for (auto& i : items) fs::resize_file(i.file_path, 40u << 20);  // seven batches of one
  auto req = e.request(items);
  platform::CancellationToken cancel;
  req.cancel = cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel.cancel();
  });
  logging::Capture cap;
  auto failed = e.svc.upload_attachments(std::move(req), e.store, e.staging);
  canceller.join();
  // Aborted batches are neither failed nor confirmed: their rows stay pending.
  EXPECT_TRUE(failed.empty());
  EXPECT_TRUE(e.uploaded.empty());
  EXPECT_EQ(e.store.seeded.size(), 7u);
  EXPECT_TRUE(e.store.failed.empty());
  EXPECT_TRUE(e.store.kept.empty());
  EXPECT_FALSE(
      cap.find("upload_attachments: batch task did not complete — its items stay queued").empty());
  EXPECT_EQ(cap.find("upload_attachments: cancelled — aborted in-flight batch tasks").size(), 1u);
}

// The retry pass sends rows of several phones in one call: each item keeps its own
// backup in its rows, its de-duplication and its retry copy's name.
TEST(UploadOutcomes, ItemsOfSeveralBackupsKeepTheirOwnKeys) {
  Env e;
  const std::string phone2 = "/backups/phone2";
  e.s.admin("POST", "__admin/media-rules", {{"reject", {{"2", "unsupported"}}}});
  e.uploaded = keys_of({1});  // phone 1's attachment 1 went up earlier in this run
  auto items = e.items(2);    // ids 1 and 2, both read back from phone 2's retry rows
  for (auto& i : items) i.backup_path = phone2;
  auto own = e.items(1, 3);  // id 3 of the run's own phone
  items.push_back(own[0]);
  auto failed = e.svc.upload_attachments(e.request(items), e.store, e.staging);
  EXPECT_EQ(failed, (std::vector<AttachmentKey>{{phone2, 2}}));
  // Phone 2's attachment 1 is not phone 1's: it was sent.
  EXPECT_EQ(e.uploaded, (std::set<AttachmentKey>{{kPhone1, 1}, {phone2, 1}, {kPhone1, 3}}));
  ASSERT_EQ(e.store.seeded.size(), 3u);
  EXPECT_EQ(e.store.seeded[0].backup_path, phone2);
  EXPECT_EQ(e.store.seeded[1].backup_path, phone2);
  EXPECT_EQ(e.store.seeded[2].backup_path, kPhone1);
  ASSERT_EQ(e.store.failed.size(), 1u);
  EXPECT_EQ(e.store.failed[0].backup_path, phone2);
  EXPECT_EQ(e.store.removed_keys, (std::vector<AttachmentKey>{{phone2, 1}, {kPhone1, 3}}));
  ASSERT_EQ(e.staged.size(), 1u);
  EXPECT_EQ(e.staged[0].second, media::owner_stage_key("im", "u-1", phone2, "2"));
  EXPECT_NE(e.staged[0].second, media::owner_stage_key("im", "u-1", kPhone1, "2"));
}

// Records the threads that send batches (each batch asks for its token on its worker).
struct ThreadRecordingTokens : test::StandinTokens {
  using StandinTokens::StandinTokens;
  Result<std::string> current_token() override {
    {
      std::lock_guard l(mu);
      threads.insert(std::this_thread::get_id());
      ++batches;
    }
    return StandinTokens::current_token();
  }
  std::mutex mu;
  std::set<std::thread::id> threads;
  int batches = 0;
};

// Six batches (1,000 items, 180 a batch) go through a fixed pool of at most five
// workers, not a thread each. The same attachment id of several phones travels in
// separate batches, since the service answers by id.
TEST(UploadOutcomes, BatchesShareAFixedPoolOfWorkers) {
  Env e;
  auto tokens = std::make_shared<ThreadRecordingTokens>(e.s);
  UploadService svc{e.s.http(), e.s.base(), tokens, std::make_shared<platform::ManualClock>(),
                    std::make_shared<platform::FixedJitter>(0)};
  auto failed = svc.upload_attachments(e.request(e.items(1000)), e.store, e.staging);
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(e.uploaded.size(), 1000u);
  EXPECT_EQ(e.s.requests("imessages/media_upload").size(), 6u);
  {
    std::lock_guard l(tokens->mu);
    EXPECT_EQ(tokens->batches, 6);
    EXPECT_GE(tokens->threads.size(), 1u);
    EXPECT_LE(tokens->threads.size(), kParallelBatches);
  }

  std::vector<AttachmentUploadItem> same_id;
  for (int p = 0; p < 3; ++p) {
    auto one = e.items(1, 7);
    one[0].backup_path = "/backups/phone" + std::to_string(p + 10);
    same_id.push_back(one[0]);
  }
  e.uploaded.clear();
  EXPECT_TRUE(svc.upload_attachments(e.request(same_id), e.store, e.staging).empty());
  EXPECT_EQ(e.uploaded.size(), 3u);
  EXPECT_EQ(e.s.requests("imessages/media_upload").size(), 6u + 3u);
}

TEST(UploadOutcomes, RealStoreAndStagingKeepInStep) {
  Env e;
  test::TempDir config;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  auto all = FailedAttachmentStore::open((e.dir / "quillmark.db").string()).value();
  auto store = all.scoped(e.uid);
  e.s.admin("POST", "__admin/media-rules", {{"reject", {{"2", "unsupported"}}}});
  auto items = e.items(3);
  auto failed = e.svc.upload_attachments(e.request(items), store, default_retry_staging());
  EXPECT_EQ(ids_of(failed), (std::vector<std::int64_t>{2}));
  auto rows = store.load_retryable().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].attachment_id, 2);
  EXPECT_EQ(rows[0].retry_count, 1);
  EXPECT_EQ(rows[0].error_message, "unsupported");
  // The row points at a staged copy that outlives the run's own files.
  EXPECT_NE(rows[0].file_path, items[1].file_path);
  EXPECT_NE(rows[0].file_path.find("retry_media"), std::string::npos) << rows[0].file_path;
  EXPECT_EQ(test::read_file(rows[0].file_path), "data2");
  EXPECT_EQ(store.count_pending_or_failed().value(), 1);
}

}  // namespace
}  // namespace qm::upload
