#pragma once

#include <exception>
#include <optional>
#include <string>
#include <typeinfo>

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

// The message of what f throws when it is an Error. Any other exception's
// message comes marked with its type, so that it never equals (or begins
// like) the message expected of an Error; "no failure" when f throws none.
template <typename Error, typename F>
std::string failure_message_as(F &&f)
{
    try {
        f();
    } catch (const Error &e) {
        return e.what();
    } catch (const std::exception &e) {
        return std::string("(thrown as ") + typeid(e).name() + ") " + e.what();
    }
    return "no failure";
}
