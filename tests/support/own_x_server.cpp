#include "support/own_x_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/unique_fd.h"

namespace vantorel::testing {

OwnXServer::OwnXServer(const std::string& size, const std::vector<std::string>& extensions) {
    int fds[2];
    if (pipe(fds) != 0) return;
    core::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const std::string fd = std::to_string(writeEnd.get());
    std::vector<const char*> args = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", size.c_str(),
                                     "-nolisten", "tcp", "-noreset"};
    for (const auto& extension : extensions) args.push_back(extension.c_str());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        readEnd.reset();
        execv("/usr/bin/Xvfb", const_cast<char* const*>(args.data()));
        _exit(127);
    }
    writeEnd.reset();
    // The server writes the number and the newline separately and dies when the second write
    // finds the pipe closed: read up to the newline.
    std::string number;
    pollfd ready{readEnd.get(), POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && poll(&ready, 1, 20000) == 1 && read(readEnd.get(), &c, 1) == 1 && c != '\n') number += c;
    if (c == '\n' && !number.empty()) display_ = ":" + number;
}

void OwnXServer::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

}  // namespace vantorel::testing
