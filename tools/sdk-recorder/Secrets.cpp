#include "Secrets.h"

#include "common/Locks.h"

#include <algorithm>
#include <map>
#include <vector>

namespace rec
{
namespace
{
struct SecretTable
{
    std::map<std::wstring, std::wstring> placeholders;
    unsigned counts[3] = {};
};

CriticalSection g_secretsLock;
SecretTable g_secrets;

const wchar_t* Prefix(SecretKind kind)
{
    switch (kind)
    {
    case SecretKind::Token:
        return L"token-";
    case SecretKind::Key:
        return L"key-";
    default:
        return L"account-";
    }
}

void ReplaceAll(std::wstring& text, const std::wstring& secret, const std::wstring& placeholder)
{
    for (size_t at = text.find(secret); at != std::wstring::npos; at = text.find(secret, at + placeholder.size()))
    {
        text.replace(at, secret.size(), placeholder);
    }
}
} // namespace

std::wstring Secrets::Mask(SecretKind kind, const std::wstring& text)
{
    if (text.empty())
    {
        return text;
    }
    CriticalSectionLock lock(g_secretsLock);
    const auto found = g_secrets.placeholders.find(text);
    if (found != g_secrets.placeholders.end())
    {
        return found->second;
    }
    const unsigned number = ++g_secrets.counts[static_cast<int>(kind)];
    std::wstring placeholder = Prefix(kind) + std::to_wstring(number);
    g_secrets.placeholders.emplace(text, placeholder);
    return placeholder;
}

std::wstring Secrets::Scrub(std::wstring text)
{
    CriticalSectionLock lock(g_secretsLock);
    // Longest first, so that a secret holding a shorter one goes whole.
    std::vector<const std::pair<const std::wstring, std::wstring>*> ordered;
    for (const auto& entry : g_secrets.placeholders)
    {
        ordered.push_back(&entry);
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return a->first.size() > b->first.size(); });
    for (const auto* entry : ordered)
    {
        ReplaceAll(text, entry->first, entry->second);
    }
    return text;
}
} // namespace rec
