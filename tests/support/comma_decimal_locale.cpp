#include "support/comma_decimal_locale.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

extern char** environ;

namespace vantorel::testing {

namespace {

// Only the numeric, time and money categories of de_DE; the character set and collation of POSIX
// keep localedef well under a second (the full de_DE.UTF-8 takes several).
constexpr const char* kSource = R"(LC_CTYPE
copy "POSIX"
END LC_CTYPE
LC_COLLATE
copy "POSIX"
END LC_COLLATE
LC_NUMERIC
copy "de_DE"
END LC_NUMERIC
LC_MONETARY
copy "de_DE"
END LC_MONETARY
LC_TIME
copy "de_DE"
END LC_TIME
LC_MESSAGES
copy "POSIX"
END LC_MESSAGES
)";

std::optional<int> run(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return std::nullopt;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

}  // namespace

CommaDecimalLocale::CommaDecimalLocale() {
    const auto source = folder_.path() / "comma_decimal";
    writeText(source, kSource);
    const auto output = folder_.path() / "de_DE";
    // localedef warns (exit 1) about the categories left undefined; the check below is what counts.
    const auto exit = run({"/usr/bin/localedef", "-i", source.string(), "-f", "ANSI_X3.4-1968", output.string()});
    if (!exit || *exit > 1) {
        failure_ = "localedef failed (is the locales package installed?)";
        return;
    }
    // LOCPATH is read when the locale is loaded, and only then.
    const char* before = std::getenv("LOCPATH");
    const std::optional<std::string> previous = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("LOCPATH", folder_.path().c_str(), 1);
    locale_ = ::newlocale(LC_ALL_MASK, "de_DE", nullptr);
    if (previous)
        ::setenv("LOCPATH", previous->c_str(), 1);
    else
        ::unsetenv("LOCPATH");
    if (!locale_) {
        failure_ = "the built locale does not load";
        return;
    }
    previous_ = ::uselocale(locale_);
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 2.5);
    if (std::string(probe) != "2,5") failure_ = std::string("the built locale formats 2.5 as ") + probe;
}

CommaDecimalLocale::~CommaDecimalLocale() {
    if (previous_) ::uselocale(previous_);
    if (locale_) ::freelocale(locale_);
}

}  // namespace vantorel::testing
