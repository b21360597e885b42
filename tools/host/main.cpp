// brisko.exe: a command-line host for Brisko.dll. It loads the library at run
// time with LoadLibrary and GetProcAddress, as any host does, and offers each
// export as a subcommand:
//
//   brisko.exe COMMAND [options]      brisko.exe COMMAND --help
//
// Exit codes: 0 success, 1 the export reported failure, 2 bad arguments,
// 3 Brisko.dll not loaded, 4 no server, client or session token, 5 the scan or
// clean was cancelled.

#include "CommandLine.h"
#include "HostConsole.h"
#include "QueryCommands.h"
#include "ScanCommand.h"

#include <string>
#include <vector>

namespace
{
std::vector<HostCommand> AllCommands()
{
    std::vector<HostCommand> commands = QueryCommands();
    const std::vector<HostCommand> scans = ScanCommands();
    commands.insert(commands.begin() + 4, scans.begin(), scans.end());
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
    std::wstring text = L"usage: brisko.exe COMMAND [options]\n       brisko.exe COMMAND --help\n\ncommands:\n";
    for (const HostCommand& command : commands)
    {
        std::wstring name = std::wstring(L"  ") + command.syntax.name;
        name.append(name.size() < 16 ? 16 - name.size() : 1, L' ');
        text += name + command.syntax.summary + L"\n";
    }
    text += L"\nexit codes: 0 success, 1 the library reported failure, 2 bad arguments, 3 Brisko.dll not loaded,\n"
            L"            4 no server, client or session token, 5 the scan or clean was cancelled\n";
    return text;
}

bool IsHelp(const std::wstring& argument)
{
    return argument == L"--help" || argument == L"-h" || argument == L"/?" || argument == L"help";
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
        HostConsole::Out(command != nullptr ? CommandUsage(command->syntax) : GeneralUsage(commands));
        return kExitOk;
    }
    const HostCommand* command = FindCommand(commands, argv[1]);
    if (command == nullptr)
    {
        HostConsole::Err(L"brisko: unknown command " + std::wstring(argv[1]) + L"\n\n" + GeneralUsage(commands));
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
        HostConsole::Out(CommandUsage(command->syntax));
        return kExitOk;
    }
    return command->run(command->syntax, args);
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    HostConsole::Init();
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
