#include "platform/piece_text.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace qm::platform {

namespace {
constexpr std::size_t kTextPiece = std::size_t{1} << 20;
}  // namespace

void PieceText::append(std::string_view s) {
  if (pieces_.empty() || pieces_.back().size() + s.size() > kTextPiece) {
    trim();
    pieces_.emplace_back().reserve(std::max(kTextPiece, s.size()));
  }
  pieces_.back() += s;
  size_ += s.size();
}

std::string PieceText::joined() const {
  std::string out;
  out.reserve(size_);
  for (const auto& p : pieces_) out += p;
  return out;
}

void PieceText::trim() {
  if (!pieces_.empty()) pieces_.back().shrink_to_fit();
}

BodyStream stream_parts(std::vector<std::string_view> parts) {
  struct State {
    std::vector<std::string_view> parts;
    std::size_t part = 0;
    std::size_t pos = 0;
  };
  auto st = std::make_shared<State>();
  std::uint64_t size = 0;
  for (auto p : parts) size += p.size();
  st->parts = std::move(parts);
  BodyStream s;
  s.size = size;
  s.read = [st](char* buf, std::size_t cap) -> Expected<std::size_t, BodyReadError> {
    std::size_t n = 0;
    while (n < cap && st->part < st->parts.size()) {
      const std::string_view p = st->parts[st->part];
      const std::size_t k = std::min(cap - n, p.size() - st->pos);
      std::memcpy(buf + n, p.data() + st->pos, k);
      n += k;
      st->pos += k;
      if (st->pos == p.size()) {
        ++st->part;
        st->pos = 0;
      }
    }
    return n;
  };
  s.rewind = [st] {
    st->part = 0;
    st->pos = 0;
    return true;
  };
  return s;
}

}  // namespace qm::platform
