#include "upload/store_split.h"

namespace qm::upload {

bool refused_as_too_large(const AppError& e) {
  return e.status() == 413;
}

namespace {

struct Splitter {
  const StoreSplit& s;

  // Messages [begin, end) of conversation `c`, just refused together.
  Result<void> split_messages(std::size_t c, std::size_t begin, std::size_t end) const {
    if (end - begin == 1) {
      if (s.left_out) s.left_out(c, begin);
      return {};
    }
    const std::size_t mid = begin + (end - begin) / 2;
    QM_TRY(post_part(c, begin, mid));
    return post_part(c, mid, end);
  }

  Result<void> post_part(std::size_t c, std::size_t begin, std::size_t end) const {
    if (s.before_post) QM_TRY(s.before_post());
    auto r = s.post_part(c, begin, end);
    if (r) {
      if (s.stored_part) s.stored_part(c, begin, end);
      return {};
    }
    if (!refused_as_too_large(r.error())) return std::move(r).error();
    return split_messages(c, begin, end);
  }

  Result<void> post_conversations(std::size_t start, std::size_t end) const {
    if (s.before_post) QM_TRY(s.before_post());
    auto r = s.post_conversations(start, end);
    if (r) {
      if (s.stored_conversations) s.stored_conversations(start, end);
      return {};
    }
    if (!refused_as_too_large(r.error())) return std::move(r).error();
    return split_conversations(start, end, std::move(r).error());
  }

  Result<void> split_conversations(std::size_t start, std::size_t end, AppError refusal) const {
    if (end - start > 1) {
      const std::size_t mid = start + (end - start) / 2;
      QM_TRY(post_conversations(start, mid));
      return post_conversations(mid, end);
    }
    // A lone conversation: its whole body was what the service refused.
    const auto count = static_cast<std::size_t>(s.message_count(start));
    if (count == 0 || !s.post_part) return refusal;
    return split_messages(start, 0, count);
  }
};

}  // namespace

Result<void> send_refused_in_parts(const StoreSplit& s, std::size_t start, std::size_t end,
                                   AppError refusal) {
  return Splitter{s}.split_conversations(start, end, std::move(refusal));
}

}  // namespace qm::upload
