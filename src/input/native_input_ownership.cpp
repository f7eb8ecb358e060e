#include "input/native_input_ownership.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "authority/authority_errors.h"
#include "core/decode_error.h"
#include "core/json.h"
#include "core/record.h"
#include "core/uuid.h"

namespace vantorel::input {

namespace {

constexpr std::string_view kButtons[] = {"left", "right", "middle"};

[[noreturn]] void storage() { fail(NativeInputError::storage); }
[[noreturn]] void invalid() { fail(NativeInputError::invalid); }

bool isDesktopAction(std::string_view action) {
    return std::find(kDesktopActions.begin(), kDesktopActions.end(), action) != kDesktopActions.end();
}

// A UUID member read in either case and kept in upper case; anything else fails the decoding.
void canonicalUuidAt(std::string& text, std::string_view key) {
    if (!core::canonicalizeUuid(text)) core::failDecodeAt(key, "expected UUID");
}

template <typename R>
R decodeAt(const core::json::Value& value, std::string_view key) {
    R out{};
    try {
        core::readRecord(value, out);
    } catch (core::DecodeFailure& failure) {
        failure.prependKey(std::string(key));
        throw;
    }
    return out;
}

template <typename R>
std::vector<R> decodeListAt(const core::json::Value& value, std::string_view key,
                            void (*canonical)(R&) = nullptr) {
    if (!value.isArray()) core::failDecodeAt(key, "expected array");
    std::vector<R> out;
    std::size_t index = 0;
    for (core::json::Value element : value.elements()) {
        try {
            R item{};
            core::readRecord(element, item);
            if (canonical) canonical(item);
            out.push_back(std::move(item));
        } catch (core::DecodeFailure& failure) {
            failure.prependIndex(index);
            failure.prependKey(std::string(key));
            throw;
        }
        ++index;
    }
    return out;
}

void canonicalAcknowledgement(NativeDesktopAcknowledgement& a) {
    canonicalUuidAt(a.id, "id");
    canonicalUuidAt(a.runtime, "runtime");
}

}  // namespace

std::string_view toString(NativeInputError error) {
    switch (error) {
        case NativeInputError::invalid: return "invalid";
        case NativeInputError::unavailable: return "unavailable";
        case NativeInputError::busy: return "busy";
        case NativeInputError::storage: return "storage";
        case NativeInputError::ownership: return "ownership";
        case NativeInputError::physicalKeyHeld: return "physicalKeyHeld";
        case NativeInputError::desktopPending: return "desktopPending";
    }
    return "storage";
}

void fail(NativeInputError error) { throw NativeInputFailure(error); }

void validate(const NativeInputOwner& owner) {
    if (!owner.isValid()) invalid();
}

VT_RECORD_TABLE(NativeInputPoint, VT_FIELD(NativeInputPoint, x), VT_FIELD(NativeInputPoint, y))

VT_RECORD_TABLE(NativeInputRelease,
                VT_FIELD(NativeInputRelease, kind),
                VT_FIELD(NativeInputRelease, key),
                VT_FIELD(NativeInputRelease, button),
                VT_FIELD(NativeInputRelease, point))

VT_RECORD_TABLE(NativeDesktopOperationOwner,
                VT_FIELD(NativeDesktopOperationOwner, id),
                VT_FIELD(NativeDesktopOperationOwner, runtime),
                VT_FIELD(NativeDesktopOperationOwner, binding))

VT_RECORD_TABLE(NativeDesktopAcknowledgement,
                VT_FIELD(NativeDesktopAcknowledgement, id),
                VT_FIELD(NativeDesktopAcknowledgement, runtime),
                VT_FIELD(NativeDesktopAcknowledgement, at))

void NativeInputPoint::validate() const {
    const auto within = [](double v) { return std::isfinite(v) && std::fabs(v) <= kMaxInputCoordinate; };
    if (!within(x) || !within(y)) invalid();
}

std::string NativeInputRelease::identity() const {
    if (kind == "key") return "key:" + (key ? std::to_string(*key) : std::string());
    return "mouse:" + button.value_or(std::string());
}

void NativeInputRelease::validate() const {
    if (kind == "key") {
        if (!key || *key > 127 || button || point) invalid();
        return;
    }
    if (kind != "mouse" || key || !button || !point) invalid();
    if (std::find(std::begin(kButtons), std::end(kButtons), *button) == std::end(kButtons)) invalid();
    point->validate();
}

void NativeInputSnapshot::validate() const {
    if (version < 1 || version > 4) storage();
    if (version == 1 && recovery) storage();
    if (recovery && !hasOwner()) storage();
    if (owner && operation) storage();
    if (operationPending && !operation) storage();
    if (operation && !operationPending && !recovery) storage();
    if (version <= 3 && (operation || operationPending)) storage();
    if (pending.size() > kMaxPending || desktop.size() > kMaxDesktop || desktopAcknowledged.size() > kMaxAcknowledged)
        storage();
    if (version <= 2 && (!desktop.empty() || !desktopAcknowledged.empty())) storage();
    if (!owner && (!pending.empty() || !desktop.empty())) storage();
    if (owner) input::validate(*owner);
    if (operation) {
        operation->binding.validate();
        if (!isDesktopAction(operation->binding.action)) invalid();
    }
    for (const auto& release : pending) release.validate();

    std::set<std::string> identities;
    for (const auto& release : pending)
        if (!identities.insert(release.identity()).second) storage();
    const std::set<std::string> desktopIds(desktop.begin(), desktop.end());
    if (desktopIds.size() != desktop.size()) storage();
    std::set<std::string> acknowledged;
    for (const auto& a : desktopAcknowledged)
        if (!acknowledged.insert(a.id).second) storage();
    for (const auto& id : desktop)
        if (acknowledged.contains(id)) storage();
    if (operation && (desktopIds.contains(operation->id) || acknowledged.contains(operation->id))) storage();
    for (const auto& a : desktopAcknowledged)
        if (a.at < 1 || a.at > kMaxAcknowledgementTime) storage();
}

NativeInputSnapshot decodeSnapshot(const core::json::Value& object) {
    using core::json::Type;
    if (!object.isObject()) core::failDecode("expected object");
    NativeInputSnapshot s;

    const auto version = object.find("version");
    if (!version) core::failDecodeAt("version", "missing required key");
    if (version->type() != Type::integer) core::failDecodeAt("version", "expected integer");
    s.version = version->int64();

    if (const auto recovery = object.find("recovery"); recovery && !recovery->isNull()) {
        if (!recovery->isString()) core::failDecodeAt("recovery", "expected string");
        s.recovery = std::string(recovery->string());
        canonicalUuidAt(*s.recovery, "recovery");
    }
    if (const auto owner = object.find("owner"); owner && !owner->isNull()) {
        s.owner = decodeAt<NativeInputOwner>(*owner, "owner");
        try {
            canonicalUuidAt(s.owner->runtime, "runtime");
        } catch (core::DecodeFailure& failure) {
            failure.prependKey("owner");
            throw;
        }
    }
    const auto pending = object.find("pending");
    if (!pending) core::failDecodeAt("pending", "missing required key");
    s.pending = decodeListAt<NativeInputRelease>(*pending, "pending");

    const auto desktop = object.find("desktop");
    const auto acknowledged = object.find("desktopAcknowledged");
    if (s.version > 2) {
        if (!desktop) core::failDecodeAt("desktop", "missing required key");
        if (!desktop->isArray()) core::failDecodeAt("desktop", "expected array");
        std::size_t index = 0;
        for (core::json::Value id : desktop->elements()) {
            if (!id.isString()) {
                core::DecodeFailure failure("expected string");
                failure.prependIndex(index);
                failure.prependKey("desktop");
                throw failure;
            }
            std::string text(id.string());
            if (!core::canonicalizeUuid(text)) {
                core::DecodeFailure failure("expected UUID");
                failure.prependIndex(index);
                failure.prependKey("desktop");
                throw failure;
            }
            s.desktop.push_back(std::move(text));
            ++index;
        }
        if (!acknowledged) core::failDecodeAt("desktopAcknowledged", "missing required key");
        s.desktopAcknowledged =
            decodeListAt<NativeDesktopAcknowledgement>(*acknowledged, "desktopAcknowledged", &canonicalAcknowledgement);
    } else if (desktop || acknowledged) {
        storage();
    }

    const auto operation = object.find("operation");
    const auto operationPending = object.find("operationPending");
    if (s.version > 3) {
        if (operation && !operation->isNull()) {
            s.operation = decodeAt<NativeDesktopOperationOwner>(*operation, "operation");
            try {
                canonicalUuidAt(s.operation->id, "id");
                canonicalUuidAt(s.operation->runtime, "runtime");
            } catch (core::DecodeFailure& failure) {
                failure.prependKey("operation");
                throw;
            }
        }
        if (!operationPending) core::failDecodeAt("operationPending", "missing required key");
        if (!operationPending->isBool()) core::failDecodeAt("operationPending", "expected boolean");
        s.operationPending = operationPending->boolean();
    } else if (operation || operationPending) {
        storage();
    }
    return s;
}

std::optional<std::string> encodeSnapshot(const NativeInputSnapshot& s) {
    core::json::Writer w;
    w.beginObject();
    w.key("version");
    w.integer(kCurrentSnapshotVersion);
    if (s.recovery) {
        w.key("recovery");
        w.string(core::canonicalUuidOr(*s.recovery));
    }
    if (s.owner) {
        NativeInputOwner owner = *s.owner;
        owner.runtime = core::canonicalUuidOr(owner.runtime);
        w.key("owner");
        core::writeRecord(w, owner);
    }
    w.key("pending");
    w.beginArray();
    for (const auto& release : s.pending) core::writeRecord(w, release);
    w.endArray();
    w.key("desktop");
    w.beginArray();
    for (const auto& id : s.desktop) w.string(core::canonicalUuidOr(id));
    w.endArray();
    w.key("desktopAcknowledged");
    w.beginArray();
    for (auto a : s.desktopAcknowledged) {
        a.id = core::canonicalUuidOr(a.id);
        a.runtime = core::canonicalUuidOr(a.runtime);
        core::writeRecord(w, a);
    }
    w.endArray();
    if (s.operation) {
        NativeDesktopOperationOwner operation = *s.operation;
        operation.id = core::canonicalUuidOr(operation.id);
        operation.runtime = core::canonicalUuidOr(operation.runtime);
        w.key("operation");
        core::writeRecord(w, operation);
    }
    w.key("operationPending");
    w.boolean(s.operationPending);
    w.endObject();
    return std::move(w).result();
}

}  // namespace vantorel::input
