#pragma once
// Row mapping of the Messages reader: one row of each statement of sms_statements.h
// into its record, with strict reads, so a bad row is an error the caller counts.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "parse/models.h"

namespace qm::parse {

platform::Expected<HandleEntry, std::string> map_handle(const db::Row& r);
platform::Expected<ChatDto, std::string> map_chat(const db::Row& r);
// A message, or none when it has neither text nor attachments (dropped as empty).
platform::Expected<std::optional<MessageDto>, std::string> map_message(const db::Row& row,
                                                                       SchemaType schema);
// The same into a fresh record `m` (built in place in the caller's list): false when the
// message is empty; `m` holds partial values after an error.
platform::Expected<bool, std::string> map_message_into(const db::Row& row, SchemaType schema,
                                                       MessageDto& m);
platform::Expected<AttachmentDto, std::string> map_attachment(const db::Row& r);
// What a message row that failed to map still tells of where it lies.
UnreadableMessage unreadable_message(const db::Row& row, SchemaType schema);

// A stored message date as a UTC time: seconds for Legacy; for Modern nanoseconds, or
// seconds when its magnitude is below 10^10 (older phones). The current time when it
// falls outside years 0000..9999.
std::chrono::sys_seconds message_date(std::int64_t stored, SchemaType schema);

// The MIME type an attachment row gets: the stored type unless blank, else one from
// the extension of `relative_path`; none without an extension.
std::optional<std::string> attachment_mime_type(const std::optional<std::string>& stored,
                                                std::string_view relative_path);
// The display name: the transfer name unless blank, else the recorded path's last
// component, else "attachment_<rowid>".
std::string attachment_filename(const std::optional<std::string>& transfer_name,
                                const std::optional<std::string>& recorded_path,
                                std::int64_t rowid);

}  // namespace qm::parse
