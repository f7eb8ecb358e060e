// Stand-ins for sudo and systemctl in the guardian tests, one program for both (chosen by the
// name it is started under). Everything lives beside the link it was started through: the call
// log, switches that make "sudo" refuse (with its password message, or a given text and status),
// die or hold, and the runtime unit links "systemctl" writes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

void logCall(const fs::path& folder, int argc, char** argv) {
    std::ofstream log(folder / "calls.log", std::ios::app);
    for (int i = 0; i < argc; ++i) log << (i ? " " : "") << argv[i];
    log << "\n";
    for (char** e = environ; *e; ++e) log << "  env " << *e << "\n";
}

int sudo(const fs::path& folder, int argc, char** argv) {
    if (argc < 4 || std::string(argv[1]) != "-n" || std::string(argv[2]) != "--") return 2;
    // sudo's own refusal when -n finds that a password would be needed.
    if (fs::exists(folder / "sudo-password")) {
        std::cerr << "sudo: a password is required\n";
        return 1;
    }
    if (std::ifstream said(folder / "sudo-says"); said) std::cerr << said.rdbuf();
    if (std::ifstream status(folder / "sudo-status"); status) {
        int code = 1;
        status >> code;
        return code;
    }
    if (fs::exists(folder / "sudo-kill")) ::raise(SIGKILL);
    if (fs::exists(folder / "sudo-hold")) {
        std::ofstream(folder / "sudo-holding").put('\n');
        while (fs::exists(folder / "sudo-hold")) ::usleep(5000);
    }
    ::execve(argv[3], argv + 3, environ);
    return 127;
}

int systemctl(const fs::path& folder, int argc, char** argv) {
    const fs::path units = folder / "run-units";
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && (args[0] == "mask" || args[0] == "unmask") && args[1] == "--runtime") {
        fs::create_directories(units);
        for (size_t i = 2; i < args.size(); ++i) {
            std::error_code ignored;
            fs::remove(units / args[i], ignored);
            if (args[0] == "mask") fs::create_symlink("/dev/null", units / args[i]);
        }
        return 0;
    }
    if (args.size() >= 4 && args[0] == "show" && args[1] == "--property=LoadState" && args[2] == "--value") {
        if (std::ifstream override(folder / "load-state"); override) {
            std::cout << override.rdbuf();
            return 0;
        }
        for (size_t i = 3; i < args.size(); ++i) {
            std::printf("%s\n", fs::is_symlink(units / args[i]) ? "masked" : "loaded");
        }
        return 0;
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path self(argv[0]);
    const fs::path folder = self.parent_path();
    logCall(folder, argc, argv);
    if (self.filename() == "sudo") return sudo(folder, argc, argv);
    if (self.filename() == "systemctl") return systemctl(folder, argc, argv);
    return 3;
}
