#pragma once
// An Xvfb of the test's (or benchmark's) own: started with -displayfd so that it picks a free
// display, stopped when the object goes away.

#include <sys/types.h>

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
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace vantorel::testing
