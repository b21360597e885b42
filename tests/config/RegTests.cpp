/*
 * Tests the registry wrapper Reg and the security-descriptor helpers W32SecAttr and
 * GetOpenSecurityAttributes against the live Windows registry and kernel objects. The RegTest
 * fixture gives every test a fresh key under HKEY_LOCAL_MACHINE, opened in reg, and deletes it in
 * TearDown. The tests write through Reg and check the stored type and bytes with the raw Win32
 * helpers ReadRaw and WriteRaw, or plant malformed data with WriteRaw and check how Reg reads it.
 * RegEnumerationTest fills the key with a fixed set of values and subkeys, which the enumeration
 * tests compare against sorted name lists.
 */
#include "config/Reg.h"
#include "config/W32SecAttr.h"

#include "common/Handles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace
{
// Parent of every per-test key; TearDown tries to remove it after each test, which only works once
// it is empty.
constexpr wchar_t kTestRoot[] = L"SOFTWARE\\BriskoTests";

// Result of reading a value straight through the Win32 API, bypassing Reg, so tests can check the
// exact stored type and bytes.
struct RawValue
{
    bool present = false;
    DWORD type = REG_NONE;
    std::vector<BYTE> bytes;
};

// Uses the two-call pattern: the first query with a null buffer yields type and size, the second
// fills the buffer. A missing value returns present false with no bytes.
RawValue ReadRaw(HKEY key, const wchar_t* name)
{
    RawValue raw;
    DWORD size = 0;
    if (::RegQueryValueExW(key, name, nullptr, &raw.type, nullptr, &size) != ERROR_SUCCESS)
    {
        return raw;
    }
    raw.bytes.resize(size);
    raw.present = ::RegQueryValueExW(key, name, nullptr, &raw.type, raw.bytes.data(), &size) == ERROR_SUCCESS;
    // Trims the buffer to the byte count the second call reports.
    raw.bytes.resize(size);
    return raw;
}

// ASSERT_EQ inside a void helper only returns from the helper, so a failed write is recorded but
// the calling test keeps running.
void WriteRaw(HKEY key, const wchar_t* name, DWORD type, const void* data, size_t bytes)
{
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(bytes)));
}

// Yields the UTF-16 code units of the text as bytes with no terminator, e.g. L"abc" gives 6 bytes.
std::vector<BYTE> BytesOf(const std::wstring& text)
{
    const BYTE* begin = reinterpret_cast<const BYTE*>(text.data());
    return std::vector<BYTE>(begin, begin + text.size() * sizeof(wchar_t));
}

// Takes the vector by value and returns a sorted copy, so checks do not depend on the order in
// which the registry enumerates.
template <typename T> std::vector<T> Sorted(std::vector<T> items)
{
    std::sort(items.begin(), items.end());
    return items;
}

// Walks a double-null-terminated list, stopping at the first empty string; "k1\0k2\0\0" gives
// {"k1","k2"}. The buffer must end in that extra terminator.
std::vector<std::wstring> SplitFlat(const wchar_t* buffer)
{
    std::vector<std::wstring> names;
    for (const wchar_t* name = buffer; *name != L'\0'; name += wcslen(name) + 1)
    {
        names.emplace_back(name);
    }
    return names;
}

// Every test works below its own key, which it removes whatever happened.
class RegTest : public ::testing::Test
{
protected:
    // Builds a key path unique to this process and test, removes any leftover tree from an earlier
    // run, then creates and opens it through reg.
    void SetUp() override
    {
        // Shared across all fixture instances in the process, so consecutive tests get
        // Reg_<pid>_1, Reg_<pid>_2 and so on.
        static int counter = 0;
        path = std::wstring(kTestRoot) + L"\\Reg_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
               std::to_wstring(++counter);
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
        // A fatal failure here makes gtest skip the test body, but TearDown still runs.
        ASSERT_TRUE(reg.Create(HKEY_LOCAL_MACHINE, path.c_str(), KEY_ALL_ACCESS));
    }

    // Closes reg before deleting, so the test's own handle is gone first. Return codes are
    // ignored, so cleanup goes on even when a step finds nothing to delete.
    void TearDown() override
    {
        reg.Close();
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
        // Goes only when no other test key is left in it.
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kTestRoot);
    }

    // RegCreateKeyExW creates any missing intermediate keys, so "x\\y\\z" works in one call.
    // EXPECT rather than ASSERT lets it return an empty key on failure. Callers that discard the
    // result close the handle at once.
    UniqueRegKey MakeSubkey(const std::wstring& relative)
    {
        UniqueRegKey key;
        EXPECT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(reg.Key(), relative.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                   key.put(), nullptr));
        return key;
    }

    // Opens for reading only to test existence; the handle closes when key leaves scope.
    bool SubkeyExists(const std::wstring& relative)
    {
        UniqueRegKey key;
        return ::RegOpenKeyExW(reg.Key(), relative.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
    }

    // Open on the per-test key in every RegTest test; subclasses write through it in their own
    // SetUp.
    Reg reg;
    std::wstring path;
};

// Each case overwrites the same value with a given type and raw bytes. Stored data shorter than
// one wide character fails. Reading stops at the first terminator or the end of the data. The
// stored type is not checked, so a REG_DWORD whose bytes spell 'A',0 reads as L"A".
TEST_F(RegTest, GetStringReadsTextUpToTheFirstTerminatorAndLeavesOutputAloneOnFailure)
{
    struct Case
    {
        const char* label;
        DWORD type;
        std::vector<BYTE> data;
        bool ok;
        std::wstring expected;
    };
    const std::wstring untouched = L"untouched";
    const std::vector<Case> cases = {
        {"single terminator", REG_SZ, {0, 0}, true, L""},
        {"one byte", REG_BINARY, {0x41}, false, untouched},
        {"no bytes", REG_BINARY, {}, false, untouched},
        {"text without terminator", REG_SZ, BytesOf(L"abc"), true, L"abc"},
        {"odd length", REG_BINARY, {'a', 0, 'b'}, true, L"ab"},
        {"text after the terminator", REG_SZ, BytesOf(std::wstring(L"ab\0cd", 5)), true, L"ab"},
        {"number read as text", REG_DWORD, {'A', 0, 0, 0}, true, L"A"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        WriteRaw(reg.Key(), L"value", c.type, c.data.data(), c.data.size());
        // Reset for every case so the failing cases can show that GetString left the output as it
        // was.
        std::wstring out = untouched;
        EXPECT_EQ(c.ok, reg.GetString(L"value", out));
        EXPECT_EQ(c.expected, out);
    }
    std::wstring out = untouched;
    EXPECT_FALSE(reg.GetString(L"missing", out));
    EXPECT_EQ(untouched, out);
}

TEST_F(RegTest, StringsRoundTripInBothWidths)
{
    const std::vector<std::wstring> wide = {L"", L"plain", L"\u00dcn\u00efc\u00f8d\u00e9 \u2713",
                                            std::wstring(1000, L'w')};
    for (const std::wstring& value : wide)
    {
        ASSERT_TRUE(reg.SetString(L"wide", value));
        const RawValue raw = ReadRaw(reg.Key(), L"wide");
        EXPECT_EQ(static_cast<DWORD>(REG_SZ), raw.type);
        // The stored size counts the terminator, e.g. L"plain" is (5 + 1) * 2 = 12 bytes, and L""
        // is 2.
        EXPECT_EQ((value.size() + 1) * sizeof(wchar_t), raw.bytes.size());
        std::wstring out;
        EXPECT_TRUE(reg.GetString(L"wide", out));
        EXPECT_EQ(value, out);
    }

    // 255 characters fill the first buffer exactly; longer texts take the more-data path.
    const std::vector<std::string> narrow = {"", "short", std::string(255, 'x'), std::string(300, 'y'),
                                             std::string(5000, 'z')};
    for (const std::string& value : narrow)
    {
        SCOPED_TRACE(value.size());
        ASSERT_TRUE(reg.SetStringA("narrow", value));
        EXPECT_EQ(static_cast<DWORD>(REG_SZ), ReadRaw(reg.Key(), L"narrow").type);
        // Preset so the check shows the output is replaced, not appended to.
        std::string out = "stale";
        EXPECT_TRUE(reg.GetStringA("narrow", out));
        EXPECT_EQ(value, out);
        std::wstring asWide;
        EXPECT_TRUE(reg.GetString(L"narrow", asWide));
        // A value written by SetStringA is an ordinary REG_SZ readable through the wide getter.
        // The test texts are ASCII, so widening byte by byte gives the expected text.
        EXPECT_EQ(std::wstring(value.begin(), value.end()), asWide);
    }
    std::string out = "untouched";
    EXPECT_FALSE(reg.GetStringA("missing", out));
    EXPECT_EQ("untouched", out);
}

TEST_F(RegTest, NumbersRoundTripAndMissingValuesLeaveOutputsAlone)
{
    for (DWORD value : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu})
    {
        SCOPED_TRACE(value);
        ASSERT_TRUE(reg.SetDword(L"narrowName", value));
        // Exercises the std::wstring name overload against the same values as the pointer
        // overload.
        ASSERT_TRUE(reg.SetDword(std::wstring(L"wideName"), value));
        for (const wchar_t* name : {L"narrowName", L"wideName"})
        {
            const RawValue raw = ReadRaw(reg.Key(), name);
            EXPECT_EQ(static_cast<DWORD>(REG_DWORD), raw.type);
            EXPECT_EQ(4u, raw.bytes.size());
            DWORD asDword = 0;
            int asInt = 0;
            EXPECT_TRUE(reg.GetDword(name, asDword));
            // The int overload returns the same 32 bits, so 0xFFFFFFFF compares equal to
            // static_cast<int>(0xFFFFFFFF).
            EXPECT_TRUE(reg.GetDword(name, asInt));
            EXPECT_EQ(value, asDword);
            EXPECT_EQ(static_cast<int>(value), asInt);
        }
    }

    const ULONGLONG big = 0x0123456789ABCDEFull;
    // The QWORD is planted with WriteRaw and only its read path goes through Reg.
    WriteRaw(reg.Key(), L"qword", REG_QWORD, &big, sizeof(big));
    ULONGLONG qword = 0;
    EXPECT_TRUE(reg.GetQword(L"qword", qword));
    EXPECT_EQ(big, qword);

    // Sentinel 7 in every output shows that failed reads leave outputs untouched.
    DWORD dword = 7;
    int number = 7;
    qword = 7;
    EXPECT_FALSE(reg.GetDword(L"missing", dword));
    EXPECT_FALSE(reg.GetDword(L"missing", number));
    EXPECT_FALSE(reg.GetQword(L"missing", qword));
    EXPECT_EQ(7u, dword);
    EXPECT_EQ(7, number);
    EXPECT_EQ(7u, qword);
}

TEST_F(RegTest, BinaryRoundTripsAndReportsTheSizeItNeeds)
{
    std::vector<BYTE> data(256);
    for (size_t i = 0; i < data.size(); ++i)
    {
        data[i] = static_cast<BYTE>(i);
    }
    ASSERT_TRUE(reg.SetBinary(L"blob", data.data(), static_cast<DWORD>(data.size())));
    // A null pointer with zero length stores an empty REG_BINARY value, reported as size 0.
    ASSERT_TRUE(reg.SetBinary(std::wstring(L"empty"), nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), ReadRaw(reg.Key(), L"blob").type);

    DWORD size = 0;
    EXPECT_TRUE(reg.GetValueSize(L"blob", size));
    EXPECT_EQ(256u, size);
    EXPECT_TRUE(reg.GetValueSize(L"empty", size));
    EXPECT_EQ(0u, size);

    std::vector<BYTE> out(256);
    DWORD length = 256;
    EXPECT_TRUE(reg.GetBinary(std::wstring(L"blob"), out.data(), length));
    EXPECT_EQ(data, out);

    // A 10-byte buffer for a 256-byte value fails and reports the needed size in length.
    BYTE small[10] = {};
    length = sizeof(small);
    EXPECT_FALSE(reg.GetBinary(L"blob", small, length));
    EXPECT_EQ(256u, length);

    size = 99;
    EXPECT_FALSE(reg.GetValueSize(L"missing", size));
    EXPECT_EQ(99u, size);
}

TEST_F(RegTest, MultiStringsRoundTripAndAnEmptyListIsFourZeroBytes)
{
    ASSERT_TRUE(reg.SetMultiString(L"none", {}));
    const RawValue none = ReadRaw(reg.Key(), L"none");
    EXPECT_EQ(static_cast<DWORD>(REG_MULTI_SZ), none.type);
    // An empty list is stored as two wide terminators, 4 bytes, and reads back as an empty vector
    // that replaces the stale entry.
    EXPECT_EQ((std::vector<BYTE>{0, 0, 0, 0}), none.bytes);
    std::vector<std::wstring> list = {L"stale"};
    EXPECT_TRUE(reg.GetMultiString(L"none", list));
    EXPECT_TRUE(list.empty());

    const std::vector<std::wstring> strings = {L"alpha", L"beta gamma", L"\u03a9"};
    ASSERT_TRUE(reg.SetMultiString(L"some", strings));
    const RawValue some = ReadRaw(reg.Key(), L"some");
    EXPECT_EQ(static_cast<DWORD>(REG_MULTI_SZ), some.type);
    // 20 units: "alpha" 5+1, "beta gamma" 10+1, the omega 1+1, plus the closing terminator 1.
    EXPECT_EQ(BytesOf(std::wstring(L"alpha\0beta gamma\0\u03a9\0\0", 20)), some.bytes);
    EXPECT_TRUE(reg.GetMultiString(L"some", list));
    EXPECT_EQ(strings, list);

    // The empty string after "a" ends the list, so "b" is never read.
    const std::wstring early(L"a\0\0b\0\0", 6);
    WriteRaw(reg.Key(), L"early", REG_MULTI_SZ, early.data(), early.size() * sizeof(wchar_t));
    EXPECT_TRUE(reg.GetMultiString(L"early", list));
    EXPECT_EQ(std::vector<std::wstring>{L"a"}, list);

    // A single byte cannot hold one wide character; the call fails and list keeps its contents, as
    // it does for a missing value.
    const BYTE oneByte = 0x41;
    WriteRaw(reg.Key(), L"short", REG_MULTI_SZ, &oneByte, 1);
    list = {L"untouched"};
    EXPECT_FALSE(reg.GetMultiString(L"short", list));
    EXPECT_FALSE(reg.GetMultiString(L"missing", list));
    EXPECT_EQ(std::vector<std::wstring>{L"untouched"}, list);
}

TEST_F(RegTest, OpenClosesTheKeyItHeldBeforeOpeningAnother)
{
    {
        // Scoped so both subkey handles close before Reg opens the keys.
        UniqueRegKey a = MakeSubkey(L"a");
        UniqueRegKey b = MakeSubkey(L"b");
        // 4 bytes is one wide letter plus its terminator.
        WriteRaw(a.get(), L"which", REG_SZ, L"a", 4);
        WriteRaw(b.get(), L"which", REG_SZ, L"b", 4);
    }
    Reg other;
    ASSERT_TRUE(other.Open(HKEY_LOCAL_MACHINE, (path + L"\\a").c_str(), KEY_READ));
    const HKEY first = other.Key();
    ASSERT_TRUE(other.Open(HKEY_LOCAL_MACHINE, (path + L"\\b").c_str(), KEY_READ));
    EXPECT_TRUE(other.IsOpen());
    std::wstring which;
    EXPECT_TRUE(other.GetString(L"which", which));
    EXPECT_EQ(L"b", which);
    // A handle value comes back only after it was freed; any other value must be dead.
    if (other.Key() != first)
    {
        EXPECT_EQ(ERROR_INVALID_HANDLE, ::RegQueryInfoKeyW(first, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                           nullptr, nullptr, nullptr, nullptr, nullptr));
    }

    const HKEY second = other.Key();
    // A failed Open still closes the previously held key, leaving Reg closed with a null Key and
    // the error available through GetLastError.
    EXPECT_FALSE(other.Open(HKEY_LOCAL_MACHINE, (path + L"\\missing").c_str(), KEY_READ));
    EXPECT_FALSE(other.IsOpen());
    EXPECT_EQ(nullptr, other.Key());
    DWORD error = 0;
    other.GetLastError(&error);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error);
    // GetLastError must accept a null output pointer.
    other.GetLastError(nullptr);
    EXPECT_EQ(ERROR_INVALID_HANDLE, ::RegQueryInfoKeyW(second, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                       nullptr, nullptr, nullptr, nullptr, nullptr));
    other.Close();
    EXPECT_FALSE(other.IsOpen());
}

TEST_F(RegTest, CreateWithSecurityAttributesAppliesThem)
{
    W32SecAttr security;
    // The descriptor grants the two rights to the Administrators and Everyone entries checked in
    // the W32SecAttr tests below.
    ASSERT_TRUE(security.Create(KEY_ALL_ACCESS, KEY_READ));
    Reg created;
    ASSERT_TRUE(
        created.Create(HKEY_LOCAL_MACHINE, (path + L"\\secured").c_str(), security.Attributes(), KEY_ALL_ACCESS));
    EXPECT_TRUE(created.IsOpen());

    DWORD size = 0;
    // Size query: a null buffer must fail with ERROR_INSUFFICIENT_BUFFER and set size.
    ASSERT_EQ(ERROR_INSUFFICIENT_BUFFER, ::RegGetKeySecurity(created.Key(), DACL_SECURITY_INFORMATION, nullptr, &size));
    std::vector<BYTE> descriptor(size);
    ASSERT_EQ(ERROR_SUCCESS, ::RegGetKeySecurity(created.Key(), DACL_SECURITY_INFORMATION, descriptor.data(), &size));
    BOOL present = FALSE;
    BOOL defaulted = TRUE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(nullptr, dacl);
    // Two entries show the key got the supplied descriptor's DACL.
    EXPECT_EQ(2u, dacl->AceCount);

    // Creating an existing key opens it.
    EXPECT_TRUE(created.Create(HKEY_LOCAL_MACHINE, (path + L"\\secured").c_str(), KEY_READ));
}

TEST_F(RegTest, DeleteKeyRemovesAWholeTreeAndNothingElse)
{
    {
        UniqueRegKey tree = MakeSubkey(L"tree");
        UniqueRegKey a = MakeSubkey(L"tree\\a");
        UniqueRegKey c = MakeSubkey(L"tree\\a\\b\\c");
        UniqueRegKey d = MakeSubkey(L"tree\\d");
        UniqueRegKey keep = MakeSubkey(L"keep");
        const DWORD one = 1;
        WriteRaw(tree.get(), L"v1", REG_SZ, L"x", 4);
        WriteRaw(tree.get(), L"v2", REG_DWORD, &one, sizeof(one));
        // An empty name sets the key's default value; 16 bytes is "default" (7 characters) plus
        // terminator, in wide characters.
        WriteRaw(a.get(), L"", REG_SZ, L"default", 16);
        WriteRaw(c.get(), L"deep", REG_DWORD, &one, sizeof(one));
    }
    EXPECT_TRUE(reg.DeleteKey(L"tree"));
    EXPECT_FALSE(SubkeyExists(L"tree"));
    EXPECT_TRUE(SubkeyExists(L"keep"));

    // The tree is gone, so a second delete must fail.
    EXPECT_FALSE(reg.DeleteKey(L"tree"));
}

TEST_F(RegTest, DeleteKeyContentsEmptiesTheKeyAndReportsWhetherItDeletedAnything)
{
    // A freshly created key has nothing to delete, which DeleteKeyContents reports as false.
    EXPECT_FALSE(reg.DeleteKeyContents());

    ASSERT_TRUE(reg.SetString(L"s", L"text"));
    ASSERT_TRUE(reg.SetDword(L"n", 5));
    EXPECT_TRUE(reg.DeleteKeyContents());
    std::vector<std::wstring> names;
    // GetValueNames returns false when the key has no values.
    EXPECT_FALSE(reg.GetValueNames(names));

    // The returned handle is a temporary and closes at the end of the statement, before
    // DeleteKeyContents runs.
    MakeSubkey(L"x\\y\\z");
    MakeSubkey(L"w");
    ASSERT_TRUE(reg.SetString(L"s", L"text"));
    EXPECT_TRUE(reg.DeleteKeyContents());
    EXPECT_FALSE(reg.GetValueNames(names));
    EXPECT_FALSE(reg.GetSubKeyNames(names));
    EXPECT_TRUE(names.empty());
    // Emptying the key keeps the key itself and reg's handle open.
    EXPECT_TRUE(reg.IsOpen());
}

TEST_F(RegTest, DeleteValueRemovesOneValueAndKeepsTheErrorForGetLastError)
{
    ASSERT_TRUE(reg.SetString(L"gone", L"x"));
    ASSERT_TRUE(reg.SetString(L"kept", L"y"));
    EXPECT_TRUE(reg.DeleteValue(L"gone"));
    EXPECT_FALSE(ReadRaw(reg.Key(), L"gone").present);
    EXPECT_TRUE(ReadRaw(reg.Key(), L"kept").present);

    ::SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(reg.DeleteValue(L"gone"));
    DWORD error = 0;
    reg.GetLastError(&error);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error);
}

// Six values of four types and two direct subkeys; k2\\inner is a grandchild and must not show up
// in reg's subkey lists.
class RegEnumerationTest : public RegTest
{
protected:
    void SetUp() override
    {
        RegTest::SetUp();
        const BYTE blob[] = {1, 2, 3};
        ASSERT_TRUE(reg.SetString(L"S1", L"text"));
        ASSERT_TRUE(reg.SetDword(L"N1", 42));
        ASSERT_TRUE(reg.SetString(L"N2", L"17"));
        ASSERT_TRUE(reg.SetDword(L"Big", 0xFFFFFFFF));
        ASSERT_TRUE(reg.SetBinary(L"B1", blob, sizeof(blob)));
        ASSERT_TRUE(reg.SetMultiString(L"M", {L"m"}));
        MakeSubkey(L"k1");
        MakeSubkey(L"k2\\inner");
    }
};

TEST_F(RegEnumerationTest, NamesAreAppendedForValuesAndSubkeys)
{
    // The pre-existing entry must survive, showing the names are appended rather than replacing
    // the vector.
    std::vector<std::wstring> values = {L"earlier"};
    EXPECT_TRUE(reg.GetValueNames(values));
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(L"earlier", values.front());
    values.erase(values.begin());
    EXPECT_EQ((std::vector<std::wstring>{L"B1", L"Big", L"M", L"N1", L"N2", L"S1"}), Sorted(values));

    std::vector<std::wstring> subkeys;
    EXPECT_TRUE(reg.GetSubKeyNames(subkeys));
    EXPECT_EQ((std::vector<std::wstring>{L"k1", L"k2"}), Sorted(subkeys));
}

// Only REG_SZ and REG_DWORD values appear, so B1 and M are left out. As numbers, the text "17"
// converts to 17 and the non-numeric "text" gives 0.
TEST_F(RegEnumerationTest, ValuesAsTextAndNumbersTakeOnlyStringsAndDwords)
{
    std::vector<std::pair<std::wstring, std::wstring>> texts;
    EXPECT_TRUE(reg.GetValuesAsText(texts));
    EXPECT_EQ((std::vector<std::pair<std::wstring, std::wstring>>{
                  {L"Big", L"4294967295"}, {L"N1", L"42"}, {L"N2", L"17"}, {L"S1", L"text"}}),
              Sorted(texts));

    std::vector<std::pair<std::wstring, DWORD>> numbers;
    EXPECT_TRUE(reg.GetValuesAsNumbers(numbers));
    EXPECT_EQ((std::vector<std::pair<std::wstring, DWORD>>{{L"Big", 0xFFFFFFFF}, {L"N1", 42}, {L"N2", 17}, {L"S1", 0}}),
              Sorted(numbers));
}

// A 5000-character name does not fit GetValueNames' name buffer; it is dropped while the six other
// names are still returned.
TEST_F(RegEnumerationTest, ValueNamesTooLongForTheNameBufferAreSkipped)
{
    const std::wstring longName(5000, L'L');
    ASSERT_TRUE(reg.SetDword(longName.c_str(), 1));
    std::vector<std::wstring> values;
    EXPECT_TRUE(reg.GetValueNames(values));
    EXPECT_EQ(6u, values.size());
    EXPECT_EQ(values.end(), std::find(values.begin(), values.end(), longName));
}

// The flat getters take a buffer and a length in wchar_t units and fill a double-null-terminated
// list.
TEST_F(RegEnumerationTest, FlatNameBuffersAnswerSizeQueriesAndRefuseShortBuffers)
{
    struct Case
    {
        const char* label;
        bool (Reg::*flat)(wchar_t*, DWORD&);
        std::vector<std::wstring> expected;
    };
    const std::vector<Case> cases = {
        {"values", &Reg::GetValueNamesFlat, {L"B1", L"Big", L"M", L"N1", L"N2", L"S1"}},
        {"subkeys", &Reg::GetSubKeyNamesFlat, {L"k1", L"k2"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        DWORD needed = 0;
        for (const std::wstring& name : c.expected)
        {
            // Each name plus its terminator, then one more unit for the list end: values give
            // 3+4+2+3+3+3+1 = 19, subkeys 3+3+1 = 7.
            needed += static_cast<DWORD>(name.size() + 1);
        }
        ++needed;

        DWORD units = 0;
        // A null buffer is a size query: success, with the needed unit count written back.
        EXPECT_TRUE((reg.*c.flat)(nullptr, units));
        EXPECT_EQ(needed, units);

        std::vector<wchar_t> buffer(needed + 4, L'#');
        units = needed - 1;
        // One unit short: fails, reports the needed size and writes nothing into the buffer.
        EXPECT_FALSE((reg.*c.flat)(buffer.data(), units));
        EXPECT_EQ(needed, units);
        EXPECT_EQ(L'#', buffer[0]);

        // A larger buffer succeeds, units is set to the used count and the padding past it stays
        // '#'.
        units = static_cast<DWORD>(buffer.size());
        EXPECT_TRUE((reg.*c.flat)(buffer.data(), units));
        EXPECT_EQ(needed, units);
        EXPECT_EQ(L'\0', buffer[needed - 1]);
        EXPECT_EQ(L'#', buffer[needed]);
        EXPECT_EQ(c.expected, Sorted(SplitFlat(buffer.data())));
    }
}

// With no values or subkeys every vector-based enumeration returns false and adds nothing.
TEST_F(RegTest, EnumerationsOfAnEmptyKeyFindNothing)
{
    std::vector<std::wstring> names;
    std::vector<std::pair<std::wstring, std::wstring>> texts;
    std::vector<std::pair<std::wstring, DWORD>> numbers;
    EXPECT_FALSE(reg.GetValueNames(names));
    EXPECT_FALSE(reg.GetSubKeyNames(names));
    EXPECT_FALSE(reg.GetValuesAsText(texts));
    EXPECT_FALSE(reg.GetValuesAsNumbers(numbers));
    EXPECT_TRUE(names.empty() && texts.empty() && numbers.empty());

    wchar_t buffer[2] = {L'#', L'#'};
    DWORD units = 2;
    // The flat form still succeeds on an empty key, writing just the list-ending terminator and
    // reporting 1 unit.
    EXPECT_TRUE(reg.GetValueNamesFlat(buffer, units));
    EXPECT_EQ(1u, units);
    EXPECT_EQ(L'\0', buffer[0]);
}

TEST_F(RegTest, ScrambledBinaryRoundTripsAndIsStoredScrambled)
{
    std::vector<BYTE> data(80);
    for (size_t i = 0; i < data.size(); ++i)
    {
        // The product wraps into a BYTE, giving a non-constant pattern.
        data[i] = static_cast<BYTE>(i * 7 + 3);
    }
    ASSERT_TRUE(reg.SetScrambledBinary(L"secret", data.data(), static_cast<DWORD>(data.size())));
    const RawValue raw = ReadRaw(reg.Key(), L"secret");
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), raw.type);
    ASSERT_EQ(data.size(), raw.bytes.size());
    // Same size as the input, but the stored bytes must differ from the plaintext.
    EXPECT_NE(data, raw.bytes);

    std::vector<BYTE> out(data.size());
    DWORD length = static_cast<DWORD>(out.size());
    EXPECT_TRUE(reg.GetScrambledBinary(L"secret", out.data(), length));
    EXPECT_EQ(data, out);

    // Zeros show the key stream itself: it repeats every 32 bytes and is not trivial.
    const std::vector<BYTE> zeros(64, 0);
    ASSERT_TRUE(reg.SetScrambledBinary(L"zeros", zeros.data(), static_cast<DWORD>(zeros.size())));
    const std::vector<BYTE> stream = ReadRaw(reg.Key(), L"zeros").bytes;
    ASSERT_EQ(64u, stream.size());
    // The first 32 bytes equal the next 32.
    EXPECT_TRUE(std::equal(stream.begin(), stream.begin() + 32, stream.begin() + 32));
    // adjacent_find with not_equal_to finds two differing neighbours, i.e. the 32 key bytes are
    // not all the same value.
    EXPECT_NE(stream.end(), std::adjacent_find(stream.begin(), stream.begin() + 32, std::not_equal_to<BYTE>()));
}

TEST_F(RegTest, ScrambledBinaryReportsTheStoredSizeWhenTheLengthDiffers)
{
    const BYTE data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_TRUE(reg.SetScrambledBinary(L"secret", data, sizeof(data)));
    // Only the exact stored length is accepted; shorter and longer lengths both fail, report 12
    // and leave the buffer unwritten.
    for (DWORD asked : {0u, 4u, 11u, 13u, 100u})
    {
        SCOPED_TRACE(asked);
        BYTE buffer[100];
        std::memset(buffer, 0xEE, sizeof(buffer));
        DWORD length = asked;
        EXPECT_FALSE(reg.GetScrambledBinary(L"secret", buffer, length));
        EXPECT_EQ(sizeof(data), length);
        EXPECT_EQ(0xEE, buffer[0]);
    }

    DWORD length = sizeof(data);
    // A null buffer fails even with the right length, while still reporting the stored size.
    EXPECT_FALSE(reg.GetScrambledBinary(L"secret", nullptr, length));
    EXPECT_EQ(sizeof(data), length);

    length = 5;
    // A missing value fails and sets length to 0.
    EXPECT_FALSE(reg.GetScrambledBinary(L"missing", nullptr, length));
    EXPECT_EQ(0u, length);

    ASSERT_TRUE(reg.SetBinary(L"empty", nullptr, 0));
    length = 0;
    BYTE buffer[1] = {};
    // An empty stored value fails with length 0, even though the asked length matches.
    EXPECT_FALSE(reg.GetScrambledBinary(L"empty", buffer, length));
    EXPECT_EQ(0u, length);

    // Zero length or null data is refused and nothing is written.
    EXPECT_FALSE(reg.SetScrambledBinary(L"nothing", data, 0));
    EXPECT_FALSE(reg.SetScrambledBinary(L"nothing", nullptr, 4));
    EXPECT_FALSE(ReadRaw(reg.Key(), L"nothing").present);
}

TEST(RegClosed, EveryOperationFailsWithoutAKey)
{
    // Never opened, so every call below must fail without touching its outputs; Close must also be
    // callable on it.
    Reg reg;
    EXPECT_FALSE(reg.IsOpen());
    std::wstring text = L"untouched";
    std::vector<std::wstring> names;
    DWORD units = 0;
    EXPECT_FALSE(reg.SetString(L"v", L"x"));
    EXPECT_FALSE(reg.SetDword(L"v", 1));
    EXPECT_FALSE(reg.GetString(L"v", text));
    EXPECT_EQ(L"untouched", text);
    EXPECT_FALSE(reg.GetValueNames(names));
    EXPECT_FALSE(reg.GetSubKeyNamesFlat(nullptr, units));
    EXPECT_FALSE(reg.DeleteKeyContents());
    reg.Close();
}

// ---- W32SecAttr -------------------------------------------------------------

UniqueLocalMemory WellKnownSid(WELL_KNOWN_SID_TYPE type)
{
    // SECURITY_MAX_SID_SIZE fits any SID; on allocation or creation failure an empty holder is
    // returned, which the tests check.
    DWORD size = SECURITY_MAX_SID_SIZE;
    UniqueLocalMemory sid(::LocalAlloc(LPTR, size));
    if (sid && !::CreateWellKnownSid(type, nullptr, sid.get(), &size))
    {
        sid.reset();
    }
    return sid;
}

// Checks one ACE of acl: an allow entry with the given flags, mask and SID. SidStart is where the
// SID begins inside the ACE.
void ExpectAllowAce(PACL acl, DWORD index, PSID sid, DWORD mask, BYTE flags)
{
    void* header = nullptr;
    ASSERT_TRUE(::GetAce(acl, index, &header));
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(header);
    EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->Header.AceType);
    EXPECT_EQ(flags, ace->Header.AceFlags);
    EXPECT_EQ(mask, ace->Mask);
    EXPECT_TRUE(::EqualSid(&ace->SidStart, sid));
}

TEST(W32SecAttr, CreateBuildsAnAllowEntryForAdministratorsThenEveryone)
{
    struct Case
    {
        const char* label;
        bool shortForm;
        DWORD adminRights;
        DWORD everyoneRights;
        DWORD inheritance;
        BYTE expectedFlags;
    };
    const std::vector<Case> cases = {
        {"shared-data folder", false, 0x10000000, 0x1F01FF, 3, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
        {"two-argument form", true, GENERIC_READ | GENERIC_WRITE, GENERIC_READ, 0, 0},
    };
    UniqueLocalMemory admins = WellKnownSid(WinBuiltinAdministratorsSid);
    UniqueLocalMemory everyone = WellKnownSid(WinWorldSid);
    ASSERT_TRUE(admins && everyone);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        W32SecAttr security;
        // Runs either the two-argument form or the four-argument form with an explicit access mode
        // and inheritance value.
        const bool created = c.shortForm ? security.Create(c.adminRights, c.everyoneRights)
                                         : security.Create(c.adminRights, c.everyoneRights, SET_ACCESS, c.inheritance);
        ASSERT_TRUE(created);
        SECURITY_ATTRIBUTES* attributes = security.Attributes();
        ASSERT_NE(nullptr, attributes);
        EXPECT_EQ(24u, attributes->nLength);
        EXPECT_FALSE(attributes->bInheritHandle);
        // Attributes must point at a usable descriptor, not an inheritable handle record.
        ASSERT_TRUE(::IsValidSecurityDescriptor(attributes->lpSecurityDescriptor));

        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(::GetSecurityDescriptorControl(attributes->lpSecurityDescriptor, &control, &revision));
        EXPECT_EQ(1u, revision);
        BOOL present = FALSE;
        BOOL defaulted = TRUE;
        PACL dacl = nullptr;
        ASSERT_TRUE(::GetSecurityDescriptorDacl(attributes->lpSecurityDescriptor, &present, &dacl, &defaulted));
        EXPECT_TRUE(present);
        EXPECT_FALSE(defaulted);
        // Acl returns the same DACL pointer the descriptor holds, with the Administrators entry
        // first and Everyone second.
        ASSERT_EQ(security.Acl(), dacl);
        ASSERT_NE(nullptr, dacl);
        EXPECT_EQ(2u, dacl->AceCount);
        ExpectAllowAce(dacl, 0, admins.get(), c.adminRights, c.expectedFlags);
        ExpectAllowAce(dacl, 1, everyone.get(), c.everyoneRights, c.expectedFlags);
    }
}

TEST(W32SecAttr, ReleasedOrFailedObjectsHoldNothing)
{
    // A never-created object exposes null attributes; Release may be called again after it emptied
    // the object.
    W32SecAttr security;
    EXPECT_EQ(nullptr, security.Attributes());
    ASSERT_TRUE(security.Create(GENERIC_ALL, GENERIC_READ));
    security.Release();
    EXPECT_EQ(nullptr, security.Attributes());
    EXPECT_EQ(nullptr, security.Acl());
    security.Release();

    // A failing rebuild must also drop what the object held before.
    ASSERT_TRUE(security.Create(GENERIC_ALL, GENERIC_READ));
    // Create rejects this access mode and returns false.
    EXPECT_FALSE(security.Create(GENERIC_ALL, GENERIC_READ, static_cast<ACCESS_MODE>(0x7F), 0));
    EXPECT_EQ(nullptr, security.Attributes());
    EXPECT_EQ(nullptr, security.Acl());

    ASSERT_TRUE(security.Create(GENERIC_ALL, GENERIC_READ));
    EXPECT_NE(nullptr, security.Attributes());
}

TEST(OpenSecurityAttributes, OneRecordWithANullDaclThatNamedObjectsCanUse)
{
    // Every call returns the same record, which marks handles inheritable and carries a present,
    // non-defaulted null DACL.
    SECURITY_ATTRIBUTES* attributes = GetOpenSecurityAttributes();
    ASSERT_NE(nullptr, attributes);
    EXPECT_EQ(attributes, GetOpenSecurityAttributes());
    EXPECT_EQ(24u, attributes->nLength);
    EXPECT_TRUE(attributes->bInheritHandle);

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(attributes->lpSecurityDescriptor, &control, &revision));
    EXPECT_EQ(1u, revision);
    BOOL present = FALSE;
    BOOL defaulted = TRUE;
    // Preset to a non-null value so a null result proves GetSecurityDescriptorDacl wrote it.
    PACL dacl = reinterpret_cast<PACL>(1);
    ASSERT_TRUE(::GetSecurityDescriptorDacl(attributes->lpSecurityDescriptor, &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_EQ(nullptr, dacl);
    EXPECT_FALSE(defaulted);

    // A name in the Global namespace, unique per process, so runs in parallel processes do not
    // share the event.
    const std::wstring name = L"Global\\BriskoRegTestsEvent_" + std::to_wstring(::GetCurrentProcessId());
    UniqueHandle created(::CreateEventW(attributes, TRUE, FALSE, name.c_str()));
    ASSERT_TRUE(created);
    // Shows CreateEventW made a new event rather than opening an existing one.
    EXPECT_NE(static_cast<DWORD>(ERROR_ALREADY_EXISTS), ::GetLastError());
    DWORD flags = 0;
    ASSERT_TRUE(::GetHandleInformation(created.get(), &flags));
    EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);

    // Opening by name and signalling through the second handle must make the original handle's
    // zero-timeout wait succeed, so both refer to the same event.
    UniqueHandle opened(::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str()));
    ASSERT_TRUE(opened);
    ASSERT_TRUE(::SetEvent(opened.get()));
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(created.get(), 0));
}
} // namespace
