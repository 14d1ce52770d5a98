// The control block's first eleven words as one line of text: how the tests
// and their helper process show a block, so the two can be compared.
#ifndef TESTS_LOGCTRL_BLOCKTEXT_H
#define TESTS_LOGCTRL_BLOCKTEXT_H

#include <sstream>
#include <string>

#include "LogCtrl/KXLogCtrl.h"

namespace ctrltest {

inline std::string BlockText(const KXLOGEX::LogParamBlock* b) {
    if (!b) return "unmapped";
    std::ostringstream out;
    out << b->dwHeaderSize << ' ' << b->dwConfigId << ' ' << b->nLogLevel << ' ' << b->nStatsLevel << ' '
        << b->dwLogCrc << ' ' << b->dwLogParam << ' ' << b->dwDumpType << ' ' << b->lLogLatch << ' '
        << b->lDumpLatch << ' ' << b->dwOutputFlag << ' ' << b->dwDiscardStamp;
    return out.str();
}

}  // namespace ctrltest

#endif
