#pragma once

// Include this before any rapidjson header. RapidJSON checks its preconditions
// with RAPIDJSON_ASSERT, which defaults to assert() and would end the host
// process. Here a failed check throws RapidJsonAssertion instead; every piece
// of code that touches a rapidjson value catches it at its own boundary and
// turns it into a false result and a log line. A no-op would not be safe: an
// unchecked GetString() on a number reads the number as a pointer.
//
// Checks inside noexcept code (move constructors, destructors) must not throw,
// so they are compiled out.

#ifdef RAPIDJSON_RAPIDJSON_H_
#error "config/RapidJsonConfig.h must be included before any rapidjson header"
#endif

#include <stdexcept>

class RapidJsonAssertion : public std::logic_error
{
public:
    explicit RapidJsonAssertion(const char* condition) : std::logic_error(condition) {}
};

[[noreturn]] inline void RapidJsonAssertionFailed(const char* condition)
{
    throw RapidJsonAssertion(condition);
}

#define RAPIDJSON_HAS_STDSTRING 1
#define RAPIDJSON_ASSERT_THROWS 1
#define RAPIDJSON_ASSERT(x) ((x) ? static_cast<void>(0) : ::RapidJsonAssertionFailed("rapidjson: " #x))
#define RAPIDJSON_NOEXCEPT_ASSERT(x) static_cast<void>(0)
