/*
 * Loads the library at run time, fills a table of function pointers by looking up each export by
 * name, and wraps the server, client and session token it hands out in owners that give them back
 * on destruction. Load picks the path with LibraryPathFor and then runs ResolveAll; a missing
 * export unloads the module and resets the table to all null. ServerInstance, ClientInstance and
 * SessionToken keep a reference to that table, so the BriskoLibrary must outlive them.
 * SessionToken owns its own ServerInstance and creates it only when no token was given.
 */
#include "BriskoLibrary.h"

#include "CommandLine.h"
#include "HostConsole.h"

#include "common/ExCommon.h"
#include "config/InstallFolders.h"

namespace
{
constexpr wchar_t kLibraryName[] = L"Brisko.dll";

// Stores the export's address in target, cast through void* to the pointer type of the matching
// field; a null address prints the missing name and yields false.
template <typename Function> bool Resolve(HMODULE module, const char* name, Function& target)
{
    target = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    if (target == nullptr)
    {
        HostConsole::Err(L"brisko: the library has no export named " + ExCommon::ToWide(name) + L"\n");
        return false;
    }
    return true;
}

bool ResolveAll(HMODULE module, BriskoApi& api)
{
    // The && chain stops at the first missing export, so only that one is reported; fields
    // resolved before it stay set, which is why Load clears the whole table on failure.
    return Resolve(module, "CreateServer", api.CreateServer) && Resolve(module, "DestroyServer", api.DestroyServer) &&
           Resolve(module, "ValidateAccount", api.ValidateAccount) &&
           Resolve(module, "GetSessionToken", api.GetSessionToken) &&
           Resolve(module, "GetSessionToken2", api.GetSessionToken2) &&
           Resolve(module, "ReleaseSessionToken", api.ReleaseSessionToken) &&
           Resolve(module, "CreateClient", api.CreateClient) && Resolve(module, "DestroyClient", api.DestroyClient) &&
           Resolve(module, "Scan", api.Scan) && Resolve(module, "Clean", api.Clean) &&
           Resolve(module, "CancelScan", api.CancelScan) && Resolve(module, "GetComputerList", api.GetComputerList) &&
           Resolve(module, "AddLocalComputerToAccount", api.AddLocalComputerToAccount) &&
           Resolve(module, "GetLocalComputerID", api.GetLocalComputerID) &&
           Resolve(module, "GetLastComputerScanStatistics", api.GetLastComputerScanStatistics) &&
           Resolve(module, "GetComputerMonthlyStatistics", api.GetComputerMonthlyStatistics);
}

} // namespace

std::wstring LibraryPathFor(const std::wstring& dllOption)
{
    // An explicit --dll path is returned as given, unchecked; LoadLibraryW reports it if it cannot
    // be loaded.
    if (!dllOption.empty())
    {
        return dllOption;
    }
    std::wstring folder = ExCommon::GetModulePath(nullptr);
    const size_t slash = folder.find_last_of(L"\\/");
    folder = slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash + 1);
    const std::wstring beside = folder + kLibraryName;
    // Falling back to the bare name leaves the choice to the system's DLL search order.
    return ExCommon::Win32FileExists(beside) ? beside : std::wstring(kLibraryName);
}

namespace
{
void ReportMissingInstance(const wchar_t* function)
{
    HostConsole::Err(std::wstring(L"brisko: ") + function +
                     L" returned null: the optimiser SDK could not be loaded or is incomplete (see " + HostLogPath() +
                     L")\n");
}
} // namespace

bool BriskoLibrary::Load(const std::wstring& path)
{
    const std::wstring target = LibraryPathFor(path);
    m_module.reset(::LoadLibraryW(target.c_str()));
    if (!m_module)
    {
        HostConsole::Err(L"brisko: cannot load " + target + L" (error " + std::to_wstring(::GetLastError()) + L")\n");
        return false;
    }
    if (!ResolveAll(m_module.get(), m_api))
    {
        // Dropping the module and clearing the table leaves no pointer into a library that is no
        // longer held.
        m_module.reset();
        m_api = BriskoApi();
        return false;
    }
    return true;
}

int LoadLibraryFor(const std::wstring& dllOption, BriskoLibrary& library)
{
    return library.Load(dllOption) ? kExitOk : kExitNoLibrary;
}

// Only a server that Create obtained is destroyed, and through the table, so the library must
// still be loaded here.
ServerInstance::~ServerInstance()
{
    if (m_server != nullptr)
    {
        m_api.DestroyServer(m_server);
    }
}

bool ServerInstance::Create()
{
    m_server = m_api.CreateServer();
    if (m_server == nullptr)
    {
        ReportMissingInstance(L"CreateServer");
    }
    return m_server != nullptr;
}

// As for the server: only a client Create obtained is destroyed, while the library is still
// loaded.
ClientInstance::~ClientInstance()
{
    if (m_client != nullptr)
    {
        m_api.DestroyClient(m_client);
    }
}

bool ClientInstance::Create()
{
    m_client = m_api.CreateClient();
    if (m_client == nullptr)
    {
        ReportMissingInstance(L"CreateClient");
    }
    return m_client != nullptr;
}

SessionToken::~SessionToken()
{
    // The library frees its copy itself when it takes the token back.
    if (m_token != nullptr)
    {
        // The destructor body runs before member m_server is destroyed, so the server that issued
        // the token is still alive to take it back.
        m_api.ReleaseSessionToken(m_server.get(), m_token);
    }
}

// A token given on the command line is stored and no server is made; otherwise a private server is
// created and asked for one, and both a true result and a non-null token are required.
int SessionToken::Acquire(const std::wstring& given)
{
    if (!given.empty())
    {
        m_given = given;
        return kExitOk;
    }
    if (!m_server.Create())
    {
        return kExitNoInstance;
    }
    const bool obtained = m_api.GetSessionToken(m_server.get(), &m_token);
    if (obtained && m_token != nullptr)
    {
        return kExitOk;
    }
    HostConsole::Err(L"brisko: GetSessionToken failed: no session token for the client calls (see " + HostLogPath() +
                     L")\n");
    return kExitNoInstance;
}

std::wstring HostLogPath()
{
    const std::wstring name = ExCommon::FilePathToFileName(ExCommon::GetModulePath(nullptr));
    // With N the file name taken from this module's path, the result is <logs folder>\N\N.log.
    return ExCommon::AddBackslash(GetLogsFolder()) + name + L"\\" + name + L".log";
}
