#pragma once
// Turns a parse result into conversation upload records: groups messages by
// conversation key, names conversations and senders, keeps only attachment references
// whose file was copied and whose type is allowed, and drops messages left empty.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "parse/contact_resolver.h"
#include "parse/models.h"

namespace qm::parse {

using HandleTable = std::unordered_map<std::int64_t, std::string>;   // handle row id -> identifier
using ChatTable = std::unordered_map<std::int64_t, const ChatDto*>;  // chat row id -> chat
using AttachmentTable = std::unordered_map<std::int64_t, const AttachmentDto*>;

HandleTable make_handle_table(const std::vector<HandleEntry>& handles);
ChatTable make_chat_table(const std::vector<ChatDto>& chats);

std::vector<ConversationUpload> transform(const std::vector<MessageDto>& messages,
                                          const std::vector<HandleEntry>& handles,
                                          const std::vector<ChatDto>& chats,
                                          const std::vector<AttachmentDto>& attachments,
                                          const ContactResolver& contacts);

// The same, consuming `messages`: each message's text moves into its upload record and
// the rest of its storage goes once its conversation is done, and each conversation is
// handed to `emit` as soon as it is complete (in the order `transform` lists them), so
// the parsed messages and the upload records are never both whole in memory.
void transform_each(std::vector<MessageDto>&& messages, const std::vector<HandleEntry>& handles,
                    const std::vector<ChatDto>& chats,
                    const std::vector<AttachmentDto>& attachments, const ContactResolver& contacts,
                    const std::function<void(ConversationUpload&&)>& emit);

// The chat's identifier, "chat_<id>" for an unknown chat, the handle's identifier for
// a message in no chat, else "handle_<id>".
std::string conversation_key(const MessageDto& m, const ChatTable& chats,
                             const HandleTable& handles);

// `messages` sorted oldest first (may be empty).
std::string resolve_conversation_name(const ChatDto* chat,
                                      const std::vector<const MessageDto*>& messages,
                                      const HandleTable& handles, const ContactResolver& contacts);

// Absent, or only white space and U+FFFC.
bool is_content_effectively_empty(const std::optional<std::string>& text);

// Images and audio by extension of `filename` or by MIME type; no video, no documents.
bool is_allowed_imessage_attachment(const std::optional<std::string>& mime_type,
                                    std::string_view filename);

// "image", "video", "audio" or "document" by MIME type alone.
std::string media_type_for(const std::optional<std::string>& mime_type);

}  // namespace qm::parse
