#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "logging/log.h"

namespace qm::logging {
namespace {

// One character of a URL in a log line: anything but white space and the usual
// delimiters, or the JSON escapes "\/" and "\u0026" that a quoted service answer
// writes for "/" and "&" (with their backslash doubled again when the answer sits in a
// quoted log field).
#define QM_URL_CHAR R"((?:[^\s"'<>\[\]{},\\)]|\\+/|\\+u0026))"
// "://" as written, or escaped.
#define QM_SCHEME_SEP R"(:(?://|\\+/\\+/))"

const RE2& s3_pattern() {
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_case_sensitive(false);
    auto* r = new RE2(
        "s3" QM_SCHEME_SEP QM_URL_CHAR
        "+"
        "|https?" QM_SCHEME_SEP QM_URL_CHAR
        "*?"
        R"((?:amazonaws\.com|cloudfront\.net|x-amz-(?:signature|algorithm|credential|date|expires|signedheaders)))" QM_URL_CHAR
        "*"
        // A signature is a secret wherever it stands, with or without its link.
        "|x-amz-signature=" QM_URL_CHAR "+",
        opts);
    if (!r->ok()) {
      std::fputs("static S3 URL redaction regex must compile\n", stderr);
      std::abort();
    }
    return r;
  }();
  return *re;
}

}  // namespace

bool has_s3_url(std::string_view text) {
  return RE2::PartialMatch(text, s3_pattern());
}

std::string redact_s3_urls(std::string_view text) {
  if (!has_s3_url(text)) return std::string(text);
  std::string out(text);
  RE2::GlobalReplace(&out, s3_pattern(), "[REDACTED_S3_URL]");
  return out;
}

}  // namespace qm::logging
