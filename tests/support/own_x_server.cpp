#include "support/own_x_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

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
        // A killed server drops its sockets only as it exits, so the number is free for no more
        // than the moment until holdNumber binds it; a terminated one would free it while it
        // shuts down.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        holdNumber();
    }
}

// Xvfb skips a number whose abstract socket is bound; a bound socket that never listens refuses
// connections, so a client of the old name is refused rather than served by someone else.
void OwnXServer::holdNumber() {
    if (display_.size() < 2) return;
    core::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return;
    const std::string name = "/tmp/.X11-unix/X" + display_.substr(1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return;
    heldNumber_ = std::move(socket);
    // What the killed server left; no other server can be using these names while the number is held.
    unlink(name.c_str());
    unlink(("/tmp/.X" + display_.substr(1) + "-lock").c_str());
}

}  // namespace vantorel::testing
