#include "parse/sms_statements.h"

#include <gtest/gtest.h>

namespace qm::parse {
namespace {

// The statements as the reader has always sent them, word for word.
constexpr const char* kModernMessages =
    "SELECT m.ROWID, m.date, m.text, m.attributedBody, m.subject, m.is_from_me, m.handle_id, "
    "cmj.chat_id, "
    "GROUP_CONCAT(maj.attachment_id) as attachment_ids, m.guid "
    "FROM message m "
    "LEFT JOIN chat_message_join cmj ON m.ROWID = cmj.message_id "
    "LEFT JOIN message_attachment_join maj ON m.ROWID = maj.message_id "
    "WHERE m.ROWID > ?1 "
    "AND (?2 = 0 OR m.date >= ?2) "
    "AND (?4 = 0 OR m.date > ?4) "
    "AND (   (?3 = 0 AND ?5 = 0) "
    "OR (?5 != 0 AND (m.date IS NULL OR m.date <= ?5)) "
    "OR (?3 != 0 AND m.ROWID < ?3)) "
    "AND (m.text IS NOT NULL OR m.attributedBody IS NOT NULL) "
    "AND COALESCE(m.item_type, 0) = 0 "
    "AND COALESCE(m.associated_message_type, 0) = 0 "
    "GROUP BY m.ROWID "
    "ORDER BY m.ROWID ASC";

constexpr const char* kLegacyMessagesTwoChats =
    "SELECT ZMESSAGE.ZROWID, ZMESSAGE.ZDATE, ZMESSAGE.ZTEXT, ZMESSAGE.ZATTRIBUTEDBODY, "
    "ZMESSAGE.ZSUBJECT, "
    "ZMESSAGE.ZISFROMME, ZMESSAGE.ZHANDLEID, ZCHATMESSAGEJOIN.ZCHAT, "
    "GROUP_CONCAT(ZMESSAGEATTACHMENTJOIN.ZATTACHMENT) as attachment_ids, NULL "
    "FROM ZMESSAGE "
    "LEFT JOIN ZCHATMESSAGEJOIN ON ZMESSAGE.ZROWID = ZCHATMESSAGEJOIN.ZMESSAGE "
    "LEFT JOIN ZMESSAGEATTACHMENTJOIN ON ZMESSAGE.ZROWID = ZMESSAGEATTACHMENTJOIN.ZMESSAGE "
    "WHERE ZMESSAGE.ZROWID > ?1 "
    "AND (?2 = 0 OR ZMESSAGE.ZDATE >= ?2) "
    "AND (?4 = 0 OR ZMESSAGE.ZDATE > ?4) "
    "AND (   (?3 = 0 AND ?5 = 0) "
    "OR (?5 != 0 AND (ZMESSAGE.ZDATE IS NULL OR ZMESSAGE.ZDATE <= ?5)) "
    "OR (?3 != 0 AND ZMESSAGE.ZROWID < ?3)) "
    "AND (ZMESSAGE.ZTEXT IS NOT NULL OR ZMESSAGE.ZATTRIBUTEDBODY IS NOT NULL) "
    "AND COALESCE(ZMESSAGE.ZITEMTYPE, 0) = 0 "
    "AND COALESCE(ZMESSAGE.ZASSOCIATEDMESSAGETYPE, 0) = 0 "
    "AND ZMESSAGE.ZROWID IN ( SELECT ZCHATMESSAGEJOIN_f.ZMESSAGE FROM ZCHATMESSAGEJOIN "
    "ZCHATMESSAGEJOIN_f INNER JOIN "
    "ZCHAT c_f ON ZCHATMESSAGEJOIN_f.ZCHAT = c_f.ZROWID WHERE c_f.ZCHATIDENTIFIER IN (?6, ?7) ) "
    "GROUP BY ZMESSAGE.ZROWID "
    "ORDER BY ZMESSAGE.ZROWID ASC";

constexpr const char* kModernChatFilterOne =
    "AND m.ROWID IN ( SELECT cmj_f.message_id FROM chat_message_join cmj_f INNER JOIN chat c_f ON "
    "cmj_f.chat_id = "
    "c_f.ROWID WHERE c_f.chat_identifier IN (?6) ) ";

constexpr const char* kModernAttachments =
    "SELECT DISTINCT a.ROWID, a.filename, a.transfer_name, a.total_bytes, a.mime_type "
    "FROM attachment a "
    "INNER JOIN message_attachment_join maj ON a.ROWID = maj.attachment_id "
    "INNER JOIN message m ON maj.message_id = m.ROWID "
    "WHERE m.ROWID > ?1 "
    "AND (?2 = 0 OR m.date >= ?2) "
    "AND (?4 = 0 OR m.date > ?4) "
    "AND (   (?3 = 0 AND ?5 = 0) "
    "OR (?5 != 0 AND (m.date IS NULL OR m.date <= ?5)) "
    "OR (?3 != 0 AND m.ROWID < ?3)) "
    "AND (m.text IS NOT NULL OR m.attributedBody IS NOT NULL) "
    "AND COALESCE(m.item_type, 0) = 0 "
    "AND COALESCE(m.associated_message_type, 0) = 0 "
    "AND (a.mime_type IS NULL OR a.mime_type NOT LIKE 'video/%')";

constexpr const char* kLegacyAttachments =
    "SELECT DISTINCT ZATTACHMENT.ZROWID, ZATTACHMENT.ZFILENAME, ZATTACHMENT.ZTRANSFERNAME, "
    "ZATTACHMENT.ZTOTALBYTES, "
    "ZATTACHMENT.ZMIMETYPE "
    "FROM ZATTACHMENT "
    "INNER JOIN ZMESSAGEATTACHMENTJOIN ON ZATTACHMENT.ZROWID = ZMESSAGEATTACHMENTJOIN.ZATTACHMENT "
    "INNER JOIN ZMESSAGE ON ZMESSAGEATTACHMENTJOIN.ZMESSAGE = ZMESSAGE.ZROWID "
    "WHERE ZMESSAGE.ZROWID > ?1 "
    "AND (?2 = 0 OR ZMESSAGE.ZDATE >= ?2) "
    "AND (?4 = 0 OR ZMESSAGE.ZDATE > ?4) "
    "AND (   (?3 = 0 AND ?5 = 0) "
    "OR (?5 != 0 AND (ZMESSAGE.ZDATE IS NULL OR ZMESSAGE.ZDATE <= ?5)) "
    "OR (?3 != 0 AND ZMESSAGE.ZROWID < ?3)) "
    "AND (ZMESSAGE.ZTEXT IS NOT NULL OR ZMESSAGE.ZATTRIBUTEDBODY IS NOT NULL) "
    "AND COALESCE(ZMESSAGE.ZITEMTYPE, 0) = 0 "
    "AND COALESCE(ZMESSAGE.ZASSOCIATEDMESSAGETYPE, 0) = 0 "
    "AND (ZATTACHMENT.ZMIMETYPE IS NULL OR ZATTACHMENT.ZMIMETYPE NOT LIKE 'video/%')";

constexpr const char* kModernBreakdown =
    "SELECT COALESCE(item_type, 0), COALESCE(associated_message_type, 0), CASE WHEN text IS NOT "
    "NULL OR "
    "attributedBody IS NOT NULL THEN 1 ELSE 0 END, COALESCE(is_from_me, 0) FROM message "
    "WHERE "
    "ROWID > ?1 AND (?2 = 0 OR date >= ?2)";
constexpr const char* kLegacyBreakdown =
    "SELECT COALESCE(ZITEMTYPE, 0), COALESCE(ZASSOCIATEDMESSAGETYPE, 0), CASE WHEN ZTEXT IS NOT "
    "NULL OR "
    "ZATTRIBUTEDBODY IS NOT NULL THEN 1 ELSE 0 END, COALESCE(ZISFROMME, 0) FROM ZMESSAGE "
    "WHERE "
    "ZROWID > ?1 AND (?2 = 0 OR ZDATE >= ?2)";

TEST(SmsStatements, AssembledTextsAreTheReadersStatements) {
  EXPECT_EQ(sms_sql::messages(SchemaType::Modern), kModernMessages);
  EXPECT_EQ(sms_sql::messages(SchemaType::Legacy, 2), kLegacyMessagesTwoChats);
  const std::string one = sms_sql::messages(SchemaType::Modern, 1);
  const std::string plain = kModernMessages;
  const auto at = plain.find("GROUP BY");
  EXPECT_EQ(one, plain.substr(0, at) + kModernChatFilterOne + plain.substr(at));
  EXPECT_EQ(sms_sql::attachments(SchemaType::Modern), kModernAttachments);
  EXPECT_EQ(sms_sql::attachments(SchemaType::Legacy), kLegacyAttachments);
  EXPECT_EQ(sms_sql::breakdown(SchemaType::Modern), kModernBreakdown);
  EXPECT_EQ(sms_sql::breakdown(SchemaType::Legacy), kLegacyBreakdown);
}

TEST(SmsStatements, ChatFilterNamesOneParameterPerChat) {
  const std::string sql = sms_sql::messages(SchemaType::Modern, 500);
  EXPECT_NE(sql.find("IN (?6, ?7, "), std::string::npos);
  EXPECT_NE(sql.find(", ?505) ) GROUP BY"), std::string::npos);
  EXPECT_EQ(sql.find("?506"), std::string::npos);
}

TEST(SmsStatements, RecentlyDeletedMessagesLeftOutOfTheCurrentShapeOnly) {
  const std::string skip =
      "AND m.ROWID NOT IN (SELECT message_id FROM chat_recoverable_message_join) ";
  std::string want = kModernMessages;
  want.insert(want.find("GROUP BY"), skip);
  EXPECT_EQ(sms_sql::messages(SchemaType::Modern, 0, true), want);
  EXPECT_EQ(sms_sql::messages(SchemaType::Modern, 0, false), kModernMessages);
  // Before the chat filter, so the filtered read drops them as well.
  const std::string filtered = sms_sql::messages(SchemaType::Modern, 2, true);
  EXPECT_LT(filtered.find(skip), filtered.find("AND m.ROWID IN ( SELECT cmj_f.message_id"));
  EXPECT_NE(sms_sql::attachments(SchemaType::Modern, true).find(skip), std::string::npos);
  EXPECT_EQ(sms_sql::attachments(SchemaType::Modern, false).find("chat_recoverable"),
            std::string::npos);
  EXPECT_EQ(sms_sql::messages(SchemaType::Legacy, 0, true), sms_sql::messages(SchemaType::Legacy));
  EXPECT_EQ(sms_sql::attachments(SchemaType::Legacy, true),
            sms_sql::attachments(SchemaType::Legacy));
}

}  // namespace
}  // namespace qm::parse
