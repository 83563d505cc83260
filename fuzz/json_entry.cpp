// The program's one JSON entry: any bytes either read or fail with a message, and what reads prints as text
// that reads back to the same value.

#include "fuzz_support.hpp"
#include "util/json.hpp"
#include "util/unicode_text.hpp"

#include <vector>

using namespace tarnwick;

namespace {

// Whether a key was given twice anywhere (its member is then discarded and prints as no JSON at all).
// Walked with a stack of its own: the depth is the input's.
bool holds_discarded(json const& root)
{
    std::vector<json const*> pending { &root };
    while (!pending.empty()) {
        auto const* value = pending.back();
        pending.pop_back();
        if (value->is_discarded())
            return true;
        if (value->is_structured()) {
            for (auto const& child : *value)
                pending.push_back(&child);
        }
    }
    return false;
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
    if (!parsed) {
        FUZZ_CHECK(!parsed.failure().message().empty(), "a refusal says why");
        return 0;
    }
    // Every reader first asks what it got, and the records' errors describe it.
    FUZZ_CHECK(!describe_json(*parsed).empty(), "");
    if (holds_discarded(*parsed))
        return 0;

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
