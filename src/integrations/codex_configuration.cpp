// Codex's "config.toml" as far as its hooks matter. Not a TOML parser: comments and multi-line
// strings are masked in one linear scan, then the lines are read one by one for table headers and
// key-value lines, and a handful of keys in a few tables are looked at. Anything else, malformed
// TOML included, is ignored; the file is never written.
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <set>

#include "integrations/agent_hook_configuration.h"
#include "core/text.h"
#include "integrations/mcp_service.h"
#include "integrations/unicode_text.h"

namespace vantorel::integrations {

namespace {

using Error = AgentHookConfiguration::Error;
using Failure = AgentHookConfiguration::Failure;

constexpr std::array<std::string_view, 6> kKeys{"hooks", "codex_hooks", "server", "type", "tool", "url"};
constexpr std::array<std::string_view, 4> kCodexEvents{"SessionStart", "UserPromptSubmit", "Stop", "Interrupt"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view text) {
    for (std::string_view item : list) {
        if (item == text) return true;
    }
    return false;
}

// Removes every character of `set` from both ends.
icu::UnicodeString strippedEnds(const icu::UnicodeString& text, std::u16string_view set) {
    int32_t start = 0;
    int32_t end = text.length();
    const auto inSet = [&](char16_t c) { return set.find(c) != std::u16string_view::npos; };
    while (start < end && inSet(text.charAt(start))) ++start;
    while (end > start && inSet(text.charAt(end - 1))) --end;
    return icu::UnicodeString(text, start, end - start);
}

icu::UnicodeString withoutQuotes(const icu::UnicodeString& text) { return strippedEnds(text, u"\"'"); }

// "mcp_servers.\"vantorel\"" gives ["mcp_servers", "vantorel"]; a dot inside quotes still splits.
std::vector<std::string> keyPath(const icu::UnicodeString& text) {
    std::vector<std::string> path;
    int32_t start = 0;
    while (start <= text.length()) {
        int32_t dot = text.indexOf(u'.', start);
        if (dot < 0) dot = text.length();
        if (dot > start) {
            const std::string piece = utf8(withoutQuotes(core::trimmedUnicode(text, start, dot)));
            path.push_back(piece);
        }
        start = dot + 1;
    }
    return path;
}

// Scans that found no end, remembered so that none is made again where it must fail again: each
// character is then looked at a bounded number of times, however the file is made.
struct FailedScans {
    // A one-line basic string found no end before this index. Every '"' before it lies inside
    // that string after a backslash, and a scan from there walks the same steps to the same end.
    int32_t basicUntil = -1;
    // A multi-line string found no end: one opening later cannot find one either.
    bool multiLineBasic = false;
    bool multiLineLiteral = false;
};

// The end of the TOML trivia that starts at `at`, or -1 when none does. Five forms, tried in this
// order: a multi-line literal string ('''), a multi-line basic string (""", backslash escapes), a
// one-line literal string, a one-line basic string, a comment to the end of its line. Finds what
// one expression of these five alternatives finds, without backtracking (an expression engine runs
// out of its stack on a string of some 250,000 characters) and without scanning again what
// `failed` says cannot match.
int32_t triviaEnd(const icu::UnicodeString& text, int32_t at, FailedScans& failed) {
    const char16_t first = text.charAt(at);
    if (first != u'\'' && first != u'"' && first != u'#') return -1;
    const int32_t size = text.length();
    const auto startsWith = [&](int32_t i, std::u16string_view what) {
        if (i + static_cast<int32_t>(what.size()) > size) return false;
        for (std::size_t k = 0; k < what.size(); ++k)
            if (text.charAt(i + static_cast<int32_t>(k)) != what[k]) return false;
        return true;
    };
    const auto lineEnd = [](char16_t c) { return c == u'\r' || c == u'\n'; };
    if (!failed.multiLineLiteral && startsWith(at, u"'''")) {
        for (int32_t i = at + 3; i + 3 <= size; ++i)
            if (startsWith(i, u"'''")) return i + 3;
        failed.multiLineLiteral = true;
    }
    if (!failed.multiLineBasic && startsWith(at, u"\"\"\"")) {
        for (int32_t i = at + 3; i < size;) {
            if (text.charAt(i) == u'\\') {
                if (i + 1 >= size) break;
                i += 2;
            } else if (startsWith(i, u"\"\"\"")) {
                return i + 3;
            } else {
                ++i;
            }
        }
        failed.multiLineBasic = true;
    }
    if (first == u'\'') {
        for (int32_t i = at + 1; i < size; ++i) {
            const char16_t c = text.charAt(i);
            if (c == u'\'') return i + 1;
            if (lineEnd(c)) break;
        }
    }
    if (first == u'"' && at >= failed.basicUntil) {
        int32_t i = at + 1;
        while (i < size) {
            const char16_t c = text.charAt(i);
            if (c == u'"') return i + 1;
            if (lineEnd(c)) break;
            if (c == u'\\') {
                if (i + 1 >= size || lineEnd(text.charAt(i + 1))) break;
                i += 2;
            } else {
                ++i;
            }
        }
        failed.basicUntil = i;
    }
    if (first == u'#') {
        int32_t i = at + 1;
        while (i < size && !lineEnd(text.charAt(i))) ++i;
        return i;
    }
    return -1;
}

// The text with comments and multi-line strings cut out; one-line strings stay, so that a "#"
// inside one starts no comment.
icu::UnicodeString masked(const icu::UnicodeString& text) {
    icu::UnicodeString out;
    FailedScans failed;
    int32_t kept = 0;
    for (int32_t at = 0; at < text.length();) {
        const int32_t end = triviaEnd(text, at, failed);
        if (end < 0) {
            ++at;
            continue;
        }
        // A comment or a multi-line string (three quotes) is cut; a one-line string stays.
        const char16_t first = text.charAt(at);
        const bool cut = first == u'#' || ((first == u'\'' || first == u'"') && at + 2 < text.length() &&
                                           text.charAt(at + 1) == first && text.charAt(at + 2) == first);
        if (cut) {
            out.append(text, kept, at - kept);
            kept = end;
        }
        at = end;
    }
    out.append(text, kept, text.length() - kept);
    return out;
}

// Calls `line` with each non-empty line, trimmed, in order: each is copied once where it lies and
// none is kept (a file of short lines makes no list of them). Every line break is one UTF-16 unit.
template <typename F>
void forEachLine(const icu::UnicodeString& text, F&& line) {
    const auto take = [&](int32_t start, int32_t end) {
        const icu::UnicodeString piece = core::trimmedUnicode(text, start, end);
        if (!piece.isEmpty()) line(piece);
    };
    int32_t start = 0;
    for (int32_t i = 0; i < text.length(); ++i) {
        if (!isLineBreak(text.charAt(i))) continue;
        take(start, i);
        start = i + 1;
    }
    take(start, text.length());
}

}  // namespace

AgentHookConfiguration::Result<CodexHookSettings> AgentHookConfiguration::codexHookSettings() const {
    auto bytes = fileData(codexFolder() / "config.toml");
    if (!bytes) return core::unexpected(bytes.error());
    if (!*bytes) return CodexHookSettings{};
    if (!core::json::isUtf8(**bytes)) return core::unexpected(Error::of(Failure::invalidSettings));
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(**bytes);

    std::vector<std::string> table;
    std::map<std::string, std::string> current;
    std::map<std::string, std::string> features;
    std::set<std::string> productAliases{std::string(kDefaultServerAlias)};
    std::set<std::string> hookServers;

    const auto record = [&] {
        if (table.size() == 1 && table[0] == "features") {
            for (const auto& [key, value] : current) features[key] = value;
        } else if (table.size() == 2 && table[0] == "mcp_servers") {
            const auto url = current.find("url");
            if (url != current.end() && url->second == kMcpEndpointURL) productAliases.insert(table[1]);
            else productAliases.erase(table[1]);
        } else if (table.size() == 3 && table[0] == "hooks" && table[2] == "hooks" && among(kCodexEvents, table[1])) {
            const auto type = current.find("type");
            const auto tool = current.find("tool");
            const auto server = current.find("server");
            if (type != current.end() && type->second == "mcp_tool" && tool != current.end() &&
                tool->second == "agent_sessions_sync" && server != current.end())
                hookServers.insert(server->second);
        }
    };

    forEachLine(masked(text), [&](const icu::UnicodeString& line) {
        if (line.startsWith(u"[") && line.endsWith(u"]")) {
            record();
            table = keyPath(strippedEnds(line, u"[]"));
            current.clear();
            return;
        }
        const int32_t equals = line.indexOf(u'=');
        if (equals < 0) return;
        const std::vector<std::string> key = keyPath(icu::UnicodeString(line, 0, equals));
        const icu::UnicodeString value = core::trimmedUnicode(line, equals + 1, line.length());
        if (table.empty() && key.size() == 2 && key[0] == "features" && among(kKeys, key[1])) {
            features[key[1]] = utf8(value);
        } else if (key.size() == 1 && among(kKeys, key[0])) {
            // Feature values are compared as written: hooks = "false" is not false.
            const bool featureTable = table.size() == 1 && table[0] == "features";
            current[key[0]] = utf8(featureTable ? value : withoutQuotes(value));
        }
    });
    record();

    CodexHookSettings settings;
    if (const auto hooks = features.find("hooks"); hooks != features.end()) {
        settings.hooksDisabled = hooks->second == "false";
    } else if (const auto codexHooks = features.find("codex_hooks"); codexHooks != features.end()) {
        settings.hooksDisabled = codexHooks->second == "false";
    }
    for (const std::string& server : hookServers) {
        if (productAliases.count(server)) settings.hasInlineHooks = true;
    }
    return settings;
}

}  // namespace vantorel::integrations
