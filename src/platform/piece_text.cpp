#include "platform/piece_text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/memory.h"

namespace qm::platform {

namespace {
constexpr std::size_t kFirstPiece = std::size_t{4} << 10;
constexpr std::size_t kTextPiece = std::size_t{16} << 20;
}  // namespace

void PieceText::Free::operator()(char* p) const {
  std::free(p);
}

void PieceText::append(std::string_view s) {
  if (s.empty()) return;
  const std::size_t before = size_;
  size_ += s.size();
  if (!pieces_.empty()) {
    // The last piece is filled to its room, never grown: a piece is not moved once
    // written, and every piece but the last is full.
    Piece& last = pieces_.back();
    const std::size_t part = std::min(s.size(), last.capacity - last.size);
    std::memcpy(last.data.get() + last.size, s.data(), part);
    last.size += part;
    s.remove_prefix(part);
    if (s.empty()) return;
  }
  // The next piece is as large as the text so far (from 4 KiB up to 16 MiB): a short text
  // takes little room, a long one few pieces, and the longest large pages.
  const std::size_t capacity = std::max(s.size(), std::clamp(before, kFirstPiece, kTextPiece));
  Piece piece{std::unique_ptr<char, Free>(static_cast<char*>(std::malloc(capacity))), s.size(),
              capacity};
  if (!piece.data) throw std::bad_alloc();
  prefer_large_pages(piece.data.get(), capacity);
  std::memcpy(piece.data.get(), s.data(), s.size());
  pieces_.push_back(std::move(piece));
}

std::size_t PieceText::spare() const {
  std::size_t n = 0;
  for (const auto& p : pieces_) n += p.capacity - p.size;
  return n;
}

std::vector<std::string_view> PieceText::pieces() const {
  std::vector<std::string_view> out;
  out.reserve(pieces_.size());
  for (const auto& p : pieces_) out.emplace_back(p.data.get(), p.size);
  return out;
}

std::vector<std::string_view> PieceText::pieces(std::size_t from, std::size_t to) const {
  std::vector<std::string_view> out;
  std::size_t at = 0;  // where the current piece begins in the text
  for (const auto& p : pieces_) {
    if (at >= to) break;
    const std::size_t begin = std::max(from, at), end = std::min(to, at + p.size);
    if (begin < end) out.emplace_back(p.data.get() + (begin - at), end - begin);
    at += p.size;
  }
  return out;
}

std::string PieceText::joined() const {
  std::string out;
  out.reserve(size_);
  for (const auto& p : pieces_) out.append(p.data.get(), p.size);
  return out;
}

void PieceText::trim() {
  if (pieces_.empty()) return;
  Piece& last = pieces_.back();
  if (last.size == last.capacity) return;
  // The C library shrinks a block where it lies: nothing is copied.
  if (void* p = std::realloc(last.data.get(), std::max<std::size_t>(last.size, 1))) {
    (void)last.data.release();
    last.data.reset(static_cast<char*>(p));
    last.capacity = last.size;
  }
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
