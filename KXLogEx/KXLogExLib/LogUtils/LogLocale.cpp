/*
 * Publishes one locale object through an atomic value that is read without the lock once set,
 * while the text conversion is static and uses neither the object nor the lock.
 */
#include "LogUtils/LogLocale.h"

#include "LogUtils/Singleton.h"
#include "platform/Format.h"

namespace KXLogUtils {

namespace {

constexpr uint32_t kLockSpinCount = 4000;

}  // namespace

LogLocale::LogLocale() : m_locale(static_cast<locale_t>(0)) { m_cs.Init(kLockSpinCount); }

LogLocale::~LogLocale() {
    if (m_locale) freelocale(m_locale);
    m_locale = static_cast<locale_t>(0);
}

LogLocale* LogLocale::Get() { return CSingletonEx<LogLocale>::Instance(); }

locale_t LogLocale::GetLocale() {
    locale_t current = __atomic_load_n(&m_locale, __ATOMIC_ACQUIRE);
    if (current) return current;
    // Created outside the section; a thread that lost the race frees its own.
    locale_t created = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // Nothing is stored on failure, so the next call tries again.
    if (!created) return static_cast<locale_t>(0);
    plat::CriticalSectionGuard guard(m_cs);
    // Another thread may have published since the first load; storing over its object would leak
    // it, and callers may already hold it.
    current = __atomic_load_n(&m_locale, __ATOMIC_ACQUIRE);
    if (current) {
        freelocale(created);
        return current;
    }
    __atomic_store_n(&m_locale, created, __ATOMIC_RELEASE);
    return created;
}

uint32_t LogLocale::GetCodePage() { return GetLocale() ? kLogCodePage : 0; }

size_t LogLocale::NarrowToWide(const char* pszText, ptrdiff_t nBytes, char16_t* out, size_t outCount) {
    if (!out || outCount == 0) return 0;
    // Null text still leaves a terminated empty string in the buffer.
    if (!pszText) {
        out[0] = 0;
        return 0;
    }
    return plat::Cp936ToWide(pszText, nBytes, out, outCount);
}

}  // namespace KXLogUtils
