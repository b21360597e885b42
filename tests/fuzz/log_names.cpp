// The names of archived and time-stamped log files, and the token redaction:
// whatever the path, the extension, the formatted date and time or the token,
// the output keeps its form.

#include "FuzzCheck.h"

#include "common/text/Redaction.h"
#include "logging/names/LogNames.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

namespace
{
// Default cap on the units Take draws for a path, an archived name, a base name or a token.
constexpr size_t kMaxUnits = 300;

// Windows text in 16-bit units; zero is left out, as C strings would end there.
std::wstring Take(FuzzedDataProvider& input, size_t maxUnits = kMaxUnits)
{
    const size_t units = input.ConsumeIntegralInRange<size_t>(0, maxUnits);
    std::wstring text;
    // The loop also stops when the input runs out, so the text can be shorter than the length
    // drawn for it.
    for (size_t i = 0; i < units && input.remaining_bytes() > 0; ++i)
    {
        const auto unit = input.ConsumeIntegralInRange<uint16_t>(1, 0xFFFF);
        text.push_back(static_cast<wchar_t>(unit));
    }
    return text;
}

bool StartsWith(const std::wstring& text, const std::wstring& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0 && text.size() >= prefix.size();
}

void CheckArchivedName(FuzzedDataProvider& input)
{
    const std::wstring path = Take(input);
    // Mostly what the splitter returns, a tail of the path; sometimes anything.
    const std::wstring ext = input.ConsumeBool()
                                 ? path.substr(path.size() - input.ConsumeIntegralInRange<size_t>(0, path.size()))
                                 : Take(input, 8);
    const std::wstring date = Take(input, 12);
    const std::wstring time = Take(input, 12);
    const std::wstring name = LogNames::ArchivedName(path, ext, date, time);
    // rfind gives the last match. An empty ext matches at path.size(), so the stamp goes at the
    // very end. Example: path "a.log" with ext ".log" gives cut 1 and the name
    // "a[date][time].log".
    const size_t cut = path.rfind(ext);
    if (cut == std::wstring::npos)
    {
        FUZZ_CHECK(name.empty());
        return;
    }
    const std::wstring stamp = L"[" + date + L"][" + time + L"]";
    // Anything in the path after the matched ext is left out of the name. Example: path "a.logx"
    // with ext ".log" gives "a[date][time].log".
    FUZZ_CHECK(name.size() == cut + stamp.size() + ext.size());
    FUZZ_CHECK(name.compare(0, cut, path, 0, cut) == 0);
    FUZZ_CHECK(name.compare(cut, stamp.size(), stamp) == 0);
    FUZZ_CHECK(name.compare(cut + stamp.size(), std::wstring::npos, ext) == 0);
    // Only when ext ends the path does removing the stamp give the whole path back.
    if (cut + ext.size() == path.size())
    {
        // The stamp taken out again gives the path back.
        FUZZ_CHECK(name.substr(0, cut) + name.substr(cut + stamp.size()) == path);
    }
}

void CheckArchiveName(FuzzedDataProvider& input)
{
    const std::wstring archived = Take(input);
    const bool taken = input.ConsumeBool();
    const long long seconds = input.ConsumeIntegral<long long>();
    const std::wstring name = LogNames::ArchiveName(archived, taken, seconds);
    // The size check runs first so that the subtractions below cannot wrap. Example: archived "x",
    // taken, seconds -5 gives "x-5.gz"; when not taken it gives "x.gz".
    FUZZ_CHECK(StartsWith(name, archived) && name.size() >= archived.size() + 3);
    FUZZ_CHECK(name.compare(name.size() - 3, 3, L".gz") == 0);
    const std::wstring middle = name.substr(archived.size(), name.size() - archived.size() - 3);
    FUZZ_CHECK(middle == (taken ? std::to_wstring(seconds) : std::wstring()));
}

void CheckTimeStampedName(FuzzedDataProvider& input)
{
    const std::wstring base = Take(input);
    const std::wstring time = Take(input, 260);
    const std::wstring date = Take(input, 260);
    const std::wstring name = LogNames::TimeStampedName(base, time, date);
    // The expected suffix puts time before date, in the order the arguments are passed here.
    const std::wstring suffix = L"_[" + time + L"][" + date + L"].log";
    FUZZ_CHECK(StartsWith(name, base));
    // The name may stop short at LogNames::kSuffixUnits, but what it keeps must still be the
    // suffix's opening units.
    FUZZ_CHECK(name.size() - base.size() == std::min(suffix.size(), LogNames::kSuffixUnits));
    FUZZ_CHECK(StartsWith(suffix, name.substr(base.size())));
}

void CheckRedaction(FuzzedDataProvider& input)
{
    const std::wstring token = Take(input);
    const std::wstring shown = RedactToken(token.c_str());
    // Example: a 10-unit token gives visible 4 and the marker "…(10)", so at most its first four
    // units stay; a 3-unit token keeps at most one.
    const size_t visible = std::min<size_t>(4, token.size() / 2);
    const std::wstring marker = L"\x2026(" + std::to_wstring(token.size()) + L")";
    // This is checked before the subtraction below so that kept cannot wrap.
    FUZZ_CHECK(shown.size() >= marker.size() && shown.size() - marker.size() <= visible);
    const size_t kept = shown.size() - marker.size();
    FUZZ_CHECK(shown == token.substr(0, kept) + marker);
    // The cut leaves no half of a surrogate pair, and stops short only there.
    for (size_t i = 0; i < kept; ++i)
    {
        const bool high = token[i] >= 0xD800 && token[i] <= 0xDBFF;
        const bool low = token[i] >= 0xDC00 && token[i] <= 0xDFFF;
        FUZZ_CHECK(!low);
        if (high)
        {
            FUZZ_CHECK(i + 1 < kept && token[i + 1] >= 0xDC00 && token[i + 1] <= 0xDFFF);
            ++i;
        }
    }
    // A cut shorter than visible is allowed only where visible would split a pair. Example: with a
    // high surrogate at index 3 and its low half at 4, visible 4 becomes kept 3.
    const bool surrogateAtCut = kept < token.size() && token[kept] >= 0xD800 && token[kept] <= 0xDFFF;
    FUZZ_CHECK(kept == visible || surrogateAtCut);
    // A null pointer must give the literal text "(null)" and not a marker.
    FUZZ_CHECK(RedactToken(nullptr) == L"(null)");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    // Empty input yields 0 here, so the archived-name check runs with every string empty.
    switch (input.ConsumeIntegralInRange<int>(0, 3))
    {
    case 0:
        CheckArchivedName(input);
        break;
    case 1:
        CheckArchiveName(input);
        break;
    case 2:
        CheckTimeStampedName(input);
        break;
    default:
        CheckRedaction(input);
        break;
    }
    return 0;
}
