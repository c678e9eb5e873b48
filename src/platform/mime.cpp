#include "platform/mime.h"

namespace qm::platform {

const char* mime_for_extension(std::string_view e) {
  struct Entry {
    std::string_view ext;
    const char* mime;
  };
  static constexpr Entry kTable[] = {
      {"jpg", "image/jpeg"},
      {"jpe", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"heics", "image/heic"},
      {"heif", "image/heif"},
      {"avif", "image/avif"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},
      {"qt", "video/quicktime"},
      {"avi", "video/x-msvideo"},
      {"mkv", "video/x-matroska"},
      {"3gp", "video/3gpp"},
      {"3gpp", "video/3gpp"},
      {"3g2", "video/3gpp2"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"m4a", "audio/mp4"},
      {"caf", "audio/x-caf"},
      {"aac", "audio/aac"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"amr", "audio/amr"},
      {"aif", "audio/aiff"},
      {"aiff", "audio/aiff"},
      {"aifc", "audio/aiff"},
      {"flac", "audio/flac"},
      {"opus", "audio/opus"},
      {"pdf", "application/pdf"},
      {"doc", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"csv", "text/csv"},
      {"rtf", "application/rtf"},
      {"xml", "application/xml"},
      {"vcf", "text/vcard"},
      {"vcard", "text/vcard"},
      {"ics", "text/calendar"},
      {"zip", "application/zip"},
      {"rar", "application/vnd.rar"},
      {"tar", "application/x-tar"},
      {"7z", "application/x-7z-compressed"},
      {"gz", "application/gzip"},
      {"gzip", "application/gzip"},
      {"json", "application/json"},
  };
  for (const auto& entry : kTable) {
    if (entry.ext == e) return entry.mime;
  }
  return "application/octet-stream";
}

}  // namespace qm::platform
