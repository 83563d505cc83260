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
    // - it stops at the first array or object deeper than `max_json_depth`, and at the first element past
    //   `max_elements`, so neither the depth nor the count of what is built can pass its limit;
    // - with `DuplicateKeys::Mark` a key given again in the same object leaves that member discarded (whatever
    //   either value was), so a reader that reads the key can refuse it;
    // - a large object finds its keys through an index of its own: the ordered object's own lookup goes through
    //   every member, which made reading an object of many keys take time growing with the square of their count.
    class MarkingBuilder : public nlohmann::json_sax<json> {
    public:
        MarkingBuilder(json& root, DuplicateKeys duplicates, std::size_t max_elements)
            : m_root(root)
            , m_duplicates(duplicates)
            , m_max_elements(max_elements)
        {
        }

        bool null() override { return put(nullptr); }
        bool boolean(bool v) override { return put(v); }
        bool number_integer(number_integer_t v) override { return put(v); }
        bool number_unsigned(number_unsigned_t v) override { return put(v); }
        bool number_float(number_float_t v, string_t const&) override { return put(v); }
        bool string(string_t& v) override { return put(std::move(v)); }
        bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }

        bool start_object(std::size_t) override { return open(json::object()); }
        bool key(string_t& k) override
        {
            auto& open = m_stack.back();
            // The ordered object is a vector of members: used as one, since its own lookups go through them all.
            json::object_t::Container& members = open.value->get_ref<json::object_t&>();
            if (auto found = find_member(open, k)) {
                if (m_duplicates == DuplicateKeys::Mark) {
                    members[*found].second = json(json::value_t::discarded);
                    // The repeated value is built aside and thrown away.
                    m_member = &m_spare.emplace_back();
                } else {
                    m_member = &members[*found].second;
                }
                return true;
            }
            if (!open.index.empty())
                open.index.emplace(k, members.size());
            members.emplace_back(std::move(k), json());
            m_member = &members.back().second;
            if (open.index.empty() && members.size() == indexed_object_size) {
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
        bool start_array(std::size_t) override { return open(json::array()); }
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

        bool open(json container)
        {
            if (m_stack.size() >= max_json_depth) {
                m_error = "the text is nested deeper than " + std::to_string(max_json_depth) + " levels";
                return false;
            }
            auto* placed = place(std::move(container));
            if (!placed)
                return false;
            m_stack.push_back({ placed, {} });
            return true;
        }

        template <typename V> bool put(V&& v) { return place(json(std::forward<V>(v))) != nullptr; }

        // Counts the element and puts it where it belongs; null once the count has passed its limit.
        json* place(json value)
        {
            if (++m_elements > m_max_elements) {
                m_error = "the text holds too many elements (more than " + std::to_string(m_max_elements) + ")";
                return nullptr;
            }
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
        std::size_t m_max_elements;
        std::size_t m_elements { 0 };
        std::vector<Open> m_stack;
        json* m_member { nullptr };
        std::deque<json> m_spare;
        std::optional<std::string> m_error;
    };

} // namespace

Result<json> parse_json_strict(std::string_view text, DuplicateKeys duplicates, std::size_t max_elements)
{
    json value;
    MarkingBuilder builder(value, duplicates, max_elements);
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
