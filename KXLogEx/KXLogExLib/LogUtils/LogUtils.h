// The library's shared utilities in one include. They live in KXLogUtils and
// are visible in KXLOGEX as well, where the library's classes use them.
#ifndef KXLOGEX_LOGUTILS_LOGUTILS_H
#define KXLOGEX_LOGUTILS_LOGUTILS_H

#include "LogUtils/LogLocale.h"
#include "LogUtils/Singleton.h"
#include "LogUtils/SpinLockGuard.h"
#include "LogUtils/TextUtils.h"

namespace KXLOGEX {
using KXLogUtils::Crc32Update;
using KXLogUtils::JoinDirFile;
using KXLogUtils::LogLocale;
using KXLogUtils::SpinLockGuard;
using KXLogUtils::ToUtf8;
}  // namespace KXLOGEX

#endif
