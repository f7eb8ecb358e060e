// Stand-in for visudo in the sudoers setup tests. It lives as a link in a test folder: each call
// is logged there with the checked file's mode, owner and text, and a "visudo-status" file there
// makes it refuse with that status.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const fs::path folder = fs::path(argv[0]).parent_path();
    std::ofstream log(folder / "visudo.log", std::ios::app);
    for (int i = 1; i < argc; ++i) log << (i > 1 ? " " : "") << argv[i];
    log << "\n";
    if (argc == 5) {
        struct stat st {};
        if (::lstat(argv[4], &st) == 0) {
            log << "mode " << std::oct << (st.st_mode & 07777) << std::dec << " uid " << st.st_uid << "\n";
        }
        std::ifstream checked(argv[4]);
        std::stringstream text;
        text << checked.rdbuf();
        log << "text " << text.str();
    }
    if (std::ifstream status(folder / "visudo-status"); status) {
        int code = 1;
        status >> code;
        std::printf("%s:1:5: syntax error\n", argv[argc - 1]);
        return code;
    }
    return 0;
}
