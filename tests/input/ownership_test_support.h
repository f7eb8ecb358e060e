#pragma once
// Shared pieces of the input ownership tests: a valid owner and binding, their JSON forms, a
// seeded journal file, and the name of whatever a call threw.

#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "authority/authority_errors.h"
#include "authority/native_operation_binding.h"
#include "core/decode_error.h"
#include "core/json.h"
#include "input/native_input_ownership.h"
#include "input/native_input_recovery.h"

namespace vantorel::testing::ownership {

inline constexpr const char* kOwnerJson =
    R"({"runtime":"9B2B3A60-3A8F-4C4B-9E4C-8A1F2B3C4D5E","controller":"11111111-2222-4333-8444-555555555555",)"
    R"("peer":"66666666-7777-4888-9999-aaaaaaaaaaaa","claim":"claim-1","epoch":"1:epoch","holder":"holder-1",)"
    R"("device":"dev-1"})";

inline input::NativeInputOwner owner(std::string runtime = "9B2B3A60-3A8F-4C4B-9E4C-8A1F2B3C4D5E") {
    return {std::move(runtime), "11111111-2222-4333-8444-555555555555", "66666666-7777-4888-9999-aaaaaaaaaaaa",
            "claim-1", "1:epoch", "holder-1", "dev-1"};
}

inline authority::NativeOperationBinding binding(std::string action = "focus") {
    return {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", "acct-1", "dev-1", "human", "holder-1", std::move(action),
            std::string(43, 'A')};
}

inline std::string operationJson(const std::string& action,
                                 const std::string& id = "30000000-0000-4000-8000-000000000000") {
    return R"({"id":")" + id + R"(","runtime":"40000000-0000-4000-8000-000000000000","binding":{"operationId":")" +
           "3f2504e0-4f89-41d3-9a0c-0305e82c3301" + R"(","accountId":"acct-1","deviceId":"dev-1","actor":"human",)" +
           R"("holder":"holder-1","action":")" + action + R"(","parametersHash":")" + std::string(43, 'A') + "\"}}";
}

// What a call threw: "ok", a NativeInputError's name, "invalidBinding", "decoding", "parse:<failure>",
// "recovery:<error>", "filesystem" or "other".
inline std::string outcomeOf(const std::function<void()>& call) {
    try {
        call();
        return "ok";
    } catch (const input::NativeInputFailure& failure) {
        return std::string(input::toString(failure.error()));
    } catch (const input::NativeInputRecoveryFailure& failure) {
        return "recovery:" + std::string(input::toString(failure.error()));
    } catch (const authority::NativeOperationFailure& failure) {
        return failure.error() == authority::NativeOperationError::invalidBinding ? "invalidBinding" : "operation";
    } catch (const core::DecodeFailure&) {
        return "decoding";
    } catch (const core::NativeFailure<core::json::ParseFailure>& failure) {
        return "parse:" + std::string(core::json::toString(failure.error()));
    } catch (const std::filesystem::filesystem_error&) {
        return "filesystem";
    } catch (...) {
        return "other";
    }
}

// Writes a journal file (mode 0600) as a run of the agent would have left it.
inline void seed(const std::filesystem::path& folder, const std::string& text, unsigned lockBytes = 1) {
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    {
        std::ofstream out(folder / "input-ownership.json", std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod((folder / "input-ownership.json").c_str(), 0600);
    {
        std::ofstream lock(folder / "input.lock", std::ios::binary | std::ios::trunc);
        for (unsigned i = 0; i < lockBytes; ++i) lock.put('\x01');
    }
    ::chmod((folder / "input.lock").c_str(), 0600);
}

}  // namespace vantorel::testing::ownership
