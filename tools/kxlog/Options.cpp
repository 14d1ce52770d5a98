/*
 * Turns the command line into an Options object and holds the help texts. ParseOptions makes one
 * pass from left to right: the first bare word becomes the command, and IsFlag and TakesOption
 * judge each later option by it, so a command's own options must follow its name. Values are
 * stored and checked as they are met, and the first bad one ends the pass with a message, leaving
 * the object partly filled. The number of arguments is checked after the loop. A new option has to
 * be added to IsFlag or TakesOption, to the matching branch in ParseOptions, and to UsageText.
 */
#include "Options.h"

#include <cerrno>
#include <cstdlib>
#include <set>

namespace kxlog {

namespace {

bool ParseU32(const std::string& text, uint32_t& value) {
    // strtoull accepts a sign and would turn "-1" into a huge number without an error.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8.
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // A remaining character refuses "12x" as well as text without digits. The range is tested
    // before the cast, which would turn 4294967296 into 0. On failure value keeps what it had.
    if (errno != 0 || *end != 0 || v > 0xFFFFFFFFull) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool ParseI32(const std::string& text, int32_t& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    // Always decimal, unlike ParseU32: "010" is 10 here. A sign is allowed, so "-1" parses and the
    // caller has to check the range it needs.
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<int32_t>(v);
    return true;
}

// Every name in this set has its own branch in UsageText; a name missing here is refused as
// unknown before any of its options are read.
const std::set<std::string>& Commands() {
    static const std::set<std::string> commands = {"monitor", "write", "key", "status", "reload", "tail", "show", "diag"};
    return commands;
}

// Options that take a value, per subcommand ("*": every subcommand).
bool TakesOption(const std::string& command, const std::string& option) {
    // Accepted whatever the command, even before one is named: "kxlog --name X status" works.
    if (option == "--name" || option == "--dir") return true;
    if (command == "monitor")
        return option == "--token" || option == "--on-file-timeout" || option == "--journal" || option == "--syslog";
    if (command == "write")
        return option == "--level" || option == "--param" || option == "--file" || option == "--line" ||
               option == "--function" || option == "--repeat";
    if (command == "key") return option == "--file" || option == "--format";
    if (command == "show")
        return option == "--level" || option == "--pid" || option == "--since" || option == "--grep" ||
               option == "--logdir";
    return false;
}

// Flags take no value: "--json=1" is not treated as a flag and ends up as an unknown option, since
// TakesOption does not list it either.
bool IsFlag(const std::string& command, const std::string& option) {
    if (option == "--help" || option == "-h" || option == "--version") return true;
    if (command == "status") return option == "--json";
    // These two are also in TakesOption: bare they are flags, with "=SOCKET" they carry a value.
    if (command == "monitor") return option == "--journal" || option == "--syslog";
    if (command == "show") return option == "--follow" || option == "--json";
    if (command == "write") return option == "--no-key";
    if (command == "tail") return option == "--follow";
    return false;
}

}  // namespace

// Expects a fresh Options: a command already set in it would make the first bare word an argument.
bool ParseOptions(int argc, char** argv, Options& o, std::string& error) {
    bool endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Only the first "--" is swallowed. After it everything is a bare word, so "write -- -x"
        // logs "-x" and a second "--" is an argument itself.
        if (!endOfOptions && a == "--") {
            endOfOptions = true;
            continue;
        }
        // Everything behind --on-file belongs to the command, even words that look like options of
        // kxlog: "monitor --on-file pack --token 2" sets no token. The monitor's own options must
        // therefore come first. The form "--on-file=CMD" does not match here and is refused as
        // unknown.
        if (!endOfOptions && o.command == "monitor" && a == "--on-file") {
            // When --on-file is the last word the range is empty, which the next test reports.
            o.onFile.assign(argv + i + 1, argv + argc);  // CMD and its arguments, as they are
            if (o.onFile.empty()) {
                error = "--on-file needs a command";
                return false;
            }
            // Leaves the loop without returning, so that the checks after it still run.
            break;
        }
        // An empty word and a single "-" count as bare words. Anything else with a leading '-' is
        // an option, so "write -5" is refused while "write -- -5" logs "-5".
        if (endOfOptions || a.empty() || a[0] != '-' || a == "-") {
            if (o.command.empty()) {
                // Only the first bare word is looked up as a command: "write status" logs the text
                // "status".
                if (!Commands().count(a)) {
                    error = "unknown command: " + a;
                    return false;
                }
                o.command = a;
            } else {
                o.args.push_back(a);
            }
            continue;
        }
        std::string option = a, value;
        bool inlineValue = false;
        const size_t eq = a.find('=');
        // Split at the first '=' only, so "--grep=a=b" searches for "a=b". Short options are never
        // split.
        if (eq != std::string::npos && a.rfind("--", 0) == 0) {
            option = a.substr(0, eq);
            value = a.substr(eq + 1);
            inlineValue = true;
        }
        // Asked before TakesOption, so a bare --journal or --syslog does not swallow the next
        // word. In "monitor --journal /x" the "/x" becomes an argument and is refused at the end.
        if (IsFlag(o.command, option) && !inlineValue) {
            if (option == "--help" || option == "-h") o.help = true;
            else if (option == "--no-key") o.noKey = true;
            else if (option == "--follow") o.follow = true;
            else if (option == "--version") o.version = true;
            else if (option == "--json") o.json = true;
            else if (option == "--journal") o.journal = true;
            else if (option == "--syslog") o.syslog = true;
            continue;
        }
        if (!TakesOption(o.command, option)) {
            error = "unknown option: " + option + (o.command.empty() ? "" : " (for " + o.command + ")");
            return false;
        }
        if (!inlineValue) {
            if (i + 1 >= argc) {
                error = "option " + option + " needs a value";
                return false;
            }
            // The next word is taken whatever it looks like, so "--level -1" reaches ParseI32 and
            // "--grep --json" searches for "--json". The increment keeps the loop from reading the
            // value again as a word.
            value = argv[++i];
        }
        // Each branch below stores the value and clears ok when it does not fit; the shared test
        // after the chain makes the message. Branches that leave ok alone accept any text, the
        // empty one included.
        bool ok = true;
        if (option == "--name") {
            o.name = value;
            o.hasName = true;
            ok = !value.empty();
        } else if (option == "--dir") {
            o.dir = value;
            o.hasDir = true;
        } else if (option == "--token") {
            // 0 parses as a number but is refused as a token.
            ok = ParseU32(value, o.token) && o.token != 0;
        } else if (option == "--journal") {
            o.journal = true;
            o.journalSocket = value;
            ok = !value.empty();
        } else if (option == "--syslog") {
            o.syslog = true;
            o.syslogSocket = value;
            ok = !value.empty();
        } else if (option == "--on-file-timeout") {
            // At most one day. The limit also keeps the conversion to milliseconds in
            // CFileReadyCommand within 32 bits.
            ok = ParseU32(value, o.onFileTimeout) && o.onFileTimeout != 0 && o.onFileTimeout <= 86400;
        } else if (option == "--level") {
            ok = ParseI32(value, o.level);
            // show keeps levels 1 to N: anything outside would show nothing
            // or everything without saying so.
            if (o.command == "show") ok = ok && o.level >= 1 && o.level <= 6;
            // Records that a level was given, so that a default in o.level can be told from the
            // user's choice.
            o.hasLevel = true;
        } else if (option == "--param") {
            // Read by ParseU32, so a parameter may be written in hexadecimal, such as 0x1F.
            ok = ParseU32(value, o.param);
        } else if (option == "--file") {
            o.file = value;
        } else if (option == "--line") {
            ok = ParseI32(value, o.line);
        } else if (option == "--function") {
            o.function = value;
            o.hasFunction = true;
        } else if (option == "--repeat") {
            ok = ParseU32(value, o.repeat);
        } else if (option == "--format") {
            o.format = value;
        } else if (option == "--pid") {
            ok = ParseU32(value, o.pid);
            // Kept apart from the number so that a given pid of 0 differs from no --pid at all.
            o.hasPid = true;
        } else if (option == "--since") {
            // Only stored: its meaning depends on the current time, which ParseSinceTime needs, so
            // a malformed time is not noticed here.
            o.since = value;
        } else if (option == "--grep") {
            o.grep = value;
            // An empty grep means "every line" to ShowFilter, so an empty value is refused here
            // and not silently ignored.
            ok = !value.empty();
        } else if (option == "--logdir") {
            o.logDir = value;
            ok = !value.empty();
        }
        if (!ok) {
            error = "bad value for " + option + ": " + value;
            return false;
        }
    }
    // Help and version skip the checks below, so "kxlog --help" needs no command and "kxlog write
    // --help" no message. Errors met during the pass still come first.
    if (o.help || o.version) return true;
    if (o.command.empty()) {
        error = "no command given";
        return false;
    }
    // The message has to be one word for the shell: "write hello world" has two arguments and is
    // refused, with quotes it has one.
    if (o.command == "write" && o.args.size() != 1) {
        error = "write takes exactly one MESSAGE";
        return false;
    }
    if (o.command == "diag" && o.args.size() != 1) {
        error = "diag takes exactly one FILE";
        return false;
    }
    // The remaining commands take no arguments. The first extra word is named, which also catches
    // a value put after a bare flag.
    if (o.command != "write" && o.command != "diag" && !o.args.empty()) {
        error = "unexpected argument: " + o.args[0];
        return false;
    }
    return true;
}

// The caller gets the text for one command, or the list of commands when the name is empty or
// matches no branch. The text holds "%%" as it is, so it has to be printed as data: used as a
// printf format it would lose one of the signs.
std::string UsageText(const std::string& command) {
    // Appended to each command's own text; it covers the options that TakesOption and IsFlag
    // accept for every command.
    const std::string common =
        "  --name NAME   logger name (default: the global logger name)\n"
        "  --dir DIR     logger directory with \"KXLogEx.ini\" (default: the product\n"
        "                directory: InstallDir from the registry file, else the\n"
        "                directory of kxlog)\n"
        "  --help        this text\n"
        "  --version     the version of kxlog\n";
    // The defaults named in these texts are plain words, not taken from the code: a changed
    // default or limit has to be changed here as well.
    if (command == "monitor")
        return "usage: kxlog monitor [--token N] [--name NAME] [--dir DIR] [--journal[=SOCKET]]\n"
               "                     [--syslog[=SOCKET]] [--on-file-timeout SEC]\n"
               "                     [--on-file CMD [ARG...]]\n"
               "Starts a monitor for the logger and runs it in the foreground until SIGINT\n"
               "or SIGTERM; then stops it, handing an open log file on to the next monitor.\n"
               "  --token N     owner token, not 0 (default 1)\n"
               "  --journal[=SOCKET]  every line also into the systemd journal, with its\n"
               "                fields (PRIORITY, SYSLOG_IDENTIFIER, KX_PID, KX_TID,\n"
               "                CODE_FILE, CODE_LINE, CODE_FUNC, KX_MODULE, ...); default\n"
               "                socket /run/systemd/journal/socket\n"
               "  --syslog[=SOCKET]  every line also to syslog as RFC 5424 (facility user,\n"
               "                severity from the level, fields as structured data\n"
               "                [kxlog@32473 ...]); default socket /dev/log\n"
               "  --on-file CMD [ARG...]  the rest of the line: for every finished log or\n"
               "                dump file, run CMD ARG... PATH KIND MODE (kind 1 log, 2 dump;\n"
               "                mode as reported), no shell, one at a time; its output goes\n"
               "                to the diagnostic log, a failure is logged at ERROR\n"
               "  --on-file-timeout SEC  stop a command still running after SEC seconds\n"
               "                (default 120)\n" +
               common;
    if (command == "write")
        return "usage: kxlog write [--level N] [--param P] [--file F] [--line L]\n"
               "                   [--function FN] [--no-key] [--repeat N] MESSAGE\n"
               "Logs MESSAGE as one statement (a format without arguments: write %% for a\n"
               "percent sign). Exits non-zero when the level is not wanted or the shared\n"
               "log buffer cannot be mapped, so that nothing was written.\n"
               "  --level N     level 1 (FATAL) to 6 (DEBUG) (default 4)\n"
               "  --param P     statement parameter (default 0)\n"
               "  --file F      source file (default kxlog.cpp)\n"
               "  --line L      source line (default 0: none)\n"
               "  --function FN function name (default none)\n"
               "  --no-key      no key cell: the statement has no key and fires no trigger\n"
               "  --repeat N    log it N times (default 1)\n" +
               common;
    if (command == "key")
        return "usage: kxlog key [--file F] [--format TEXT]\n"
               "Prints the statement key of a statement with that source file and format:\n"
               "8 hexadecimal digits, a space, the same value in decimal (the LogCrc value).\n"
               "  --file F      source file (default kxlog.cpp)\n"
               "  --format TEXT the statement's narrow format (default empty)\n" +
               common;
    if (command == "status")
        return "usage: kxlog status [--json] [--name NAME] [--dir DIR]\n"
               "Prints the shared control block's fields (name=value, one a line), the\n"
               "shared log buffer's positions and whether a monitor holds the right.\n"
               "  --json        the same facts and the monitor's as one JSON object\n"
               "                (null where a fact is not known)\n" +
               common;
    if (command == "reload")
        return "usage: kxlog reload [--name NAME] [--dir DIR]\n"
               "Tells the running monitor to read \"KXLogEx.ini\" again. Exits non-zero when\n"
               "no event could be signalled.\n" +
               common;
    if (command == "tail")
        return "usage: kxlog tail [--follow] [--name NAME] [--dir DIR]\n"
               "Prints the text in the shared log buffer from the oldest readable position,\n"
               "without taking the monitor right. With --follow, keeps printing new lines\n"
               "until interrupted.\n"
               "  --follow      keep printing new text\n" +
               common;
    // The doubled backslash before xHH prints one backslash; a single one would start a
    // hexadecimal escape in the string literal.
    if (command == "show")
        return "usage: kxlog show [--level N] [--pid P] [--since TIME] [--grep TEXT]\n"
               "                  [--follow] [--json] [--logdir DIR] [--name NAME] [--dir DIR]\n"
               "Prints the log files of the log folder, oldest first, coloured by level on\n"
               "a terminal (not with NO_COLOR set; control characters are shown as \\xHH\n"
               "there). Lines without a header (such as [SYSTEM_CRC]CMD:) go with the line\n"
               "before them. Exit 0, 1 when the folder cannot be read, 2 usage.\n"
               "  --level N     only levels 1 (FATAL) to N\n"
               "  --pid P       only lines of process P\n"
               "  --since TIME  only lines from TIME on: YYYY-MM-DD hh:mm[:ss], hh:mm[:ss]\n"
               "                (today) or an age such as 30s, 10m, 2h, 1d\n"
               "  --grep TEXT   only lines that contain TEXT\n"
               "  --follow      keep printing new lines, into the next file of the series,\n"
               "                until interrupted\n"
               "  --json        one JSON object a line: time (RFC 3339), level, severity,\n"
               "                key, param, exe, pid, tid, module, file, line, function,\n"
               "                msg (with the lines that go with it), source\n"
               "  --logdir DIR  the log folder (default: the one the running monitor\n"
               "                publishes, else SavePath of \"KXLogEx.ini\", else\n"
               "                $LOGS_DIRECTORY or the temporary folder)\n" +
               common;
    if (command == "diag")
        return "usage: kxlog diag FILE\n"
               "Prints the logging library's diagnostic file (KXLOG_DIAG_FILE, UTF-16LE) as\n"
               "UTF-8 text.\n" +
               common;
    // Reached for an empty command, as with "kxlog --help", since each known command has returned
    // above.
    return "usage: kxlog COMMAND [OPTIONS]\n"
           "Commands:\n"
           "  monitor   run a monitor in the foreground (drains the shared log into files)\n"
           "  write     log one statement\n"
           "  key       print the statement key of a source file and format\n"
           "  status    print the shared control block and whether a monitor runs\n"
           "  reload    make the monitor read \"KXLogEx.ini\" again\n"
           "  tail      print the text in the shared log buffer\n"
           "  show      print the log files, filtered by level, process, time or text\n"
           "  diag      print a diagnostic file as UTF-8\n"
           "Every command takes --name NAME, --dir DIR and --help; see kxlog COMMAND --help.\n"
           "kxlog --version prints the version.\n";
}

}  // namespace kxlog
