// The hooks input recovery uses in the running application.
#include <unistd.h>

#include "core/clock.h"
#include "core/paths.h"
#include "input/native_input_ownership_journal.h"
#include "input/native_input_recovery.h"
#include "input/native_input_sink.h"
#include "platform/agent_copies.h"

namespace vantorel::input {

NativeInputRecoveryIO NativeInputRecoveryIO::system(SystemParts parts,
                                                    std::function<bool(const std::string&)> contextCurrent,
                                                    std::function<void()> withdrawLocal,
                                                    std::function<void()> didComplete,
                                                    std::function<bool()> readyForCleanup) {
    // One sink of its own, for releases only: recovery never maps a viewer's point.
    const NativeHumanInputDriver::Sink sink = NativeCoreGraphicsInputSink::make(
        parts.poster, [](const remote_input::Point&) -> NativeInputPoint { fail(NativeInputError::unavailable); });

    NativeInputRecoveryIO io;
    io.existingJournal = [directory = parts.authorityDirectory] {
        return directory.empty() ? NativeInputOwnershipJournal::existingDefault()
                                 : NativeInputOwnershipJournal::existing(directory);
    };
    // The copies that share the journal's folder.
    io.otherInstances = [procRoot = parts.procRoot,
                         folder = parts.authorityDirectory.empty() ? core::authorityFolder() : parts.authorityDirectory] {
        auto copies = platform::otherAgentCopies(procRoot, static_cast<std::int32_t>(::getpid()),
                                                 static_cast<std::uint32_t>(::getuid()), folder);
        if (!copies) throw NativeInputRecoveryFailure(NativeInputRecoveryError::unavailable);
        return std::move(*copies);
    };
    io.physicalDown = sink.physicalDown;
    io.release = [sink](const NativeInputRelease& release, const NativeInputOwner& owner) {
        sink.check();
        // Asked again right before posting: a key pressed since the controller looked stays alone.
        if (sink.physicalDown(release)) throw NativeInputRecoveryFailure(NativeInputRecoveryError::physicalHeld);
        sink.post(NativeInputEffect{NativeInputEffect::Cleanup{release}}, owner);
    };
    io.withdrawLocal = std::move(withdrawLocal);
    io.contextCurrent = std::move(contextCurrent);
    const core::Clock* clock = parts.clock;
    io.wall = [clock] { return clock ? clock->wallMillis() : 0; };
    io.uptime = [clock] { return clock ? static_cast<double>(clock->uptimeMillis()) / 1000.0 : -1.0; };
    io.didComplete = std::move(didComplete);
    io.readyForCleanup = std::move(readyForCleanup);
    return io;
}

}  // namespace vantorel::input
