/*
 * Builds, runs and removes a throwaway PostgreSQL cluster for one test. The constructor makes a
 * folder, fills it with initdb, writes the access rules and settings, starts the server and
 * creates the database. Server programs run through RunAs in a child process under the server's
 * user, while SQL goes through libpq on a fresh connection for each call. Start, Stop and Crash
 * keep m_running in step with the server, and the destructor relies on it to decide whether there
 * is something to stop.
 */
#include "support/postgres_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zelmor::test {

namespace {

namespace fs = std::filesystem;

const fs::path BIN = "/usr/lib/postgresql/15/bin";

// A port of 127.0.0.1 that nothing listens on now.
int FreePort() {
    // Binding to port 0 makes the kernel pick a free port, which getsockname then reads back; a
    // failure of either gives 0.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// Closes the connection on leaving the scope; libpq wants PQfinish even after a failed connect.
struct Connection {
    explicit Connection(const std::string& conninfo) : conn(PQconnectdb(conninfo.c_str())) {}
    ~Connection() { PQfinish(conn); }
    PGconn* conn;
};

}  // namespace

std::string PostgresServer::Unavailable() {
    if (!fs::exists(BIN / "initdb") || !fs::exists(BIN / "pg_ctl")) {
        return "PostgreSQL 15's server is not installed (postgresql-15)";
    }
    // The constructor looks up nobody without checking the result, so a test run as root has to
    // ask here first.
    if (geteuid() == 0 && getpwnam("nobody") == nullptr) return "no user nobody to run it as";
    return {};
}

PostgresServer::PostgresServer(bool tcp) : m_tcp(tcp) {
    m_uid = geteuid();
    m_gid = getegid();
    if (m_uid == 0) {
        const passwd* nobody = getpwnam("nobody");
        m_uid = nobody->pw_uid;
        m_gid = nobody->pw_gid;
    }
    const char* tmp = std::getenv("TMPDIR");
    // Only an absolute TMPDIR will do: RunAs changes directory, and libpq takes a host for a
    // socket folder when it begins with a slash. mkdtemp replaces the X's in place.
    std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/zelmor-pg-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    m_dir = pattern;
    // mkdtemp gives the folder to the calling user alone, so as root the server's user could not
    // enter it without this.
    if (chown(m_dir.c_str(), m_uid, m_gid) != 0) throw std::runtime_error("chown");
    // Needed without TCP too, since the name of the socket file contains the port.
    m_port = FreePort();
    m_passFile = m_dir.string() + ".pgpass";
    std::ofstream(m_passFile) << "";
    // libpq ignores a password file that group or others can access.
    fs::permissions(m_passFile, fs::perms::owner_read | fs::perms::owner_write);

    const fs::path data = m_dir / "data";
    EXPECT_EQ(RunAs({(BIN / "initdb").string(), "-D", data.string(), "-U", ADMIN, "-E", "UTF8",
                     "--locale=C", "--no-sync", "--auth=trust"}),
              0)
        << "initdb";
    // The superuser needs no password on the socket; every other login gives its own.
    std::ofstream(data / "pg_hba.conf") << "local all " << ADMIN << " trust\n"
                                        << "local all all scram-sha-256\n"
                                        << "host all all 127.0.0.1/32 scram-sha-256\n";
    // Appended, because the last entry for a setting wins over those initdb wrote. An empty
    // listen_addresses turns TCP off.
    std::ofstream(data / "postgresql.conf", std::ios::app)
        << "listen_addresses = '" << (m_tcp ? "127.0.0.1" : "") << "'\n"
        << "port = " << m_port << "\n"
        << "unix_socket_directories = '" << m_dir.string()
        << "'\n"
        // The test's own processes may crash, the machine does not.
        << "fsync = off\nfull_page_writes = off\n"
        << "max_connections = 60\nshared_buffers = 16MB\n";
    Start();
    Query("CREATE DATABASE zelmor");
}

PostgresServer::~PostgresServer() {
    if (m_running) {
        // The data is about to be deleted, so no orderly shutdown is needed, but -w waits for the
        // server to be gone before its files are.
        RunAs({(BIN / "pg_ctl").string(), "-D", (m_dir / "data").string(), "-m", "immediate", "-w",
               "stop"});
    }
    // The error_code overloads keep a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(m_dir, ec);
    fs::remove(m_passFile, ec);
}

int PostgresServer::RunAs(const std::vector<std::string>& args) const {
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0) {
            // Groups go first: once setuid has given up root, the other two calls would be
            // refused.
            if (setgroups(0, nullptr) != 0 || setgid(m_gid) != 0 || setuid(m_uid) != 0) _exit(126);
        }
        // The server's output goes to its log; a cluster's own messages to nowhere.
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // The server's user may have no access to the directory the test was started in.
        if (chdir(m_dir.c_str()) != 0) _exit(126);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal never looks like success: signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void PostgresServer::Start() {
    // -w returns once the server accepts connections, so a query may follow at once. On failure
    // ASSERT returns early and m_running stays false.
    ASSERT_EQ(RunAs({(BIN / "pg_ctl").string(), "-D", (m_dir / "data").string(), "-l",
                     (m_dir / "log").string(), "-w", "-t", "60", "start"}),
              0)
        << "the server did not start: see " << (m_dir / "log");
    m_running = true;
}

void PostgresServer::Stop() {
    ASSERT_EQ(RunAs({(BIN / "pg_ctl").string(), "-D", (m_dir / "data").string(), "-m", "fast", "-w",
                     "-t", "60", "stop"}),
              0);
    m_running = false;
}

void PostgresServer::Crash() {
    ASSERT_EQ(RunAs({(BIN / "pg_ctl").string(), "-D", (m_dir / "data").string(), "-m", "immediate",
                     "-w", "-t", "60", "stop"}),
              0);
    m_running = false;
}

std::string PostgresServer::Conninfo(const std::string& login) const {
    // No password here: libpq looks it up in the file PGPASSFILE names.
    return "host=" + m_dir.string() + " port=" + std::to_string(m_port) +
           " dbname=zelmor user=" + login;
}

std::string PostgresServer::TcpConninfo(const std::string& login, const std::string& extra) const {
    return "host=127.0.0.1 port=" + std::to_string(m_port) + " dbname=zelmor user=" + login +
           (extra.empty() ? "" : " " + extra);
}

void PostgresServer::AddLogin(const std::string& login, const std::string& role,
                              const std::string& password) {
    Query("CREATE ROLE \"" + login + "\" LOGIN PASSWORD '" + password + "' IN ROLE " + role);
    // The fields are host, port, database, user and password; the wildcards let one line serve
    // both the socket and TCP.
    std::ofstream(m_passFile, std::ios::app) << "*:*:zelmor:" << login << ":" << password << "\n";
}

void PostgresServer::RejectLogin(const std::string& login) {
    // The first line that matches decides.
    const fs::path hba = m_dir / "data" / "pg_hba.conf";
    // The rules are read in full before the file is reopened, as opening it for writing empties
    // it.
    std::string lines;
    {
        std::ifstream in(hba);
        lines.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::ofstream(hba) << "host all \"" << login << "\" 127.0.0.1/32 reject\n" << lines;
    // The rules are checked when a connection is made, so sessions already open carry on.
    Query("SELECT pg_reload_conf()");
}

std::string PostgresServer::Query(const std::string& sql) const {
    // The database zelmor does not exist yet when this statement creates it, so it runs from the
    // postgres one.
    Connection c(sql.rfind("CREATE DATABASE", 0) == 0
                     ? "host=" + m_dir.string() + " port=" + std::to_string(m_port) +
                           " dbname=postgres user=" + ADMIN
                     : Admin());
    EXPECT_EQ(PQstatus(c.conn), CONNECTION_OK) << PQerrorMessage(c.conn);
    // After a failed connect this yields an error status, so the call ends with an empty value and
    // a failed test.
    PGresult* result = PQexec(c.conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        << sql << ": " << PQresultErrorMessage(result);
    std::string value;
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0 && PQnfields(result) > 0)
        value = PQgetvalue(result, 0, 0);
    PQclear(result);
    return value;
}

int64_t PostgresServer::Count(const std::string& where) const {
    // A failed query gives an empty text, which counts as 0.
    return std::atoll(Query("SELECT count(*) FROM zelmor.records WHERE " + where).c_str());
}

std::vector<pid_t> PostgresServer::ToolBackends(const std::string& state) const {
    Connection c(Admin());
    // The state is compared with the wait event type: "Lock" finds the backends waiting for a
    // lock, and an empty one leaves the filter out.
    const std::string sql =
        "SELECT pid FROM pg_stat_activity WHERE application_name = 'zelmor-tptool'" +
        (state.empty() ? std::string() : " AND wait_event_type = '" + state + "'");
    PGresult* result = PQexec(c.conn, sql.c_str());
    std::vector<pid_t> pids;
    // The status is part of the loop's condition, so a failed query returns an empty list.
    for (int i = 0; PQresultStatus(result) == PGRES_TUPLES_OK && i < PQntuples(result); ++i)
        pids.push_back(static_cast<pid_t>(std::atoi(PQgetvalue(result, i, 0))));
    PQclear(result);
    return pids;
}

}  // namespace zelmor::test
