// Started with KXLOG_DIAG_LEVEL=3 and KXLOG_DIAG_FILE set: writes one message
// above the gate and two at or below it.
#include "DiagLog.h"

int main() {
    KXDIAG(4, u"child info");
    KXDIAG(3, u"child warn");
    KXDIAG(1, u"child fatal");
    return 0;
}
