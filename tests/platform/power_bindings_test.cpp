// The default audio sink's state through a stand-in pactl: playing, idle, no such sink, no server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/activity_readings.h"
#include "support/temp_home.h"

namespace {

using vantorel::platform::PactlAudioOutputState;

class PactlStandIn {
public:
    PactlStandIn() {
        const auto dir = temp_.path().string();
        script_ = temp_.path() / "pactl";
        std::ofstream(script_) << "#!/bin/sh\n"
                               << "if [ \"$1\" = get-default-sink ]; then /bin/cat " << dir << "/default; exit $(/bin/cat "
                               << dir << "/status); fi\n"
                               << "if [ \"$1 $2 $3\" = \"list short sinks\" ]; then /bin/cat " << dir
                               << "/sinks; exit 0; fi\nexit 2\n";
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    }
    void answer(const std::string& defaultSink, const std::string& sinks, int status = 0) {
        std::ofstream(temp_.path() / "default") << defaultSink;
        std::ofstream(temp_.path() / "sinks") << sinks;
        std::ofstream(temp_.path() / "status") << status;
    }
    std::string path() const { return script_.string(); }

private:
    vantorel::testing::TempDir temp_;
    std::filesystem::path script_;
};

TEST(PactlAudioOutput, ReadsTheDefaultSinksState) {
    PactlStandIn pactl;
    const std::string sinks =
        "0\talsa_output.hdmi\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tRUNNING\n"
        "1\talsa_output.analog\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tSUSPENDED\n";
    struct Case {
        std::string defaultSink;
        int status;
        std::optional<bool> expected;
    };
    const std::vector<Case> cases = {
        {"alsa_output.hdmi\n", 0, true},
        {"alsa_output.analog\n", 0, false},
        {"alsa_output.usb\n", 0, std::nullopt},
        {"\n", 0, std::nullopt},
        {"alsa_output.hdmi\n", 1, std::nullopt},  // no server
    };
    for (const auto& c : cases) {
        pactl.answer(c.defaultSink, sinks, c.status);
        EXPECT_EQ(vantorel::platform::readPactlSinkRunning(pactl.path(), {}, std::chrono::milliseconds(1000)),
                  c.expected)
            << c.defaultSink;
    }
}

TEST(PactlAudioOutput, NoPactlGivesNothing) {
    PactlAudioOutputState state("/nonexistent/pactl", {});
    EXPECT_EQ(state.isRunning(), std::nullopt);
}

}  // namespace
