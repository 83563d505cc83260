// The program's one JSON entry: any bytes either read or fail with a message, and what reads prints as text
// that reads back to the same value.

#include "fuzz_support.hpp"
#include "util/json.hpp"
#include "util/unicode_text.hpp"

#include <vector>

using namespace tarnwick;

namespace {

struct Shape {
    bool discarded { false }; // a key was given twice somewhere (that member prints as no JSON at all)
    std::size_t depth { 0 }; // arrays and objects around the deepest value
};

// Walked with a stack of its own, so that the check does not rely on the limit it checks.
Shape shape_of(json const& root)
{
    Shape shape;
    std::vector<std::pair<json const*, std::size_t>> pending { { &root, 0 } };
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        if (value->is_discarded())
            shape.discarded = true;
        if (value->is_structured()) {
            shape.depth = std::max(shape.depth, depth + 1);
            for (auto const& child : *value)
                pending.push_back({ &child, depth + 1 });
        }
    }
    return shape;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto text = fuzz::as_text(data, size);

    auto lossy = utf8_lossy(text);
    FUZZ_CHECK(is_utf8(lossy), "");
    if (is_utf8(text))
        FUZZ_CHECK(lossy == text, "valid UTF-8 must pass through unchanged");

    auto parsed = parse_json_strict(text);
    auto last_wins = parse_json_strict(text, DuplicateKeys::LastWins);
    FUZZ_CHECK(parsed.ok() == last_wins.ok(), "repeated keys decide nothing about whether the text reads");
    if (!parsed) {
        FUZZ_CHECK(!parsed.failure().message().empty(), "a refusal says why");
        return 0;
    }
    // Every reader first asks what it got, and the records' errors describe it.
    FUZZ_CHECK(!describe_json(*parsed).empty(), "");
    auto shape = shape_of(*parsed);
    FUZZ_CHECK(shape.depth <= max_json_depth, std::to_string(shape.depth));
    auto last_shape = shape_of(*last_wins);
    FUZZ_CHECK(!last_shape.discarded, "the last value of a repeated key is kept");
    if (shape.discarded)
        return 0;
    FUZZ_CHECK(*parsed == *last_wins, "without repeated keys both ways read the same");

    auto compact = dump_compact(*parsed);
    auto again = parse_json_strict(compact);
    FUZZ_CHECK(again.ok(), compact);
    FUZZ_CHECK(dump_compact(*again) == compact, compact);
    auto pretty = parse_json_strict(dump_pretty(*parsed));
    FUZZ_CHECK(pretty.ok() && dump_compact(*pretty) == compact, compact);

    // The typed readers over whatever arrived, as every record reader uses them.
    RecordReader reader(*parsed, "struct Fuzz", { "a", "b", "c", "d", "e", "f", "g", "h", "i" });
    (void)reader.text("a", false);
    (void)reader.i64("b", false);
    (void)reader.u64("c", false);
    (void)reader.u32("d", false);
    (void)reader.u16("e", false);
    (void)reader.boolean("f", false);
    (void)reader.nullable_text("g", false);
    (void)reader.text_list("h", false);
    (void)reader.member("i", false);
    if (!reader.ok())
        FUZZ_CHECK(!reader.error().message().empty(), "");
    return 0;
}
