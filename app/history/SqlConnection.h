// What the history's queries need of a database connection, so that one set
// of queries serves SQLite and PostgreSQL. Statements number their
// parameters $1, $2, ... (both databases read that form); values are always
// bound, never written into the statement's text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace nerivo::history {

using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

class SqlRow {
 public:
  virtual ~SqlRow() = default;
  virtual bool Null(int column) const = 0;
  virtual int64_t Int(int column) const = 0;
  virtual double Real(int column) const = 0;
  virtual std::string Text(int column) const = 0;
};

// Why a statement failed, sorted so that the operator is told in words.
enum class SqlProblem { None, Locked, ReadOnly, Full, Damaged, CannotOpen, Io, Connection, Other };

struct SqlError {
  SqlProblem problem = SqlProblem::None;
  std::string detail;  // the database's own message

  explicit operator bool() const { return problem != SqlProblem::None; }
};

class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  virtual bool IsPostgres() const = 0;
  // Runs one statement, `onRow` for each row it gives.
  virtual SqlError Run(const std::string& sql, const std::vector<SqlValue>& params,
                       const std::function<void(const SqlRow&)>& onRow = {}) = 0;
  // Opens the transaction that writes: on SQLite it waits for the write lock
  // (busy timeout) and fails as Locked when another program keeps it.
  virtual SqlError BeginWrite() = 0;
  virtual SqlError Commit() = 0;
  virtual void Rollback() = 0;
  virtual int SchemaVersion(SqlError& error) = 0;
  // Inside the write transaction.
  virtual SqlError SetSchemaVersion(int version) = 0;
};

// The schema's statements for each version step, by database.
std::vector<std::string> MigrationTo(int version, bool postgres);

}  // namespace nerivo::history
