/*
 * Implements Reg over the Win32 registry functions, keeping one open key and turning each call's
 * status into a bool. File-local helpers do the shared work: Succeeded stores a failed status as
 * the thread's last error, the enumerators collect names into vectors, WriteFlat packs names into
 * a caller's buffer, ReadPadded reads text with spare zero terminators, and Scramble XORs binary
 * data with a repeating byte pattern. Open or Create must succeed first, since every other member
 * passes the stored key.
 */
#include "config/Reg.h"

#include "common/Handles.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace
{
// Access requested only by DeleteKey when it opens a subkey to empty it.
constexpr REGSAM kReadAccess = 0x20019;
// Value names that do not fit these units come back as ERROR_MORE_DATA and are skipped by
// EnumerateValues.
constexpr DWORD kValueNameUnits = 4096;
// A subkey name that does not fit ends EnumerateSubKeys with false.
constexpr DWORD kKeyNameUnits = 256;
constexpr DWORD kNarrowStartBytes = 256;
constexpr DWORD kScrambleSeed = 0x5A3C96E1;
constexpr size_t kScramblePeriod = 32;

// The registry calls return their error instead of setting it; keep it where
// GetLastError can find it.
bool Succeeded(LSTATUS status)
{
    if (status != ERROR_SUCCESS)
    {
        ::SetLastError(static_cast<DWORD>(status));
        return false;
    }
    return true;
}

DWORD ByteCount(size_t units)
{
    return static_cast<DWORD>(units * sizeof(wchar_t));
}

std::array<BYTE, kScramblePeriod> ScrambleKeyStream()
{
    std::array<BYTE, kScramblePeriod> stream{};
    for (size_t i = 0; i < kScramblePeriod; ++i)
    {
        const unsigned shift = static_cast<unsigned>(i);
        // A left rotation of the seed by i bits; the mask turns the right shift for i = 0 into a
        // shift by 0 instead of an undefined shift by 32, so stream[0] is the seed's own low byte.
        const DWORD rotated = (kScrambleSeed << shift) | (kScrambleSeed >> ((32 - shift) & 31));
        stream[i] = static_cast<BYTE>(rotated);
    }
    return stream;
}

// Its own inverse: applying it twice gives the data back.
void Scramble(std::vector<BYTE>& data)
{
    const std::array<BYTE, kScramblePeriod> stream = ScrambleKeyStream();
    for (size_t i = 0; i < data.size(); ++i)
    {
        // The pattern repeats every kScramblePeriod bytes: byte 33 is XORed with stream[1].
        data[i] ^= stream[i % kScramblePeriod];
    }
}

struct ValueEntry
{
    std::wstring name;
    DWORD type;
};

// Names longer than the buffer are skipped rather than ending the walk.
bool EnumerateValues(HKEY key, std::vector<ValueEntry>& entries)
{
    // One buffer serves every index; units is reset before each call because the call replaces it
    // with the name's length.
    std::vector<wchar_t> name(kValueNameUnits);
    for (DWORD index = 0;; ++index)
    {
        DWORD units = kValueNameUnits;
        DWORD type = REG_NONE;
        const LSTATUS status = ::RegEnumValueW(key, index, name.data(), &units, nullptr, &type, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
        {
            return true;
        }
        if (status == ERROR_SUCCESS)
        {
            // The length comes from units, which excludes the terminator.
            entries.push_back({std::wstring(name.data(), units), type});
        }
        else if (status != ERROR_MORE_DATA)
        {
            // Any other status ends the walk with false; the entries gathered so far stay in
            // `entries`.
            return Succeeded(status);
        }
    }
}

bool EnumerateSubKeys(HKEY key, std::vector<std::wstring>& names)
{
    wchar_t name[kKeyNameUnits];
    for (DWORD index = 0;; ++index)
    {
        DWORD units = kKeyNameUnits;
        const LSTATUS status = ::RegEnumKeyExW(key, index, name, &units, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
        {
            return true;
        }
        if (status != ERROR_SUCCESS)
        {
            return Succeeded(status);
        }
        names.emplace_back(name, units);
    }
}

bool EnumerateValueNames(HKEY key, std::vector<std::wstring>& names)
{
    std::vector<ValueEntry> entries;
    if (!EnumerateValues(key, entries))
    {
        return false;
    }
    for (ValueEntry& entry : entries)
    {
        names.push_back(std::move(entry.name));
    }
    return true;
}

// Layout: each name with its terminator, then one empty name.
bool WriteFlat(const std::vector<std::wstring>& names, wchar_t* buffer, DWORD& units)
{
    // Starts at 1 for the closing empty name: names a and bc need 2 + 3 + 1 = 6 units, laid out as
    // a, zero, b, c, zero, zero.
    size_t needed = 1;
    for (const std::wstring& name : names)
    {
        needed += name.size() + 1;
    }
    // Too small a buffer reports the needed units and ERROR_MORE_DATA, writes nothing, and returns
    // false.
    if (buffer != nullptr && units < needed)
    {
        units = static_cast<DWORD>(needed);
        ::SetLastError(ERROR_MORE_DATA);
        return false;
    }
    if (buffer != nullptr)
    {
        for (const std::wstring& name : names)
        {
            std::memcpy(buffer, name.c_str(), ByteCount(name.size() + 1));
            buffer += name.size() + 1;
        }
        *buffer = L'\0';
    }
    // With a null buffer this is the only effect, and the result is true.
    units = static_cast<DWORD>(needed);
    return true;
}

// Reads a value into a zero-filled buffer with room for two more terminators
// than the data, so that text without its own terminator still ends.
bool ReadPadded(HKEY key, const wchar_t* name, std::vector<wchar_t>& buffer, DWORD& bytes)
{
    DWORD size = 0;
    // The first query only learns the stored size in bytes.
    if (!Succeeded(::RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &size)))
    {
        return false;
    }
    // Rounded down to units, plus two zero units: a 6-byte value without terminator fills 3 of 5
    // units and still ends in two zeros, which both GetString and GetMultiString rely on.
    buffer.assign(size / sizeof(wchar_t) + 2, L'\0');
    // The capacity passed is the size first reported, so the read never writes into the padding; a
    // value that grew in between fails with ERROR_MORE_DATA.
    bytes = size;
    return Succeeded(::RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer.data()), &bytes));
}

template <typename Number> bool ReadNumber(HKEY key, const wchar_t* name, Number& out)
{
    Number value{};
    // No type check: a stored value larger than Number fails with ERROR_MORE_DATA, while a smaller
    // one, such as a 4-byte DWORD read through GetQword, leaves the remaining bytes of the zeroed
    // value at zero.
    DWORD bytes = sizeof(value);
    if (!Succeeded(::RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &bytes)))
    {
        return false;
    }
    out = value;
    return true;
}
} // namespace

Reg::~Reg()
{
    Close();
}

void Reg::Close()
{
    if (isOpen)
    {
        UniqueRegKey owned(key);
    }
    key = nullptr;
    isOpen = false;
}

bool Reg::Open(HKEY root, const wchar_t* subkey, REGSAM access)
{
    // Any key already held is released first; on failure key is null and isOpen false.
    Close();
    HKEY opened = nullptr;
    isOpen = Succeeded(::RegOpenKeyExW(root, subkey, 0, access, &opened));
    key = isOpen ? opened : nullptr;
    return isOpen;
}

bool Reg::Create(HKEY root, const wchar_t* subkey, LPSECURITY_ATTRIBUTES securityAttributes, REGSAM access)
{
    Close();
    HKEY created = nullptr;
    isOpen = Succeeded(::RegCreateKeyExW(root, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, securityAttributes,
                                         &created, nullptr));
    key = isOpen ? created : nullptr;
    return isOpen;
}

bool Reg::Create(HKEY root, const wchar_t* subkey, REGSAM access)
{
    return Create(root, subkey, nullptr, access);
}

bool Reg::SetMultiString(const wchar_t* name, const std::vector<std::wstring>& strings)
{
    std::wstring data;
    for (const std::wstring& text : strings)
    {
        data.append(text);
        data.push_back(L'\0');
    }
    // Closing terminator of the list: {a, b} becomes a, zero, b, zero, zero, which is 5 units or
    // 10 bytes.
    data.push_back(L'\0');
    if (strings.empty())
    {
        // An empty list is stored as two zero units rather than one.
        data.push_back(L'\0');
    }
    return Succeeded(::RegSetValueExW(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                                      ByteCount(data.size())));
}

bool Reg::SetBinary(const std::wstring& name, const void* data, DWORD length)
{
    return SetBinary(name.c_str(), data, length);
}

bool Reg::SetBinary(const wchar_t* name, const void* data, DWORD length)
{
    return Succeeded(::RegSetValueExW(key, name, 0, REG_BINARY, static_cast<const BYTE*>(data), length));
}

bool Reg::SetDword(const std::wstring& name, DWORD value)
{
    return SetDword(name.c_str(), value);
}

bool Reg::SetDword(const wchar_t* name, DWORD value)
{
    return Succeeded(::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)));
}

bool Reg::SetStringA(const char* name, const std::string& value)
{
    return Succeeded(::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                      static_cast<DWORD>(value.size() + 1)));
}

bool Reg::SetString(const wchar_t* name, const std::wstring& value)
{
    return Succeeded(::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                      ByteCount(value.size() + 1)));
}

bool Reg::SetScrambledBinary(const wchar_t* name, const void* data, DWORD length)
{
    // Empty or null data is refused before any registry call, so no last error is set for it.
    if (data == nullptr || length == 0)
    {
        return false;
    }
    const BYTE* bytes = static_cast<const BYTE*>(data);
    std::vector<BYTE> copy(bytes, bytes + length);
    Scramble(copy);
    return SetBinary(name, copy.data(), length);
}

bool Reg::GetBinary(const std::wstring& name, void* buffer, DWORD& length)
{
    return GetBinary(name.c_str(), buffer, length);
}

bool Reg::GetBinary(const wchar_t* name, void* buffer, DWORD& length)
{
    return Succeeded(::RegQueryValueExW(key, name, nullptr, nullptr, static_cast<BYTE*>(buffer), &length));
}

bool Reg::GetDword(const wchar_t* name, DWORD& out)
{
    return ReadNumber(key, name, out);
}

bool Reg::GetDword(const wchar_t* name, int& out)
{
    return ReadNumber(key, name, out);
}

bool Reg::GetScrambledBinary(const wchar_t* name, void* buffer, DWORD& length)
{
    // Learns the stored size; the caller's length must equal it exactly.
    DWORD size = 0;
    if (!GetValueSize(name, size))
    {
        length = 0;
        return false;
    }
    std::vector<BYTE> data(size);
    if (!GetBinary(name, data.data(), size))
    {
        // A failed read leaves data empty, which the check below reports as length 0 and false.
        size = 0;
    }
    data.resize(size);
    // A null buffer can only learn the size.
    if (data.empty() || data.size() != length || buffer == nullptr)
    {
        // On a mismatch or a null buffer the caller learns the stored size through length and can
        // call again with it.
        length = size;
        return false;
    }
    // Scramble is its own inverse, so this undoes the scrambling done by SetScrambledBinary.
    Scramble(data);
    std::memcpy(buffer, data.data(), data.size());
    return true;
}

bool Reg::DeleteValue(const wchar_t* name)
{
    return Succeeded(::RegDeleteValueW(key, name));
}

bool Reg::DeleteKey(const wchar_t* subkey)
{
    Reg child;
    // DeleteKeyContents calls back into DeleteKey for each subkey, so the whole tree below is
    // removed depth first before RegDeleteKeyW, which cannot remove a key that still has subkeys.
    if (child.Open(key, subkey, kReadAccess))
    {
        child.DeleteKeyContents();
    }
    child.Close();
    return Succeeded(::RegDeleteKeyW(key, subkey));
}

bool Reg::DeleteKeyContents()
{
    // Names are collected before any deletion so removals cannot shift enumeration indices; the
    // result is that of the last deletion attempted, and false when the key holds nothing.
    bool result = false;
    std::vector<std::wstring> values;
    GetValueNames(values);
    for (const std::wstring& name : values)
    {
        result = DeleteValue(name.c_str());
    }
    std::vector<std::wstring> subkeys;
    GetSubKeyNames(subkeys);
    for (const std::wstring& name : subkeys)
    {
        result = DeleteKey(name.c_str());
    }
    return result;
}

bool Reg::GetValueSize(const wchar_t* name, DWORD& size)
{
    DWORD bytes = 0;
    if (!Succeeded(::RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &bytes)))
    {
        return false;
    }
    size = bytes;
    return true;
}

bool Reg::GetValueNamesFlat(wchar_t* buffer, DWORD& units)
{
    std::vector<std::wstring> names;
    return EnumerateValueNames(key, names) && WriteFlat(names, buffer, units);
}

bool Reg::GetSubKeyNamesFlat(wchar_t* buffer, DWORD& units)
{
    std::vector<std::wstring> names;
    return EnumerateSubKeys(key, names) && WriteFlat(names, buffer, units);
}

void Reg::GetLastError(DWORD* out)
{
    // Succeeded and WriteFlat store their failures as the thread's last error, which this reads.
    if (out != nullptr)
    {
        *out = ::GetLastError();
    }
}

bool Reg::GetMultiString(const wchar_t* name, std::vector<std::wstring>& strings)
{
    std::vector<wchar_t> buffer;
    DWORD bytes = 0;
    // A value of fewer than 2 bytes holds no text and counts as failure.
    if (!ReadPadded(key, name, buffer, bytes) || bytes < sizeof(wchar_t))
    {
        return false;
    }
    // strings is cleared only once the read has succeeded, so a failure keeps its old contents.
    strings.clear();
    const wchar_t* end = buffer.data() + bytes / sizeof(wchar_t);
    // Stops at the end of the returned data or at the first empty string; wcslen cannot run past
    // the buffer because of the padding zeros.
    for (const wchar_t* text = buffer.data(); text < end && *text != L'\0'; text += wcslen(text) + 1)
    {
        strings.emplace_back(text);
    }
    return true;
}

bool Reg::GetQword(const wchar_t* name, ULONGLONG& out)
{
    return ReadNumber(key, name, out);
}

bool Reg::GetStringA(const char* name, std::string& out)
{
    std::vector<char> buffer(kNarrowStartBytes);
    DWORD bytes = kNarrowStartBytes;
    LSTATUS status = ::RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
    // Each ERROR_MORE_DATA reports the size needed, so the buffer is regrown until the value fits.
    while (status == ERROR_MORE_DATA)
    {
        buffer.assign(bytes, '\0');
        status = ::RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
    }
    if (!Succeeded(status))
    {
        return false;
    }
    // strnlen bounds the text by the bytes returned, so an unterminated value still ends, and the
    // text stops at the first zero byte.
    out.assign(buffer.data(), strnlen(buffer.data(), bytes));
    return true;
}

bool Reg::GetString(const wchar_t* name, std::wstring& out)
{
    std::vector<wchar_t> buffer;
    DWORD bytes = 0;
    if (!ReadPadded(key, name, buffer, bytes) || bytes < sizeof(wchar_t))
    {
        return false;
    }
    // Stops at the first zero unit; the padding guarantees there is one.
    out.assign(buffer.data());
    return true;
}

bool Reg::GetValueNames(std::vector<std::wstring>& names)
{
    // Enumeration errors are not reported: names is appended to, and the result only says whether
    // it ends up non-empty, counting names already in it.
    EnumerateValueNames(key, names);
    return !names.empty();
}

bool Reg::GetValuesAsNumbers(std::vector<std::pair<std::wstring, DWORD>>& values)
{
    std::vector<std::pair<std::wstring, std::wstring>> texts;
    GetValuesAsText(texts);
    for (const auto& [name, text] : texts)
    {
        // Base-10 parse: text with no leading digits becomes 0.
        values.emplace_back(name, static_cast<DWORD>(wcstoul(text.c_str(), nullptr, 10)));
    }
    return !values.empty();
}

bool Reg::GetValuesAsText(std::vector<std::pair<std::wstring, std::wstring>>& values)
{
    std::vector<ValueEntry> entries;
    EnumerateValues(key, entries);
    for (const ValueEntry& entry : entries)
    {
        std::wstring text;
        DWORD number = 0;
        // Only REG_SZ and REG_DWORD values are kept; other types and failed reads are skipped
        // silently.
        if (entry.type == REG_SZ && GetString(entry.name.c_str(), text))
        {
            values.emplace_back(entry.name, text);
        }
        else if (entry.type == REG_DWORD && GetDword(entry.name.c_str(), number))
        {
            values.emplace_back(entry.name, std::to_wstring(number));
        }
    }
    return !values.empty();
}

bool Reg::GetSubKeyNames(std::vector<std::wstring>& names)
{
    EnumerateSubKeys(key, names);
    return !names.empty();
}
