/*
 * Prints the version resources of brisko.exe and of the Brisko.dll it would load, both as console
 * lines and as "host" and "library" entries of the JSON report. ReadVersion copies a module's raw
 * resource and picks out the fixed numbers and a few named strings into one ModuleVersion, which
 * Line and VersionJson then render for the two outputs. The library is mapped as a data file only,
 * so none of its code runs.
 */
#include "VersionCommand.h"

#include "BriskoLibrary.h"
#include "HostConsole.h"
#include "JsonReport.h"

#include "common/ExCommon.h"
#include "common/Handles.h"

#include <windows.h>

#include <vector>

namespace
{
struct ModuleVersion
{
    std::wstring description;
    std::wstring product;
    std::wstring productVersion;
    std::wstring fileVersion;
};

// Looks up one named string under a single fixed language block of the resource; a name missing
// there, or present only under another language block, gives an empty string.
std::wstring StringValue(const std::vector<char>& block, const wchar_t* name)
{
    void* value = nullptr;
    UINT length = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!::VerQueryValueW(block.data(), path.c_str(), &value, &length) || value == nullptr || length == 0)
    {
        return std::wstring();
    }
    const auto* text = static_cast<const wchar_t*>(value);
    std::wstring result(text, length);
    // The length VerQueryValue reports may count the terminator; cutting at the first NUL keeps it
    // out, so a reply of length 4 holding "abc" and a NUL becomes the 3 characters "abc".
    result.resize(wcsnlen(result.c_str(), result.size()));
    return result;
}

std::wstring FixedVersion(DWORD high, DWORD low)
{
    return std::to_wstring(HIWORD(high)) + L"." + std::to_wstring(LOWORD(high)) + L"." + std::to_wstring(HIWORD(low)) +
           L"." + std::to_wstring(LOWORD(low));
}

// The version resource of a module, read as data: nothing of a library runs.
bool ReadVersion(HMODULE module, ModuleVersion& version)
{
    const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO), MAKEINTRESOURCEW(16)); // RT_VERSION
    const HGLOBAL loaded = found != nullptr ? ::LoadResource(module, found) : nullptr;
    const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
    const DWORD size = found != nullptr ? ::SizeofResource(module, found) : 0;
    // A failure at any step leaves bytes null or size zero, so this one check covers a missing,
    // unloadable or empty resource.
    if (bytes == nullptr || size == 0)
    {
        return false;
    }
    // VerQueryValue may write into the block it reads: a copy, with room.
    std::vector<char> block(static_cast<const char*>(bytes), static_cast<const char*>(bytes) + size);
    block.resize(size_t{size} * 2);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // "\\" names the root block, which holds the VS_FIXEDFILEINFO numbers; fixed points into the
    // copy, so it is used only while block lives.
    if (!::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr)
    {
        return false;
    }
    version.fileVersion = FixedVersion(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    version.productVersion = FixedVersion(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
    version.description = StringValue(block, L"FileDescription");
    version.product = StringValue(block, L"ProductName");
    // When the string table carries a ProductVersion, it replaces the fixed product numbers;
    // otherwise the dotted numbers stay.
    const std::wstring productText = StringValue(block, L"ProductVersion");
    if (!productText.empty())
    {
        version.productVersion = productText;
    }
    return true;
}

// The name, the product (or "Brisko" when blank), the versions and the description on one line,
// then the path indented on the next.
std::wstring Line(const std::wstring& name, const std::wstring& path, const ModuleVersion& version)
{
    return name + L": " + (version.product.empty() ? L"Brisko" : version.product) + L" " + version.productVersion +
           L" (file version " + version.fileVersion + L", " + version.description + L")\n  " + path + L"\n";
}

rapidjson::Value VersionJson(const std::wstring& path, const ModuleVersion& version)
{
    auto& allocator = JsonReport::Allocator();
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("path", JsonReport::Text(path), allocator);
    object.AddMember("product", JsonReport::Text(version.product), allocator);
    object.AddMember("productVersion", JsonReport::Text(version.productVersion), allocator);
    object.AddMember("fileVersion", JsonReport::Text(version.fileVersion), allocator);
    object.AddMember("description", JsonReport::Text(version.description), allocator);
    return object;
}

int Version(const CommandSpec&, const ParsedCommand& args)
{
    ModuleVersion own;
    const std::wstring ownPath = ExCommon::GetModulePath(nullptr);
    // Without its own resource the command fails; a library that cannot be read is only reported
    // further down.
    if (!ReadVersion(::GetModuleHandleW(nullptr), own))
    {
        HostConsole::Err(L"brisko: brisko.exe carries no readable version resource\n");
        return kExitFailed;
    }
    HostConsole::Out(Line(L"brisko.exe", ownPath, own));
    JsonReport::Set("host", VersionJson(ownPath, own));

    // The library as data: its version, without starting it.
    const std::wstring dllPath = LibraryPathFor(args.Value(L"--dll"));
    // Mapped as a data file and image resource, the DLL gives up its resources without its entry
    // point or imports running; UniqueModule frees it on return.
    const UniqueModule dll(
        ::LoadLibraryExW(dllPath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    // The error is taken at once, before any later call can replace it; it is printed only when
    // the load itself failed.
    const DWORD loadError = ::GetLastError();
    ModuleVersion library;
    if (!dll || !ReadVersion(dll.get(), library))
    {
        HostConsole::Out(L"Brisko.dll: not loaded (" + dllPath +
                         (dll ? std::wstring(L": no version resource") : L": error " + std::to_wstring(loadError)) +
                         L")\n");
        // The "library" entry is set null while the exit code stays success, so a missing library
        // is no failure of this command.
        JsonReport::SetNull("library");
        return kExitOk;
    }
    HostConsole::Out(Line(L"Brisko.dll", dllPath, library));
    JsonReport::Set("library", VersionJson(dllPath, library));
    return kExitOk;
}
} // namespace

// The single "version" command, handled by Version and taking the common options.
std::vector<HostCommand> VersionCommands()
{
    return {{{L"version", L"", 0, 0,
              L"print the product and file versions of brisko.exe and of the Brisko.dll it would load "
              L"(also brisko.exe --version)",
              CommonOptions()},
             Version}};
}
