// The history on a PostgreSQL server, for a line of stations that share one
// history. Writes take a transaction-wide advisory lock, so that the schema
// is brought up to date by one station only and runs go in one at a time.
// The connection string's password never leaves this file: every message
// names the server with the password masked.
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>

#include "app/history/SqlHistory.h"

namespace nerivo::history {

namespace {

// The number of the advisory lock the program's writers share.
constexpr const char* kWriteLock = "SELECT pg_advisory_xact_lock(5150201)";

SqlProblem ProblemOf(const char* state) {
  if (state == nullptr) return SqlProblem::Connection;
  const std::string code = state;
  if (code == "53100") return SqlProblem::Full;
  if (code == "25006" || code == "42501") return SqlProblem::ReadOnly;
  if (code == "55P03" || code == "40P01" || code == "40001") return SqlProblem::Locked;
  if (code.rfind("08", 0) == 0 || code.rfind("57P", 0) == 0) return SqlProblem::Connection;
  if (code.rfind("XX", 0) == 0) return SqlProblem::Damaged;
  if (code.rfind("58", 0) == 0 || code.rfind("53", 0) == 0) return SqlProblem::Io;
  return SqlProblem::Other;
}

std::string OneLine(const char* message) {
  std::string text = message == nullptr ? "" : message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

class PgRow : public SqlRow {
 public:
  PgRow(PGresult* result, int row) : result(result), row(row) {}
  bool Null(int column) const override { return PQgetisnull(result, row, column) != 0; }
  int64_t Int(int column) const override { return std::strtoll(PQgetvalue(result, row, column), nullptr, 10); }
  double Real(int column) const override { return std::strtod(PQgetvalue(result, row, column), nullptr); }
  std::string Text(int column) const override {
    return std::string(PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column)));
  }

 private:
  PGresult* result;
  int row;
};

class PostgresConnection : public SqlConnection {
 public:
  PostgresConnection(PGconn* conn, std::string connection) : conn(conn), connection(std::move(connection)) {}
  ~PostgresConnection() override { PQfinish(conn); }

  bool IsPostgres() const override { return true; }

  SqlError Run(const std::string& sql, const std::vector<SqlValue>& params,
               const std::function<void(const SqlRow&)>& onRow) override {
    // A server restarted since the last statement: one new try to connect,
    // outside a transaction only.
    if (PQstatus(conn) == CONNECTION_BAD && !inTransaction) PQreset(conn);
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const SqlValue& v = params[i];
      if (std::holds_alternative<std::nullptr_t>(v)) continue;
      if (const auto* n = std::get_if<int64_t>(&v)) {
        texts[i] = std::to_string(*n);
      } else if (const auto* d = std::get_if<double>(&v)) {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.17g", *d);
        texts[i] = buffer;
      } else {
        texts[i] = std::get<std::string>(v);
      }
      values[i] = texts[i].c_str();
    }
    PGresult* result =
        PQexecParams(conn, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), nullptr, nullptr, 0);
    SqlError error;
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK) {
      const int rows = PQntuples(result);
      for (int r = 0; r < rows && onRow; ++r) onRow(PgRow(result, r));
    } else if (status != PGRES_COMMAND_OK) {
      error = ErrorOf(result);
    }
    PQclear(result);
    return error;
  }

  SqlError BeginWrite() override {
    SqlError e = Run("BEGIN", {}, {});
    if (e) return e;
    inTransaction = true;
    e = Run(kWriteLock, {}, {});
    if (e) Rollback();
    return e;
  }

  SqlError Commit() override {
    SqlError e = Run("COMMIT", {}, {});
    inTransaction = false;
    return e;
  }

  void Rollback() override {
    if (PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) != PQTRANS_IDLE) {
      PQclear(PQexec(conn, "ROLLBACK"));
    }
    inTransaction = false;
  }

  int SchemaVersion(SqlError& error) override {
    int version = 0;
    bool exists = false;
    error = Run("SELECT to_regclass('schema_version') IS NOT NULL", {},
                [&](const SqlRow& row) { exists = row.Text(0) == "t"; });
    if (!error && exists) {
      error = Run("SELECT version FROM schema_version", {},
                  [&](const SqlRow& row) { version = static_cast<int>(row.Int(0)); });
    }
    return version;
  }

  SqlError SetSchemaVersion(int version) override {
    SqlError e = Run("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", {}, {});
    if (!e) e = Run("DELETE FROM schema_version", {}, {});
    if (!e) e = Run("INSERT INTO schema_version (version) VALUES ($1)", {static_cast<int64_t>(version)}, {});
    return e;
  }

 private:
  SqlError ErrorOf(const PGresult* result) const {
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string message = OneLine(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn));
    SqlError e{ProblemOf(state), MaskPasswordIn(message.empty() ? OneLine(PQerrorMessage(conn)) : message, connection)};
    if (PQstatus(conn) == CONNECTION_BAD) e.problem = SqlProblem::Connection;
    return e;
  }

  PGconn* conn;
  std::string connection;
  bool inTransaction = false;
};

void Quiet(void*, const char*) {}

}  // namespace

OpenOutcome OpenPostgresHistory(const std::string& connection) {
  const std::string where = MaskPassword(connection);
  // A server that does not answer is given up after 10 s, and one that
  // stops answering mid-statement after 30 s, unless the connection string
  // says otherwise (its values come after, and win).
  const char* keywords[] = {"connect_timeout", "tcp_user_timeout", "dbname", nullptr};
  const char* values[] = {"10", "30000", connection.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (conn == nullptr) return OpenOutcome::Refused("Run history " + where + " cannot be reached (out of memory)");
  if (PQstatus(conn) != CONNECTION_OK) {
    const SqlError e{SqlProblem::Connection, MaskPasswordIn(OneLine(PQerrorMessage(conn)), connection)};
    PQfinish(conn);
    return OpenOutcome::Refused(ProblemText(where, e));
  }
  // The server's notices ("relation exists, skipping") are not the
  // operator's business.
  PQsetNoticeProcessor(conn, Quiet, nullptr);
  auto db = std::make_unique<PostgresConnection>(conn, connection);
  db->Run("SET extra_float_digits = 3", {}, {});
  return OpenSqlHistory(std::move(db), where);
}

}  // namespace nerivo::history
