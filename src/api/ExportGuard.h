#pragma once

// No exception may cross the exported interface: each export runs its body
// through this guard, which logs what escaped and returns the failure value.

#include "logging/Logger.h"

#include <exception>
#include <memory>
#include <new>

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

// Makes and initialises one server or client for a Create export. An instance
// whose Init fails, or throws, is de-initialised and released before the
// export answers null: nothing of it (its SDK library, its resources, its
// memory) outlives the failed call.
template <typename Instance>
Instance* CreateInitialised()
{
    std::unique_ptr<Instance> instance(new (std::nothrow) Instance());
    if (!instance)
    {
        return nullptr;
    }
    bool ready = false;
    try
    {
        ready = instance->Init();
    }
    catch (...)
    {
        instance->DeInit();
        throw;
    }
    if (!ready)
    {
        instance->DeInit();
        return nullptr;
    }
    return instance.release();
}
