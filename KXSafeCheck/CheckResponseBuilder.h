// The whole response body for "/safe/check": the caller's function called
// with one JSON object, either {"data":<signed report>,"error":0} or the
// error object {"error":-1}.
#ifndef KXSAFECHECK_CHECKRESPONSEBUILDER_H
#define KXSAFECHECK_CHECKRESPONSEBUILDER_H

#include <cstdint>
#include <string>

// Always yields a complete script; callback empty means "check". The data
// files are read again whenever they changed (CDataFileCache); safe to run on
// several threads at once.
std::string BuildCheckResponse(uint32_t rand, const std::string& callback);

#endif
