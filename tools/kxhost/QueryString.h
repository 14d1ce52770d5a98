// The query part of a request target, split into decoded name/value pairs in
// the order they appear (form encoding: "+" is a space, %XX is one byte).
#ifndef KXHOST_QUERYSTRING_H
#define KXHOST_QUERYSTRING_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kxhost {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes (and "+" as space); a "%" not followed by two hex
// digits stays as it is.
std::string DecodeQueryComponent(std::string_view text);

// Decodes %XX escapes of a request path; "+" stays as it is.
std::string DecodePath(std::string_view text);

// The path of a target as sent: everything before the first "?" or "#".
std::string_view PathOf(std::string_view target);

// The query of a target: everything after the first "?", up to a "#".
std::string_view QueryOf(std::string_view target);

// Pairs of "a=1&b&c=" in order; a name without "=" has an empty value.
QueryParams ParseQuery(std::string_view query);

// The first pair with that exact name, or null.
const std::string* FindFirst(const QueryParams& params, std::string_view name);

}  // namespace kxhost

#endif
