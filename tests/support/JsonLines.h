// The objects of a JSON Lines text (kxlog show --json, journalctl -o json):
// one per line that parses; the lines that do not are put in *pBad.
#ifndef KX_TEST_SUPPORT_JSONLINES_H
#define KX_TEST_SUPPORT_JSONLINES_H

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

namespace kxtest {

inline std::vector<Json::Value> JsonLines(const std::string& out, std::vector<std::string>* pBad = nullptr) {
    std::vector<Json::Value> values;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    for (size_t start = 0; start < out.size();) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        Json::Value v;
        if (end > start && reader->parse(out.data() + start, out.data() + end, &v, nullptr))
            values.push_back(v);
        else if (pBad)
            pBad->push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return values;
}

}  // namespace kxtest

#endif
