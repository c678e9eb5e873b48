#pragma once
// Large request bodies kept in pieces instead of one block: text that grows without
// copying what it holds, and a body stream that reads views of such pieces in order.
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"

namespace qm::platform {

// Text held in pieces of about 1 MiB: it grows without copying what it holds, and its
// spare room is at most one piece's.
class PieceText {
 public:
  void append(std::string_view s);
  std::size_t size() const { return size_; }
  const std::vector<std::string>& pieces() const { return pieces_; }
  std::string joined() const;
  // Gives the last piece's spare room back.
  void trim();
  void clear() { *this = PieceText(); }

 private:
  std::vector<std::string> pieces_;
  std::size_t size_ = 0;
};

// A request body read from `parts` in order, its length known; every attempt (and
// libcurl's rewind) reads the same bytes. The viewed texts must outlive the request.
BodyStream stream_parts(std::vector<std::string_view> parts);

}  // namespace qm::platform
