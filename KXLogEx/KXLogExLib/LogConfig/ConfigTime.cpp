// Time texts of the configuration file: local wall-clock time to the minute.
#include <time.h>

#include "LogConfig/LogConfig.h"
#include "platform/Format.h"

namespace KXLOGEX {

namespace {

// The range of the Windows C run-time's 64-bit time conversions: from 1970 up to the
// end of the year 3000 (UTC). Outside it a text means no time, so a value
// read is always one that can be written back.
constexpr int64_t kMaxConfigTime = 32535215999LL;

bool IsScanSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// One unsigned field as the scanner of "%0Nu" reads it: leading white space
// skipped, then 1 to width decimal digits.
bool ScanField(const char16_t*& p, int width, unsigned& value) {
    while (IsScanSpace(*p)) ++p;
    int digits = 0;
    value = 0;
    while (digits < width && *p >= u'0' && *p <= u'9') {
        value = value * 10u + static_cast<unsigned>(*p - u'0');
        ++p;
        ++digits;
    }
    return digits > 0;
}

}  // namespace

int64_t ParseConfigTime(const char16_t* pszText) {
    if (!pszText) return CONFIG_TIME_NONE;
    static const int kWidths[5] = {4, 2, 2, 2, 2};
    static const char16_t kSeparators[4] = {u'.', u'.', u'-', u':'};
    unsigned fields[5] = {};
    const char16_t* p = pszText;
    for (int i = 0; i < 5; ++i) {
        if (!ScanField(p, kWidths[i], fields[i])) return CONFIG_TIME_NONE;
        if (i < 4) {
            if (*p != kSeparators[i]) return CONFIG_TIME_NONE;
            ++p;
        }
    }

    struct tm first = {};
    first.tm_year = static_cast<int>(fields[0]) - 1900;
    first.tm_mon = static_cast<int>(fields[1]) - 1;
    first.tm_mday = static_cast<int>(fields[2]);
    first.tm_hour = static_cast<int>(fields[3]);
    first.tm_min = static_cast<int>(fields[4]);
    first.tm_sec = 0;
    first.tm_isdst = 0;

    // Converted as standard time first; when that date has daylight-saving
    // time in force, convert again with it, so the text is the wall-clock
    // time of that date.
    struct tm copy = first;
    time_t result = ::mktime(&copy);
    if (copy.tm_isdst > 0) {
        first.tm_isdst = copy.tm_isdst;
        result = ::mktime(&first);
    }
    const int64_t value = static_cast<int64_t>(result);
    if (value < 0 || value > kMaxConfigTime) return CONFIG_TIME_NONE;
    return value;
}

bool FormatConfigTime(int64_t llTime, char16_t* pszBuffer) {
    if (!pszBuffer) return false;
    pszBuffer[0] = 0;
    if (llTime == CONFIG_TIME_NONE || llTime < 0 || llTime > kMaxConfigTime) return false;
    const time_t t = static_cast<time_t>(llTime);
    struct tm local = {};
    if (!::localtime_r(&t, &local)) return false;
    const int n = plat::FormatWide(pszBuffer, kConfigTimeChars, u"%04u.%02u.%02u-%02u:%02u",
                                   static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
                                   static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                                   static_cast<unsigned>(local.tm_min));
    if (n < 0) {
        pszBuffer[0] = 0;
        return false;
    }
    return true;
}

}  // namespace KXLOGEX
