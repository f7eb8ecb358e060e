#include "chat/chat_document_presentation.h"

#include <dirent.h>
#include <sys/stat.h>

#include <coroutine>
#include <string_view>
#include <utility>
#include <variant>

#include "chat/chat_show_step.h"
#include "core/scheduler.h"
#include "core/unique_fd.h"
#include "desktop/window_service.h"
#include "files/grants/native_file_reference.h"
#include "files/grants/native_folder_scope.h"
#include "platform/window_system.h"

namespace vantorel::chat {

namespace {

using desktop::ShowAppTarget;
using desktop::ShowFailure;

template <typename E>
[[noreturn]] void raise(E error) {
    throw core::NativeFailure<E>(error);
}

struct FileAccessFailure : std::exception {
    explicit FileAccessFailure(files::NativeFileAccessError e) : error(e), text(files::toString(e)) {}
    const char* what() const noexcept override { return text.c_str(); }
    files::NativeFileAccessError error;
    std::string text;
};

// Waits for the file manager's activation without holding the main thread.
struct Activation {
    struct State {
        std::optional<bool> seen;
        std::coroutine_handle<> waiting;
    };
    ChatRevealRequest& request;
    std::shared_ptr<State> state = std::make_shared<State>();
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) {
        request.activateAfterReply([state = state](bool seen) {
            state->seen = seen;
            if (auto waiting = std::exchange(state->waiting, {})) waiting.resume();
        });
        if (state->seen) return false;  // answered at once
        state->waiting = handle;
        return true;
    }
    bool await_resume() const noexcept { return state->seen.value_or(false); }
};

Activation activated(ChatRevealRequest& request) { return Activation{request}; }

// Whether `name` stands in `title` as a whole name: between the title's start or end and the
// separators window titles put between a document and the program ("notes.txt - Editor",
// "Files: docs"). "data.txt - Editor" does not name "a.txt"; "docs-private" does not name "docs".
bool titleNames(std::string_view title, std::string_view name) {
    if (name.empty()) return false;
    static constexpr std::string_view kSpaced[] = {" - ", " — ", " – ", " • "};
    const auto trimmedEnd = [](std::string_view t) {
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        return t;
    };
    const auto trimmedStart = [](std::string_view t) {
        while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
        return t;
    };
    const auto boundedBefore = [&](std::string_view before) {
        if (before.empty()) return true;
        for (const auto separator : kSpaced)
            if (before.ends_with(separator)) return true;
        const auto t = trimmedEnd(before);
        return t.ends_with(':') || t.ends_with('|');
    };
    const auto boundedAfter = [&](std::string_view after) {
        if (after.empty()) return true;
        for (const auto separator : kSpaced)
            if (after.starts_with(separator)) return true;
        const auto t = trimmedStart(after);
        return t.starts_with(':') || t.starts_with('|');
    };
    for (auto at = title.find(name); at != std::string_view::npos; at = title.find(name, at + 1))
        if (boundedBefore(title.substr(0, at)) && boundedAfter(title.substr(at + name.size()))) return true;
    return false;
}

}  // namespace

bool ChatDocumentPreview::holdsFile(std::int32_t pid, std::int64_t device, std::uint64_t inode) {
    if (pid <= 0) return false;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (auto* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        struct stat st {};
        if (::stat((folder + "/" + entry->d_name).c_str(), &st) == 0 && std::int64_t(st.st_dev) == device &&
            std::uint64_t(st.st_ino) == inode) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

bool ChatDocumentPreview::matches(platform::WindowSystem& windows, const protocol::ShowAppWindow& window,
                                  const std::filesystem::path& file, bool inFileManager,
                                  const std::function<bool()>& fileManagerPermitted) {
    // Only the application's focused window can match.
    auto snapshot = windows.snapshot();
    if (!snapshot || snapshot->activeWindow != window.windowID) return false;
    const platform::ClientWindow* focused = nullptr;
    for (const auto& w : snapshot->windows)
        if (w.number == window.windowID) focused = &w;
    if (!focused || focused->pid != window.pid) return false;
    const std::string title = focused->title.value_or("");
    const auto normal = file.lexically_normal();
    if (!inFileManager) {
        const std::string name = normal.filename().string();
        if (titleNames(title, name)) return true;
        struct stat st {};
        if (::stat(normal.c_str(), &st) != 0) return false;
        return holdsFile(window.pid, std::int64_t(st.st_dev), std::uint64_t(st.st_ino));
    }
    if (!fileManagerPermitted || !fileManagerPermitted()) return false;
    const std::string folder = normal.parent_path().filename().string();
    return titleNames(title, folder);
}

QCoro::Task<void> presentDocument(std::shared_ptr<const ChatDocumentServices> services, ChatDocumentTarget target,
                                  bool open, files::NativeScopedFileTransportContext transport,
                                  ChatPresenter::Check check, ChatPresenter::Deliver deliver) {
    const auto& s = *services;
    const auto& p = *s.presentation;
    check();
    p.gate();
    const files::NativeScopedFileClientContext client{transport, target.connectionId};
    auto& registry = *s.registry;
    // Expired, unknown, or issued to another client or scope: "FILE_REFERENCE_EXPIRED".
    auto lookUp = [&]() -> files::NativeScopedFileTicket {
        auto found = registry.ticket(target.fileId, client, target.scopeFingerprint);
        if (!found) std::visit([](auto error) { raise(error); }, found.error());
        return std::move(*found);
    };
    const files::NativeScopedFileTicket ticket = lookUp();
    if (ticket.version != target.expectedVersion) throw ChatActionError(ChatActionFailure::changed);
    if (!s.folderContext) raise(files::NativeFolderGrantError::unavailable);
    auto context = s.folderContext();
    if (!context) raise(context.error());

    // The scope and the file are opened away from the main thread.
    struct Opened {
        std::shared_ptr<files::NativeFolderScope> scope;
        std::shared_ptr<files::NativeFileReference> reference;
        std::optional<files::NativeFileAccessError> error;
    };
    struct OpenAwaiter {
        core::Scheduler* scheduler;
        std::shared_ptr<Opened> opened;
        std::shared_ptr<files::NativeFolderGrantContext> context;
        std::shared_ptr<files::NativeScopedFileTicket> ticket;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            scheduler->runInBackground(
                [opened = opened, context = context, ticket = ticket] {
                    auto scope = files::NativeFolderScope::make(*context, ticket->selection);
                    if (!scope) {
                        opened->error = files::NativeFileAccessError(scope.error());
                        return;
                    }
                    auto reference = files::NativeFileReference::make(ticket->url, (*scope)->checkedRoots(), ticket->version);
                    if (!reference) {
                        opened->error = reference.error();
                        return;
                    }
                    opened->scope = std::move(*scope);
                    opened->reference = std::move(*reference);
                },
                [handle] { handle.resume(); });
        }
        void await_resume() const noexcept {}
    };
    auto opened = std::make_shared<Opened>();
    OpenAwaiter awaiter{&p.platform->scheduler, opened, std::make_shared<files::NativeFolderGrantContext>(*context),
                        std::make_shared<files::NativeScopedFileTicket>(ticket)};
    co_await awaiter;
    if (opened->error) throw FileAccessFailure(*opened->error);
    auto scope = opened->scope;
    auto reference = opened->reference;

    std::string bundle;
    if (open) {
        if (!reference->canOpen()) throw ChatActionError(ChatActionFailure::unavailable);
        auto handler = s.defaultHandler ? s.defaultHandler(ticket.url.string()) : std::nullopt;
        if (!handler || handler->empty()) throw ChatActionError(ChatActionFailure::unavailable);
        bundle = *handler;
    } else {
        auto manager = s.fileManagerBundle ? s.fileManagerBundle() : std::nullopt;
        if (!manager) throw ChatActionError(ChatActionFailure::unavailable);
        bundle = *manager;
    }

    // Inside the scope's currency check: the ticket, the grant and the file are still the same.
    auto revalidate = [&, check](bool forOpening) -> files::NativeFileLaunchReference {
        std::optional<files::NativeFileLaunchReference> launch;
        std::exception_ptr failure;
        auto current = scope->withCurrent([&] {
            try {
                check();
                p.gate();
                if (lookUp() != ticket) throw ChatActionError(ChatActionFailure::changed);
                auto made = reference->launchReference(scope->checkedRootsInsideCurrent(), forOpening);
                if (!made) throw FileAccessFailure(made.error());
                launch = *made;
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (!current) throw FileAccessFailure(files::NativeFileAccessError(current.error()));
        if (failure) std::rethrow_exception(failure);
        return *launch;
    };

    auto reply = std::make_shared<std::optional<bool>>();
    if (open) {
        const auto launch = revalidate(true);
        if (!s.openDocument) throw ChatActionError(ChatActionFailure::unavailable);
        s.openDocument(launch, bundle, [reply](bool opened) { *reply = opened; });
    } else {
        auto request = s.prepareReveal ? s.prepareReveal() : nullptr;
        if (!request) throw ChatActionError(ChatActionFailure::unavailable);
        const auto launch = revalidate(false);
        if (request->sendFileReference(launch) != 1) throw ChatActionError(ChatActionFailure::unavailable);
        check();
        p.gate();
        revalidate(false);
        if (!co_await activated(*request)) throw ChatActionError(ChatActionFailure::unavailable);
    }

    const auto file = ticket.url;
    ShowAppTarget::Observe observe = [&s, &p, revalidate, reply, open, bundle, file] {
        return asShowStep([&]() -> std::optional<protocol::ShowAppWindow> {
            revalidate(open);
            if (open) {
                if (!reply->has_value()) return std::nullopt;
                if (!**reply) throw ChatActionError(ChatActionFailure::unavailable);
            }
            auto window = ShowAppTarget::observedFrontWindow(
                *p.platform, bundle, [](std::string_view title) { return desktop::WindowService::isDummyWindow(title); });
            if (!window) return std::nullopt;
            if (!ChatDocumentPreview::matches(p.platform->windows, *window, file, !open, s.fileManagerPermitted))
                return std::nullopt;
            return window;
        });
    };

    bool failed = false;
    try {
        auto window = co_await ShowAppTarget::waitForWindow(p.platform->scheduler, ChatPresentationServices::kTimeoutMs,
                                                            ChatPresentationServices::kDocumentSettleMs, observe,
                                                            [](int) { return desktop::ShowResult<void>{}; });
        if (!window) throw ChatActionError(ChatActionFailure::preview);
        auto preview = co_await p.image(*window, bundle, observe);
        auto again = observe();
        if (!again || *again != *window) throw ChatActionError(ChatActionFailure::preview);
        revalidate(open);
        deliver(std::move(preview));
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed) throw ChatActionError(ChatActionFailure::preview);
}

QCoro::Task<void> ChatActionPresenter::app(ChatAppTarget target, bool open, Check check, Deliver deliver) {
    co_await presentApp(services_->presentation, std::move(target), open, std::move(check), std::move(deliver));
}

QCoro::Task<void> ChatActionPresenter::document(ChatDocumentTarget target, bool open,
                                                files::NativeScopedFileTransportContext transport, Check check,
                                                Deliver deliver) {
    co_await presentDocument(services_, std::move(target), open, std::move(transport), std::move(check),
                             std::move(deliver));
}

}  // namespace vantorel::chat
