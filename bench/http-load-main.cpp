// A load client for answers that end with their connection: every request on a new connection,
// read to the end in large pieces, so that a large file costs the client little more than the copy
// of its bytes (wrk reads 8 KB a call, and at 10 MB a request it is the bound long before the
// server is). Takes wrk's options and prints the lines of wrk's report that bench/static-server.sh
// reads, so the script can load a server with either.
//   kiv-bench-http-load -t <threads> -c <connections> -d <seconds>s [--timeout <seconds>s] [--latency]
//                       [-H <header>]... http://127.0.0.1:<port>/<path>
// Every request asks for "Connection: close"; an answer counts once its connection has ended with
// a 2xx or 3xx status and as many body bytes as its Content-Length announced.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

/// Large enough that a 10 MB answer takes some tens of reads, small enough to stay in the cache.
constexpr std::size_t readSize = 256 * 1024;
constexpr std::size_t largestHead = 16 * 1024;

struct Options
{
    int threads = 2;
    int connections = 10;
    double seconds = 10;
    double timeoutSeconds = 30;
    std::vector<std::string> headers;
    sockaddr_in address{};
    std::string hostHeader;
    std::string path;
};

struct Counts
{
    std::uint64_t requests = 0;
    std::uint64_t bytes = 0;
    std::uint64_t connectErrors = 0;
    std::uint64_t readErrors = 0;
    std::uint64_t writeErrors = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t otherStatus = 0;
    std::vector<double> latencies; ///< microseconds, one per answer counted
};

struct Connection
{
    int socket = -1;
    bool sent = false;
    Clock::time_point started;
    std::string head;
    bool headDone = false;
    int status = 0;
    std::int64_t expected = -1; ///< the whole answer's bytes once its head is read
    std::int64_t received = 0;
};

double seconds(std::string_view text)
{
    double value = std::atof(std::string(text).c_str());
    if (text.ends_with("ms")) {
        value /= 1000;
    } else if (text.ends_with("m")) {
        value *= 60;
    }
    return value;
}

/// "http://127.0.0.1:8080/path": an IPv4 address only, which is all the benchmark asks for.
bool parseUrl(std::string_view url, Options &options)
{
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) {
        return false;
    }
    url.remove_prefix(scheme.size());
    const std::size_t slash = url.find('/');
    const std::string_view authority = url.substr(0, slash);
    options.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    const std::size_t colon = authority.rfind(':');
    const std::string host(authority.substr(0, colon));
    const int port =
        colon == std::string_view::npos ? 80 : std::atoi(std::string(authority.substr(colon + 1)).c_str());
    options.address.sin_family = AF_INET;
    options.address.sin_port = htons(static_cast<std::uint16_t>(port));
    options.hostHeader = std::string(authority);
    return port > 0 && port < 65'536 && inet_pton(AF_INET, host.c_str(), &options.address.sin_addr) == 1;
}

std::string requestText(const Options &options)
{
    std::string text = "GET " + options.path + " HTTP/1.1\r\nHost: " + options.hostHeader + "\r\n";
    bool closes = false;
    for (const std::string &header : options.headers) {
        text += header + "\r\n";
        closes = closes || strncasecmp(header.c_str(), "connection:", 11) == 0;
    }
    if (!closes) {
        text += "Connection: close\r\n";
    }
    return text + "\r\n";
}

/// Reads the status and the announced length once the head is whole; false for a head that is
/// not HTTP or too long.
bool readHead(Connection &connection)
{
    const std::size_t end = connection.head.find("\r\n\r\n");
    if (end == std::string::npos) {
        return connection.head.size() < largestHead;
    }
    connection.headDone = true;
    if (connection.head.compare(0, 5, "HTTP/") != 0 || connection.head.size() < 12) {
        return false;
    }
    connection.status = std::atoi(connection.head.c_str() + 9);
    std::int64_t length = 0;
    for (std::size_t line = connection.head.find("\r\n"); line < end;
         line = connection.head.find("\r\n", line + 2)) {
        if (strncasecmp(connection.head.c_str() + line + 2, "content-length:", 15) == 0) {
            length = std::atoll(connection.head.c_str() + line + 17);
        }
    }
    connection.expected = static_cast<std::int64_t>(end + 4) + length;
    return true;
}

void runThread(const Options &options, int connectionCount, Clock::time_point end, Counts &counts)
{
    const std::string request = requestText(options);
    std::vector<char> buffer(readSize);
    std::vector<Connection> connections(static_cast<std::size_t>(connectionCount));
    const int events = epoll_create1(EPOLL_CLOEXEC);
    const auto timeout =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.timeoutSeconds));

    const auto open = [&](std::size_t index) {
        Connection &connection = connections[index];
        connection = Connection{};
        connection.started = Clock::now();
        connection.socket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connection.socket < 0 ||
            (connect(connection.socket, reinterpret_cast<const sockaddr *>(&options.address),
                     sizeof options.address) != 0 &&
             errno != EINPROGRESS)) {
            ++counts.connectErrors;
            if (connection.socket >= 0) {
                close(connection.socket);
                connection.socket = -1;
            }
            return;
        }
        epoll_event event{.events = EPOLLOUT | EPOLLIN, .data = {.u64 = index}};
        epoll_ctl(events, EPOLL_CTL_ADD, connection.socket, &event);
    };
    const auto finish = [&](std::size_t index, std::uint64_t *error) {
        Connection &connection = connections[index];
        if (error) {
            ++*error;
        }
        close(connection.socket);
        connection.socket = -1;
        if (Clock::now() < end) {
            open(index);
        }
    };

    for (std::size_t index = 0; index < connections.size(); ++index) {
        open(index);
    }
    Clock::time_point nextTimeoutCheck = Clock::now() + std::chrono::milliseconds(100);
    std::vector<epoll_event> ready(connections.size() + 1);
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= end) {
            break;
        }
        if (now >= nextTimeoutCheck) {
            for (std::size_t index = 0; index < connections.size(); ++index) {
                if (connections[index].socket >= 0 && now - connections[index].started > timeout) {
                    finish(index, &counts.timeouts);
                } else if (connections[index].socket < 0) {
                    open(index); // a connect that failed is tried again here, not in a tight loop
                }
            }
            nextTimeoutCheck = now + std::chrono::milliseconds(100);
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(end, nextTimeoutCheck) - now);
        const int count =
            epoll_wait(events, ready.data(), static_cast<int>(ready.size()), static_cast<int>(wait.count()));
        for (int item = 0; item < count; ++item) {
            const std::size_t index = ready[static_cast<std::size_t>(item)].data.u64;
            Connection &connection = connections[index];
            if (connection.socket < 0) {
                continue;
            }
            if (!connection.sent) {
                if (!(ready[static_cast<std::size_t>(item)].events & EPOLLOUT)) {
                    finish(index, &counts.connectErrors);
                    continue;
                }
                if (send(connection.socket, request.data(), request.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(request.size())) {
                    finish(index, &counts.writeErrors);
                    continue;
                }
                connection.sent = true;
                epoll_event event{.events = EPOLLIN, .data = {.u64 = index}};
                epoll_ctl(events, EPOLL_CTL_MOD, connection.socket, &event);
                continue;
            }
            ssize_t got = 0;
            while ((got = read(connection.socket, buffer.data(), buffer.size())) > 0) {
                if (!connection.headDone) {
                    const std::size_t take =
                        std::min<std::size_t>(static_cast<std::size_t>(got), largestHead);
                    connection.head.append(buffer.data(), take);
                    if (!readHead(connection)) {
                        break;
                    }
                }
                connection.received += got;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            if (got != 0 || !connection.headDone || connection.received != connection.expected) {
                finish(index, &counts.readErrors);
                continue;
            }
            if (connection.status < 200 || connection.status >= 400) {
                ++counts.otherStatus;
            }
            ++counts.requests;
            counts.bytes += static_cast<std::uint64_t>(connection.received);
            counts.latencies.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - connection.started).count());
            finish(index, nullptr);
        }
    }
    for (const Connection &connection : connections) {
        if (connection.socket >= 0) {
            close(connection.socket);
        }
    }
    close(events);
}

std::string duration(double microseconds)
{
    char text[32];
    if (microseconds < 1000) {
        std::snprintf(text, sizeof text, "%.2fus", microseconds);
    } else if (microseconds < 1'000'000) {
        std::snprintf(text, sizeof text, "%.2fms", microseconds / 1000);
    } else {
        std::snprintf(text, sizeof text, "%.2fs", microseconds / 1'000'000);
    }
    return text;
}

std::string amount(double bytes)
{
    char text[32];
    if (bytes >= 1024.0 * 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.2fGB", bytes / (1024.0 * 1024 * 1024));
    } else {
        std::snprintf(text, sizeof text, "%.2fMB", bytes / (1024.0 * 1024));
    }
    return text;
}

int usage(const char *program)
{
    std::fprintf(stderr,
                 "usage: %s -t <threads> -c <connections> -d <seconds>s [--timeout <seconds>s] [--latency] "
                 "[-H <header>]... http://<IPv4 address>:<port>/<path>\n",
                 program);
    return 64;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    bool haveUrl = false;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        const bool hasValue = index + 1 < argc;
        if (argument == "--latency") {
            continue;
        }
        if (!hasValue) {
            if (haveUrl || !parseUrl(argument, options)) {
                return usage(argv[0]);
            }
            haveUrl = true;
            continue;
        }
        if (argument.starts_with("-t")) {
            options.threads = std::atoi(argument.size() > 2 ? argv[index] + 2 : argv[++index]);
        } else if (argument.starts_with("-c")) {
            options.connections = std::atoi(argument.size() > 2 ? argv[index] + 2 : argv[++index]);
        } else if (argument.starts_with("-d")) {
            options.seconds =
                seconds(argument.size() > 2 ? argument.substr(2) : std::string_view(argv[++index]));
        } else if (argument == "--timeout") {
            options.timeoutSeconds = seconds(argv[++index]);
        } else if (argument == "-H") {
            options.headers.emplace_back(argv[++index]);
        } else {
            return usage(argv[0]);
        }
    }
    if (!haveUrl || options.threads < 1 || options.connections < options.threads || options.seconds <= 0) {
        return usage(argv[0]);
    }

    std::vector<Counts> counts(static_cast<std::size_t>(options.threads));
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    for (int thread = 0; thread < options.threads; ++thread) {
        const int share =
            options.connections / options.threads + (thread < options.connections % options.threads ? 1 : 0);
        threads.emplace_back(runThread, std::cref(options), share, end,
                             std::ref(counts[static_cast<std::size_t>(thread)]));
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    Counts total;
    for (const Counts &part : counts) {
        total.requests += part.requests;
        total.bytes += part.bytes;
        total.connectErrors += part.connectErrors;
        total.readErrors += part.readErrors;
        total.writeErrors += part.writeErrors;
        total.timeouts += part.timeouts;
        total.otherStatus += part.otherStatus;
        total.latencies.insert(total.latencies.end(), part.latencies.begin(), part.latencies.end());
    }
    std::sort(total.latencies.begin(), total.latencies.end());
    std::printf(
        "Running %.0fs test @ http://%s%s\n  %d threads and %d connections, a new connection per request\n",
        options.seconds, options.hostHeader.c_str(), options.path.c_str(), options.threads,
        options.connections);
    std::printf("  Latency Distribution\n");
    for (const int percent : {50, 75, 90, 99}) {
        const double value = total.latencies.empty()
                                 ? 0
                                 : total.latencies[std::min(total.latencies.size() - 1,
                                                            total.latencies.size() * percent / 100)];
        std::printf("     %d%%  %s\n", percent, duration(value).c_str());
    }
    std::printf("  %llu requests in %.2fs, %s read\n", static_cast<unsigned long long>(total.requests),
                elapsed, amount(static_cast<double>(total.bytes)).c_str());
    if (total.connectErrors + total.readErrors + total.writeErrors + total.timeouts > 0) {
        std::printf("  Socket errors: connect %llu, read %llu, write %llu, timeout %llu\n",
                    static_cast<unsigned long long>(total.connectErrors),
                    static_cast<unsigned long long>(total.readErrors),
                    static_cast<unsigned long long>(total.writeErrors),
                    static_cast<unsigned long long>(total.timeouts));
    }
    if (total.otherStatus > 0) {
        std::printf("  Non-2xx or 3xx responses: %llu\n", static_cast<unsigned long long>(total.otherStatus));
    }
    std::printf("Requests/sec: %.2f\nTransfer/sec: %s\n", static_cast<double>(total.requests) / elapsed,
                amount(static_cast<double>(total.bytes) / elapsed).c_str());
    return 0;
}
