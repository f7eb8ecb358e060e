#include "power/recovery/native_power_recovery_system.h"

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QString>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>
#include <variant>

#include "authority/native_power_reservation.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/agent_copies.h"
#include "core/clock.h"
#include "core/uuid.h"
#include "core/user_defaults.h"
#include "power/intents/native_brightness_session.h"
#include "power/intents/sleep_switch_session.h"

namespace vantorel::power {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void unavailable() { throw NativePowerRecoveryFailure(NativePowerRecoveryError::unavailable); }

const std::string* assertionText(const platform::PowerAssertionProperties& properties, std::string_view key) {
    const auto found = properties.find(key);
    if (found == properties.end()) return nullptr;
    return std::get_if<std::string>(&found->second);
}

// The level as an unsigned 32-bit value; none when the property is missing or not a number.
std::optional<uint32_t> levelAt(const platform::PowerAssertionProperties& properties) {
    const auto found = properties.find(platform::kAssertLevelKey);
    if (found == properties.end()) return std::nullopt;
    if (const auto* integer = std::get_if<std::int64_t>(&found->second)) return static_cast<uint32_t>(*integer);
    if (const auto* real = std::get_if<double>(&found->second)) {
        if (!std::isfinite(*real)) return 1;  // not zero: in force
        const double truncated = std::trunc(*real);
        if (truncated < -9.2e18 || truncated > 9.2e18) return 1;
        return static_cast<uint32_t>(static_cast<int64_t>(truncated));
    }
    return std::nullopt;
}

// A small text file, at most `limit` bytes; none when unreadable or longer.
std::optional<std::string> readSmall(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    text.resize(limit + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > limit) return std::nullopt;
    return text;
}

}  // namespace

namespace NativePowerRecoverySystem {

std::vector<NativePowerRecoveryAssertion> assertions(const NativePowerAssertionListing& listing) {
    if (!listing) unavailable();
    if (listing->size() > kMaxProcesses) unavailable();
    std::vector<NativePowerRecoveryAssertion> kept;
    for (const auto& process : *listing) {
        if (process.assertions.size() > kMaxAssertionsPerProcess) unavailable();
        for (const auto& properties : process.assertions) {
            const std::string* name = assertionText(properties, platform::kAssertNameKey);
            if (name == nullptr) unavailable();
            if (core::asciiLowered(*name).rfind(kPrefix, 0) != 0) continue;
            if (process.processId <= 0 || process.processId > INT32_MAX || name->size() > kMaxNameBytes)
                unavailable();
            const auto level = levelAt(properties);
            const std::string* type = assertionText(properties, platform::kAssertTypeKey);
            if (!level || type == nullptr) unavailable();
            if (*level == 0) continue;
            if (kept.size() >= kMaxKept) unavailable();
            kept.push_back({static_cast<int32_t>(process.processId), *name, *type});
        }
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

std::vector<int32_t> otherInstances(const fs::path& procRoot, int32_t self, uint32_t uid, const fs::path& authority) {
    auto copies = platform::otherAgentCopies(procRoot, self, uid, authority);
    if (!copies) unavailable();
    return std::move(*copies);
}

std::optional<std::string> boot(const fs::path& procRoot) {
    const auto raw = readSmall(procRoot / "sys" / "kernel" / "random" / "boot_id", kMaxBootBytes);
    if (!raw || raw->empty()) return std::nullopt;
    std::string text = raw->substr(0, raw->find('\0'));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
    if (!core::canonicalizeUuid(text)) return std::nullopt;
    return text;
}

NativePowerAssertionListing logindListing(const std::string& busAddress) {
    static constexpr const char* kService = "org.freedesktop.login1";
    static constexpr int kCallTimeoutMs = 2000;
    QString connectionName;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!busAddress.empty()) {
        connectionName = QStringLiteral("vantorel-recovery-inhibitors");
        bus = QDBusConnection::connectToBus(QString::fromStdString(busAddress), connectionName);
    }
    const auto done = [&](NativePowerAssertionListing result) {
        if (!connectionName.isEmpty()) QDBusConnection::disconnectFromBus(connectionName);
        return result;
    };
    // Without a bus or without logind on it nobody can hold an inhibitor: an empty listing.
    if (!bus.isConnected()) return done(std::vector<NativePowerAssertionProcess>{});
    QDBusMessage call =
        QDBusMessage::createMethodCall(QLatin1String(kService), QStringLiteral("/org/freedesktop/login1"),
                                       QStringLiteral("org.freedesktop.login1.Manager"),
                                       QStringLiteral("ListInhibitors"));
    const QDBusMessage answer = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (answer.type() == QDBusMessage::ErrorMessage &&
        (answer.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
         answer.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")))
        return done(std::vector<NativePowerAssertionProcess>{});
    // Any other error, and no answer in time, leave the inhibitors unknown.
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return done(std::nullopt);
    const QDBusArgument argument = answer.arguments().at(0).value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("a(ssssuu)")) return done(std::nullopt);
    std::map<int64_t, std::vector<platform::PowerAssertionProperties>> byProcess;
    argument.beginArray();
    while (!argument.atEnd()) {
        QString what, who, why, mode;
        uint userId = 0, processId = 0;
        argument.beginStructure();
        argument >> what >> who >> why >> mode >> userId >> processId;
        argument.endStructure();
        platform::PowerAssertionProperties properties;
        properties.emplace(std::string(platform::kAssertNameKey), why.toStdString());
        properties.emplace(std::string(platform::kAssertTypeKey), what.toStdString());
        properties.emplace(std::string(platform::kAssertLevelKey), std::int64_t{255});
        byProcess[static_cast<int64_t>(processId)].push_back(std::move(properties));
    }
    argument.endArray();
    std::vector<NativePowerAssertionProcess> listing;
    for (auto& [pid, list] : byProcess) listing.push_back({pid, std::move(list)});
    return done(std::move(listing));
}

}  // namespace NativePowerRecoverySystem

NativePowerAssertionListing combinedListing(const NativePowerAssertionListing& own, int64_t self,
                                            const NativePowerAssertionListing& others) {
    // Either view missing leaves the assertions in force unknown: the probe fails rather than
    // reading as "no other assertions".
    if (!own || !others) return std::nullopt;
    std::vector<NativePowerAssertionProcess> listing;
    std::vector<platform::PowerAssertionProperties> mine;
    for (const auto& process : *own) mine.insert(mine.end(), process.assertions.begin(), process.assertions.end());
    if (!mine.empty()) listing.push_back({self, std::move(mine)});
    // This process's entries there are the registry's own inhibitors, already listed.
    for (const auto& process : *others)
        if (process.processId != self) listing.push_back(process);
    return listing;
}

NativePowerRecoveryIO nativePowerRecoverySystemIO(NativePowerRecoverySystemParts parts) {
    NativePowerRecoveryIO io;
    const std::optional<std::string> bootId = NativePowerRecoverySystem::boot(parts.procRoot);
    const fs::path directory = parts.authorityDirectory;
    io.reserve = [directory](const std::string& deviceId) {
        return authority::NativePowerReservation::make(
            directory.empty() ? authority::NativePowerReservation::defaultDirectory() : directory, deviceId);
    };
    io.pmset = parts.pmset;
    io.brightness = parts.brightness;
    io.assertions = [listing = parts.assertionListing] {
        return NativePowerRecoverySystem::assertions(listing ? listing() : NativePowerAssertionListing{});
    };
    // The copies that share the reservation's folder.
    io.otherInstances = [procRoot = parts.procRoot, folder = directory.empty() ? core::authorityFolder() : directory] {
        return NativePowerRecoverySystem::otherInstances(procRoot, static_cast<int32_t>(::getpid()),
                                                         static_cast<uint32_t>(::getuid()), folder);
    };
    io.obsoleteTarget = [bootId](const NativeBrightnessTarget& target) {
        if (!bootId) unavailable();
        return core::asciiLowered(target.boot) != core::asciiLowered(*bootId);
    };
    const auto defaults = parts.defaults;
    io.legacyDirty = [defaults] {
        return defaults && defaults->boolValue(kLegacySleepSwitchFlag).value_or(false);
    };
    io.clearLegacyDirty = [defaults] {
        if (defaults) defaults->set(kLegacySleepSwitchFlag, false);
    };
    const core::Clock* clock = parts.clock;
    io.wall = [clock] { return clock->wallMillis(); };
    io.uptime = [clock] { return static_cast<double>(clock->uptimeMillis()) / 1000.0; };
    io.contextIsCurrent = std::move(parts.contextIsCurrent);
    return io;
}

}  // namespace vantorel::power
