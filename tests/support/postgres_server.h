// A PostgreSQL 15 server of the test's own (Debian's postgresql-15): a cluster made with
// initdb in a temporary folder, listening on a Unix socket there (and on a free port of
// 127.0.0.1 when asked), with the central record's database, and removed at the end.
// initdb refuses to run as root, as CI runs: the server then runs as the user nobody.
#pragma once

#include <libpq-fe.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zelmor::test {

class PostgresServer {
public:
    // Empty when a server can run here; else why not (a test then skips).
    static std::string Unavailable();

    // Made and started, with the database "zelmor"; with `tcp` also on 127.0.0.1.
    explicit PostgresServer(bool tcp = false);
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    void Start();
    void Stop();  // as a clean shutdown does: sessions end, the server is gone
    // As a crash does (pg_ctl stop -m immediate): every server process quits at once, and
    // what its memory held and no file did is lost; the next Start recovers from the WAL.
    void Crash();
    bool Running() const { return m_running; }

    // The connection string of a login: over the socket, or over TCP.
    std::string Conninfo(const std::string& login) const;
    std::string TcpConninfo(const std::string& login, const std::string& extra = "") const;
    // The superuser's, which needs no password.
    std::string Admin() const { return Conninfo(ADMIN); }

    // A login of a station (a member of zelmor_station) or of a reader (zelmor_reader),
    // with a password, which goes into PassFile(). The roles exist once `central init`
    // has made them.
    void AddLogin(const std::string& login, const std::string& role, const std::string& password);
    // The server's hba rejects the login over TCP from now on.
    void RejectLogin(const std::string& login);
    // A password file (PGPASSFILE) with every login's password.
    std::string PassFile() const { return m_passFile.string(); }

    // A statement as the superuser; its first value (empty for none). Fails the test on
    // an error.
    std::string Query(const std::string& sql) const;
    int64_t Count(const std::string& where = "true") const;

    // The server processes serving the tool's connections (application zelmor-tptool).
    std::vector<pid_t> ToolBackends(const std::string& state = "") const;

    static constexpr const char* ADMIN = "zelmor_admin";

private:
    // Runs a program of the server's as the server's user; its exit status.
    int RunAs(const std::vector<std::string>& args) const;

    std::filesystem::path m_dir;
    std::filesystem::path m_passFile;
    int m_port = 0;
    bool m_tcp = false;
    bool m_running = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

}  // namespace zelmor::test
