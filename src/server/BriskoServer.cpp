/*
 * Binds the SDK's account functions, reads the SDK key and the two session account names from the
 * registry, and, once Init has succeeded, checks the optimiser account and hands out session
 * tokens. Init runs Bind, then LoadSettings, then builds the key record. Every public call first
 * checks m_bReady, which DeInit clears together with the module and the key record. Each token
 * from GetSessionToken is remembered in m_tokens under its text, with the heap copy given to the
 * host, so ReleaseSessionToken can return the SDK's own pointer and free the copy.
 */
#include "server/BriskoServer.h"

#include "common/text/Redaction.h"
#include "config/Reg.h"
#include "logging/Logger.h"
#include "sdk/SdkLoader.h"

#include <cwchar>

namespace
{
// The SDK key and the account e-mail addresses are settings, so that they
// can change without a new build; these are the values used when absent.
constexpr wchar_t kSettingsKey[] = L"SOFTWARE\\Ardentis\\Brisko";
constexpr wchar_t kDefaultSdkKey[] = L"QZT";
constexpr wchar_t kDefaultAccount[] = L"optimizer@brisko.ardentis.example";
constexpr wchar_t kDefaultAccount2[] = L"optimizer2@brisko.ardentis.example";

// Falls back when the key could not be opened, when the value is absent or when it is empty, so an
// empty registry string never replaces the built-in default.
std::wstring ReadSetting(Reg& key, const wchar_t* name, const wchar_t* fallback)
{
    std::wstring value;
    if (!key.IsOpen() || !key.GetString(name, value) || value.empty())
    {
        value = fallback;
    }
    return value;
}

// The copy includes the terminator: a three-unit token takes four units, eight bytes. It lives on
// the process heap so that ReleaseSessionToken can free it with HeapFree. Returns null when the
// allocation fails.
wchar_t* HeapCopy(const wchar_t* text)
{
    const size_t units = std::wcslen(text) + 1;
    auto* copy = static_cast<wchar_t*>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, units * sizeof(wchar_t)));
    if (copy != nullptr)
    {
        std::wmemcpy(copy, text, units);
    }
    return copy;
}
} // namespace

BriskoServer::~BriskoServer() = default;

// Binding and reading settings run only while not ready, so a repeated Init after success only
// logs success again; after DeInit the whole sequence runs again.
bool BriskoServer::Init()
{
    Logger::Log(6, L"BriskoServer::Init - Invoked.");
    if (!m_bReady && Bind())
    {
        LoadSettings();
        // The key record points into m_sdkKeyText, so it can only be built after LoadSettings has
        // assigned that string, and the string must stay unchanged while the record is in use.
        m_pSdkKey = std::make_unique<SdkKey>(SdkKey{m_sdkKeyText.c_str()});
        m_bReady = true;
    }
    if (m_bReady)
    {
        Logger::Log(6, L"BriskoServer::Init - Success.");
    }
    else
    {
        Logger::Log(4, L"BriskoServer::Init - Failed.");
    }
    return m_bReady;
}

bool BriskoServer::Bind()
{
    // The SDK's own folder is the only search folder; an empty name from GetHelvorSDKFolder adds
    // nothing to PATH or to the load.
    m_hSdkModule = LoadSdkLibrary(L"BriskoServer", {GetHelvorSDKFolder()});
    if (!m_hSdkModule)
    {
        return false;
    }
    HMODULE module = m_hSdkModule.get();
    ResolveSdkFunction(module, "createAccount", m_pFuncCreateAccount);
    ResolveSdkFunction(module, "deleteAccount", m_pFuncDeleteAccount);
    ResolveSdkFunction(module, "suspendAccount", m_pFuncSuspendAccount);
    ResolveSdkFunction(module, "resumeAccount", m_pFuncResumeAccount);
    ResolveSdkFunction(module, "changeAccountID", m_pFuncChangeAccountID);
    ResolveSdkFunction(module, "getSessionToken", m_pFuncGetSessionToken);
    ResolveSdkFunction(module, "releaseSessionToken", m_pFuncReleaseSessionToken);
    ResolveSdkFunction(module, "getAccountStatus", m_pFuncGetAccountStatus);
    // Bind fails if any one of the eight exports is missing. The error logged is whatever
    // GetLastError holds at that point.
    const bool resolved = m_pFuncCreateAccount && m_pFuncDeleteAccount && m_pFuncSuspendAccount &&
                          m_pFuncResumeAccount && m_pFuncChangeAccountID && m_pFuncGetSessionToken &&
                          m_pFuncReleaseSessionToken && m_pFuncGetAccountStatus;
    if (!resolved)
    {
        Logger::Log(4, L"BriskoServer::Init : GetProcAddress failed, gle = %d", static_cast<int>(::GetLastError()));
    }
    return resolved;
}

void BriskoServer::LoadSettings()
{
    Reg key;
    key.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ);
    m_sdkKeyText = ReadSetting(key, L"SdkKey", kDefaultSdkKey);
    m_accountEmail = ReadSetting(key, L"SessionAccount", kDefaultAccount);
    m_accountEmail2 = ReadSetting(key, L"SessionAccount2", kDefaultAccount2);
}

void BriskoServer::DeInit()
{
    // The function pointers are left set; with m_bReady false no public call reaches them once the
    // module is gone.
    m_bReady = false;
    m_hSdkModule.reset();
    m_pSdkKey.reset();
}

bool BriskoServer::ValidateAccount(const wchar_t* accountId)
{
    Logger::Log(6, L"BriskoServer::ValidateAccount %s - Invoked.", accountId);
    if (!m_bReady)
    {
        Logger::Log(4, L"BriskoServer::ValidateAccount - Not ready.");
        return false;
    }
    int32_t status = 0;
    // status is read only when the call returns 0. Any status other than missing or suspended
    // counts as active and is logged as its number.
    const int32_t code = m_pFuncGetAccountStatus(accountId, &status, m_pSdkKey.get());
    if (code != 0)
    {
        Logger::Log(4, L"BriskoServer::ValidateAccount - m_pFuncGetAccountStatus Failed, errCode = %d", code);
        return false;
    }
    if (status == kAccountMissing)
    {
        Logger::Log(6, L"BriskoServer::ValidateAccount - Account doesn't exist, will recreate it now.");
        const int32_t created = m_pFuncCreateAccount(accountId, m_pSdkKey.get());
        if (created != 0)
        {
            Logger::Log(4, L"BriskoServer::ValidateAccount - m_pFuncCreateAccount Failed, errCode = %d", created);
            return false;
        }
        Logger::Log(6, L"BriskoServer::ValidateAccount - Account %s created successfully.", accountId);
        return true;
    }
    if (status == kAccountSuspended)
    {
        Logger::Log(6, L"BriskoServer::ValidateAccount - Account suspended, will resume it now.");
        const int32_t resumed = m_pFuncResumeAccount(accountId, m_pSdkKey.get());
        if (resumed != 0)
        {
            Logger::Log(4, L"BriskoServer::ValidateAccount - m_pFuncResumeAccount Failed, errCode = %d", resumed);
            return false;
        }
        Logger::Log(6, L"BriskoServer::ValidateAccount - Account %s resumed successfully.", accountId);
        return true;
    }
    Logger::Log(6, L"BriskoServer::ValidateAccount - Account %s is active and ready: %d", accountId, status);
    return true;
}

// The token counts as obtained whenever the SDK wrote a non-null pointer, whatever status it
// returned; the status goes back through `code` for the caller to judge.
bool BriskoServer::RequestToken(const std::wstring& accountEmail, wchar_t*& sdkToken, int32_t& code)
{
    sdkToken = nullptr;
    code = m_pFuncGetSessionToken(accountEmail.c_str(), &sdkToken, m_pSdkKey.get());
    if (sdkToken == nullptr)
    {
        Logger::Log(4, L"BriskoServer::GetSessionToken - m_pFuncGetSessionToken returned NULL.");
        return false;
    }
    return true;
}

bool BriskoServer::GetSessionToken(wchar_t** token)
{
    Logger::Log(6, L"BriskoServer::GetSessionToken1 - Invoked.");
    if (!m_bReady)
    {
        Logger::Log(4, L"BriskoServer::GetSessionToken - Not ready.");
        return false;
    }
    wchar_t* sdkToken = nullptr;
    int32_t code = 0;
    if (!RequestToken(m_accountEmail, sdkToken, code))
    {
        return false;
    }
    // The host gets its own copy while the SDK's pointer stays in m_tokens; ReleaseSessionToken
    // later releases the one and frees the other.
    wchar_t* hostCopy = HeapCopy(sdkToken);
    if (hostCopy == nullptr)
    {
        // Nothing reaches the host, so the SDK gets its token straight back.
        m_pFuncReleaseSessionToken(sdkToken);
        Logger::Log(4, L"BriskoServer::GetSessionToken - out of memory for the token copy.");
        return false;
    }
    *token = hostCopy;
    m_tokens.emplace(std::wstring(sdkToken), TokenEntry{sdkToken, hostCopy});
    Logger::Log(6, L"BriskoServer::GetSessionToken - retCode=%d, Token=%s", code, RedactToken(sdkToken).c_str());
    // The token has already been handed out and remembered by now, so a nonzero SDK status gives
    // false while the host still holds a copy to release.
    return code == 0;
}

bool BriskoServer::GetSessionToken2(wchar_t* buffer)
{
    Logger::Log(6, L"BriskoServer::GetSessionToken2 - Invoked.");
    if (!m_bReady)
    {
        Logger::Log(4, L"BriskoServer::GetSessionToken - Not ready.");
        return false;
    }
    wchar_t* sdkToken = nullptr;
    int32_t code = 0;
    if (!RequestToken(m_accountEmail2, sdkToken, code))
    {
        return false;
    }
    // The buffer must hold the whole token with its terminator. This token is not entered in
    // m_tokens.
    std::wmemcpy(buffer, sdkToken, std::wcslen(sdkToken) + 1);
    Logger::Log(6, L"BriskoServer::GetSessionToken2 - %s", RedactToken(sdkToken).c_str());
    return true;
}

bool BriskoServer::ReleaseSessionToken(const wchar_t* token)
{
    // The host often passes the copy that this call frees.
    const std::wstring text(token);
    Logger::Log(6, L"BriskoServer::ReleaseSessionToken - Invoked.");
    if (!m_bReady)
    {
        Logger::Log(4, L"BriskoServer::ReleaseSessionToken - Not ready.");
        return false;
    }
    // The lookup is by text, so the host may pass the SDK's pointer, its own copy or any string
    // equal to them.
    const auto entry = m_tokens.find(text);
    if (entry == m_tokens.end())
    {
        Logger::Log(4, L"BriskoServer::ReleaseSessionToken - token not found:%s", RedactToken(text.c_str()).c_str());
        return false;
    }
    // The entry is erased even when the SDK reports a failure, so a second release of the same
    // token gets "token not found".
    const int32_t code = m_pFuncReleaseSessionToken(entry->second.sdkToken);
    ::HeapFree(::GetProcessHeap(), 0, entry->second.hostCopy);
    m_tokens.erase(entry);
    Logger::Log(6, L"BriskoServer::ReleaseSessionToken - retCode=%d, Token=%s", code,
                RedactToken(text.c_str()).c_str());
    return code == 0;
}

void BriskoServer::DiscardTokens()
{
    m_tokens.clear();
}
