#pragma once
// Large request bodies kept in pieces instead of one block: text that grows without
// copying what it holds, and a body stream that reads views of such pieces in order.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"

namespace qm::platform {

// Text held in pieces of up to 16 MiB: it grows without copying what it holds (every
// piece but the last is full), and trimming gives the last piece's spare room back
// without copying it either.
class PieceText {
 public:
  void append(std::string_view s);
  std::size_t size() const { return size_; }
  // Room reserved beyond the text.
  std::size_t spare() const;
  // The text's pieces in order; valid until the text changes.
  std::vector<std::string_view> pieces() const;
  // Bytes [from, to) of the text as views of its pieces, in order (`to` is clamped to
  // the size); valid until the text changes.
  std::vector<std::string_view> pieces(std::size_t from, std::size_t to) const;
  std::string joined() const;
  // Gives the last piece's spare room back.
  void trim();
  void clear() { *this = PieceText(); }

 private:
  struct Free {
    void operator()(char* p) const;
  };
  struct Piece {
    std::unique_ptr<char, Free> data;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
};

// A request body read from `parts` in order, its length known; every attempt (and
// libcurl's rewind) reads the same bytes. The viewed texts must outlive the request.
BodyStream stream_parts(std::vector<std::string_view> parts);

}  // namespace qm::platform
