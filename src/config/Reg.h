/*
 * Declares registry access through one key handle owned by each Reg object. RegBase lists the
 * operations as pure virtuals, and Reg implements them and adds read access to the handle and its
 * open state. A Reg must be opened with Open or Create, which release any key it already held,
 * before its Get, Set and Delete members are used, since they all act on that key; Close or
 * destruction releases it. Registry failures leave their status as the thread's last error, which
 * the GetLastError member reads.
 */
#pragma once

// Registry access through one owned key. The operations are virtual so that a
// component can be handed a RegBase and a test double where that helps; Reg is
// the only real implementation. Every result is true exactly when the platform
// call succeeded; failures never throw and never log.

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

// Interface for key access; each member mirrors a Reg operation, and the virtual destructor lets a
// RegBase pointer delete a Reg.
class RegBase
{
public:
    virtual bool Open(HKEY root, const wchar_t* subkey, REGSAM access) = 0;
    virtual bool Create(HKEY root, const wchar_t* subkey, LPSECURITY_ATTRIBUTES securityAttributes,
                        REGSAM access) = 0;
    virtual bool Create(HKEY root, const wchar_t* subkey, REGSAM access) = 0;
    // Writes the list as a REG_MULTI_SZ value, each string zero-terminated and the list closed by
    // one more zero.
    virtual bool SetMultiString(const wchar_t* name, const std::vector<std::wstring>& strings) = 0;
    virtual bool SetBinary(const std::wstring& name, const void* data, DWORD length) = 0;
    virtual bool SetBinary(const wchar_t* name, const void* data, DWORD length) = 0;
    virtual bool SetDword(const std::wstring& name, DWORD value) = 0;
    virtual bool SetDword(const wchar_t* name, DWORD value) = 0;
    virtual bool SetStringA(const char* name, const std::string& value) = 0;
    virtual bool SetString(const wchar_t* name, const std::wstring& value) = 0;
    // Stores the bytes XORed with a repeating pattern; GetScrambledBinary applies the same pattern
    // to read them back, and the stored length equals the input length.
    virtual bool SetScrambledBinary(const wchar_t* name, const void* data, DWORD length) = 0;
    virtual bool GetBinary(const std::wstring& name, void* buffer, DWORD& length) = 0;
    virtual bool GetBinary(const wchar_t* name, void* buffer, DWORD& length) = 0;
    virtual bool GetDword(const wchar_t* name, DWORD& out) = 0;
    virtual bool GetDword(const wchar_t* name, int& out) = 0;
    // length must equal the stored size; otherwise, or with a null buffer, it receives that size
    // and the call returns false.
    virtual bool GetScrambledBinary(const wchar_t* name, void* buffer, DWORD& length) = 0;
    virtual bool DeleteValue(const wchar_t* name) = 0;
    virtual bool DeleteKey(const wchar_t* subkey) = 0;
    // Deletes the values and subkey trees under the open key but keeps the key itself.
    virtual bool DeleteKeyContents() = 0;
    virtual bool GetValueSize(const wchar_t* name, DWORD& size) = 0;
    // Names one after another, each terminated, closed by an empty name; with a
    // null buffer only `units` (in UTF-16 units, terminators included) is set.
    virtual bool GetValueNamesFlat(wchar_t* buffer, DWORD& units) = 0;
    // Same layout and null-buffer rule as GetValueNamesFlat, for subkey names.
    virtual bool GetSubKeyNamesFlat(wchar_t* buffer, DWORD& units) = 0;
    // Reads the thread's last error, where failed registry calls leave their status.
    virtual void GetLastError(DWORD* out) = 0;
    virtual void Close() = 0;
    virtual ~RegBase() = default;
    // Splits a zero-separated list value into strings, stopping at the first empty string.
    virtual bool GetMultiString(const wchar_t* name, std::vector<std::wstring>& strings) = 0;
    virtual bool GetQword(const wchar_t* name, ULONGLONG& out) = 0;
    virtual bool GetStringA(const char* name, std::string& out) = 0;
    virtual bool GetString(const wchar_t* name, std::wstring& out) = 0;
    // These four append to the caller's vector and return whether it ends up non-empty;
    // enumeration errors are not reported.
    virtual bool GetValueNames(std::vector<std::wstring>& names) = 0;
    virtual bool GetValuesAsNumbers(std::vector<std::pair<std::wstring, DWORD>>& values) = 0;
    virtual bool GetValuesAsText(std::vector<std::pair<std::wstring, std::wstring>>& values) = 0;
    virtual bool GetSubKeyNames(std::vector<std::wstring>& names) = 0;
};

class Reg : public RegBase
{
public:
    Reg() = default;
    // Copying is deleted because two copies would release the same key.
    Reg(const Reg&) = delete;
    Reg& operator=(const Reg&) = delete;

    bool Open(HKEY root, const wchar_t* subkey, REGSAM access) override;
    bool Create(HKEY root, const wchar_t* subkey, LPSECURITY_ATTRIBUTES securityAttributes, REGSAM access) override;
    bool Create(HKEY root, const wchar_t* subkey, REGSAM access) override;
    bool SetMultiString(const wchar_t* name, const std::vector<std::wstring>& strings) override;
    bool SetBinary(const std::wstring& name, const void* data, DWORD length) override;
    bool SetBinary(const wchar_t* name, const void* data, DWORD length) override;
    bool SetDword(const std::wstring& name, DWORD value) override;
    bool SetDword(const wchar_t* name, DWORD value) override;
    bool SetStringA(const char* name, const std::string& value) override;
    bool SetString(const wchar_t* name, const std::wstring& value) override;
    bool SetScrambledBinary(const wchar_t* name, const void* data, DWORD length) override;
    bool GetBinary(const std::wstring& name, void* buffer, DWORD& length) override;
    bool GetBinary(const wchar_t* name, void* buffer, DWORD& length) override;
    bool GetDword(const wchar_t* name, DWORD& out) override;
    bool GetDword(const wchar_t* name, int& out) override;
    bool GetScrambledBinary(const wchar_t* name, void* buffer, DWORD& length) override;
    bool DeleteValue(const wchar_t* name) override;
    bool DeleteKey(const wchar_t* subkey) override;
    bool DeleteKeyContents() override;
    bool GetValueSize(const wchar_t* name, DWORD& size) override;
    bool GetValueNamesFlat(wchar_t* buffer, DWORD& units) override;
    bool GetSubKeyNamesFlat(wchar_t* buffer, DWORD& units) override;
    void GetLastError(DWORD* out) override;
    void Close() override;
    ~Reg() override;
    bool GetMultiString(const wchar_t* name, std::vector<std::wstring>& strings) override;
    bool GetQword(const wchar_t* name, ULONGLONG& out) override;
    bool GetStringA(const char* name, std::string& out) override;
    bool GetString(const wchar_t* name, std::wstring& out) override;
    bool GetValueNames(std::vector<std::wstring>& names) override;
    bool GetValuesAsNumbers(std::vector<std::pair<std::wstring, DWORD>>& values) override;
    bool GetValuesAsText(std::vector<std::pair<std::wstring, std::wstring>>& values) override;
    bool GetSubKeyNames(std::vector<std::wstring>& names) override;

    // Raw handle, still owned by this object; it is null while no key is open.
    HKEY Key() const noexcept { return key; }
    bool IsOpen() const noexcept { return isOpen; }

private:
    // Valid only while isOpen is true; Open and Create set both together, Close clears both.
    HKEY key = nullptr;
    bool isOpen = false;
};
