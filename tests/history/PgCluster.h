// A throw-away PostgreSQL cluster for the history tests: initdb into a
// temporary folder, the server on a Unix socket in that folder (no TCP), and
// stopped and removed at the end. PostgreSQL refuses to run as root: run as
// root, the cluster belongs to the unprivileged user "nobody".
#pragma once

#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace nerivo::history::test {

class PgCluster {
 public:
  // Empty when the cluster runs, else why not (the tests then skip).
  const std::string& Problem() const { return problem; }
  const std::string& SocketFolder() const { return folder; }

  PgCluster() {
    bin = ServerBinaries();
    if (bin.empty()) {
      problem = "the PostgreSQL server is not installed (Debian's postgresql package; scripts/setup.sh installs it)";
      return;
    }
    char pattern[] = "/tmp/nerivo-pg-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      problem = "no temporary folder";
      return;
    }
    folder = pattern;
    chmod(folder.c_str(), 0755);
    if (geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      if (nobody == nullptr || chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
        problem = "running as root, and the folder cannot be given to the user nobody";
        return;
      }
      as = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    }
    const std::string data = folder + "/data";
    if (!Shell(as + bin + "/initdb -D " + data + " -U nerivo --auth=trust -E UTF8 --no-sync >" + folder +
               "/initdb.log 2>&1")) {
      problem = "initdb failed; see " + folder + "/initdb.log";
      return;
    }
    if (!Shell(as + bin + "/pg_ctl -D " + data + " -l " + folder + "/server.log -w -o \"-k " + folder +
               " -c listen_addresses='' -p 5432 -c fsync=off\" start >/dev/null 2>&1")) {
      problem = "the server did not start; see " + folder + "/server.log";
      return;
    }
    started = true;
  }

  ~PgCluster() {
    if (started) Shell(as + bin + "/pg_ctl -D " + folder + "/data -m immediate -w stop >/dev/null 2>&1");
    if (!folder.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  }

  // A connection string for database `name` (which CreateDatabase makes).
  std::string Connection(const std::string& name, const std::string& password = "") const {
    return "postgresql://nerivo" + (password.empty() ? std::string() : ":" + password) + "@/" + name +
           "?host=" + folder + "&port=5432";
  }

  bool CreateDatabase(const std::string& name) const {
    return Shell(as + bin + "/createdb -h " + folder + " -p 5432 -U nerivo " + name + " >/dev/null 2>&1");
  }

  // psql for the tests' own checks; true when it ran without error.
  bool Psql(const std::string& database, const std::string& sql) const {
    return Shell(bin + "/psql -h " + folder + " -p 5432 -U nerivo -d " + database + " -v ON_ERROR_STOP=1 -q -c \"" +
                 sql + "\" >/dev/null 2>&1");
  }

 private:
  static bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

  // The newest /usr/lib/postgresql/*/bin with initdb in it.
  static std::string ServerBinaries() {
    glob_t found{};
    std::string newest;
    if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &found) == 0) {
      for (std::size_t i = 0; i < found.gl_pathc; ++i) newest = found.gl_pathv[i];
    }
    globfree(&found);
    return newest.empty() ? newest : newest.substr(0, newest.size() - std::string("/initdb").size());
  }

  std::string bin;
  std::string as;
  std::string folder;
  std::string problem;
  bool started = false;
};

}  // namespace nerivo::history::test
