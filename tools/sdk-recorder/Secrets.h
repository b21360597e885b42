#pragma once

// Session tokens, the SDK key and account identifiers are credentials: none
// reaches a recording. Each distinct text gets a placeholder of its kind
// ("token-1", "key-1", "account-1"), always the same one for the same text,
// so that a replay hands Brisko a token that its later calls pass back.

#include <string>

namespace rec
{
enum class SecretKind
{
    Token,
    Key,
    Account,
};

class Secrets
{
public:
    // The text's placeholder; an empty text is no secret and stays empty.
    static std::wstring Mask(SecretKind kind, const std::wstring& text);
    // Every secret seen so far replaced, wherever it appears in the text.
    static std::wstring Scrub(std::wstring text);
    // A recording this process began before the recorder was loaded again
    // holds placeholders whose texts are forgotten: numbering goes on past
    // them, so that no placeholder ever stands for two texts.
    static void ContinueAfter(const std::string& recorded);
};
} // namespace rec
