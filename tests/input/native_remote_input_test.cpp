// The two wire forms of remote input: what each decoder accepts and what it refuses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/native_remote_input.h"
#include "protocol/envelope.h"

namespace {

using vantorel::input::NativeRemoteInput;
using Lane = NativeRemoteInput::Lane;
using Failure = NativeRemoteInput::Failure;

std::string envelope(const std::string& type, const std::string& payload) {
    return R"({"type":")" + type + R"(","requestId":"r-1","payload":)" + payload + "}";
}

std::string repeated(const std::string& unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

struct FrameCase {
    const char* name;
    std::string frame;
    Lane lane;
    bool accepted;
};

class CompactFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(CompactFrames, AcceptOrRefuse) {
    const auto& c = GetParam();
    const auto decoded = NativeRemoteInput::decodeDataChannel(c.frame, c.lane);
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.frame;
    if (!c.accepted && !decoded.has_value()) {
        EXPECT_EQ(decoded.error(), Failure::invalid) << c.frame;
    }
}

const std::string k4096 = repeated("a", 4095) + "\xC3\xA9";          // 4,096 units (é is one)
const std::string k4097 = repeated("a", 4095) + "\xF0\x9F\x98\x80";  // 4,097 units (the emoji is two)

INSTANTIATE_TEST_SUITE_P(
    Table, CompactFrames,
    ::testing::Values(
        FrameCase{"move_realtime", R"({"t":"mm","x":0.5,"y":0.5})", Lane::realtime, true},
        FrameCase{"move_reliable", R"({"t":"mm","x":0.5,"y":0.5})", Lane::reliable, false},
        FrameCase{"press_realtime", R"({"t":"md","x":0.5,"y":0.5,"b":"left"})", Lane::realtime, false},
        FrameCase{"press_reliable", R"({"t":"md","x":0.5,"y":0.5,"b":"left"})", Lane::reliable, true},
        FrameCase{"long_name_as_code", R"({"t":"INPUT_CLICK","x":0.5,"y":0.5,"b":"left","c":1})", Lane::reliable,
                  false},
        FrameCase{"move_with_coordinate_type", R"({"t":"mm","x":0.5,"y":0.5,"coordinateType":"normalized"})",
                  Lane::realtime, false},
        FrameCase{"click_count_1_0", R"({"t":"cl","x":0.5,"y":0.5,"b":"left","c":1.0})", Lane::reliable, true},
        FrameCase{"click_count_4", R"({"t":"cl","x":0.5,"y":0.5,"b":"left","c":4})", Lane::reliable, true},
        FrameCase{"click_count_true", R"({"t":"cl","x":0.5,"y":0.5,"b":"left","c":true})", Lane::reliable, false},
        FrameCase{"click_count_0", R"({"t":"cl","x":0.5,"y":0.5,"b":"left","c":0})", Lane::reliable, false},
        FrameCase{"click_count_5", R"({"t":"cl","x":0.5,"y":0.5,"b":"left","c":5})", Lane::reliable, false},
        FrameCase{"click_count_2_5", R"({"t":"cl","x":0.5,"y":0.5,"b":"left","c":2.5})", Lane::reliable, false},
        FrameCase{"x_1", R"({"t":"mm","x":1,"y":0})", Lane::realtime, true},
        FrameCase{"x_1_0000001", R"({"t":"mm","x":1.0000001,"y":0})", Lane::realtime, false},
        FrameCase{"x_boolean", R"({"t":"mm","x":true,"y":0})", Lane::realtime, false},
        FrameCase{"scroll_x_without_y", R"({"t":"sc","dx":0,"dy":1,"x":0.5})", Lane::realtime, false},
        FrameCase{"scroll_32768", R"({"t":"sc","dx":32768,"dy":0})", Lane::realtime, true},
        FrameCase{"scroll_reliable", R"({"t":"sc","dx":0,"dy":1})", Lane::reliable, false},
        FrameCase{"scroll_32768_5", R"({"t":"sc","dx":32768.5,"dy":0})", Lane::realtime, false},
        FrameCase{"text_4096_units", R"({"t":"tx","v":")" + k4096 + R"("})", Lane::reliable, true},
        FrameCase{"text_4097_units", R"({"t":"tx","v":")" + k4097 + R"("})", Lane::reliable, false},
        FrameCase{"text_empty", R"({"t":"tx","v":""})", Lane::reliable, true},
        FrameCase{"key_ctrl_upper", R"({"t":"ky","k":"c","m":["CTRL"]})", Lane::reliable, true},
        FrameCase{"key_cmd_and_meta", R"({"t":"ky","k":"c","m":["cmd","meta"]})", Lane::reliable, false},
        FrameCase{"key_cmd_and_meta_any_case", R"({"t":"ky","k":"c","m":["Cmd","META"]})", Lane::reliable, false},
        FrameCase{"key_five_modifiers", R"({"t":"ky","k":"c","m":["shift","alt","ctrl","meta","shift"]})",
                  Lane::reliable, false},
        FrameCase{"key_hyper", R"({"t":"ky","k":"c","m":["hyper"]})", Lane::reliable, false},
        FrameCase{"key_number_modifier", R"({"t":"ky","k":"c","m":[1]})", Lane::reliable, false},
        FrameCase{"key_empty", R"({"t":"ky","k":"","m":[]})", Lane::reliable, false},
        FrameCase{"key_33_units", R"({"t":"ky","k":")" + repeated("k", 33) + R"(","m":[]})", Lane::reliable, false},
        FrameCase{"key_upper_case_name", R"({"t":"ky","k":"A","m":[]})", Lane::reliable, true},
        FrameCase{"window_4294967295", R"({"t":"fw","w":"4294967295","rid":"r"})", Lane::reliable, true},
        FrameCase{"window_4294967296", R"({"t":"fw","w":"4294967296","rid":"r"})", Lane::reliable, false},
        FrameCase{"window_0", R"({"t":"fw","w":"0","rid":"r"})", Lane::reliable, false},
        FrameCase{"window_007", R"({"t":"fw","w":"007","rid":"r"})", Lane::reliable, false},
        FrameCase{"window_bundle_not_string", R"({"t":"fw","w":"12","rid":"r","b":3})", Lane::reliable, false},
        FrameCase{"focus_app_p_and_b", R"({"t":"fa","rid":"r","p":12,"b":"com.example.app"})", Lane::reliable, false},
        FrameCase{"focus_app_neither", R"({"t":"fa","rid":"r"})", Lane::reliable, false},
        FrameCase{"focus_app_p_max", R"({"t":"fa","rid":"r","p":2147483647})", Lane::reliable, true},
        FrameCase{"focus_app_p_0", R"({"t":"fa","rid":"r","p":0})", Lane::reliable, false},
        FrameCase{"focus_app_bad_bundle", R"({"t":"fa","rid":"r","b":"nodots"})", Lane::reliable, false},
        FrameCase{"stream_stop_with_display", R"({"t":"st","v":"stop","d":1})", Lane::reliable, false},
        FrameCase{"stream_start_no_display", R"({"t":"st","v":"start"})", Lane::reliable, true},
        FrameCase{"stream_display_0", R"({"t":"st","v":"start","d":0})", Lane::reliable, false},
        FrameCase{"screenshot_no_rid", R"({"t":"ss"})", Lane::reliable, true},
        FrameCase{"screenshot_empty_rid", R"({"t":"ss","rid":""})", Lane::reliable, false},
        FrameCase{"screenshot_rid_129", R"({"t":"ss","rid":")" + repeated("r", 129) + R"("})", Lane::reliable, false},
        FrameCase{"screenshot_rid_control", R"({"t":"ss","rid":"a\u0001"})", Lane::reliable, false},
        FrameCase{"open_app", R"({"t":"ao","b":"org.example.Editor-2","rid":"r"})", Lane::reliable, true},
        FrameCase{"duplicate_key", R"({"t":"mm","x":0.5,"x":0.5,"y":0.5})", Lane::realtime, false},
        FrameCase{"duplicate_key_escaped", R"({"t":"mm","x":0.5,"\u0078":0.5,"y":0.5})", Lane::realtime, false},
        FrameCase{"unknown_code", R"({"t":"zz"})", Lane::reliable, false},
        FrameCase{"code_not_string", R"({"t":1})", Lane::reliable, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct EnvelopeCase {
    const char* name;
    std::string text;
    bool accepted;
};

class LongForm : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(LongForm, AcceptOrRefuse) {
    const auto& c = GetParam();
    EXPECT_EQ(NativeRemoteInput::decodeSignaling(c.text).has_value(), c.accepted) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LongForm,
    ::testing::Values(
        EnvelopeCase{"move", envelope("INPUT_MOUSE_MOVE", R"({"x":0.5,"y":0.5})"), true},
        EnvelopeCase{"move_extra_member", envelope("INPUT_MOUSE_MOVE", R"({"x":0.5,"y":0.5,"z":1})"), false},
        EnvelopeCase{"down_with_b", envelope("INPUT_MOUSE_DOWN", R"({"x":0.5,"y":0.5,"b":"left"})"), false},
        EnvelopeCase{"pixels_edge", envelope("INPUT_MOUSE_MOVE", R"({"x":-131072,"y":0,"coordinateType":"pixels"})"),
                     true},
        EnvelopeCase{"pixels_over", envelope("INPUT_MOUSE_MOVE", R"({"x":131072.5,"y":0,"coordinateType":"pixels"})"),
                     false},
        EnvelopeCase{"pixels_capital", envelope("INPUT_MOUSE_MOVE", R"({"x":1,"y":0,"coordinateType":"Pixels"})"),
                     false},
        EnvelopeCase{"scroll_type_without_x", envelope("INPUT_SCROLL", R"({"dx":0,"dy":1,"coordinateType":"pixels"})"),
                     false},
        EnvelopeCase{"scroll_at_point",
                     envelope("INPUT_SCROLL", R"({"dx":0,"dy":1,"x":10,"y":10,"coordinateType":"pixels"})"), true},
        EnvelopeCase{"click", envelope("INPUT_CLICK", R"({"x":0.5,"y":0.5,"button":"middle","clickCount":2})"), true},
        EnvelopeCase{"key", envelope("INPUT_KEY", R"({"keyCode":"c","modifiers":["meta","shift"]})"), true},
        EnvelopeCase{"text", envelope("INPUT_TEXT", R"({"text":"hello"})"), true},
        EnvelopeCase{"compact_only_type", envelope("SCREENSHOT", R"({})"), false},
        EnvelopeCase{"payload_not_object", envelope("INPUT_TEXT", R"("hello")"), false},
        EnvelopeCase{"no_payload", R"({"type":"INPUT_TEXT"})", false},
        EnvelopeCase{"duplicate_outside_payload",
                     R"({"type":"INPUT_TEXT","meta":{"a":1,"a":2},"payload":{"text":"x"}})", false},
        EnvelopeCase{"same_name_other_objects",
                     R"({"type":"INPUT_TEXT","meta":[{"a":1},{"a":2}],"payload":{"text":"x"}})", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NativeRemoteInputDecoding, EventsCarryWhatTheFramesSay) {
    using R = NativeRemoteInput;
    const auto click = R::decodeDataChannel(R"({"t":"cl","x":0.25,"y":1,"b":"right","c":2.0})", Lane::reliable);
    ASSERT_TRUE(click.has_value());
    EXPECT_EQ(click->event, R::Event(R::Click{{0.25, 1.0, std::nullopt}, R::Button::right, 2}));

    const auto scroll = R::decodeSignaling(envelope("INPUT_SCROLL", R"({"dx":-3.5,"dy":120})"));
    ASSERT_TRUE(scroll.has_value());
    EXPECT_EQ(scroll->event, R::Event(R::Scroll{-3.5, 120.0, std::nullopt}));

    const auto window = R::decodeDataChannel(R"({"t":"fw","w":"4294967295","rid":"r-7","title":""})", Lane::reliable);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->event, R::Event(R::FocusWindow{"4294967295", "r-7", std::nullopt, std::nullopt, std::string()}));

    const auto app = R::decodeDataChannel(R"({"t":"fa","rid":"r","p":2147483647})", Lane::reliable);
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->event, R::Event(R::FocusApp{R::Process{2147483647}, "r"}));

    const auto stream = R::decodeDataChannel(R"({"t":"st","v":"start","d":4294967295})", Lane::reliable);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(stream->event, R::Event(R::Stream{true, 4294967295u}));

    const auto key = R::decodeDataChannel(R"({"t":"ky","k":"c","m":["Meta","shift"]})", Lane::reliable);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->event, R::Event(R::Key{"c", {"Meta", "shift"}}));  // modifiers as received
}

TEST(NativeRemoteInputDecoding, AFrameTheRouterReadDecidesAsItsText) {
    // The router hands the gate the frame it has read; the answer must be the text's own,
    // including the 64 KiB bound the frame reader does not have.
    const auto routed = [](const std::string& type, const std::string& payload, std::size_t pad = 0) {
        std::string text = R"({"type":")" + type + R"(","sessionId":"s","requestId":"r-1","payload":)" + payload;
        if (pad > 0) text += R"(,"pad":")" + repeated("p", pad - text.size() - 10) + "\"";
        return text + "}";
    };
    const std::string texts[] = {
        routed("INPUT_MOUSE_MOVE", R"({"x":0.5,"y":0.5})"),
        routed("INPUT_MOUSE_MOVE", R"({"x":0.5,"y":0.5,"coordinateType":"normalized"})"),
        routed("INPUT_MOUSE_MOVE", R"({"x":0.5,"y":0.5,"z":1})"),
        routed("INPUT_MOUSE_MOVE", R"({"x":1.5,"y":0.5})"),
        routed("INPUT_MOUSE_MOVE", R"({"x":0.5,"y":0.5,"coordinateType":null})"),
        routed("INPUT_MOUSE_MOVE", R"({"x":true,"y":0.5})"),
        routed("INPUT_MOUSE_DOWN", R"({"x":0.5,"y":0.5,"button":"left"})"),
        routed("INPUT_MOUSE_UP", R"({"x":0.5,"y":0.5,"button":"Left"})"),
        routed("INPUT_CLICK", R"({"x":0.5,"y":0.5,"button":"middle","clickCount":2})"),
        routed("INPUT_CLICK", R"({"x":0.5,"y":0.5,"button":"middle","clickCount":5})"),
        routed("INPUT_SCROLL", R"({"dx":0,"dy":1,"x":10,"y":10,"coordinateType":"pixels"})"),
        routed("INPUT_SCROLL", R"({"dx":0,"dy":1,"x":10})"),
        routed("INPUT_KEY", R"({"keyCode":"c","modifiers":["meta","shift"]})"),
        routed("INPUT_KEY", R"({"keyCode":"c","modifiers":["meta","Meta"]})"),
        routed("INPUT_TEXT", R"({"text":"hello"})"),
        routed("INPUT_TEXT", R"("hello")"),
        routed("GET_WINDOWS", R"({})"),
        routed("INPUT_TEXT", R"({"text":"x"})", 65'536),
        routed("INPUT_TEXT", R"({"text":"x"})", 65'537),
    };
    EXPECT_EQ(texts[std::size(texts) - 2].size(), 65'536u);
    for (const std::string& text : texts) {
        const auto frame = vantorel::protocol::InboundFrame::read(text);
        ASSERT_TRUE(frame) << text;
        const auto fromText = NativeRemoteInput::decodeSignaling(text);
        const auto fromFrame = NativeRemoteInput::decodeSignaling(*frame);
        ASSERT_EQ(fromFrame.has_value(), fromText.has_value()) << text.substr(0, 120);
        if (fromText) {
            EXPECT_EQ(fromFrame->event, fromText->event) << text.substr(0, 120);
        }
    }
}

TEST(NativeRemoteInputDecoding, TheRoutersCheckAcceptsExactlyWhatDecodes) {
    // Pointer moves are checked in place without building the event; the answer must be the decoder's.
    const auto routed = [](const std::string& type, const std::string& payload, std::size_t pad = 0) {
        std::string text = R"({"type":")" + type + R"(","sessionId":"s","payload":)" + payload;
        if (pad > 0) text += R"(,"pad":")" + repeated("p", pad - text.size() - 10) + "\"";
        return text + "}";
    };
    const std::string moves[] = {
        R"({"x":0.5,"y":0.5})",
        R"({"y":1,"x":0})",
        R"({"x":0.5,"y":0.5,"coordinateType":"normalized"})",
        R"({"x":-4,"y":131072,"coordinateType":"pixels"})",
        R"({"x":-4,"y":131073,"coordinateType":"pixels"})",
        R"({"x":1.5,"y":0.5,"coordinateType":"pixels"})",
        R"({"x":1.5,"y":0.5})",
        R"({"x":-0.1,"y":0.5})",
        R"({"x":0.5,"y":0.5,"coordinateType":"Pixels"})",
        R"({"x":0.5,"y":0.5,"coordinateType":null})",
        R"({"x":0.5,"y":0.5,"coordinateType":1})",
        R"({"x":0.5,"y":0.5,"z":1})",
        R"({"x":0.5,"y":0.5,"xx":1})",
        R"({"x":0.5})",
        R"({"y":0.5})",
        R"({})",
        R"({"x":true,"y":0.5})",
        R"({"x":"0.5","y":0.5})",
        R"({"x":null,"y":0.5})",
        R"({"x":0.5,"y":[0.5]})",
        R"({"x":18446744073709551615,"y":0.5})",
        R"({"\u0078":0.5,"y":0.5})",
        R"([0.5,0.5])",
        R"("move")",
    };
    std::vector<std::string> texts;
    for (const std::string& payload : moves) texts.push_back(routed("INPUT_MOUSE_MOVE", payload));
    texts.push_back(routed("INPUT_MOUSE_MOVE", R"({"x":0.5,"y":0.5})", 65'536));
    texts.push_back(routed("INPUT_MOUSE_MOVE", R"({"x":0.5,"y":0.5})", 65'537));
    texts.push_back(routed("INPUT_CLICK", R"({"x":0.5,"y":0.5,"button":"left","clickCount":2})"));
    texts.push_back(routed("INPUT_CLICK", R"({"x":0.5,"y":0.5,"button":"left","clickCount":0})"));
    texts.push_back(routed("INPUT_KEY", R"({"keyCode":"c","modifiers":["ctrl"]})"));
    texts.push_back(routed("GET_WINDOWS", R"({})"));
    std::size_t accepted = 0;
    for (const std::string& text : texts) {
        const auto frame = vantorel::protocol::InboundFrame::read(text);
        ASSERT_TRUE(frame) << text;
        const bool decodes = NativeRemoteInput::decodeSignaling(*frame).has_value();
        EXPECT_EQ(NativeRemoteInput::acceptsSignaling(*frame), decodes) << text.substr(0, 120);
        accepted += decodes ? 1 : 0;
    }
    EXPECT_EQ(accepted, 9u);  // seven moves (one of 64 KiB, one with an escaped name), a click, a key
}

TEST(NativeRemoteInputDecoding, NotJsonIsMalformedAndLimitsAreInvalid) {
    EXPECT_EQ(NativeRemoteInput::decodeDataChannel("{\"t\":", Lane::reliable).error(), Failure::malformed);
    EXPECT_EQ(NativeRemoteInput::decodeDataChannel("", Lane::reliable).error(), Failure::invalid);
    EXPECT_EQ(NativeRemoteInput::decodeDataChannel("[1]", Lane::reliable).error(), Failure::invalid);
    const std::string big = R"({"t":"tx","v":")" + repeated("a", 65'537) + R"("})";
    EXPECT_EQ(NativeRemoteInput::decodeDataChannel(big, Lane::reliable).error(), Failure::invalid);
}

TEST(NativeRemoteInputChecks, BundleIdentifiers) {
    EXPECT_TRUE(NativeRemoteInput::validBundleId("com.example.app"));
    EXPECT_TRUE(NativeRemoteInput::validBundleId("a-1.B"));
    for (const char* bad : {"", "single", ".lead", "trail.", "a..b", "com.ex ample", "com.exämple"}) {
        EXPECT_FALSE(NativeRemoteInput::validBundleId(bad)) << bad;
    }
    EXPECT_TRUE(NativeRemoteInput::validBundleId("a." + repeated("b", 254)));
    EXPECT_FALSE(NativeRemoteInput::validBundleId("a." + repeated("b", 255)));
}

}  // namespace
