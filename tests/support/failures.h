#pragma once

#include <exception>
#include <optional>
#include <string>

// The error of type Error that f throws, or nothing when it throws none.
// Any other exception goes on to the test.
template <typename Error = std::exception, typename F>
std::optional<Error> thrown(F &&f)
{
    try {
        f();
    } catch (const Error &e) {
        return e;
    }
    return std::nullopt;
}

// The message of what f throws, or "no failure".
template <typename F>
std::string failure_message(F &&f)
{
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "no failure";
}
