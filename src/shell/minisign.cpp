#include "shell/minisign.h"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "platform/text.h"

namespace qm::shell {

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(pos, end - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    pos = end + 1;
  }
  while (!out.empty() && platform::trim_ascii(out.back()).empty()) out.pop_back();
  return out;
}

// The minisign text: either given as such or wrapped once in base64.
MinisignResult<std::string> unwrap(std::string_view text) {
  text = platform::trim_ascii(text);
  if (text.rfind("untrusted comment:", 0) == 0) return std::string(text);
  auto decoded = base64_decode(text);
  if (!decoded) return decoded;
  if (decoded->rfind("untrusted comment:", 0) == 0) return decoded;
  return MinisignError{"not a minisign text"};
}

}  // namespace

MinisignResult<std::string> base64_decode(std::string_view text) {
  text = platform::trim_ascii(text);
  if (sodium_init() < 0) return MinisignError{"libsodium unavailable"};
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    // Accept missing padding too.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
        end != text.data() + text.size())
      return MinisignError{"invalid base64"};
  }
  out.resize(len);
  return out;
}

MinisignResult<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  std::string key_line;
  const std::string_view t = platform::trim_ascii(text);
  if (t.size() == 56 && t.rfind("RW", 0) == 0) {
    key_line = std::string(t);  // the bare key line
  } else {
    auto full = unwrap(t);
    if (!full) return MinisignError{"public key: " + full.error().message};
    const auto lines = lines_of(*full);
    if (lines.size() != 2)
      return MinisignError{"public key: expected a comment line and a key line"};
    key_line = std::string(platform::trim_ascii(lines[1]));
  }
  auto raw = base64_decode(key_line);
  if (!raw || raw->size() != 42) return MinisignError{"public key: malformed key line"};
  if (raw->compare(0, 2, "Ed") != 0) return MinisignError{"public key: unsupported algorithm"};
  MinisignPublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

MinisignResult<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto full = unwrap(text);
  if (!full) return MinisignError{"signature: " + full.error().message};
  const auto lines = lines_of(*full);
  if (lines.size() != 4) return MinisignError{"signature: expected four lines"};
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 74) return MinisignError{"signature: malformed signature line"};
  MinisignSignature s;
  if (raw->compare(0, 2, "ED") == 0)
    s.prehashed = true;
  else if (raw->compare(0, 2, "Ed") == 0)
    s.prehashed = false;
  else
    return MinisignError{"signature: unsupported algorithm"};
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.signature.data(), raw->data() + 10, 64);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines[2].rfind(kTrusted, 0) != 0) return MinisignError{"signature: missing trusted comment"};
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64)
    return MinisignError{"signature: malformed global signature"};
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

MinisignResult<void> minisign_verify_file(const MinisignPublicKey& key,
                                          const MinisignSignature& sig,
                                          const std::filesystem::path& file) {
  if (sodium_init() < 0) return MinisignError{"libsodium unavailable"};
  if (sig.key_id != key.key_id) return MinisignError{"the file was signed with another key"};

  std::ifstream in(file, std::ios::binary);
  if (!in) return MinisignError{"cannot read the downloaded file"};
  std::vector<unsigned char> message;
  std::array<char, 1 << 16> buf;
  if (sig.prehashed) {
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
    while (in.read(buf.data(), buf.size()) || in.gcount() > 0)
      crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                                static_cast<std::size_t>(in.gcount()));
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&st, message.data(), message.size());
  } else {
    while (in.read(buf.data(), buf.size()) || in.gcount() > 0)
      message.insert(message.end(), buf.data(), buf.data() + in.gcount());
  }
  if (in.bad()) return MinisignError{"cannot read the downloaded file"};
  if (crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(),
                                  key.key.data()) != 0)
    return MinisignError{"signature does not match the file"};

  std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return MinisignError{"trusted comment signature does not match"};
  return {};
}

}  // namespace qm::shell
