#pragma once

// No exception may cross the exported interface: each export runs its body
// through this guard, which logs what escaped and returns the failure value.

#include "logging/Logger.h"

#include <exception>

template <typename Result, typename Body>
Result GuardExport(const wchar_t* exportName, Result failure, Body body) noexcept
{
    try
    {
        return body();
    }
    catch (const std::exception& error)
    {
        Logger::Log(4, L"%s - exception: %S", exportName, error.what());
    }
    catch (...)
    {
        Logger::Log(4, L"%s - unknown exception.", exportName);
    }
    return failure;
}
