/*
 * Gathers what can be learned about one logger and its monitor into a StatusFacts value, then
 * renders that value as JSON or as name=value lines. CollectStatusFacts opens the logger, copies
 * the control block and the shared log's counters, probes the monitor right, and lastly adds what
 * the monitor publishes. The order matters, because FillMonitorFacts and the choice of log folder
 * both depend on the state of the right found before them. A part that could not be read stays an
 * empty optional, so the renderers can tell "not known" from zero.
 */
#include "StatusFacts.h"

#include <json/json.h>

#include <cstdio>

#include "KernelObjects/KernelObjectName.h"
#include "KXLogMonitor/MonitorStatus.h"
#include "LogCtrl/LogParamBlock.h"
#include "LogFile/KXLogFileManager.h"
#include "LoggerAccess.h"
#include "ShareLogFile/ShareLogFile.h"
#include "ShareLogger/ShareLogger.h"
#include "kx/Version.h"
#include "KernelObjects/ObjectTrust.h"
#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/RightHolder.h"
#include "platform/UniqueHandle.h"

namespace kxlog {

namespace {

// Whether a monitor holds the right can only be seen by trying to take it;
// it is given back at once (a monitor waiting for it retries a second later).
void ProbeMonitorRight(const plat::WString& name, MonitorFacts& m) {
    // The right's name is derived from the logger's name, so the probe, the lock's pid and the
    // monitor of this logger must all go by the same BuildObjectName result.
    char16_t rightName[KXLOGEX::kObjectNameChars];
    KXLOGEX::BuildObjectName(rightName, name.c_str(), u"MonitorRight");
    // The handle lives until the end of the whole if/else chain and is then released. While it
    // exists this process holds the right itself, so nothing slow belongs in these branches.
    if (const plat::UniqueHandle right{plat::AcquireRight(rightName)}) {
        m.right = "none";
    } else if (plat::GetLastError() == plat::KX_ERROR_ALREADY_EXISTS) {
        m.right = "held";
        m.pid = plat::GetRightHolderPid(rightName);
    } else {
        // Reached for failures other than "already exists", for example when this user may not
        // open the right. The code is kept for the output, and "unknown" may still turn into
        // "held" below.
        m.right = "unknown";
        m.rightError = plat::GetLastError();
    }
    // The holder as the right's record tells it: also seen by a user who
    // may not take the machine's right.
    KXLOGEX::MonitorRightHolder holder;
    // Skipped after "none", since the right was just taken here and a record would not describe a
    // present holder. When a record is found it overrides both "unknown" and the pid from the
    // lock; rightError keeps its value but is no longer printed, as both renderings show it just
    // for "unknown".
    if (m.right != "none" && KXLOGEX::GetMonitorRightHolder(name.c_str(), &holder)) {
        m.right = "held";
        m.pid = holder.pid;
        m.uid = holder.uid;
    }
}

// What the monitor holding the right publishes about itself, from the
// library's snapshot. Without valid facts (no monitor has worked on this
// buffer yet) they stay unknown (null in the JSON). The pid comes from the
// right's lock (ProbeMonitorRight) and from the facts only when the lock
// does not tell it.
void FillMonitorFacts(const KXLOGEX::MonitorFactsSnapshot& s, MonitorFacts& m) {
    // Done before the bFacts test, so a published file name is shown even when the counters are
    // not valid.
    if (s.bPlace && !s.currentFile.empty()) m.currentFile = s.currentFile;
    if (!s.bFacts) return;
    // Tests for an absent pid, not for zero. The published pid is used just while the right is
    // held, as facts left by an ended monitor would otherwise name a process that is gone.
    if (!m.pid && m.right == "held") m.pid = s.dwPid;
    if (!m.currentFile && !s.bPlace && s.dwCurrentFileId) {
        // A monitor that publishes no place: its file named in this caller's folder.
        char16_t path[260];
        // When no name can be built, currentFile stays empty and becomes null in the JSON.
        if (KXLOGEX::CKXLogFileManager::Instance()->GetLogFileName(s.dwCurrentFileId, u"log", path))
            m.currentFile = plat::Utf16ToUtf8(path);
    }
    // From here on the counters are set together. StatusFactsToText relies on this: it tests
    // bytesDrained alone and then dereferences the others, so a counter that is set conditionally
    // would need its own test there.
    m.bytesPending = s.dwBytesPending;
    m.bytesDrained = s.qwBytesDrained;
    m.bytesSkipped = s.qwBytesSkipped;
    m.bytesAbandoned = s.qwBytesAbandoned;
    m.filesWritten = s.dwFilesWritten;
    m.lastSkipTime = s.dwLastSkipTime;
    m.lastSkipBytes = s.dwLastSkipBytes;
}

// The overloads turn an empty optional into JSON null and a present zero into the number 0, so a
// script can tell them apart.
Json::Value Optional(const std::optional<uint32_t>& v) { return v ? Json::Value(*v) : Json::Value(); }
// The cast selects Json::Value's 64-bit constructor whichever built-in type uint64_t stands for on
// the platform; without it the call could be ambiguous.
Json::Value Optional(const std::optional<uint64_t>& v) {
    return v ? Json::Value(static_cast<Json::UInt64>(*v)) : Json::Value();
}
Json::Value Optional(const std::optional<std::string>& v) { return v ? Json::Value(*v) : Json::Value(); }

}  // namespace

// Does not fail as a whole: whatever cannot be opened is left empty in the result, and the caller
// decides what that means. RunStatusJson, for one, looks at controlBlock.
StatusFacts CollectStatusFacts(const Options& o) {
    StatusFacts f;
    const plat::WString name = LoggerNameOf(o);
    f.name = plat::Utf16ToUtf8(name);
    f.dir = plat::Utf16ToUtf8(LoggerDirOf(o));
    KXLOGEX::CShareLogger* logger = OpenLogger(o);
    // The caller's own folder is the starting value. It is replaced further down when a monitor
    // that holds the right has published its place.
    f.logDir = plat::Utf16ToUtf8(KXLOGEX::CKXLogFileManager::Instance()->GetLogDir());
    f.logDirSource = "caller";
    if (!logger) {
        // Without a logger nothing can be probed. rightError stays 0 here, so the text form reads
        // "unknown (error 0)", and both memory parts are reported as unmapped.
        f.monitor.right = "unknown";
        return f;
    }
    if (const KXLOGEX::LogParamBlock* b = logger->Ctrl().GetParamBlock()) {
        using KXLOGEX::BlockLoad;
        // Copied field by field from memory that other processes may change meanwhile, so the copy
        // is not one consistent moment: a configuration change halfway through can show old and
        // new values side by side.
        ControlBlockFacts c;
        c.dwHeaderSize = BlockLoad(b->dwHeaderSize);
        c.dwConfigId = BlockLoad(b->dwConfigId);
        c.nLogLevel = BlockLoad(b->nLogLevel);
        c.nStatsLevel = BlockLoad(b->nStatsLevel);
        c.dwLogCrc = BlockLoad(b->dwLogCrc);
        c.dwLogParam = BlockLoad(b->dwLogParam);
        c.dwDumpType = BlockLoad(b->dwDumpType);
        c.lLogLatch = BlockLoad(b->lLogLatch);
        c.lDumpLatch = BlockLoad(b->lDumpLatch);
        c.dwOutputFlag = BlockLoad(b->dwOutputFlag);
        c.dwDiscardStamp = BlockLoad(b->dwDiscardStamp);
        f.controlBlock = c;
    }
    if (logger->ShareFile().TryCreate()) {
        const KXLOGEX::ShareLogHeader* h = logger->ShareFile().GetHeader();
        ShareLogFacts s;
        s.dwLogSize = logger->ShareFile().GetLogSize();
        // Writers may be appending during these loads. Relaxed order is enough for figures that
        // are just displayed, but the two values are independent: a message finished between the
        // loads can be counted in dwMsgCount and still be missing from dwLogEnd.
        s.dwLogEnd = __atomic_load_n(&h->dwLogEnd, __ATOMIC_RELAXED);
        s.dwMsgCount = __atomic_load_n(&h->dwMsgCount, __ATOMIC_RELAXED);
        f.shareLog = s;
    }
    // Must come before FillMonitorFacts and the logDir choice below, which both compare right with
    // "held".
    ProbeMonitorRight(name, f.monitor);
    KXLOGEX::MonitorFactsSnapshot snapshot;
    KXLOGEX::ReadMonitorFacts(*logger, &snapshot);
    FillMonitorFacts(snapshot, f.monitor);
    // The place of a monitor that still holds the right (a stopped one
    // clears it; a killed one leaves it until the next takes over).
    if (snapshot.bPlace && f.monitor.right == "held") {
        f.logDir = snapshot.logDir;
        f.logDirSource = "monitor";
    }
    return f;
}

std::string StatusFactsToJson(const StatusFacts& f) {
    Json::Value root(Json::objectValue);
    root["version"] = KX_VERSION;
    root["name"] = f.name;
    root["dir"] = f.dir;
    root["logdir"] = f.logDir;
    root["logdirSource"] = f.logDirSource;
    // The key is present in either case, as an object or as null, so a script can look it up
    // without testing for it first.
    if (f.controlBlock) {
        const ControlBlockFacts& c = *f.controlBlock;
        Json::Value b(Json::objectValue);
        b["dwHeaderSize"] = c.dwHeaderSize;
        b["dwConfigId"] = c.dwConfigId;
        b["nLogLevel"] = c.nLogLevel;
        b["nStatsLevel"] = c.nStatsLevel;
        b["dwLogCrc"] = c.dwLogCrc;
        b["dwLogParam"] = c.dwLogParam;
        b["dwDumpType"] = c.dwDumpType;
        b["lLogLatch"] = c.lLogLatch;
        b["lDumpLatch"] = c.lDumpLatch;
        b["dwOutputFlag"] = c.dwOutputFlag;
        b["dwDiscardStamp"] = c.dwDiscardStamp;
        root["controlblock"] = b;
    } else {
        root["controlblock"] = Json::Value();
    }
    if (f.shareLog) {
        Json::Value s(Json::objectValue);
        s["dwLogSize"] = f.shareLog->dwLogSize;
        s["dwLogEnd"] = f.shareLog->dwLogEnd;
        s["dwMsgCount"] = f.shareLog->dwMsgCount;
        root["sharelog"] = s;
    } else {
        root["sharelog"] = Json::Value();
    }
    Json::Value m(Json::objectValue);
    m["right"] = f.monitor.right;
    // The error key is left out unless the right is "unknown"; unlike the other monitor values it
    // is not written as null.
    if (f.monitor.right == "unknown") m["error"] = f.monitor.rightError;
    m["pid"] = Optional(f.monitor.pid);
    m["uid"] = Optional(f.monitor.uid);
    m["currentFile"] = Optional(f.monitor.currentFile);
    m["bytesPending"] = Optional(f.monitor.bytesPending);
    m["bytesDrained"] = Optional(f.monitor.bytesDrained);
    m["bytesSkipped"] = Optional(f.monitor.bytesSkipped);
    m["bytesAbandoned"] = Optional(f.monitor.bytesAbandoned);
    m["filesWritten"] = Optional(f.monitor.filesWritten);
    m["lastSkipTime"] = Optional(f.monitor.lastSkipTime);
    m["lastSkipBytes"] = Optional(f.monitor.lastSkipBytes);
    root["monitor"] = m;

    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, root) + "\n";
}

std::string StatusFactsToText(const StatusFacts& f) {
    std::string out;
    // The numeric helpers below go through this one, so the name=value form is decided in a single
    // place.
    auto line = [&out](const char* key, const std::string& value) { out += std::string(key) + "=" + value + "\n"; };
    auto num = [&line](const char* key, uint64_t value) { line(key, std::to_string(value)); };
    // Signed fields need their own helper: a level of -1 passed to num would be converted to
    // uint64_t and print as 18446744073709551615.
    auto snum = [&line](const char* key, int64_t value) { line(key, std::to_string(value)); };
    line("name", f.name);
    line("dir", f.dir);
    line("logdir", f.logDir);
    line("logdirSource", f.logDirSource);
    if (f.controlBlock) {
        const ControlBlockFacts& c = *f.controlBlock;
        num("dwHeaderSize", c.dwHeaderSize);
        num("dwConfigId", c.dwConfigId);
        snum("nLogLevel", c.nLogLevel);
        snum("nStatsLevel", c.nStatsLevel);
        num("dwLogCrc", c.dwLogCrc);
        num("dwLogParam", c.dwLogParam);
        num("dwDumpType", c.dwDumpType);
        snum("lLogLatch", c.lLogLatch);
        snum("lDumpLatch", c.lDumpLatch);
        num("dwOutputFlag", c.dwOutputFlag);
        num("dwDiscardStamp", c.dwDiscardStamp);
    } else {
        line("controlblock", "unmapped");
    }
    if (f.shareLog) {
        num("dwLogSize", f.shareLog->dwLogSize);
        num("dwLogEnd", f.shareLog->dwLogEnd);
        num("dwMsgCount", f.shareLog->dwMsgCount);
    } else {
        line("sharelog", "unmapped");
    }
    const MonitorFacts& m = f.monitor;
    // Tests presence, not value: a monitor that has drained 0 bytes still gets its lines. With a
    // held right but no published facts this form prints "monitorFacts=none" and omits the pid,
    // which the JSON still shows.
    if (m.bytesDrained) {
        // An unknown pid is printed as 0 to keep the line present, while an unknown uid drops its
        // line, since 0 is a real user (root).
        num("monitorPid", m.pid.value_or(0));
        if (m.uid) num("monitorUid", *m.uid);
        line("currentFile", m.currentFile.value_or(""));
        num("bytesPending", *m.bytesPending);
        num("bytesDrained", *m.bytesDrained);
        num("bytesSkipped", *m.bytesSkipped);
        num("bytesAbandoned", *m.bytesAbandoned);
        num("filesWritten", *m.filesWritten);
        num("lastSkipTime", *m.lastSkipTime);
        num("lastSkipBytes", *m.lastSkipBytes);
    } else {
        line("monitorFacts", "none");
    }
    if (m.right == "unknown")
        line("monitor", "unknown (error " + std::to_string(m.rightError) + ")");
    else
        line("monitor", m.right);
    return out;
}

int RunStatusJson(const Options& o) {
    const StatusFacts facts = CollectStatusFacts(o);
    const std::string text = StatusFactsToJson(facts);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    // The JSON is written in both cases. The exit code tells just whether the control block was
    // mapped, not whether a monitor runs.
    return facts.controlBlock ? 0 : 1;
}

}  // namespace kxlog
