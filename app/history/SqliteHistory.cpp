// The history in an SQLite file: WAL mode so that readers never wait for the
// writer, every write in an immediate transaction so that two programs never
// write at once (the second waits for the busy timeout, then is told the
// database is locked), and a full sync at each commit.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "app/history/SqlHistory.h"

namespace nerivo::history {

namespace {

SqlProblem ProblemOf(int code) {
  switch (code & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return SqlProblem::None;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return SqlProblem::Locked;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return SqlProblem::ReadOnly;
    case SQLITE_FULL:
      return SqlProblem::Full;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return SqlProblem::Damaged;
    case SQLITE_CANTOPEN:
      return SqlProblem::CannotOpen;
    case SQLITE_IOERR:
      return SqlProblem::Io;
    default:
      return SqlProblem::Other;
  }
}

class SqliteRow : public SqlRow {
 public:
  explicit SqliteRow(sqlite3_stmt* statement) : statement(statement) {}
  bool Null(int column) const override { return sqlite3_column_type(statement, column) == SQLITE_NULL; }
  int64_t Int(int column) const override { return sqlite3_column_int64(statement, column); }
  double Real(int column) const override { return sqlite3_column_double(statement, column); }
  std::string Text(int column) const override {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text == nullptr ? std::string()
                           : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
  }

 private:
  sqlite3_stmt* statement;
};

class SqliteConnection : public SqlConnection {
 public:
  SqliteConnection(sqlite3* db, std::string path) : db(db), path(std::move(path)) {}
  ~SqliteConnection() override {
    for (auto& [sql, prepared] : cache) sqlite3_finalize(prepared.statement);
    sqlite3_close_v2(db);
  }

  bool IsPostgres() const override { return false; }

  SqlError Run(const std::string& sql, const std::vector<SqlValue>& params,
               const std::function<void(const SqlRow&)>& onRow) override {
    Prepared* prepared = Prepare(sql);
    if (prepared == nullptr) return Error(sqlite3_extended_errcode(db));
    sqlite3_stmt* s = prepared->statement;
    int rc = SQLITE_OK;
    for (std::size_t i = 0; i < params.size() && rc == SQLITE_OK; ++i) {
      const int at = i < prepared->index.size() ? prepared->index[i] : 0;
      if (at == 0) continue;
      const SqlValue& v = params[i];
      if (std::holds_alternative<std::nullptr_t>(v)) {
        rc = sqlite3_bind_null(s, at);
      } else if (const auto* n = std::get_if<int64_t>(&v)) {
        rc = sqlite3_bind_int64(s, at, *n);
      } else if (const auto* d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(s, at, *d);
      } else {
        const std::string& t = std::get<std::string>(v);
        rc = sqlite3_bind_text(s, at, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      }
    }
    if (rc == SQLITE_OK) {
      const SqliteRow row(s);
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        if (onRow) onRow(row);
      }
    }
    SqlError error;
    if (rc != SQLITE_DONE) error = Error(rc);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return error;
  }

  SqlError BeginWrite() override { return Plain("BEGIN IMMEDIATE"); }
  SqlError Commit() override { return Plain("COMMIT"); }
  void Rollback() override {
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  int SchemaVersion(SqlError& error) override {
    int version = 0;
    error = Run("PRAGMA user_version", {}, [&](const SqlRow& row) { version = static_cast<int>(row.Int(0)); });
    return version;
  }

  SqlError SetSchemaVersion(int version) override {
    // A pragma takes no parameters; the number is the program's own.
    return Plain("PRAGMA user_version = " + std::to_string(version));
  }

  SqlError Plain(const std::string& sql) {
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? SqlError{} : Error(rc);
  }

 private:
  struct Prepared {
    sqlite3_stmt* statement = nullptr;
    // The bind index of $1, $2, ... (0: not in the statement).
    std::vector<int> index;
  };

  SqlError Error(int rc) const {
    SqlError e{ProblemOf(rc), sqlite3_errmsg(db)};
    if (e.problem == SqlProblem::None) e.problem = SqlProblem::Other;
    // A write that fails for want of room or on a read-only file system is
    // an I/O error to SQLite; the operator is told what it is.
    if (e.problem == SqlProblem::Io || e.problem == SqlProblem::CannotOpen) {
      const int error = sqlite3_system_errno(db);
      if (error == ENOSPC || error == EDQUOT) e.problem = SqlProblem::Full;
      if (error == EROFS || error == EACCES || error == EPERM) e.problem = SqlProblem::ReadOnly;
      // A WAL database whose folder cannot be written cannot be opened at
      // all (its shared-memory file cannot be made): told as read-only.
      const std::size_t slash = path.find_last_of('/');
      const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
      if (access(folder.c_str(), W_OK) != 0 && (errno == EROFS || errno == EACCES)) e.problem = SqlProblem::ReadOnly;
    }
    return e;
  }

  Prepared* Prepare(const std::string& sql) {
    auto found = cache.find(sql);
    if (found != cache.end()) return &found->second;
    if (cache.size() >= 64) {
      for (auto& [text, prepared] : cache) sqlite3_finalize(prepared.statement);
      cache.clear();
    }
    Prepared prepared;
    if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &prepared.statement, nullptr) != SQLITE_OK) {
      sqlite3_finalize(prepared.statement);
      return nullptr;
    }
    const int count = sqlite3_bind_parameter_count(prepared.statement);
    for (int at = 1; at <= count; ++at) {
      const char* name = sqlite3_bind_parameter_name(prepared.statement, at);
      if (name == nullptr || name[0] != '$') continue;
      const int number = std::atoi(name + 1);
      if (number <= 0) continue;
      if (prepared.index.size() < static_cast<std::size_t>(number))
        prepared.index.resize(static_cast<std::size_t>(number));
      prepared.index[static_cast<std::size_t>(number - 1)] = at;
    }
    return &cache.emplace(sql, prepared).first->second;
  }

  sqlite3* db;
  std::string path;
  std::map<std::string, Prepared> cache;
};

// Makes the folders of `path` that are missing; empty or why not.
std::string MakeFolders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return folder + ": " + std::strerror(errno);
  }
  return {};
}

}  // namespace

OpenOutcome OpenSqliteHistory(const std::string& path, const SqliteOptions& options) {
  if (path.empty())
    return OpenOutcome::Refused("Run history: no data folder is known (neither XDG_DATA_HOME nor HOME)");
  if (const std::string problem = MakeFolders(path); !problem.empty()) {
    return OpenOutcome::Refused("Run history " + path + " cannot be made: " + problem);
  }
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const SqlError e{ProblemOf(rc) == SqlProblem::None ? SqlProblem::Other : ProblemOf(rc),
                     raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
    sqlite3_close_v2(raw);
    return OpenOutcome::Refused(ProblemText(path, e));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, options.busyTimeoutMs);
  auto connection = std::make_unique<SqliteConnection>(raw, path);
  // The first read tells a file that is not a database; the journal mode of
  // a read-only file stays as it is (its runs can still be read).
  SqlError e;
  connection->SchemaVersion(e);
  if (e) return OpenOutcome::Refused(ProblemText(path, e));
  connection->Run("PRAGMA journal_mode = WAL", {}, [](const SqlRow&) {});
  connection->Plain("PRAGMA synchronous = FULL");
  connection->Plain("PRAGMA foreign_keys = ON");
  // 16 MB of pages kept: a card-serial index of millions of cards.
  connection->Plain("PRAGMA cache_size = -16384");
  return OpenSqlHistory(std::move(connection), path);
}

}  // namespace nerivo::history
