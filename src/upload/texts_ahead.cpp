#include "upload/texts_ahead.h"

#include <exception>

namespace qm::upload {

TextsAhead::TextsAhead(const ConversationSource& src, std::size_t begin, std::size_t end,
                       std::size_t threads, std::uint64_t message_budget)
    : src_(src),
      begin_(begin),
      end_(end),
      budget_(message_budget),
      claimed_(begin),
      read_(begin),
      done_(end > begin ? end - begin : 0) {
  // A lone conversation is written by the reader itself.
  if (end_ - begin_ < 2) return;
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

TextsAhead::~TextsAhead() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void TextsAhead::work() {
  for (;;) {
    std::size_t i = 0;
    {
      std::unique_lock lock(mu_);
      // Takes the next conversation while the texts waiting to be read stay within the
      // budget; with nothing waiting, any conversation may be taken.
      cv_.wait(lock, [&] {
        return stop_ || claimed_ == end_ || in_flight_ == 0 ||
               in_flight_ + src_.message_count(claimed_) <= budget_;
      });
      if (stop_ || claimed_ == end_) return;
      i = claimed_++;
      in_flight_ += src_.message_count(i);
    }
    std::optional<Result<std::string>> text;
    try {
      text.emplace(src_.serialize(i));
    } catch (const std::exception& e) {
      text.emplace(AppError::internal(std::string("conversation JSON: ") + e.what()));
    }
    {
      std::lock_guard lock(mu_);
      done_[i - begin_] = std::move(text);
    }
    cv_.notify_all();
  }
}

Result<std::string> TextsAhead::next() {
  if (threads_.empty()) return src_.serialize(read_++);
  std::unique_lock lock(mu_);
  const std::size_t i = read_++;
  cv_.wait(lock, [&] { return done_[i - begin_].has_value(); });
  Result<std::string> out = std::move(*done_[i - begin_]);
  done_[i - begin_].reset();
  in_flight_ -= src_.message_count(i);
  lock.unlock();
  cv_.notify_all();
  return out;
}

}  // namespace qm::upload
