// Kept so that existing includes of "LogLevel.h" keep working.
#ifndef KXLOGEX_LOGLEVEL_H
#define KXLOGEX_LOGLEVEL_H

#include "LogTypes/LogLevel.h"

#endif
