#include "util/json.hpp"

#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>

namespace tarnwick {

namespace {

    // Builds the value like the library's own reader (whose parse loop keeps its own stack, so reading never
    // recurses), except that:
    // - it stops at the first array or object deeper than `max_json_depth`, and at the first element whose
    //   cost would take what is built past `max_memory`, so neither the depth nor the memory of what is built
    //   can pass its limit;
    // - with `DuplicateKeys::Mark` a key given again in the same object leaves that member discarded (whatever
    //   either value was), so a reader that reads the key can refuse it;
    // - a large object finds its keys through an index of its own: the ordered object's own lookup goes through
    //   every member, which made reading an object of many keys take time growing with the square of their count.
    class MarkingBuilder : public nlohmann::json_sax<json> {
    public:
        MarkingBuilder(json& root, DuplicateKeys duplicates, std::uint64_t max_memory)
            : m_root(root)
            , m_duplicates(duplicates)
            , m_max_memory(max_memory)
        {
        }

        bool null() override { return put(nullptr, 0); }
        bool boolean(bool v) override { return put(v, 0); }
        bool number_integer(number_integer_t v) override { return put(v, 0); }
        bool number_unsigned(number_unsigned_t v) override { return put(v, 0); }
        bool number_float(number_float_t v, string_t const&) override { return put(v, 0); }
        bool string(string_t& v) override
        {
            auto cost = string_cost(v.capacity());
            return put(std::move(v), cost);
        }
        bool binary(binary_t& v) override
        {
            auto cost = chunk(sizeof(binary_t)) + chunk(v.size());
            return put(json::binary(std::move(v)), cost);
        }

        bool start_object(std::size_t) override { return open(json::object(), chunk(sizeof(json::object_t))); }
        bool key(string_t& k) override
        {
            auto& open = m_stack.back();
            // The ordered object is a vector of members: used as one, since its own lookups go through them all.
            json::object_t::Container& members = open.value->get_ref<json::object_t&>();
            if (auto found = find_member(open, k)) {
                // A repeat costs its node whichever way it goes, so both ways refuse the same texts: marked, the
                // value is built aside (in the deque's blocks) and thrown away; kept, it replaces the last.
                if (!spend(sizeof(json)))
                    return false;
                if (m_duplicates == DuplicateKeys::Mark) {
                    members[*found].second = json(json::value_t::discarded);
                    m_member = &m_spare.emplace_back();
                } else {
                    m_member = &members[*found].second;
                }
                return true;
            }
            std::uint64_t cost = key_cost(k.capacity()) + growth(members);
            bool indexes = open.index.empty() && members.size() + 1 == indexed_object_size;
            if (!open.index.empty() || indexes)
                cost += index_cost(k.size());
            for (std::size_t i = 0; indexes && i < members.size(); ++i)
                cost += index_cost(members[i].first.size());
            if (!spend(cost))
                return false;
            if (!open.index.empty())
                open.index.emplace(k, members.size());
            members.emplace_back(std::move(k), json());
            m_member = &members.back().second;
            if (indexes) {
                for (std::size_t i = 0; i < members.size(); ++i)
                    open.index.emplace(members[i].first, i);
            }
            return true;
        }
        bool end_object() override
        {
            m_stack.pop_back();
            return true;
        }
        bool start_array(std::size_t) override { return open(json::array(), chunk(sizeof(json::array_t))); }
        bool end_array() override
        {
            m_stack.pop_back();
            return true;
        }
        bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& e) override
        {
            m_error = e.what();
            return false;
        }

        std::optional<std::string> const& error() const { return m_error; }

    private:
        // An object with this many members gets its index; below it, looking through the members is quicker.
        static constexpr std::size_t indexed_object_size = 32;

        // An array or object being built, with the index of an object's keys once it has one.
        struct Open {
            json* value;
            std::unordered_map<std::string, std::size_t> index;
        };

        std::optional<std::size_t> find_member(Open const& open, std::string const& k) const
        {
            if (!open.index.empty()) {
                auto it = open.index.find(k);
                return it == open.index.end() ? std::nullopt : std::optional(it->second);
            }
            json::object_t::Container const& members = open.value->get_ref<json::object_t const&>();
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members[i].first == k)
                    return i;
            }
            return std::nullopt;
        }

        // What the allocator hands out for a request of `n` bytes (glibc on 64-bit systems): the request and
        // its 8-byte header rounded up to 16, at least 32; none for none.
        static std::uint64_t chunk(std::uint64_t n)
        {
            return n == 0 ? 0 : std::max<std::uint64_t>(32, (n + 8 + 15) / 16 * 16);
        }

        // A string's heap text beyond what fits inside the string itself, for a string of `capacity`
        // characters. The reader's strings are moved into the value as they are, so they keep the room their
        // buffer grew to.
        static std::uint64_t text_cost(std::size_t capacity)
        {
            return capacity < sizeof(std::string) / 2 ? 0 : chunk(std::uint64_t(capacity) + 1);
        }

        // A string value: the json node points to a string of its own on the heap.
        static std::uint64_t string_cost(std::size_t capacity)
        {
            return chunk(sizeof(std::string)) + text_cost(capacity);
        }

        // An object member's key, beside the member's room in the object's vector (counted by `growth`).
        static std::uint64_t key_cost(std::size_t capacity) { return text_cost(capacity); }

        // An entry of a large object's index: its node (the key, the position, the cached hash and the link),
        // the key's text and the entry's share of the bucket array.
        static std::uint64_t index_cost(std::size_t length)
        {
            return chunk(sizeof(void*) + sizeof(std::pair<std::string const, std::size_t>) + sizeof(std::size_t))
                + text_cost(length) + 2 * sizeof(void*);
        }

        // What adding one more entry to `items` costs in new room: nothing while it has spare room, else the
        // difference between the larger buffer the vector moves to (twice its size) and the one it leaves.
        template <typename V> static std::uint64_t growth(V const& items)
        {
            if (items.size() < items.capacity())
                return 0;
            auto const size = sizeof(typename V::value_type);
            auto const larger = std::max<std::size_t>(1, 2 * items.size());
            return chunk(std::uint64_t(larger) * size) - chunk(std::uint64_t(items.capacity()) * size);
        }

        // Counts `cost` against the budget; false (with the error set) when it would pass the budget, so the
        // element that costs it is never built.
        bool spend(std::uint64_t cost)
        {
            if (cost > m_max_memory - m_memory) {
                m_error = json_memory_refusal_text(m_max_memory);
                return false;
            }
            m_memory += cost;
            return true;
        }

        bool open(json container, std::uint64_t cost)
        {
            if (m_stack.size() >= max_json_depth) {
                m_error = "the text is nested deeper than " + std::to_string(max_json_depth) + " levels";
                return false;
            }
            auto* placed = place(std::move(container), cost);
            if (!placed)
                return false;
            m_stack.push_back({ placed, {} });
            return true;
        }

        template <typename V> bool put(V&& v, std::uint64_t cost)
        {
            return place(json(std::forward<V>(v)), cost) != nullptr;
        }

        // Counts the element's cost (its own heap, and its room in its array) and puts it where it belongs;
        // null once the cost would pass the budget. An object member's room was counted with its key.
        json* place(json value, std::uint64_t cost)
        {
            if (!m_stack.empty() && m_stack.back().value->is_array())
                cost += growth(m_stack.back().value->get_ref<json::array_t&>());
            if (!spend(cost))
                return nullptr;
            if (m_stack.empty()) {
                m_root = std::move(value);
                return &m_root;
            }
            auto& parent = *m_stack.back().value;
            if (parent.is_array()) {
                parent.push_back(std::move(value));
                return &parent.back();
            }
            *m_member = std::move(value);
            return m_member;
        }

        json& m_root;
        DuplicateKeys m_duplicates;
        std::uint64_t m_max_memory;
        std::uint64_t m_memory { 0 };
        std::vector<Open> m_stack;
        json* m_member { nullptr };
        std::deque<json> m_spare;
        std::optional<std::string> m_error;
    };

} // namespace

namespace {

    constexpr std::string_view memory_refusal_head = "the text would take more than ";

} // namespace

std::string json_memory_refusal_text(std::uint64_t max_memory)
{
    constexpr std::uint64_t mib = 1024 * 1024;
    std::string limit = std::to_string(max_memory) + " bytes";
    if (max_memory >= mib && max_memory % mib == 0)
        limit = std::to_string(max_memory / mib) + " MiB (" + limit + ")";
    return std::string(memory_refusal_head) + limit + " of memory once read";
}

bool is_json_memory_refusal(Failure const& failure) { return failure.message().starts_with(memory_refusal_head); }

Result<json> parse_json_strict(std::string_view text, DuplicateKeys duplicates, std::uint64_t max_memory)
{
    json value;
    MarkingBuilder builder(value, duplicates, max_memory);
    bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
    if (!ok || builder.error())
        return fail(builder.error().value_or("the text is not JSON"));
    return value;
}

std::string dump_compact(json const& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string dump_pretty(json const& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

json float_json(std::optional<float> value)
{
    if (!value || !std::isfinite(*value))
        return nullptr;
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, *value);
    // The shortest float text read as a double prints back as the same short text.
    double d = std::strtod(std::string(buf, res.ptr).c_str(), nullptr);
    return d;
}

std::optional<std::uint64_t> non_negative_integer(json const* value)
{
    if (!value)
        return std::nullopt;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::uint64_t> count_member(json const& value, std::string_view key)
{
    if (!value.is_object())
        return std::nullopt;
    auto it = value.find(std::string(key));
    return non_negative_integer(it == value.end() ? nullptr : &*it);
}

std::string utf8_lossy(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    auto const* p = reinterpret_cast<unsigned char const*>(s.data());
    std::size_t n = s.size();
    std::size_t i = 0;
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        }
        bool valid = len != 0 && i + 1 <= n;
        std::size_t j = 1;
        for (; valid && j < len; ++j) {
            if (i + j >= n || (p[i + j] & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            cp = (cp << 6) | (p[i + j] & 0x3F);
        }
        if (valid) {
            bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
            if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                valid = false;
        }
        if (valid) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // One replacement per maximal invalid prefix, as the usual lossy decoders do.
            out.append(replacement);
            i += std::max<std::size_t>(1, j);
        }
    }
    return out;
}

std::string describe_json(json const& v)
{
    switch (v.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string:
        return "string " + dump_compact(v);
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
        return "floating point `" + v.dump() + "`";
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

RecordReader::RecordReader(json const& value, std::string what, std::vector<std::string_view> fields)
    : m_value(value)
    , m_what(std::move(what))
    , m_fields(std::move(fields))
{
    if (m_value.is_array()) {
        if (m_value.size() != m_fields.size()) {
            set_error("invalid length " + std::to_string(m_value.size()) + ", expected " + m_what + " with "
                + std::to_string(m_fields.size()) + " elements");
        }
    } else if (!m_value.is_object()) {
        set_error("invalid type: " + describe_json(m_value) + ", expected " + m_what);
    }
}

void RecordReader::set_error(std::string message)
{
    if (!m_error)
        m_error = Failure(std::move(message));
}

bool RecordReader::has(std::string_view key) const
{
    if (m_value.is_object())
        return m_value.contains(key);
    return m_value.is_array();
}

json const* RecordReader::find(std::string_view key, bool required)
{
    if (m_error)
        return nullptr;
    if (m_value.is_array()) {
        for (std::size_t i = 0; i < m_fields.size(); ++i) {
            if (m_fields[i] == key)
                return &m_value[i];
        }
        set_error("unknown field `" + std::string(key) + "` in " + m_what);
        return nullptr;
    }
    auto it = m_value.find(key);
    if (it == m_value.end()) {
        if (required)
            set_error("missing field `" + std::string(key) + "`");
        return nullptr;
    }
    if (it->is_discarded()) {
        set_error("duplicate field `" + std::string(key) + "`");
        return nullptr;
    }
    return &*it;
}

json const* RecordReader::member(std::string_view key, bool required) { return find(key, required); }

std::optional<std::string> RecordReader::text(std::string_view key, bool required)
{
    auto const* v = find(key, required);
    if (!v)
        return std::nullopt;
    if (!v->is_string()) {
        set_error("invalid type: " + describe_json(*v) + ", expected a string for `" + std::string(key) + "`");
        return std::nullopt;
    }
    return v->get<std::string>();
}

namespace {

    template <typename T>
    std::optional<T> read_integer(json const& v, std::string& error, std::string_view key, char const* name)
    {
        if (v.is_number_unsigned()) {
            auto n = v.get<std::uint64_t>();
            if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return static_cast<T>(n);
            error = "invalid value: integer `" + v.dump() + "`, expected " + name + " for `" + std::string(key) + "`";
            return std::nullopt;
        }
        if (v.is_number_integer()) {
            auto n = v.get<std::int64_t>();
            if (n >= static_cast<std::int64_t>(std::numeric_limits<T>::min())
                && (n < 0
                    || static_cast<std::uint64_t>(n) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
                return static_cast<T>(n);
            error = "invalid value: integer `" + v.dump() + "`, expected " + name + " for `" + std::string(key) + "`";
            return std::nullopt;
        }
        error = "invalid type: " + describe_json(v) + ", expected " + name + " for `" + std::string(key) + "`";
        return std::nullopt;
    }

} // namespace

#define TARNWICK_INTEGER_READER(method, type, label)                                                                   \
    std::optional<type> RecordReader::method(std::string_view key, bool required)                                      \
    {                                                                                                                  \
        auto const* v = find(key, required);                                                                           \
        if (!v)                                                                                                        \
            return std::nullopt;                                                                                       \
        std::string error;                                                                                             \
        auto r = read_integer<type>(*v, error, key, label);                                                            \
        if (!r)                                                                                                        \
            set_error(std::move(error));                                                                               \
        return r;                                                                                                      \
    }

TARNWICK_INTEGER_READER(i64, std::int64_t, "i64")
TARNWICK_INTEGER_READER(u64, std::uint64_t, "u64")
TARNWICK_INTEGER_READER(u32, std::uint32_t, "u32")
TARNWICK_INTEGER_READER(u16, std::uint16_t, "u16")
#undef TARNWICK_INTEGER_READER

std::optional<bool> RecordReader::boolean(std::string_view key, bool required)
{
    auto const* v = find(key, required);
    if (!v)
        return std::nullopt;
    if (!v->is_boolean()) {
        set_error("invalid type: " + describe_json(*v) + ", expected a boolean for `" + std::string(key) + "`");
        return std::nullopt;
    }
    return v->get<bool>();
}

std::optional<std::optional<std::string>> RecordReader::nullable_text(std::string_view key, bool required)
{
    auto const* v = find(key, required);
    if (!v)
        return std::nullopt;
    if (v->is_null())
        return std::optional<std::string>();
    if (!v->is_string()) {
        set_error("invalid type: " + describe_json(*v) + ", expected a string or null for `" + std::string(key) + "`");
        return std::nullopt;
    }
    return std::optional<std::string>(v->get<std::string>());
}

std::optional<std::vector<std::string>> RecordReader::text_list(std::string_view key, bool required)
{
    auto const* v = find(key, required);
    if (!v)
        return std::nullopt;
    if (!v->is_array()) {
        set_error("invalid type: " + describe_json(*v) + ", expected a sequence for `" + std::string(key) + "`");
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (auto const& e : *v) {
        if (!e.is_string()) {
            set_error("invalid type: " + describe_json(e) + ", expected a string in `" + std::string(key) + "`");
            return std::nullopt;
        }
        out.push_back(e.get<std::string>());
    }
    return out;
}

} // namespace tarnwick
