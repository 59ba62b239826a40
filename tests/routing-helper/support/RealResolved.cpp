#include "support/RealResolved.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "routing-helper/Descriptor.h"
#include "support/SocketHandOver.h"

namespace kiv::routing::test {

namespace {

using namespace std::chrono_literals;

constexpr const char *busSocket = "/run/dbus/system_bus_socket";
constexpr const char *dbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char *account = "systemd-resolve";

struct CommandResult
{
    int status = -1;
    std::string output;
};

/// Runs a shell command line made of fixed words and quoted paths; its output and exit status.
CommandResult run(const std::string &command)
{
    CommandResult result;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, count);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string quoted(const std::string &path)
{
    std::string text = "'";
    for (const char character : path) {
        text += character == '\'' ? std::string("'\\''") : std::string(1, character);
    }
    return text + "'";
}

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms); // polling interval of a condition with a deadline
    }
    return true;
}

bool accepts(const char *path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    const Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return socket &&
           ::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

void stop(pid_t &process)
{
    if (process <= 0) {
        return;
    }
    ::kill(process, SIGTERM);
    if (!waitForExit(process, 5s)) {
        ::kill(process, SIGKILL);
        waitForExit(process, 5s);
    }
    process = -1;
}

/// The numeric id of `name` in an /etc/passwd or /etc/group text, if it is there.
std::optional<unsigned> idOf(const std::string &table, const std::string &name)
{
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            const std::size_t start = line.find(':', name.size() + 1) + 1;
            return static_cast<unsigned>(std::stoul(line.substr(start)));
        }
    }
    return std::nullopt;
}

std::set<unsigned> idsIn(const std::string &table)
{
    std::set<unsigned> ids;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second != std::string::npos) {
            ids.insert(static_cast<unsigned>(std::strtoul(line.c_str() + second + 1, nullptr, 10)));
        }
    }
    return ids;
}

std::string busConfiguration(const std::string &policyFolder)
{
    // The system bus's default policy (deny unless a service's policy file allows) with nothing
    // but resolved's policy file added.
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <includedir>)" +
           policyFolder + R"(</includedir>
</busconfig>
)";
}

pid_t spawnLogged(const std::string &program, std::vector<std::string> arguments,
                  std::vector<std::string> environment, const std::string &log)
{
    const Descriptor output(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    SocketHandOver start(program, std::move(arguments), {}, std::move(environment));
    return start.spawn(std::nullopt, output.get());
}

} // namespace

std::optional<std::string> RealResolved::package(std::string &whyNot)
{
    static const std::pair<std::optional<std::string>, std::string> fetched = [] {
        const TemporaryFolder folder;
        const CommandResult result =
            run(quoted(KIV_FETCH_RESOLVED_SCRIPT) + " --cached-only 2>" + quoted(folder / "fetch.log"));
        const std::string path = result.output.substr(0, result.output.find('\n'));
        if (result.status != 0 || path.empty()) {
            return std::pair<std::optional<std::string>, std::string>{
                std::nullopt, "systemd-resolved is not available: " + readFile(folder / "fetch.log")};
        }
        return std::pair<std::optional<std::string>, std::string>{path, ""};
    }();
    whyNot = fetched.second;
    return fetched.first;
}

std::unique_ptr<RealResolved> RealResolved::start(std::string &whyNot)
{
    if (!isIsolated()) {
        whyNot = "needs root for private network and mount namespaces";
        return nullptr;
    }
    std::unique_ptr<RealResolved> resolved(new RealResolved());
    if (!resolved->launch(whyNot)) {
        return nullptr;
    }
    return resolved;
}

bool RealResolved::launch(std::string &whyNot)
{
    const std::optional<std::string> fetched = package(whyNot);
    if (!fetched) {
        return false;
    }
    m_package = *fetched;
    if (::access(dbusDaemon, X_OK) != 0) {
        whyNot = "dbus-daemon is not installed (scripts/install-deps.sh installs it)";
        return false;
    }

    m_run.emplace("/run");
    std::string passwd = readFile("/etc/passwd");
    std::string group = readFile("/etc/group");
    if (!idOf(passwd, account) || !idOf(group, account)) {
        const std::set<unsigned> users = idsIn(passwd);
        const std::set<unsigned> groups = idsIn(group);
        unsigned id = 999;
        while (users.contains(id) || groups.contains(id)) {
            --id;
        }
        if (!idOf(passwd, account)) {
            passwd += std::string(account) + ":x:" + std::to_string(id) + ":" + std::to_string(id) +
                      ":systemd Resolver:/:/usr/sbin/nologin\n";
        }
        if (!idOf(group, account)) {
            group += std::string(account) + ":x:" + std::to_string(id) + ":\n";
        }
        writeFile(m_folder / "passwd", passwd);
        writeFile(m_folder / "group", group);
        m_accounts.push_back(std::make_unique<BindMount>(m_folder / "passwd", "/etc/passwd"));
        m_accounts.push_back(std::make_unique<BindMount>(m_folder / "group", "/etc/group"));
    }
    for (const char *folder : {"/run/dbus", "/run/systemd", "/run/systemd/resolve"}) {
        ::mkdir(folder, 0755);
    }
    if (::chown("/run/systemd/resolve", *idOf(passwd, account), *idOf(group, account)) != 0) {
        whyNot = "could not hand /run/systemd/resolve to " + std::string(account);
        return false;
    }

    writeFile(m_folder / "bus.conf", busConfiguration(m_package + "/usr/share/dbus-1/system.d"));
    m_bus = spawnLogged(dbusDaemon, {"--config-file=" + (m_folder / "bus.conf"), "--nofork", "--nopidfile"},
                        {}, m_folder / "bus.log");
    if (!waitUntil([] { return accepts(busSocket); }, 10s)) {
        whyNot = "the private system bus did not start: " + readFile(m_folder / "bus.log");
        return false;
    }
    m_resolved = spawnLogged(m_package + "/lib/systemd/systemd-resolved", {}, {"SYSTEMD_LOG_LEVEL=debug"},
                             m_folder / "resolved.log");
    const std::string status = quoted(m_package + "/usr/bin/resolvectl") + " status >/dev/null 2>&1";
    if (!waitUntil([&] { return run(status).status == 0; }, 20s)) {
        whyNot = "systemd-resolved did not start: " + log();
        return false;
    }
    return true;
}

RealResolved::~RealResolved()
{
    stop(m_resolved);
    stop(m_bus);
}

std::string RealResolved::query(const std::string &name) const
{
    return run(quoted(m_package + "/usr/bin/resolvectl") + " query -t A --cache=no --legend=no " +
               quoted(name) + " 2>&1")
        .output;
}

std::string RealResolved::log() const
{
    return exists(m_folder / "resolved.log") ? readFile(m_folder / "resolved.log") : std::string();
}

} // namespace kiv::routing::test
