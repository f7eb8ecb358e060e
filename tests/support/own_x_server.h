#pragma once
// An Xvfb of the test's (or benchmark's) own: started with -displayfd so that it picks a free
// display, killed by stop() or when the object goes away. Once stopped, its number stays taken
// until the object goes: another test's server started with -displayfd takes the lowest free
// number, and a client reconnecting to the old name would find that server instead of none.

#include <sys/types.h>

#include "core/unique_fd.h"

#include <string>
#include <vector>

namespace vantorel::testing {

class OwnXServer {
public:
    // size: "WIDTHxHEIGHTxDEPTH"; extensions: e.g. {"+extension", "RANDR", "-extension", "XTEST"}.
    OwnXServer(const std::string& size, const std::vector<std::string>& extensions);
    ~OwnXServer() { stop(); }
    OwnXServer(const OwnXServer&) = delete;
    OwnXServer& operator=(const OwnXServer&) = delete;

    void stop();
    // ":N", or empty when the server did not start.
    const std::string& display() const { return display_; }

private:
    void holdNumber();

    pid_t pid_ = -1;
    std::string display_;
    core::UniqueFd heldNumber_;  // the stopped server's socket name, bound and never listening
};

}  // namespace vantorel::testing
