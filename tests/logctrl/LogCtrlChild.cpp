// Helper process of the control block tests: one CKXLogCtrl driven by
// commands on stdin, one answer line per command.
//   name <prefix> <dir>   SetNameAndDir                       -> ok
//   create                CreateImp                           -> its result
//   init <prefix> <dir>   Init                                -> its result
//   block                 the block's first eleven words      -> "unmapped" or the words
//   setdump <n>           SetDumpType                         -> ok
//   need <level>          IsNeedDispose                       -> 1 or 0
//   close                 destroys the object (unmaps)        -> ok
// A directory of "-" is empty. "--uid <n>" first drops to that user.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "BlockText.h"
#include "LogCtrl/KXLogCtrl.h"
#include "platform/Text.h"

using KXLOGEX::CKXLogCtrl;
using KXLOGEX::LogParamBlock;

namespace {

using ctrltest::BlockText;

plat::WString Dir(const std::string& text) { return text == "-" ? plat::WString() : plat::Utf8ToUtf16(text); }

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--uid") == 0) {
        const uid_t uid = static_cast<uid_t>(std::atoi(argv[2]));
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
            std::perror("dropping to the test user");
            return 2;
        }
    }
    auto ctrl = std::make_unique<CKXLogCtrl>();
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, a, b;
        in >> cmd >> a >> b;
        std::string answer = "?";
        if (cmd == "name" && ctrl) {
            ctrl->SetNameAndDir(plat::Utf8ToUtf16(a).c_str(), Dir(b).c_str());
            answer = "ok";
        } else if (cmd == "create" && ctrl) {
            answer = std::to_string(ctrl->CreateImp());
        } else if (cmd == "init" && ctrl) {
            answer = std::to_string(ctrl->Init(plat::Utf8ToUtf16(a).c_str(), Dir(b).c_str()));
        } else if (cmd == "block" && ctrl) {
            answer = BlockText(ctrl->GetParamBlock());
        } else if (cmd == "setdump" && ctrl) {
            ctrl->SetDumpType(static_cast<uint32_t>(std::stoul(a)));
            answer = "ok";
        } else if (cmd == "need" && ctrl) {
            answer = ctrl->IsNeedDispose(std::stoi(a)) ? "1" : "0";
        } else if (cmd == "close") {
            ctrl.reset();
            answer = "ok";
        }
        std::cout << answer << std::endl;
    }
    return 0;
}
