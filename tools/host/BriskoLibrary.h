#pragma once

// Brisko.dll as a host sees it: loaded at run time, every export resolved by
// name, and owners for the handles and the session token it hands out.

#include "HostExit.h"

#include "api/BriskoExports.h"
#include "common/Handles.h"

#include <string>

struct BriskoApi
{
    decltype(&::CreateServer) CreateServer = nullptr;
    decltype(&::DestroyServer) DestroyServer = nullptr;
    decltype(&::ValidateAccount) ValidateAccount = nullptr;
    decltype(&::GetSessionToken) GetSessionToken = nullptr;
    decltype(&::GetSessionToken2) GetSessionToken2 = nullptr;
    decltype(&::ReleaseSessionToken) ReleaseSessionToken = nullptr;
    decltype(&::CreateClient) CreateClient = nullptr;
    decltype(&::DestroyClient) DestroyClient = nullptr;
    decltype(&::Scan) Scan = nullptr;
    decltype(&::Clean) Clean = nullptr;
    decltype(&::CancelScan) CancelScan = nullptr;
    decltype(&::GetComputerList) GetComputerList = nullptr;
    decltype(&::AddLocalComputerToAccount) AddLocalComputerToAccount = nullptr;
    decltype(&::GetLocalComputerID) GetLocalComputerID = nullptr;
    decltype(&::GetLastComputerScanStatistics) GetLastComputerScanStatistics = nullptr;
    decltype(&::GetComputerMonthlyStatistics) GetComputerMonthlyStatistics = nullptr;
};

class BriskoLibrary
{
public:
    // `path` empty: Brisko.dll beside brisko.exe when it is there, else the
    // system's search order. On failure the reason has been printed.
    bool Load(const std::wstring& path);

    const BriskoApi& Api() const noexcept { return m_api; }

private:
    UniqueModule m_module;
    BriskoApi m_api;
};

// Loads the library named by --dll; kExitOk, or the exit code after the reason
// was printed.
// The library that --dll names, else Brisko.dll beside brisko.exe, else the
// bare name for the system's search.
std::wstring LibraryPathFor(const std::wstring& dllOption);

int LoadLibraryFor(const std::wstring& dllOption, BriskoLibrary& library);

class ServerInstance
{
public:
    explicit ServerInstance(const BriskoApi& api) : m_api(api) {}
    ~ServerInstance();
    ServerInstance(const ServerInstance&) = delete;
    ServerInstance& operator=(const ServerInstance&) = delete;

    // CreateServer; false (reason printed) when it returns null.
    bool Create();
    void* get() const noexcept { return m_server; }

private:
    const BriskoApi& m_api;
    void* m_server = nullptr;
};

class ClientInstance
{
public:
    explicit ClientInstance(const BriskoApi& api) : m_api(api) {}
    ~ClientInstance();
    ClientInstance(const ClientInstance&) = delete;
    ClientInstance& operator=(const ClientInstance&) = delete;

    bool Create();
    void* get() const noexcept { return m_client; }

private:
    const BriskoApi& m_api;
    void* m_client = nullptr;
};

// The session token of the client calls: the one given with --token, or one
// that brisko.exe obtains from its own server and gives back when done.
class SessionToken
{
public:
    explicit SessionToken(const BriskoApi& api) : m_api(api), m_server(api) {}
    ~SessionToken();
    SessionToken(const SessionToken&) = delete;
    SessionToken& operator=(const SessionToken&) = delete;

    // kExitOk, or the exit code after the reason was printed.
    int Acquire(const std::wstring& given);
    const wchar_t* get() const noexcept { return m_given.empty() ? m_token : m_given.c_str(); }

private:
    const BriskoApi& m_api;
    ServerInstance m_server;
    std::wstring m_given;
    wchar_t* m_token = nullptr;
};

// Where the library logs inside this process: the suite's log folder, then a
// folder and a file named after the executable.
std::wstring HostLogPath();

// Loads the library named by --dll and makes a server, then runs
// body(api, server); the exit code is body's, or that of the step that failed.
template <typename Body> int WithServer(const std::wstring& dllOption, Body body)
{
    BriskoLibrary library;
    const int status = LoadLibraryFor(dllOption, library);
    if (status != kExitOk)
    {
        return status;
    }
    ServerInstance server(library.Api());
    if (!server.Create())
    {
        return kExitNoInstance;
    }
    return body(library.Api(), server.get());
}

// As WithServer, with a session token (--token, or one obtained here and
// given back afterwards) and a client: body(api, client, token).
template <typename Body> int WithClient(const std::wstring& dllOption, const std::wstring& tokenOption, Body body)
{
    BriskoLibrary library;
    int status = LoadLibraryFor(dllOption, library);
    if (status != kExitOk)
    {
        return status;
    }
    SessionToken token(library.Api());
    status = token.Acquire(tokenOption);
    if (status != kExitOk)
    {
        return status;
    }
    ClientInstance client(library.Api());
    if (!client.Create())
    {
        return kExitNoInstance;
    }
    return body(library.Api(), client.get(), token.get());
}
