// The history's tables and queries on either database.
#pragma once

#include <memory>
#include <string>

#include "app/history/HistoryStore.h"
#include "app/history/SqlConnection.h"

namespace nerivo::history {

// Brings the schema up to kSchemaVersion and wraps the connection; on a
// failure the store is null and the error says why, in words.
OpenOutcome OpenSqlHistory(std::unique_ptr<SqlConnection> connection, const std::string& where);

// "Run history <where> is locked by another program (...)" and the like.
std::string ProblemText(const std::string& where, const SqlError& error);

}  // namespace nerivo::history
