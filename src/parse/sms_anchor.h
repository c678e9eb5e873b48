#pragma once
// Where a forward read of a Messages database starts: after the service's last
// message row id, unless that id lies beyond every local row (a backup restored from
// another phone), in which case it starts from the beginning.
#include <cstdint>

#include "db/sqlite.h"
#include "error/app_error.h"

namespace qm::parse {

// The service's id, or 0 when this database's highest message row id is below it.
// Fails when the database has no known message table or cannot be read.
Result<std::int64_t> effective_forward_anchor_from_conn(db::Database& conn,
                                                        std::int64_t server_last_id);

}  // namespace qm::parse
