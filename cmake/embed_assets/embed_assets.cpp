// Build step: compresses the web interface's files with Brotli and writes a C++ source
// that links them into the program, with the SHA-256 of the page's scripts for the
// content security policy.
//
// usage: qm_embed_assets <root> <list-file> <out-dir> <out.cpp>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool read_file(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

bool write_file(const fs::path& p, const std::string& data) {
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  return !ec;
}

bool is_text(const std::string& rel) {
  for (const char* ext : {".html", ".js", ".mjs", ".css", ".json", ".svg", ".txt", ".map"}) {
    const std::string e(ext);
    if (rel.size() >= e.size() && rel.compare(rel.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

std::string sha256_base64(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n));
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value of attribute `name` in the opening tag text, or empty.
std::string attribute(const std::string& tag, const std::string& name) {
  const std::string lt = lower(tag);
  std::size_t pos = 0;
  while ((pos = lt.find(name, pos)) != std::string::npos) {
    const bool starts = pos > 0 && std::isspace(static_cast<unsigned char>(lt[pos - 1]));
    std::size_t q = pos + name.size();
    while (q < lt.size() && std::isspace(static_cast<unsigned char>(lt[q]))) ++q;
    if (starts && q < lt.size() && lt[q] == '=') {
      ++q;
      while (q < lt.size() && std::isspace(static_cast<unsigned char>(lt[q]))) ++q;
      if (q < lt.size() && (lt[q] == '"' || lt[q] == '\'')) {
        const char quote = lt[q];
        const std::size_t end = tag.find(quote, q + 1);
        if (end != std::string::npos) return tag.substr(q + 1, end - q - 1);
      } else {
        std::size_t end = q;
        while (end < tag.size() && !std::isspace(static_cast<unsigned char>(tag[end])) &&
               tag[end] != '>')
          ++end;
        return tag.substr(q, end - q);
      }
    }
    pos += name.size();
  }
  return {};
}

// Hashes of every script of the page: the text of inline scripts exactly as written,
// and the contents of scripts it loads from the embedded files.
bool script_hashes(const std::string& html, const fs::path& root, std::vector<std::string>& out,
                   std::string& err) {
  const std::string lh = lower(html);
  std::size_t pos = 0;
  while ((pos = lh.find("<script", pos)) != std::string::npos) {
    const std::size_t tag_end = lh.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string tag = html.substr(pos, tag_end - pos + 1);
    const std::size_t close = lh.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    const std::string src = attribute(tag, "src");
    if (src.empty()) {
      out.push_back("sha256-" + sha256_base64(html.substr(tag_end + 1, close - tag_end - 1)));
    } else if (src.rfind("/", 0) == 0 && src.rfind("//", 0) != 0) {
      std::string body;
      if (!read_file(root / src.substr(1), body)) {
        err = "index.html loads a script that is not among the files: " + src;
        return false;
      }
      out.push_back("sha256-" + sha256_base64(body));
    }
    pos = close + 1;
  }
  return true;
}

std::string quote_asm(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '\\' || c == '"') o += '\\';
    o += c;
  }
  return o;
}

std::string cpp_string(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      o += buf;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: qm_embed_assets <root> <list-file> <out-dir> <out.cpp>\n";
    return 2;
  }
  const fs::path root = fs::path(argv[1]).lexically_normal();
  const fs::path out_dir = argv[3];
  const fs::path out_cpp = argv[4];
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) {
    std::cerr << "cannot create " << out_dir << ": " << ec.message() << "\n";
    return 1;
  }
  std::ifstream list(argv[2]);
  std::vector<fs::path> files;
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) files.emplace_back(line);

  std::ostringstream asm_part, table, hashes;
  std::vector<std::string> script_hash_list;
  std::size_t n = 0;
  for (const auto& f : files) {
    std::string data;
    if (!read_file(f, data)) {
      std::cerr << "cannot read " << f << "\n";
      return 1;
    }
    const std::string rel =
        "/" + fs::path(f).lexically_normal().lexically_relative(root).generic_string();
    if (rel.find("..") != std::string::npos) {
      std::cerr << f << " is outside " << root << "\n";
      return 1;
    }
    std::size_t cap = BrotliEncoderMaxCompressedSize(data.size());
    if (cap == 0) cap = data.size() + 1024;
    std::string br(cap, '\0');
    std::size_t br_size = cap;
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                               is_text(rel) ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &br_size,
                               reinterpret_cast<uint8_t*>(br.data()))) {
      std::cerr << "brotli failed on " << f << "\n";
      return 1;
    }
    br.resize(br_size);
    const fs::path blob = fs::absolute(out_dir / (std::to_string(n) + ".br"));
    if (!write_file(blob, br)) {
      std::cerr << "cannot write " << blob << "\n";
      return 1;
    }
    if (rel == "/index.html") {
      std::string err;
      if (!script_hashes(data, root, script_hash_list, err)) {
        std::cerr << err << "\n";
        return 1;
      }
    }
    asm_part << "__asm__(\".pushsection .rodata.qm_assets,\\\"a\\\",@progbits\\n"
             << ".global qm_asset_" << n << "\\n.hidden qm_asset_" << n << "\\n.balign 16\\n"
             << "qm_asset_" << n << ":\\n.incbin \\\"" << quote_asm(quote_asm(blob.string()))
             << "\\\"\\n.byte 0\\n.popsection\\n\");\n"
             << "extern \"C\" const unsigned char qm_asset_" << n << "[];\n";
    table << "    {" << cpp_string(rel) << ", qm_asset_" << n << ", " << br_size << "u, "
          << data.size() << "u},\n";
    ++n;
  }
  for (const auto& h : script_hash_list) hashes << "    " << cpp_string(h) << ",\n";

  std::ostringstream cpp;
  cpp << "// Generated by qm_embed_assets; do not edit.\n"
      << "#include \"shell/assets.h\"\n\n"
      << asm_part.str() << "\nnamespace qm::shell {\nnamespace {\n"
      << "const EmbeddedAsset kItems[] = {\n"
      << table.str() << "    {nullptr, nullptr, 0u, 0u}};\n"
      << "const char* const kHashes[] = {\n"
      << hashes.str() << "    nullptr};\n"
      << "}  // namespace\n\n"
      << "const AssetTable& embedded_assets() {\n"
      << "  static const AssetTable table{kItems, " << n << "u, kHashes, "
      << script_hash_list.size() << "u};\n  return table;\n}\n\n}  // namespace qm::shell\n";
  if (!write_file(out_cpp, cpp.str())) {
    std::cerr << "cannot write " << out_cpp << "\n";
    return 1;
  }
  return 0;
}
