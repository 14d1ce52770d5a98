/*
 * Reads the enterprise identifier and then the scan status through CDataPath, puts them with the
 * caller's number into a report, and signs its styled text. The cipher text goes out in Base64
 * inside a compact object wrapped in the callback call. The response starts as an error and turns
 * to success only after signing, so an empty identifier or a failed signature still yields a whole
 * script.
 */
#include "KXSafeCheck/CheckResponseBuilder.h"

#include <json/value.h>

#include "KXSafeCheck/DataPath.h"
#include "KXSafeCheck/JsonText.h"
#include "KXSafeCheck/KeySigner.h"
#include "KXSafeCheck/PrivateKeySetting.h"
#include "KXSafeCheck/RSAUtils.h"
#include "KXSafeCheck/TextConvert.h"

std::string BuildCheckResponse(uint32_t rand, const std::string& callback) {
    Json::Value response(Json::objectValue);
    response["error"] = -1;

    CDataPath* paths = GetDataPath();
    // One data folder for both files: one lstat per file; the folders are
    // looked at (and made) only when the enterprise file is not there.
    plat::WString dataFolder;
    // Sets dataFolder too, so it has to run before GetSafeStatusIn, which reads the status file
    // from that same folder.
    const std::string mid = paths ? paths->GetEnterpriseMidFound(dataFolder) : std::string();
    if (!mid.empty()) {
        int32_t unfixed = -1;
        plat::WString scanTimeText;
        paths->GetSafeStatusIn(dataFolder, unfixed, scanTimeText);
        int64_t scanTime = 0;
        StrToInt64(ToNarrowText(scanTimeText.c_str()).c_str(), scanTime);
        const int32_t timestamp = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(scanTime)));

        Json::Value info(Json::objectValue);
        // Only an UnFixed of exactly 0 scores 10; the default -1 of an absent value scores 0, as
        // does a count of 3.
        info["score"] = unfixed == 0 ? 10 : 0;
        info["timestamp"] = timestamp;
        info["problems"] = Json::Value(Json::objectValue);
        Json::Value report(Json::objectValue);
        report["mid"] = mid;
        report["info"] = info;
        report["rand"] = Json::Value(static_cast<Json::UInt>(rand));

        CJsonText* json = GetJsonText();
        std::string cipherText;
        if (json && SignReport(json->WriteStyled(report), cipherText)) {
            response["error"] = 0;
            response["data"] = Base64Encode(reinterpret_cast<const unsigned char*>(cipherText.data()),
                                            static_cast<uint32_t>(cipherText.size()));
        }
    }

    CJsonText* json = GetJsonText();
    std::string body = callback.empty() ? std::string("check") : callback;
    body += "(";
    // The fallback ends in a line feed because WriteCompact's text does.
    body += json ? json->WriteCompact(response) : std::string("{\"error\":-1}\n");
    body += ")";
    return body;
}
