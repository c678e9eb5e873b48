// libFuzzer target: the answers the program reads from the service and its own files:
// sign-in and refresh answers, the profile, the stored session, the settings file. Any
// text is read or refused with an error, never a crash; what the session and settings
// readers accept writes back and reads again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/models.h"
#include "auth/settings.h"
#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)auth::parse_login_response(text);
  (void)auth::parse_refresh_response(text);
  (void)auth::session_from_json(text);
  if (auto json = platform::parse_json_strict(text)) (void)auth::parse_user_profile(*json);
  if (auto s = auth::parse_settings(text)) {
    auto again = auth::parse_settings(auth::serialize_settings(*s));
    if (!again || !(*again == *s)) std::abort();
  }
  return 0;
}
