#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick {

// A failure as the user and the diagnostics see it: the outermost message is what the user reads (a Korean
// sentence where the system has one); the causes beneath it carry the technical detail, nearest first.
class Failure {
public:
    Failure() = default;
    explicit Failure(std::string message)
        : m_message(std::move(message))
    {
    }

    const std::string& message() const { return m_message; }
    const std::vector<std::string>& causes() const { return m_causes; }

    // The outermost message alone: what the page shows.
    const std::string& display() const { return m_message; }

    // The message followed by ": " and each cause, nearest first: what goes to standard error.
    std::string diagnostic() const
    {
        std::string text = m_message;
        for (auto const& cause : m_causes) {
            text += ": ";
            text += cause;
        }
        return text;
    }

    // The HTTP status of a relay reply refused outside 200 to 299, when this failure (or the root beneath
    // it) is such a refusal; it survives wrapping so callers can recognise it anywhere in the chain.
    std::optional<std::uint16_t> api_status() const { return m_api_status; }
    static Failure api(std::uint16_t status, std::string message)
    {
        Failure f(std::move(message));
        f.m_api_status = status;
        return f;
    }

    // Wraps this failure beneath a new outermost message.
    Failure wrap(std::string outer) const&
    {
        Failure f(std::move(outer));
        f.m_api_status = m_api_status;
        f.m_causes.reserve(m_causes.size() + 1);
        f.m_causes.push_back(m_message);
        f.m_causes.insert(f.m_causes.end(), m_causes.begin(), m_causes.end());
        return f;
    }

    Failure with_cause(std::string cause) &&
    {
        m_causes.push_back(std::move(cause));
        return std::move(*this);
    }

private:
    std::string m_message;
    std::vector<std::string> m_causes;
    std::optional<std::uint16_t> m_api_status;
};

inline Failure fail(std::string message) { return Failure(std::move(message)); }
inline Failure fail(std::string message, std::string cause)
{
    return Failure(std::move(message)).with_cause(std::move(cause));
}

template <typename T> class [[nodiscard]] Result {
public:
    // An empty result holds a failure; asio needs default-constructible results for co_spawn handlers.
    Result()
        : m_value(std::in_place_index<1>, Failure("no result"))
    {
    }
    Result(T value)
        : m_value(std::in_place_index<0>, std::move(value))
    {
    }
    Result(Failure failure)
        : m_value(std::in_place_index<1>, std::move(failure))
    {
    }

    bool ok() const { return m_value.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_value); }
    T const& value() const& { return std::get<0>(m_value); }
    T&& value() && { return std::get<0>(std::move(m_value)); }
    T& operator*() & { return value(); }
    T const& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    T const* operator->() const { return &value(); }

    Failure const& failure() const& { return std::get<1>(m_value); }
    Failure&& failure() && { return std::get<1>(std::move(m_value)); }

private:
    std::variant<T, Failure> m_value;
};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure)
        : m_failure(std::move(failure))
        , m_ok(false)
    {
    }

    bool ok() const { return m_ok; }
    explicit operator bool() const { return m_ok; }
    Failure const& failure() const& { return m_failure; }
    Failure&& failure() && { return std::move(m_failure); }

private:
    Failure m_failure;
    bool m_ok { true };
};

using Status = Result<void>;

} // namespace tarnwick

// Unwraps a Result inside a function returning Result<...>. A statement expression: not for coroutines, where
// CO_TRY_ASSIGN does the same.
#define TRY(expr)                                                                                                      \
    ({                                                                                                                 \
        auto _try_result = (expr);                                                                                     \
        if (!_try_result.ok())                                                                                         \
            return std::move(_try_result).failure();                                                                   \
        std::move(_try_result).value();                                                                                \
    })

#define TRY_STATUS(expr)                                                                                               \
    do {                                                                                                               \
        auto _try_status = (expr);                                                                                     \
        if (!_try_status.ok())                                                                                         \
            return std::move(_try_status).failure();                                                                   \
    } while (0)

// The same inside a coroutine returning awaitable<Result<...>>; the expression must be a Result value.
#define CO_TRY_STATUS(expr)                                                                                            \
    do {                                                                                                               \
        auto _try_status = (expr);                                                                                     \
        if (!_try_status.ok())                                                                                         \
            co_return std::move(_try_status).failure();                                                                \
    } while (0)

#define TARNWICK_CONCAT_INNER(a, b) a##b
#define TARNWICK_CONCAT(a, b) TARNWICK_CONCAT_INNER(a, b)

// Inside a coroutine returning awaitable<Result<...>>: `CO_TRY_ASSIGN(auto x, co_await f());` declares `x` as
// the value of the Result, or returns its failure. Plain statements, not one expression: a statement
// expression holding co_await crashes GCC 12. So it declares a name in the enclosing block and cannot be the
// body of an unbraced `if`.
#define CO_TRY_ASSIGN(decl, expr) CO_TRY_ASSIGN_WITH(TARNWICK_CONCAT(_try_result_, __LINE__), decl, expr)
#define CO_TRY_ASSIGN_WITH(result, decl, expr)                                                                         \
    auto result = (expr);                                                                                              \
    if (!result.ok())                                                                                                  \
        co_return std::move(result).failure();                                                                         \
    decl = std::move(result).value()
