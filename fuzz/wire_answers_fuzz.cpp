// libFuzzer target: the sync answers of the service read by the photo and message
// syncs: an upload's answer, the gallery's and the messages' sync state, the data
// sources' status, and the names and dates the gallery writes on the wire. Any text is
// read or refused with an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gallery/gallery_wire.h"
#include "upload/sync_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)gallery::read_upload_response(text);
  (void)gallery::read_sync_state(text);
  (void)gallery::read_data_sources_status(text);
  (void)gallery::taken_date_wire(text);
  (void)gallery::guess_mime_from_filename(text);
  (void)upload::decode_sync_state_text(text);
  return 0;
}
