#pragma once

// Subcommands, their options and their usage texts.

#include "HostExit.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct OptionSpec
{
    const wchar_t* name;      // "--out"
    const wchar_t* valueName; // "FILE", or null for a flag
    const wchar_t* help;
};

struct CommandSpec
{
    const wchar_t* name;
    const wchar_t* operands; // shown in the usage line, may be empty
    size_t minOperands;
    size_t maxOperands;
    const wchar_t* summary;
    std::vector<OptionSpec> options;
    const wchar_t* notes = nullptr; // after the options in the usage, may be null
};

class ParsedCommand;

struct HostCommand
{
    CommandSpec syntax;
    int (*run)(const CommandSpec& syntax, const ParsedCommand& args);
};

class ParsedCommand
{
public:
    bool Has(const std::wstring& option) const { return m_values.count(option) != 0; }
    std::wstring Value(const std::wstring& option, const std::wstring& fallback = std::wstring()) const;
    const std::vector<std::wstring>& Operands() const noexcept { return m_operands; }

    void Set(const std::wstring& option, std::wstring value) { m_values[option] = std::move(value); }
    void AddOperand(std::wstring operand) { m_operands.push_back(std::move(operand)); }

private:
    std::map<std::wstring, std::wstring> m_values;
    std::vector<std::wstring> m_operands;
};

// Taken by every subcommand, anywhere on the line; main removes it before
// the subcommand parses its options.
constexpr wchar_t kJsonOption[] = L"--json";

// Options every subcommand takes: --dll, --json and --help.
std::vector<OptionSpec> CommonOptions();
// ... and --token, for the subcommands that call the client exports.
std::vector<OptionSpec> ClientOptions();

// Reads argv[first..argc) against the command's syntax. Options take "--name value" or
// "--name=value"; a short option is a dash and one letter ("-n 20"). False, with the reason in `problem`, when they do
// not fit.
bool ParseCommand(const CommandSpec& syntax, int argc, wchar_t** argv, int first, ParsedCommand& parsed,
                  std::wstring& problem);

std::wstring CommandUsage(const CommandSpec& syntax);

// Prints the reason and the subcommand's usage to the error stream.
int UsageError(const CommandSpec& syntax, const std::wstring& problem);

// Whole decimal numbers only, within [0, max].
bool ParseUnsigned(const std::wstring& text, uint64_t max, uint64_t& value);
bool ParseSigned32(const std::wstring& text, int32_t& value);
