#pragma once
// What a scoped search or read produced, held until the receiver answers and proved again just
// before: each object keeps the request's opened scope and its confined references, and its
// adapter runs the reply step inside the scope's withCurrent only after every held reference
// verified. A failed construction keeps nothing; a failed adapter has not run its body.
//
// The search object and the adapters are used on the main thread; the metadata and chunk objects
// are made in background work (they take the journal's locks without waiting) and then used there.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/expected.h"
#include "files/grants/file_chunk_reader.h"
#include "files/grants/native_file_reference.h"
#include "files/grants/native_folder_scope.h"
#include "files/search/native_scoped_file_match.h"

namespace vantorel::files {

class NativeScopedFileSearch {
public:
    NativeScopedFileSearch(std::shared_ptr<NativeFolderScope> scope, std::vector<NativeScopedFileMatch> matches)
        : scope_(std::move(scope)), matches_(std::move(matches)) {}

    // Inside withCurrent: every match's reference verified in order, then the body.
    template <typename F>
    auto withCurrentMatches(F&& body) -> core::Expected<std::invoke_result_t<F&, const std::vector<NativeScopedFileMatch>&>,
                                                        NativeFileAccessError>;

    const std::vector<NativeScopedFileMatch>& matches() const { return matches_; }

private:
    std::shared_ptr<NativeFolderScope> scope_;
    std::vector<NativeScopedFileMatch> matches_;
};

class NativeScopedFileMetadata {
public:
    static core::Expected<std::unique_ptr<NativeScopedFileMetadata>, NativeFileAccessError> make(
        std::shared_ptr<NativeFolderScope> scope, const std::filesystem::path& url,
        const std::optional<std::string>& expectedVersion);

    template <typename F>
    auto withCurrentResult(F&& body) -> core::Expected<std::invoke_result_t<F&, const FileMetadataResult&>,
                                                       NativeFileAccessError>;

    const FileMetadataResult& result() const { return result_; }

private:
    NativeScopedFileMetadata() = default;
    std::shared_ptr<NativeFolderScope> scope_;
    std::unique_ptr<NativeFileReference> reference_;
    FileMetadataResult result_;
};

class NativeScopedFileChunk {
public:
    // The reader's own refusals arrive in the result; a grant that failed during the read fails
    // the construction with the grant's code.
    static core::Expected<std::unique_ptr<NativeScopedFileChunk>, NativeFileAccessError> make(
        std::shared_ptr<NativeFolderScope> scope, const std::filesystem::path& url, std::int64_t offset,
        std::int64_t limit, const std::optional<std::string>& expectedVersion);

    template <typename F>
    auto withCurrentResult(F&& body) -> core::Expected<std::invoke_result_t<F&, const FileChunkResult&>,
                                                       NativeFileAccessError>;

    const FileChunkResult& result() const { return result_; }

private:
    NativeScopedFileChunk() = default;
    std::shared_ptr<NativeFolderScope> scope_;
    std::unique_ptr<NativeFileReference> reference_;
    FileChunkResult result_;
};

namespace scoped_detail {

// Runs `body` inside the scope's withCurrent once `verify` passed; the grant's or file's error.
template <typename R, typename Verify, typename F>
core::Expected<R, NativeFileAccessError> withCurrentVerified(NativeFolderScope& scope, Verify&& verify, F&& body) {
    std::optional<NativeFileError> failure;
    using Slot = std::conditional_t<std::is_void_v<R>, bool, R>;
    std::optional<Slot> value;
    auto ran = scope.withCurrent([&] {
        if (auto verified = verify(); !verified) {
            failure = verified.error();
            return;
        }
        if constexpr (std::is_void_v<R>) {
            body();
            value.emplace(true);
        } else {
            value.emplace(body());
        }
    });
    if (!ran) return core::unexpected(NativeFileAccessError(ran.error()));
    if (failure) return core::unexpected(NativeFileAccessError(*failure));
    if constexpr (std::is_void_v<R>) {
        return {};
    } else {
        return std::move(*value);
    }
}

}  // namespace scoped_detail

template <typename F>
auto NativeScopedFileSearch::withCurrentMatches(F&& body)
    -> core::Expected<std::invoke_result_t<F&, const std::vector<NativeScopedFileMatch>&>, NativeFileAccessError> {
    using R = std::invoke_result_t<F&, const std::vector<NativeScopedFileMatch>&>;
    return scoped_detail::withCurrentVerified<R>(
        *scope_,
        [&]() -> core::Expected<void, NativeFileError> {
            for (const auto& match : matches_) {
                if (!match.reference) return core::unexpected(NativeFileError::changed);
                if (auto held = match.reference->verifyHeld(); !held) return held;
            }
            return {};
        },
        [&] { return body(matches_); });
}

template <typename F>
auto NativeScopedFileMetadata::withCurrentResult(F&& body)
    -> core::Expected<std::invoke_result_t<F&, const FileMetadataResult&>, NativeFileAccessError> {
    using R = std::invoke_result_t<F&, const FileMetadataResult&>;
    return scoped_detail::withCurrentVerified<R>(
        *scope_, [&] { return reference_->verifyHeld(); }, [&] { return body(result_); });
}

template <typename F>
auto NativeScopedFileChunk::withCurrentResult(F&& body)
    -> core::Expected<std::invoke_result_t<F&, const FileChunkResult&>, NativeFileAccessError> {
    using R = std::invoke_result_t<F&, const FileChunkResult&>;
    return scoped_detail::withCurrentVerified<R>(
        *scope_, [&] { return reference_->verifyHeld(); }, [&] { return body(result_); });
}

}  // namespace vantorel::files
