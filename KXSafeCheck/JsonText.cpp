/*
 * Turns a Json::Value into text in two ways. WriteStyled walks the value recursively with the
 * file's own writer, passing the depth down for the indent and sending strings and member names
 * through AppendQuoted. WriteCompact leaves the work to JsonCpp's FastWriter. The styled text is
 * what gets signed, so a change of spacing or escaping here changes the signed bytes.
 */
#include "KXSafeCheck/JsonText.h"

#include <json/writer.h>

#include "KXSafeCheck/OnceObject.h"

namespace {

// The styled form is our own: the installed JsonCpp's styled writer escapes
// bytes from 0x80 up and rewrites invalid UTF-8, which changes the report.
void WriteStyledValue(std::string& out, const Json::Value& v, int depth) {
    switch (v.type()) {
        case Json::nullValue: out += "null"; break;
        case Json::booleanValue: out += v.asBool() ? "true" : "false"; break;
        case Json::intValue: out += std::to_string(v.asLargestInt()); break;
        case Json::uintValue: out += std::to_string(v.asLargestUInt()); break;
        case Json::realValue: out += Json::valueToString(v.asDouble()); break;
        case Json::stringValue: {
            const char* b = nullptr;
            const char* e = nullptr;
            v.getString(&b, &e);
            CJsonText::AppendQuoted(out, b, e);
            break;
        }
        case Json::arrayValue:
        case Json::objectValue: {
            const bool isObject = v.type() == Json::objectValue;
            if (v.empty()) {
                out += isObject ? "{}" : "[]";
                break;
            }
            out += isObject ? "{" : "[";
            // Members stand one level deeper than their closing bracket: at depth 1 they get 6
            // spaces and the bracket 3.
            const std::string indent(static_cast<size_t>(depth + 1) * 3, ' ');
            bool first = true;
            // Writes the comma before each member but the first, so none trails after the last.
            auto startMember = [&] {
                if (!first) out += ",";
                first = false;
                out += "\n";
                out += indent;
            };
            if (isObject) {
                // JsonCpp returns the names sorted, so the output does not depend on the order in
                // which members were set.
                for (const std::string& name : v.getMemberNames()) {
                    startMember();
                    CJsonText::AppendQuoted(out, name.data(), name.data() + name.size());
                    out += " : ";
                    WriteStyledValue(out, v[name], depth + 1);
                }
            } else {
                for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
                    startMember();
                    WriteStyledValue(out, v[i], depth + 1);
                }
            }
            out += "\n";
            out.append(static_cast<size_t>(depth) * 3, ' ');
            out += isObject ? "}" : "]";
            break;
        }
    }
}

}  // namespace

// Stops at end or at the first NUL, whichever comes first, so the bytes "ab", NUL, "c" are written
// as "ab" in quotes.
void CJsonText::AppendQuoted(std::string& out, const char* begin, const char* end) {
    static const char kHex[] = "0123456789ABCDEF";
    out.push_back('"');
    for (const char* p = begin; p < end && *p; ++p) {
        // Unsigned, because with a signed char a byte such as 0xC3 would be negative, pass the
        // test for less than 0x20 and index kHex out of range.
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

std::string CJsonText::WriteCompact(const Json::Value& value) const {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // FastWriter ends its text with a line feed by itself, so none is added here, unlike in
    // WriteStyled.
    Json::FastWriter writer;
#pragma GCC diagnostic pop
    return writer.write(value);
}

std::string CJsonText::WriteStyled(const Json::Value& value) const {
    std::string out;
    WriteStyledValue(out, value, 0);
    out += "\n";
    return out;
}

CJsonText* GetJsonText() { return OnceObject<CJsonText>::Get(); }
