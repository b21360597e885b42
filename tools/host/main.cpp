// brisko.exe: a command-line host for Brisko.dll. It loads the library at run
// time with LoadLibrary and GetProcAddress, as any host does, and offers each
// export as a subcommand:
//
//   brisko.exe COMMAND [options]      brisko.exe COMMAND --help
//
// With --json (anywhere on the line) the standard output carries one JSON
// object with the result and the command's data, for scripts.
//
// Exit codes: 0 success, 1 the export reported failure, 2 bad arguments,
// 3 Brisko.dll not loaded, 4 no server, client or session token, 5 the scan or
// clean was cancelled (also before it began), 6 logs read but no record
// matched.

#include "CommandLine.h"
#include "HostConsole.h"
#include "JsonReport.h"
#include "LogsCommand.h"
#include "QueryCommands.h"
#include "ScanCommand.h"
#include "VersionCommand.h"

#include <string>
#include <vector>

namespace
{
std::vector<HostCommand> AllCommands()
{
    std::vector<HostCommand> commands = QueryCommands();
    const std::vector<HostCommand> scans = ScanCommands();
    commands.insert(commands.begin() + 4, scans.begin(), scans.end());
    const std::vector<HostCommand> logs = LogsCommands();
    commands.insert(commands.end(), logs.begin(), logs.end());
    const std::vector<HostCommand> version = VersionCommands();
    commands.insert(commands.end(), version.begin(), version.end());
    return commands;
}

const HostCommand* FindCommand(const std::vector<HostCommand>& commands, const std::wstring& name)
{
    for (const HostCommand& command : commands)
    {
        if (name == command.syntax.name)
        {
            return &command;
        }
    }
    return nullptr;
}

std::wstring GeneralUsage(const std::vector<HostCommand>& commands)
{
    std::wstring text = L"usage: brisko.exe COMMAND [options]\n       brisko.exe COMMAND --help\n"
                        L"       brisko.exe --version\n\ncommands:\n";
    for (const HostCommand& command : commands)
    {
        std::wstring name = std::wstring(L"  ") + command.syntax.name;
        name.append(name.size() < 16 ? 16 - name.size() : 1, L' ');
        text += name + command.syntax.summary + L"\n";
    }
    text += L"\nAdd --json to any command for one JSON object with the result on the standard output.\n";
    text += L"\nexit codes: 0 success, 1 the library reported failure, 2 bad arguments, 3 Brisko.dll not loaded,\n"
            L"            4 no server, client or session token, 5 the scan or clean was cancelled (also before it\n"
            L"            began), 6 logs: records were read but none matched\n";
    return text;
}

bool IsHelp(const std::wstring& argument)
{
    return argument == L"--help" || argument == L"-h" || argument == L"/?" || argument == L"help";
}

int ShowHelp(const std::wstring& text)
{
    HostConsole::Out(text);
    if (JsonReport::Enabled())
    {
        JsonReport::Set("usage", text);
    }
    return kExitOk;
}

int Run(int argc, wchar_t** argv)
{
    const std::vector<HostCommand> commands = AllCommands();
    if (argc < 2)
    {
        HostConsole::Err(L"brisko: no command given\n\n" + GeneralUsage(commands));
        return kExitUsage;
    }
    if (IsHelp(argv[1]))
    {
        const HostCommand* command = argc > 2 ? FindCommand(commands, argv[2]) : nullptr;
        return ShowHelp(command != nullptr ? CommandUsage(command->syntax) : GeneralUsage(commands));
    }
    // The usual spelling of a version request.
    const std::wstring name = std::wstring(argv[1]) == L"--version" ? std::wstring(L"version") : argv[1];
    JsonReport::SetCommand(name);
    const HostCommand* command = FindCommand(commands, name);
    if (command == nullptr)
    {
        HostConsole::Err(L"brisko: unknown command " + name + L"\n\n" + GeneralUsage(commands));
        return kExitUsage;
    }
    ParsedCommand args;
    std::wstring problem;
    if (!ParseCommand(command->syntax, argc, argv, 2, args, problem))
    {
        return UsageError(command->syntax, problem);
    }
    if (args.Has(L"--help"))
    {
        return ShowHelp(CommandUsage(command->syntax));
    }
    return command->run(command->syntax, args);
}

int RunGuarded(int argc, wchar_t** argv)
{
    try
    {
        return Run(argc, argv);
    }
    catch (...)
    {
        HostConsole::Err(L"brisko: unexpected failure\n");
        return kExitFailed;
    }
}

// --json may stand anywhere, before the command too; the commands never see it.
std::vector<wchar_t*> WithoutJsonFlag(int argc, wchar_t** argv, bool& json)
{
    std::vector<wchar_t*> kept;
    for (int index = 0; index < argc; ++index)
    {
        const bool flag = index > 0 && std::wstring(argv[index]) == kJsonOption;
        json = json || flag;
        if (!flag)
        {
            kept.push_back(argv[index]);
        }
    }
    kept.push_back(nullptr);
    return kept;
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    bool json = false;
    std::vector<wchar_t*> arguments = WithoutJsonFlag(argc, argv, json);
    HostConsole::Init(json);
    if (json)
    {
        JsonReport::Enable();
    }
    const int exitCode = RunGuarded(static_cast<int>(arguments.size()) - 1, arguments.data());
    if (json)
    {
        try
        {
            HostConsole::WriteJson(JsonReport::Finish(exitCode));
        }
        catch (...)
        {
            HostConsole::Err(L"brisko: the JSON result could not be written\n");
        }
    }
    return exitCode;
}
