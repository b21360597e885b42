/*
 * Parses a subcommand's arguments against its CommandSpec and builds its usage text. ParseCommand
 * walks argv from `first`, handing each argument that looks like an option to ReadOption and
 * keeping the rest, in order, as operands; operand counts are checked only after the walk, and
 * --help skips that check. Options land in ParsedCommand by name, so a repeated option keeps its
 * last value. CommandUsage lays each option out with OptionLine against a fixed help column, and
 * ParseUnsigned and ParseSigned32 read decimal numbers with overflow checks.
 */
#include "CommandLine.h"

#include "HostConsole.h"

#include <algorithm>
#include <climits>

namespace
{
// Column where an option's help text starts; the name and value name fill the columns before it.
constexpr size_t kHelpColumn = 30;

// Linear search by exact name; null for an unknown option.
const OptionSpec* FindOption(const CommandSpec& syntax, const std::wstring& name)
{
    const auto it = std::find_if(syntax.options.begin(), syntax.options.end(),
                                 [&name](const OptionSpec& option) { return name == option.name; });
    return it == syntax.options.end() ? nullptr : &*it;
}

// A short option is exactly a dash and one ASCII letter, so -5 or a lone - are operands; a long
// option is -- followed by at least one character, so a bare -- is an operand too.
bool IsOption(const std::wstring& argument)
{
    const bool shortOption =
        argument.size() == 2 && argument[0] == L'-' &&
        ((argument[1] >= L'a' && argument[1] <= L'z') || (argument[1] >= L'A' && argument[1] <= L'Z'));
    return shortOption || (argument.size() > 2 && argument.compare(0, 2, L"--") == 0);
}

// One option at argv[index]; index moves past its value.
bool ReadOption(const CommandSpec& syntax, int argc, wchar_t** argv, int& index, ParsedCommand& parsed,
                std::wstring& problem)
{
    std::wstring name = argv[index];
    std::wstring value;
    // Only the first = splits, so --out=a=b gives the value a=b, and --out= gives an empty inline
    // value.
    const size_t equals = name.find(L'=');
    const bool inlineValue = equals != std::wstring::npos;
    if (inlineValue)
    {
        value = name.substr(equals + 1);
        name.erase(equals);
    }
    const OptionSpec* option = FindOption(syntax, name);
    if (option == nullptr)
    {
        problem = L"unknown option " + name;
        return false;
    }
    // A flag is stored with an empty value; Has, not Value, tells whether it was given.
    if (option->valueName == nullptr)
    {
        if (inlineValue)
        {
            problem = name + L" takes no value";
            return false;
        }
        parsed.Set(name, L"");
        return true;
    }
    if (!inlineValue)
    {
        // The next argument is taken whatever it looks like, so --out --json makes --json the file
        // name.
        if (index + 1 >= argc)
        {
            problem = name + L" needs a value (" + option->valueName + L")";
            return false;
        }
        value = argv[++index];
    }
    // Set overwrites, so a repeated option keeps its last value.
    parsed.Set(name, value);
    return true;
}

std::wstring OptionLine(const OptionSpec& option)
{
    std::wstring left = std::wstring(L"  ") + option.name;
    if (option.valueName != nullptr)
    {
        left += std::wstring(L" ") + option.valueName;
    }
    // When the left part plus two spaces would reach the column, help moves to the next line
    // indented to it; otherwise a 24-wide left part is padded with 6 spaces to reach 30.
    if (left.size() + 2 > kHelpColumn)
    {
        left += L"\n" + std::wstring(kHelpColumn, L' ');
    }
    else
    {
        left.append(kHelpColumn - left.size(), L' ');
    }
    return left + option.help + L"\n";
}
} // namespace

// Absent options give the fallback; a flag that was given gives an empty string.
std::wstring ParsedCommand::Value(const std::wstring& option, const std::wstring& fallback) const
{
    const auto it = m_values.find(option);
    return it == m_values.end() ? fallback : it->second;
}

std::vector<OptionSpec> CommonOptions()
{
    return {
        {L"--dll", L"PATH", L"Brisko.dll to load (default: beside brisko.exe, else the system's search)"},
        {kJsonOption, nullptr, L"end with one JSON object on the standard output (other text: error stream)"},
        {L"--help", nullptr, L"show this help"},
    };
}

std::vector<OptionSpec> ClientOptions()
{
    // --token comes first, then the common options in their own order.
    std::vector<OptionSpec> options = {
        {L"--token", L"TOKEN", L"session token (default: one from brisko.exe's own server, given back at the end)"},
    };
    const std::vector<OptionSpec> common = CommonOptions();
    options.insert(options.end(), common.begin(), common.end());
    return options;
}

bool ParseCommand(const CommandSpec& syntax, int argc, wchar_t** argv, int first, ParsedCommand& parsed,
                  std::wstring& problem)
{
    for (int index = first; index < argc; ++index)
    {
        const std::wstring argument = argv[index];
        if (IsOption(argument))
        {
            if (!ReadOption(syntax, argc, argv, index, parsed, problem))
            {
                return false;
            }
            continue;
        }
        parsed.AddOperand(argument);
    }
    // --help succeeds whatever the operand count, so usage can be shown even with missing or extra
    // operands.
    if (parsed.Has(L"--help"))
    {
        return true;
    }
    const size_t count = parsed.Operands().size();
    if (count < syntax.minOperands)
    {
        problem = std::wstring(L"missing ") + syntax.operands;
        return false;
    }
    if (count > syntax.maxOperands)
    {
        // Names the first surplus operand: with maxOperands 1 and operands a b, it reports b.
        problem = L"unexpected argument " + parsed.Operands()[syntax.maxOperands];
        return false;
    }
    return true;
}

std::wstring CommandUsage(const CommandSpec& syntax)
{
    std::wstring text = std::wstring(L"usage: brisko.exe ") + syntax.name;
    // An empty operands string adds nothing to the usage line.
    if (syntax.operands[0] != L'\0')
    {
        text += std::wstring(L" ") + syntax.operands;
    }
    // A spec with at most one option gets no [options] marker.
    text += syntax.options.size() > 1 ? L" [options]\n" : L"\n";
    text += std::wstring(L"\n") + syntax.summary + L"\n\noptions:\n";
    for (const OptionSpec& option : syntax.options)
    {
        text += OptionLine(option);
    }
    if (syntax.notes != nullptr)
    {
        text += std::wstring(L"\n") + syntax.notes + L"\n";
    }
    return text;
}

int UsageError(const CommandSpec& syntax, const std::wstring& problem)
{
    HostConsole::Err(L"brisko: " + problem + L"\n\n" + CommandUsage(syntax));
    return kExitUsage;
}

bool ParseUnsigned(const std::wstring& text, uint64_t max, uint64_t& value)
{
    // uint64_t has at most 20 decimal digits, so longer text is refused before the loop; leading
    // zeros count toward the 20.
    if (text.empty() || text.size() > 20)
    {
        return false;
    }
    uint64_t result = 0;
    for (const wchar_t digit : text)
    {
        if (digit < L'0' || digit > L'9')
        {
            return false;
        }
        const uint64_t next = static_cast<uint64_t>(digit - L'0');
        // Checks result*10+next against max without overflowing: with max 255, result 25 and next
        // 6, (255-6)/10 is 24, below 25, so 256 is refused.
        if (result > (max - next) / 10)
        {
            return false;
        }
        result = result * 10 + next;
    }
    value = result;
    return true;
}

bool ParseSigned32(const std::wstring& text, int32_t& value)
{
    const bool negative = !text.empty() && text[0] == L'-';
    uint64_t magnitude = 0;
    // A negative number may reach magnitude 2147483648, one more than the positive limit, so
    // INT32_MIN parses; a lone - leaves empty text, which ParseUnsigned refuses.
    const uint64_t limit = negative ? static_cast<uint64_t>(INT32_MAX) + 1 : INT32_MAX;
    if (!ParseUnsigned(negative ? text.substr(1) : text, limit, magnitude))
    {
        return false;
    }
    // Negating in 64 bits keeps magnitude 2147483648 from overflowing before the narrowing to
    // int32_t.
    value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
    return true;
}
