#include "routing-helper/ResolvedBus.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <sys/socket.h>

#include <systemd/sd-bus.h>

#include "routing-helper/HelperError.h"

namespace kiv::routing {

namespace {

constexpr const char *service = "org.freedesktop.resolve1";
constexpr const char *path = "/org/freedesktop/resolve1";
constexpr const char *interface = "org.freedesktop.resolve1.Manager";
constexpr const char *noSuchLink = "org.freedesktop.resolve1.NoSuchLink";
constexpr std::uint64_t callTimeoutMicroseconds = 5'000'000;
constexpr auto linkWait = std::chrono::seconds(5);
constexpr auto linkPoll = std::chrono::milliseconds(50);

/// An sd-bus error that frees itself.
struct BusError
{
    BusError() = default;
    BusError(const BusError &) = delete;
    BusError &operator=(const BusError &) = delete;
    ~BusError() { sd_bus_error_free(&error); }
    bool is(const char *name) const { return sd_bus_error_has_name(&error, name) != 0; }
    std::string text(int result) const
    {
        if (sd_bus_error_is_set(&error) != 0 && error.message != nullptr) {
            return error.message;
        }
        return std::strerror(-result);
    }

    sd_bus_error error = SD_BUS_ERROR_NULL;
};

/// Calls a method of resolved's manager with the arguments `fill` appends; the result of the
/// call (negative on failure, with `error` set).
int callManager(sd_bus *bus, const char *member, const std::function<int(sd_bus_message *)> &fill,
                BusError &error)
{
    sd_bus_message *call = nullptr;
    int result = sd_bus_message_new_method_call(bus, &call, service, path, interface, member);
    if (result >= 0) {
        result = fill(call);
    }
    sd_bus_message *reply = nullptr;
    if (result >= 0) {
        result = sd_bus_call(bus, call, callTimeoutMicroseconds, &error.error, &reply);
    }
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return result;
}

[[noreturn]] void refused(const BusError &error, int result)
{
    throw HelperError("systemd-resolved did not take KIV’s .test name server: " + error.text(result) + ".",
                      -result);
}

} // namespace

std::optional<ResolvedBus> ResolvedBus::open()
{
    sd_bus *bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        return std::nullopt;
    }
    return ResolvedBus(bus);
}

ResolvedBus::ResolvedBus(sd_bus *bus)
    : m_bus(bus)
{}

ResolvedBus::ResolvedBus(ResolvedBus &&other) noexcept
    : m_bus(other.m_bus)
{
    other.m_bus = nullptr;
}

ResolvedBus::~ResolvedBus()
{
    sd_bus_flush_close_unref(m_bus);
}

bool ResolvedBus::resolvedRuns()
{
    BusError error;
    sd_bus_message *reply = nullptr;
    int owned = 0;
    const int result =
        sd_bus_call_method(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error.error, &reply, "s", service);
    if (result >= 0 && sd_bus_message_read(reply, "b", &owned) < 0) {
        owned = 0;
    }
    sd_bus_message_unref(reply);
    return result >= 0 && owned != 0;
}

void ResolvedBus::routeTestDomain(int linkIndex)
{
    const auto setServer = [linkIndex](sd_bus_message *call) {
        static constexpr std::uint8_t loopback[] = {127, 0, 0, 1};
        int result = sd_bus_message_append(call, "i", linkIndex);
        result = result < 0 ? result : sd_bus_message_open_container(call, 'a', "(iay)");
        result = result < 0 ? result : sd_bus_message_open_container(call, 'r', "iay");
        result = result < 0 ? result : sd_bus_message_append(call, "i", AF_INET);
        result = result < 0 ? result : sd_bus_message_append_array(call, 'y', loopback, sizeof loopback);
        result = result < 0 ? result : sd_bus_message_close_container(call);
        return result < 0 ? result : sd_bus_message_close_container(call);
    };
    // resolved learns of a new link from the kernel a moment after it was made.
    const auto deadline = std::chrono::steady_clock::now() + linkWait;
    for (;;) {
        BusError error;
        const int result = callManager(m_bus, "SetLinkDNS", setServer, error);
        if (result >= 0) {
            break;
        }
        if (!error.is(noSuchLink) || std::chrono::steady_clock::now() >= deadline) {
            refused(error, result);
        }
        std::this_thread::sleep_for(linkPoll);
    }
    const std::pair<const char *, std::function<int(sd_bus_message *)>> settings[] = {
        {"SetLinkDomains",
         [linkIndex](sd_bus_message *call) {
             // "~test": a routing-only domain, so only names under .test are sent here.
             return sd_bus_message_append(call, "ia(sb)", linkIndex, 1, "test", 1);
         }},
        {"SetLinkDefaultRoute",
         [linkIndex](sd_bus_message *call) { return sd_bus_message_append(call, "ib", linkIndex, 0); }},
        {"SetLinkLLMNR",
         [linkIndex](sd_bus_message *call) { return sd_bus_message_append(call, "is", linkIndex, "no"); }},
        {"SetLinkMulticastDNS",
         [linkIndex](sd_bus_message *call) { return sd_bus_message_append(call, "is", linkIndex, "no"); }},
    };
    for (const auto &[member, fill] : settings) {
        BusError error;
        const int result = callManager(m_bus, member, fill, error);
        if (result < 0) {
            refused(error, result);
        }
    }
}

void ResolvedBus::revertLink(int linkIndex) noexcept
{
    BusError error;
    callManager(
        m_bus, "RevertLink",
        [linkIndex](sd_bus_message *call) { return sd_bus_message_append(call, "i", linkIndex); }, error);
}

} // namespace kiv::routing
