#pragma once
// What the typed-operation handler tests share: a host in memory, a recording outcome journal,
// and one run of a prepared operation as the dispatcher would make it (a real fence around start,
// a real completion opened with start's result).

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/native_device_rename_client.h"
#include "authority/authority_errors.h"
#include "authority/native_operation_journal.h"
#include "files/grants/folder_bookmark.h"
#include "files/grants/native_folder_grant_error.h"
#include "input/native_input_ownership.h"
#include "operations/native_dispatch_error.h"
#include "power/ownership/native_human_power_models.h"
#include "core/clock.h"
#include "core/scheduler.h"
#include "operation_handlers/native_desktop_operation_controller.h"
#include "operation_handlers/native_operation_host.h"
#include "operations/native_effect_fence.h"
#include "operations/native_operation_completion.h"
#include "protocol/native_typed_operation.h"

#include "operations/operation_fixtures.h"

namespace vantorel::operations::fixtures {

using authority::NativeOperationEvidence;
using authority::NativeOperationState;
using protocol::NativeTypedOperation;

// Stores every outcome the completion writes and answers it as the receipt journal would.
class RecordingOutcomeJournal final : public NativeOperationOutcomeJournal {
public:
    struct Call {
        NativeOperationState state;
        NativeOperationEvidence evidence;
        bool operator==(const Call&) const = default;
    };
    std::optional<authority::NativeOperationReceipt> finish(const authority::NativeOperationBinding& binding,
                                                            const std::string& executionId, NativeOperationState state,
                                                            NativeOperationEvidence evidence,
                                                            const std::optional<std::string>& reference) override {
        calls.push_back({state, evidence});
        authority::NativeOperationReceipt receipt;
        receipt.binding = binding;
        receipt.executionId = executionId;
        receipt.deviceEpoch = "epoch-1";
        receipt.attempt = 1;
        receipt.version = static_cast<std::int64_t>(calls.size());
        receipt.state = state;
        receipt.evidence = evidence;
        receipt.reference = reference;
        receipt.createdAt = 1000;
        receipt.updatedAt = 1000;
        return receipt;
    }
    std::vector<Call> calls;
};

// A human input owner with every field valid.
inline input::NativeInputOwner inputOwner() {
    return {"9B2B3A60-3A8F-4C4B-9E4C-8A1F2B3C4D5E", "11111111-2222-4333-8444-555555555555",
            "66666666-7777-4888-9999-aaaaaaaaaaaa", "claim-1", "1:epoch", "holder-1", "dev-1"};
}

using Call = RecordingOutcomeJournal::Call;
// What the completion writes: start's result, and a later outcome.
const Call kStartAccepted{NativeOperationState::accepted, NativeOperationEvidence::synchronousReturn};
const Call kStartSucceeded{NativeOperationState::succeeded, NativeOperationEvidence::synchronousReturn};
const Call kCallbackSucceeded{NativeOperationState::succeeded, NativeOperationEvidence::nativeCallback};
const Call kCallbackFailed{NativeOperationState::uncertain, NativeOperationEvidence::effectFailure};

// One operation's dispatch parts: the decoded operation, its fence and its completion.
struct Dispatch {
    NativeTypedOperation operation;
    std::shared_ptr<NativeEffectFence> fence;
    std::shared_ptr<RecordingOutcomeJournal> outcomes = std::make_shared<RecordingOutcomeJournal>();
    std::shared_ptr<NativeOperationCompletion> completion;
    int steps = 0;

    Dispatch(core::Scheduler& scheduler, const std::string& action, const std::string& parameters) {
        operation = *NativeTypedOperation::decode(action, parameters);
        NativeEffectFence::Identity identity;
        identity.binding = operationBinding(action, parameters);
        identity.parametersJson = parameters;
        fence = NativeEffectFence::create(scheduler, [] {}, [this] { ++steps; }, std::move(identity));
        completion = NativeOperationCompletion::create(scheduler, outcomes, operationBinding(action, parameters),
                                                       "A3BB189E-8BF9-3888-9912-ACE4E6543002");
    }

    // Runs start as the dispatcher does: the fence open only while it runs, the completion opened
    // with its result. The error it threw, if any, is rethrown after the fence closed.
    template <typename Start>
    authority::NativeOperationEffectResult run(const Start& start) {
        try {
            auto result = start(*fence, completion);
            fence->close();
            completion->open(result);
            return result;
        } catch (...) {
            fence->close();
            throw;
        }
    }

    std::vector<RecordingOutcomeJournal::Call> calls() const { return outcomes->calls; }
};

// A host in memory: every reading is a field, every change is counted.
class FakeOperationHost final : public NativeOperationHost {
public:
    explicit FakeOperationHost(core::ManualScheduler& scheduler) : scheduler_(scheduler) {}

    core::Scheduler& mainQueue() override { return scheduler_; }
    const core::Clock& clock() override { return scheduler_.clock(); }
    const NativeOperationPlatform& operationPlatform() override { return platform; }

    std::optional<std::filesystem::path> resolveFile(const std::string& fileId) override {
        const auto found = files.find(fileId);
        if (found == files.end()) return std::nullopt;
        return found->second;
    }
    files::GrantedRoots activeFolderRoots() override { return roots; }
    std::string folderAccessRevision() override { return revision; }

    std::shared_ptr<NativeDesktopOperationController> desktopOperationController() override { return controller; }
    NativePreparedOperation preparePowerOperation(const NativeTypedOperation&) override {
        ++powerPreparations;
        return {};
    }
    std::shared_ptr<authority::CapabilityLeasePersistence> nativeJobPersistence() override { return jobs; }

    NativeSignalingReadContext readContext() override { return context; }
    bool isSignalingConnected() override { return connected; }
    std::optional<std::string> signedInUserId() override { return signedIn; }
    std::optional<std::string> deviceId() override { return device; }

    std::optional<std::int64_t> cachedVolume() override { return volume; }
    void setCachedVolume(std::int64_t value) override {
        volume = value;
        ++volumeAnnouncements;
    }
    std::optional<bool> cachedIsMuted() override { return muted; }
    void setCachedIsMuted(bool value) override {
        muted = value;
        ++muteAnnouncements;
    }

    std::shared_ptr<power::NativeHumanPowerCommands> humanPowerCommands() override { return nullptr; }

    NativeWorkflowConfiguration nativeWorkflowConfiguration(const std::string& sessionId) override {
        ++workflowReads;
        NativeWorkflowConfiguration copy = workflow;
        if (copy.sessionId.empty()) copy.sessionId = sessionId;
        return copy;
    }
    NativeWorkflowConfiguration applyNativeWorkflowChange(const NativeWorkflowConfiguration& expected,
                                                          const NativeWorkflowChange& change,
                                                          NativeEffectFence&) override {
        ++workflowApplies;
        appliedChanges.push_back(change);
        return expected;
    }
    NativeWorkflowWindowConfiguration nativeWorkflowWindowConfiguration(const std::string&,
                                                                        const std::string&) override {
        return window;
    }
    NativeWorkflowWindowConfiguration applyNativeWorkflowWindowChange(const NativeWorkflowWindowConfiguration& expected,
                                                                      const std::optional<std::string>& name,
                                                                      const std::optional<std::string>& description,
                                                                      const std::optional<std::string>& kind,
                                                                      NativeEffectFence&) override {
        ++workflowApplies;
        window = expected;
        window.name = name;
        window.description = description;
        window.kind = kind;
        return window;
    }

    storage::LocalDatabase* localDatabase() override { return database; }

    NativeOperationPlatform platform;
    std::map<std::string, std::filesystem::path> files;
    files::GrantedRoots roots;
    std::string revision = "revision-1";
    std::shared_ptr<NativeDesktopOperationController> controller;
    std::shared_ptr<authority::CapabilityLeasePersistence> jobs;
    int powerPreparations = 0;
    NativeSignalingReadContext context{"attempt-1", std::string("user-1"), std::string("session-1")};
    bool connected = true;
    std::optional<std::string> signedIn = std::string("user-1");
    std::optional<std::string> device = std::string("device-1");
    std::optional<std::int64_t> volume;
    std::optional<bool> muted;
    int volumeAnnouncements = 0;
    int muteAnnouncements = 0;
    NativeWorkflowConfiguration workflow;
    NativeWorkflowWindowConfiguration window;
    int workflowReads = 0;
    int workflowApplies = 0;
    std::vector<NativeWorkflowChange> appliedChanges;
    storage::LocalDatabase* database = nullptr;

private:
    core::ManualScheduler& scheduler_;
};

// The name of what a call threw: "ok", or the error's own name (a file error's code), prefixed
// by its kind for the input journal ("input:"), human power ("power:") and operation ("operation:")
// errors.
inline std::string thrownBy(const std::function<void()>& call) {
    try {
        call();
        return "ok";
    } catch (const NativeDispatchFailure& failure) {
        const std::string_view name = storage::toString(failure.error());
        return std::string(name.substr(name.rfind('.') + 1));
    } catch (const core::NativeFailure<files::NativeFileError>& failure) {
        return std::string(files::toString(failure.error()));
    } catch (const input::NativeInputFailure& failure) {
        return "input:" + std::string(input::toString(failure.error()));
    } catch (const power::NativeHumanPowerCommandFailure& failure) {
        return "power:" + std::string(power::toString(failure.error()));
    } catch (const authority::NativeOperationFailure& failure) {
        const std::string_view name = authority::toString(failure.error());
        return "operation:" + std::string(name.substr(name.rfind('.') + 1));
    } catch (const account::NativeDeviceRenameFailure& failure) {
        const std::string_view name = account::toString(failure.error());
        return "rename:" + std::string(name.substr(name.rfind('.') + 1));
    } catch (const std::exception& other) {
        return std::string("other:") + other.what();
    }
}

}  // namespace vantorel::operations::fixtures
