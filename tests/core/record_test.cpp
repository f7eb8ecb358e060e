// One field table per record drives its reader, its writer and its row cells.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"

namespace vantorel::core::testing_records {

enum class Colour : std::uint8_t { red, green, blue };
constexpr std::string_view kColourNames[] = {"red", "green", "blue"};

struct Window {
    std::int64_t pid = 0;
    std::optional<std::string> title;
    bool operator==(const Window&) const = default;
};
VT_RECORD(Window);
VT_RECORD_TABLE(Window, VT_FIELD(Window, pid), VT_FIELD(Window, title))

struct App {
    std::string name;
    std::vector<Window> windows;
    std::optional<Colour> colour;
    std::optional<std::vector<std::string>> tags;
    std::map<std::string, std::string> hashes;
    std::optional<std::string> anchor;
    bool operator==(const App&) const = default;
};
VT_RECORD(App);
VT_RECORD_TABLE(App, VT_FIELD(App, name), VT_FIELD(App, windows), VT_FIELD(App, colour).wireNames(kColourNames),
                VT_FIELD(App, tags), VT_FIELD(App, hashes), VT_FIELD(App, anchor).writeNullWhenAbsent())

struct Numbers {
    std::int64_t exact = 0;
    std::int64_t loose = 0;
    std::int32_t narrow = 0;
    std::uint32_t display = 0;
    std::int64_t percent = 0;
    double ratio = 0.0;
    std::int64_t fallback = 42;
    bool operator==(const Numbers&) const = default;
};
VT_RECORD(Numbers);
VT_RECORD_TABLE(Numbers, VT_FIELD(Numbers, exact), VT_FIELD(Numbers, loose).integralFloat(), VT_FIELD(Numbers, narrow),
                VT_FIELD(Numbers, display), VT_FIELD(Numbers, percent).range(0, 100), VT_FIELD(Numbers, ratio),
                VT_FIELD_AS(Numbers, fallback, "default").orDefault())

struct Row {
    std::optional<std::int64_t> id;
    std::string label;
    Colour colour = Colour::red;
    bool pinned = false;
    double score = 0.0;
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> endedAt;
    bool operator==(const Row&) const = default;
};
VT_RECORD(Row);
VT_RECORD_TABLE(Row, VT_FIELD(Row, id), VT_FIELD(Row, label), VT_FIELD(Row, colour).wireNames(kColourNames),
                VT_FIELD(Row, pinned), VT_FIELD(Row, score), VT_FIELD_AS(Row, createdAt, "created_at").asDate(),
                VT_FIELD_AS(Row, endedAt, "ended_at").asDate())

// Every table of one policy: authority-style records.
struct Mark {
    std::int64_t generation = 0;
    std::string claimId;
    bool operator==(const Mark&) const = default;
};
VT_RECORD(Mark);
VT_RECORD_TABLE_WITH(Mark, IntegerPolicy::integralFloat, VT_FIELD(Mark, generation), VT_FIELD(Mark, claimId))

namespace {

template <typename R>
Expected<R, DecodeError> fromText(std::string_view text) {
    return decodeRecordText<R>(text, json::Limits{});
}

std::string failure(const Expected<App, DecodeError>& r) { return r ? "decoded" : r.error().description(); }

TEST(Records, WriteInTableOrderAndReadBack) {
    App app{"Xcode", {{512, "Build"}, {7, std::nullopt}}, Colour::blue, std::vector<std::string>{"a", "b"},
            {{"z", "1"}, {"a", "2"}}, std::nullopt};
    const auto text = encodeRecord(app);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"name":"Xcode","windows":[{"pid":512,"title":"Build"},{"pid":7}],"colour":"blue","tags":["a","b"],)"
              R"("hashes":{"a":"2","z":"1"},"anchor":null})");
    auto back = fromText<App>(*text);
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(*back, app);
    // Canonical: names in byte order at every level.
    EXPECT_EQ(*encodeRecord(app, {.canonical = true}),
              R"({"anchor":null,"colour":"blue","hashes":{"a":"2","z":"1"},"name":"Xcode","tags":["a","b"],)"
              R"("windows":[{"pid":512,"title":"Build"},{"pid":7}]})");
}

TEST(Records, StrictReadingNamesWhatFailed) {
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"windows":[],"hashes":{}})", "name: missing required key"},
        {R"({"name":null,"windows":[],"hashes":{}})", "name: null for required key"},
        {R"({"name":1,"windows":[],"hashes":{}})", "name: expected string"},
        {R"({"name":"x","windows":{},"hashes":{}})", "windows: expected array"},
        {R"({"name":"x","windows":[{"pid":1},{"pid":"2"}],"hashes":{}})", "windows[1].pid: expected integer"},
        {R"({"name":"x","windows":[{"pid":1,"title":false}],"hashes":{}})", "windows[0].title: expected string"},
        {R"({"name":"x","windows":[],"hashes":{},"colour":"Red"})", "colour: unknown value \"Red\""},
        {R"({"name":"x","windows":[],"hashes":{},"colour":0})", "colour: expected string"},
        {R"({"name":"x","windows":[],"hashes":{},"tags":[1]})", "tags[0]: expected string"},
        {R"({"name":"x","windows":[],"hashes":{"k":1}})", "hashes.k: expected string"},
        {R"({"name":"x","windows":[],"hashes":[]})", "hashes: expected object"},
        {R"({"name":"x","windows":[5],"hashes":{}})", "windows[0]: expected object"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(fromText<App>(c.json)), c.error) << c.json;

    // Absent and null optionals read alike; unknown keys are ignored.
    auto r = fromText<App>(R"({"name":"x","windows":[],"hashes":{},"colour":null,"tags":null,"extra":[1,{"a":2}]})");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->colour);
    EXPECT_FALSE(r->tags);
    // Keys in any order.
    auto shuffled = fromText<App>(R"({"hashes":{},"colour":"green","windows":[{"title":"t","pid":3}],"name":"y"})");
    ASSERT_TRUE(shuffled);
    EXPECT_EQ(shuffled->windows.at(0).pid, 3);
    EXPECT_EQ(shuffled->colour, Colour::green);
}

TEST(Records, TheFirstFailureInFieldOrderWinsWhateverTheMembersOrder) {
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"name":1,"windows":{},"hashes":{}})", "name: expected string"},
        {R"({"windows":{},"name":1,"hashes":{}})", "name: expected string"},
        {R"({"name":"x","hashes":[],"windows":{}})", "windows: expected array"},
        {R"({"name":"x","hashes":[]})", "windows: missing required key"},
        {R"({"name":"x","windows":[],"hashes":{},"tags":[1],"colour":"Red"})", "colour: unknown value \"Red\""},
        {R"({"name":"x","extra":1,"windows":[5],"hashes":[]})", "windows[0]: expected object"},
        {R"({"hashes":{},"windows":[],"name":"x","anchor":3,"colour":0})", "colour: expected string"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(fromText<App>(c.json)), c.error) << c.json;

    // Members in order up to a point and shuffled after it read as wholly shuffled ones.
    auto r = fromText<App>(R"({"name":"x","windows":[],"anchor":"a","tags":["t"],"hashes":{"k":"v"},"colour":"red"})");
    ASSERT_TRUE(r) << r.error().description();
    EXPECT_EQ(*r, (App{"x", {}, Colour::red, std::vector<std::string>{"t"}, {{"k", "v"}}, "a"}));
}

TEST(Records, IntegerPoliciesAndBounds) {
    // Every field valid, then one replaced.
    const auto error = [](const std::string& key, const std::string& value) {
        std::map<std::string, std::string> fields = {{"exact", "1"},   {"loose", "1"},   {"narrow", "0"},
                                                     {"display", "0"}, {"percent", "0"}, {"ratio", "0"}};
        fields[key] = value;
        std::string text = "{";
        for (const auto& [k, v] : fields) text += (text.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
        auto r = fromText<Numbers>(text + "}");
        return r ? std::string("decoded") : r.error().description();
    };
    EXPECT_EQ(error("exact", "5.0"), "exact: expected integer");
    EXPECT_EQ(error("exact", "true"), "exact: expected integer");
    EXPECT_EQ(error("exact", "9223372036854775808"), "exact: integer out of range for 64-bit signed");
    EXPECT_EQ(error("loose", "1.5"), "loose: expected integer");
    EXPECT_EQ(error("loose", "9007199254740994.0"), "loose: expected integer");
    EXPECT_EQ(error("loose", "3.0"), "decoded");
    EXPECT_EQ(error("narrow", "2147483648"), "narrow: integer out of range");
    EXPECT_EQ(error("display", "-1"), "display: integer out of range for 32-bit unsigned");
    EXPECT_EQ(error("display", "4294967296"), "display: integer out of range for 32-bit unsigned");
    EXPECT_EQ(error("percent", "101"), "percent: integer out of range");
    EXPECT_EQ(error("percent", "-1"), "percent: integer out of range");
    EXPECT_EQ(error("ratio", "\"1\""), "ratio: expected number");

    auto ok = fromText<Numbers>(R"({"exact":-9223372036854775808,"loose":-9007199254740992.0,"narrow":-2147483648,)"
                           R"("display":4294967295,"percent":100,"ratio":3})");
    ASSERT_TRUE(ok) << ok.error().description();
    EXPECT_EQ(ok->exact, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(ok->loose, -9007199254740992);
    EXPECT_EQ(ok->display, 4294967295u);
    EXPECT_DOUBLE_EQ(ok->ratio, 3.0);
    EXPECT_EQ(ok->fallback, 42);  // absent: the default stays
    EXPECT_EQ(*encodeRecord(*ok), R"({"exact":-9223372036854775808,"loose":-9007199254740992,"narrow":-2147483648,)"
                                  R"("display":4294967295,"percent":100,"ratio":3.0,"default":42})");

    // A table-wide policy.
    auto mark = fromText<Mark>(R"({"generation":7.0,"claimId":"c"})");
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->generation, 7);
}

TEST(Records, WritingRefusesWhatJsonCannotCarry) {
    Numbers n;
    n.ratio = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(encodeRecord(n));
    App a;
    a.name = "\xff";
    EXPECT_FALSE(encodeRecord(a));
    a.name = "ok";
    a.colour = static_cast<Colour>(9);
    EXPECT_FALSE(encodeRecord(a));
}

TEST(Records, CellsRoundTripWithDatesEnumerationsAndNull) {
    const auto& table = tableOf<Row>();
    Row row{std::nullopt, "clip", Colour::green, true, 2.5, 1'741'944'413'123, std::nullopt};
    std::vector<std::pair<std::string_view, Cell>> cells;
    for (const FieldInfo& f : table.fields()) {
        ASSERT_NE(f.cellWrite, nullptr) << f.name;
        cells.emplace_back(f.name, f.cellWrite(f, &row));
    }
    EXPECT_TRUE(std::holds_alternative<std::monostate>(cells[0].second));
    EXPECT_EQ(std::get<std::string>(cells[2].second), "green");
    EXPECT_EQ(std::get<std::int64_t>(cells[3].second), 1);
    EXPECT_EQ(std::get<std::string>(cells[5].second), "2025-03-14 09:26:53.123");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(cells[6].second));

    cells[0].second = Cell(std::int64_t{9});
    Row back;
    for (std::size_t i = 0; i < cells.size(); ++i) table.fields()[i].cellRead(table.fields()[i], cells[i].second, &back);
    row.id = 9;
    EXPECT_EQ(back, row);

    // A stored value of the wrong class names its column.
    const FieldInfo& created = table.fields()[5];
    try {
        created.cellRead(created, Cell(std::int64_t{1}), &back);
        FAIL() << "no failure";
    } catch (const DecodeFailure& f) {
        EXPECT_EQ(f.error().description(), "created_at: expected date text");
    }
    const FieldInfo& label = table.fields()[1];
    EXPECT_THROW(label.cellRead(label, Cell(), &back), DecodeFailure);
    // Lists and nested records have no cells.
    EXPECT_EQ(tableOf<App>().fields()[1].cellWrite, nullptr);
}

}  // namespace
}  // namespace vantorel::core::testing_records
