#pragma once
// The JSON texts of a run of conversations, written by a few threads ahead of the one
// that reads them in order. Writing a conversation's JSON costs far more than adding it
// to a request body, and conversations are independent of each other, so a store body
// of a whole backup is ready in a fraction of the time; its bytes are the same.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error/app_error.h"
#include "upload/message_store.h"

namespace qm::upload {

class TextsAhead {
 public:
  // Conversations [begin, end) of `src` (which must outlive this). The texts written
  // and not yet read hold at most about `message_budget` messages, beside the one
  // conversation each thread may take alone when it is larger than that.
  TextsAhead(const ConversationSource& src, std::size_t begin, std::size_t end,
             std::size_t threads = 4, std::uint64_t message_budget = 20'000);
  ~TextsAhead();
  TextsAhead(const TextsAhead&) = delete;
  TextsAhead& operator=(const TextsAhead&) = delete;

  // The text of the next conversation, in order; called once per conversation.
  Result<std::string> next();

 private:
  void work();

  const ConversationSource& src_;
  const std::size_t begin_, end_;
  const std::uint64_t budget_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t claimed_;          // next conversation a thread takes
  std::size_t read_;             // next conversation `next` hands out
  std::uint64_t in_flight_ = 0;  // messages of conversations taken and not yet read
  std::vector<std::optional<Result<std::string>>> done_;  // by conversation - begin
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qm::upload
