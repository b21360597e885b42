#pragma once

// The server face of the library: it binds the SDK's account functions, makes
// sure the optimiser account exists and is active, and hands out session
// tokens, remembering the ones it must later give back to the SDK.

#include "common/Handles.h"
#include "sdk/SdkContract.h"

#include <map>
#include <memory>
#include <string>

class BriskoServer
{
public:
    BriskoServer() = default;
    ~BriskoServer();
    BriskoServer(const BriskoServer&) = delete;
    BriskoServer& operator=(const BriskoServer&) = delete;

    bool Init();
    void DeInit();
    bool ValidateAccount(const wchar_t* accountId);

    bool GetSessionToken(wchar_t** token);
    bool GetSessionToken2(wchar_t* buffer);
    bool ReleaseSessionToken(const wchar_t* token);
    // Forgets every token without the SDK (already unloaded): the host copies
    // stay valid and remain the host's.
    void DiscardTokens();

private:
    struct TokenEntry
    {
        wchar_t* sdkToken;
        wchar_t* hostCopy;
    };

    bool Bind();
    void LoadSettings();
    bool RequestToken(const std::wstring& accountEmail, wchar_t*& sdkToken, int32_t& code);

    UniqueModule m_hSdkModule;
    PFN_createAccount m_pFuncCreateAccount = nullptr;
    PFN_deleteAccount m_pFuncDeleteAccount = nullptr;
    PFN_suspendAccount m_pFuncSuspendAccount = nullptr;
    PFN_resumeAccount m_pFuncResumeAccount = nullptr;
    PFN_changeAccountID m_pFuncChangeAccountID = nullptr;
    PFN_getSessionToken m_pFuncGetSessionToken = nullptr;
    PFN_releaseSessionToken m_pFuncReleaseSessionToken = nullptr;
    PFN_getAccountStatus m_pFuncGetAccountStatus = nullptr;
    std::unique_ptr<SdkKey> m_pSdkKey;
    bool m_bReady = false;
    std::map<std::wstring, TokenEntry> m_tokens;

    // Settings read at initialisation; the key record points into m_sdkKeyText.
    std::wstring m_sdkKeyText;
    std::wstring m_accountEmail;
    std::wstring m_accountEmail2;
};
