/*
 * Keeps one process-wide table, under one lock, that maps each secret text to its placeholder and
 * numbers placeholders per kind. Mask adds entries, Scrub rewrites any text with every entry known
 * so far, and ContinueAfter raises the per-kind numbers from an existing recording so that later
 * Mask calls number past it.
 */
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
    // The same pairs, longest secret first, so that a secret holding a
    // shorter one goes whole.
    std::vector<std::pair<std::wstring, std::wstring>> longestFirst;
    // Last number handed out per kind, indexed by the kind's value (Token 0, Key 1, Account 2);
    // zero means none yet.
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
    // The search resumes after the inserted placeholder, so a placeholder that itself contains the
    // secret is not rewritten again and the loop ends.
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
    // Lookup is by text alone: a text already masked under another kind keeps its first
    // placeholder.
    const auto found = g_secrets.placeholders.find(text);
    if (found != g_secrets.placeholders.end())
    {
        return found->second;
    }
    // The first token masked gets "token-1" and the next distinct token "token-2", whatever keys
    // or accounts were masked between them.
    const unsigned number = ++g_secrets.counts[static_cast<int>(kind)];
    std::wstring placeholder = Prefix(kind) + std::to_wstring(number);
    g_secrets.placeholders.emplace(text, placeholder);
    auto& ordered = g_secrets.longestFirst;
    // Inserts before the first strictly shorter secret, so secrets of equal length stay in the
    // order they were first seen.
    const auto at = std::find_if(ordered.begin(), ordered.end(),
                                 [&](const auto& entry) { return entry.first.size() < text.size(); });
    ordered.emplace(at, text, placeholder);
    return placeholder;
}

void Secrets::ContinueAfter(const std::string& recorded)
{
    CriticalSectionLock lock(g_secretsLock);
    for (const SecretKind kind : {SecretKind::Token, SecretKind::Key, SecretKind::Account})
    {
        const std::wstring wide = Prefix(kind);
        const std::string prefix = "\"" + std::string(wide.begin(), wide.end());
        unsigned& count = g_secrets.counts[static_cast<int>(kind)];
        // Matches only a quoted placeholder: for "token-12" the digits give 12 and the closing
        // quote accepts it, raising the token count so the next Mask yields "token-13".
        for (size_t at = recorded.find(prefix); at != std::string::npos; at = recorded.find(prefix, at + 1))
        {
            unsigned number = 0;
            size_t digit = at + prefix.size();
            // Accumulation stops once the number reaches 100000000; a longer digit run then ends
            // on a digit rather than a quote and is ignored.
            for (; digit < recorded.size() && recorded[digit] >= '0' && recorded[digit] <= '9' && number < 100000000;
                 ++digit)
            {
                number = number * 10 + static_cast<unsigned>(recorded[digit] - '0');
            }
            if (digit < recorded.size() && recorded[digit] == '"' && number > count)
            {
                count = number;
            }
        }
    }
}

std::wstring Secrets::Scrub(std::wstring text)
{
    CriticalSectionLock lock(g_secretsLock);
    for (const auto& entry : g_secrets.longestFirst)
    {
        ReplaceAll(text, entry.first, entry.second);
    }
    return text;
}
} // namespace rec
