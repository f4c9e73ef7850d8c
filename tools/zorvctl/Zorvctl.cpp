/*
 * Turns a command line into either one call to the daemon or a printed install script, and the
 * outcome into text and an exit status. The entry function strips a leading root option, answers
 * help and the script commands on the spot, and hands everything else to the parser. The parser
 * yields a selector, its wire arguments and the printer that understands that selector's reply, so
 * these three have to agree. Bad input is thrown as a usage error from wherever it is found and is
 * reported in one place, at the end of the entry function.
 */
#include "Zorvctl.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "zorv/install/HelperInstallScript.hpp"
#include "zorv/install/MainApplicationContract.hpp"
#include "zorv/platform/HelperDispatch.hpp"
#include "zorv/platform/RootPrefix.hpp"
#include "zorv/platform/XpcConnection.hpp"

namespace zorv::zorvctl {
namespace {

using platform::WireBytes;
using platform::WireValue;
using platform::WireValues;
using platform::XpcCallStatus;

// Goes to the output stream when help is asked for, and to the error stream after the message of a
// usage error.
constexpr const char* usageText =
    "usage: zorvctl [--root DIR] COMMAND ...\n"
    "  start SECONDS DOMAIN...                        start a lockdown\n"
    "  add DOMAIN...                                  add sites to the running lockdown\n"
    "  pomodoro [--focus MIN --break MIN] CYCLES DOMAIN...\n"
    "                                                 start a Pomodoro lockdown\n"
    "  status [--anchor|--plan|--timing]              print the status as JSON\n"
    "  snapshot ORIGIN                                print the sync snapshot\n"
    "  exchange ORIGIN [FILE]                         adopt FILE if given, print the snapshot\n"
    "  adopt FILE                                     adopt a sync session\n"
    "  uninstall                                      remove the installation\n"
    "  install-script                                 print the script that installs the\n"
    "                                                 daemon and the filter (run it as root)\n"
    "  user-install-script [EXTENSION_ID...]          print the script that installs the\n"
    "                                                 agent and the browser manifests for\n"
    "                                                 the user who runs it\n";

// Not derived from std::exception, so a handler for library exceptions does not take it; the
// handler at the end of run does, and prints the message followed by the usage text.
struct UsageError {
  std::string message;
};

// The whole text has to be one decimal number: for "25m" the parse stops at the m, short of the
// end, and is refused, as are an empty text, a leading plus or space, and a value beyond 64 bits.
// A negative number passes, since no range is checked here; `what` names the argument in the
// message.
std::int64_t integerArgument(const std::string& text, const char* what) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end)
    throw UsageError{std::string(what) + " must be a whole number, not \"" + text + "\""};
  return value;
}

// Takes everything from index `from` to the end as sites, as typed. For "add" alone, `from` is 1
// and the size is 1, so it throws instead of sending an empty list.
std::vector<std::string> domainArguments(const std::vector<std::string>& args, std::size_t from) {
  if (from >= args.size()) throw UsageError{"name at least one site"};
  return {args.begin() + static_cast<std::ptrdiff_t>(from), args.end()};
}

// Both bounds count the command word itself: 2 to 3 for exchange means ORIGIN and perhaps FILE.
// The list must not be empty, because the message reads its first element.
void expectCount(const std::vector<std::string>& args, std::size_t min, std::size_t max) {
  if (args.size() < min || args.size() > max)
    throw UsageError{"wrong number of arguments for " + args[0]};
}

// Returns the bytes unchanged, without newline translation. A failure is a usage error, so a
// request whose file cannot be opened is not sent.
std::string readFile(const std::string& path) {
  std::error_code error;
  // Opening a directory as a stream can succeed on Linux and fail only at the read, so it is
  // refused first. The error_code form does not throw; a path that does not exist gives false here
  // and is caught by the open check below.
  if (std::filesystem::is_directory(path, error)) throw UsageError{"cannot read " + path};
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError{"cannot read " + path};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw UsageError{"cannot read " + path};
  return bytes;
}

// The status as one JSON object, its fields in wire order under their names. Written
// straight from the reply, so that its thousands of names are never a string each; the
// same bytes as the JSON library writes for the same object.
std::string statusJson(const WireValues& values) {
  // Names are matched to values by position alone, so a longer reply would index past the end of
  // the name table. A shorter one is fine and simply yields fewer fields.
  if (values.size() > platform::statusFieldNames.size())
    throw platform::WireError("too many status fields");
  std::string json = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) json += ',';
    json += '"';
    json += platform::statusFieldNames[i];
    json += "\":";
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          // Lists of texts go through the wire type's own JSON writer, and an already encoded list
          // is written without being unpacked. The last branch takes every remaining alternative,
          // so a new one added to the variant must be something the JSON library can convert.
          if constexpr (std::is_same_v<T, platform::WireTexts>)
            json += platform::WireEncodedTexts(value).json();
          else if constexpr (std::is_same_v<T, platform::WireEncodedTexts>)
            json += value.json();
          else if constexpr (std::is_same_v<T, WireBytes>)
            json += nlohmann::ordered_json(value.bytes).dump();
          else
            json += nlohmann::ordered_json(value).dump();
        },
        values[i]);
  }
  json += '}';
  return json;
}

// What the program prints for a reply; returns the exit status.
using Printer = int (*)(const WireValues&, std::ostream& out, std::ostream& err);

// For calls whose reply holds just an error in its first field: a string there is the failure, and
// any other type means success, which prints nothing.
int printError(const WireValues& reply, std::ostream&, std::ostream& err) {
  if (const auto* text = std::get_if<std::string>(&reply.at(0))) {
    err << *text << '\n';
    return exitDaemonError;
  }
  return exitSuccess;
}

// The error is in the second field and is looked at first, so data beside an error is not printed.
// With neither an error nor bytes the output is the word null, still with a success status.
int printSnapshot(const WireValues& reply, std::ostream& out, std::ostream& err) {
  if (const auto* text = std::get_if<std::string>(&reply.at(1))) {
    err << *text << '\n';
    return exitDaemonError;
  }
  if (const auto* bytes = std::get_if<WireBytes>(&reply.at(0)))
    out << bytes->bytes << '\n';
  else
    out << "null\n";
  return exitSuccess;
}

// Serves all the status forms, since the fields are named by position however many the reply
// carries.
int printStatus(const WireValues& reply, std::ostream& out, std::ostream&) {
  out << statusJson(reply) << '\n';
  return exitSuccess;
}

// The JSON is printed whether or not the removal went through. The exit status is success only
// when the result is not blocked and has no message; enforcementStillActive alone does not change
// it.
int printUninstall(const WireValues& reply, std::ostream& out, std::ostream&) {
  const auto result = platform::uninstallFromWire(reply);
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["blocked"] = result.blocked;
  json["enforcementStillActive"] = result.enforcementStillActive;
  json["message"] = result.message ? nlohmann::ordered_json(*result.message) : nullptr;
  out << json.dump() << '\n';
  return !result.blocked && !result.message ? exitSuccess : exitDaemonError;
}

// The arguments stand in the order the selector names them, and the printer reads the reply by
// position, so a change to the selector touches all three.
struct Request {
  std::string selector;
  WireValues arguments;
  Printer print;
};

// Expects the command at index 0, with any root option already removed. It makes no call itself,
// though exchange and adopt read their file here.
Request parse(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError{"name a command"};
  const std::string& command = args[0];
  if (command == "start") {
    if (args.size() < 3) throw UsageError{"start needs SECONDS and at least one site"};
    // The wire order differs from the typed one: "start 3600 a.com" sends the list holding a.com
    // first, then 3600.
    return {"startLockdownWithDomains:durationSeconds:reply:",
            {domainArguments(args, 2), integerArgument(args[1], "SECONDS")},
            printError};
  }
  if (command == "add") return {"addDomains:reply:", {domainArguments(args, 1)}, printError};
  if (command == "pomodoro") {
    std::optional<std::int64_t> focus, rest;
    std::size_t i = 1;
    // Options may come in either order, and a repeated one takes its last value. With "pomodoro
    // --focus 50 4 a.com", i moves from 1 to 3, so 4 is the cycle count and the sites begin at
    // index 4. The number's error message names the option without its two dashes.
    while (i + 1 < args.size() && (args[i] == "--focus" || args[i] == "--break")) {
      (args[i] == "--focus" ? focus : rest) = integerArgument(args[i + 1], args[i].c_str() + 2);
      i += 2;
    }
    // Also catches an unknown option, and a known one left at the end without its value, which the
    // loop does not consume.
    if (i >= args.size() || args[i].starts_with("--"))
      throw UsageError{"pomodoro needs CYCLES and at least one site"};
    const std::int64_t cycles = integerArgument(args[i], "CYCLES");
    auto domains = domainArguments(args, i + 1);
    // Without either option the plain selector is sent and no minutes are given. With just one,
    // the other is filled in below: "--focus 50" sends 50 and 5.
    if (!focus && !rest)
      return {"startPomodoroWithDomains:cycles:reply:", {std::move(domains), cycles}, printError};
    return {"startPomodoroWithTimingWithDomains:cycles:focusMinutes:breakMinutes:reply:",
            {std::move(domains), cycles, focus.value_or(25), rest.value_or(5)},
            printError};
  }
  if (command == "status") {
    expectCount(args, 1, 2);
    const std::string form = args.size() == 2 ? args[1] : "";
    if (form.empty()) return {"statusWithReply:", {}, printStatus};
    if (form == "--anchor") return {"statusWithAnchorWithReply:", {}, printStatus};
    if (form == "--plan") return {"statusWithPlanWithReply:", {}, printStatus};
    if (form == "--timing") return {"statusWithTimingWithReply:", {}, printStatus};
    throw UsageError{"unknown status form " + form};
  }
  if (command == "snapshot") {
    expectCount(args, 2, 2);
    return {"syncSnapshotWithOrigin:reply:", {args[1]}, printSnapshot};
  }
  if (command == "exchange") {
    expectCount(args, 2, 3);
    // Without FILE a null goes in the data position, so the origin stays second as the selector
    // requires.
    WireValue data = nullptr;
    if (args.size() == 3) data = WireBytes{readFile(args[2])};
    return {"exchangeSyncSessionWithData:origin:reply:", {std::move(data), args[1]}, printSnapshot};
  }
  if (command == "adopt") {
    expectCount(args, 2, 2);
    return {"adoptSyncSessionWithData:reply:", {WireBytes{readFile(args[1])}}, printError};
  }
  if (command == "uninstall") {
    expectCount(args, 1, 1);
    return {"uninstallWithReply:", {}, printUninstall};
  }
  throw UsageError{"unknown command " + command};
}

}  // namespace

int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
        std::chrono::milliseconds timeout) {
  std::vector<std::string> args = arguments;
  platform::RootPrefix root;
  try {
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
      out << usageText;
      return exitSuccess;
    }
    if (!args.empty() && args[0] == "--root") {
      if (args.size() < 2 || args[1].empty()) throw UsageError{"--root needs a directory"};
      // A relative directory is resolved against the current one: "--root stage" typed in /tmp
      // becomes /tmp/stage. The erase that follows puts the command back at index 0.
      root = platform::RootPrefix(std::filesystem::absolute(args[1]));
      args.erase(args.begin(), args.begin() + 2);
    }
    // Handled ahead of the parser because these commands print text and need no daemon.
    if (!args.empty() && (args[0] == "install-script" || args[0] == "user-install-script")) {
      // The root as the scripts take it: a plain absolute path, or nothing for the machine.
      const std::string rootText = root.isMachineRoot() ? std::string() : root.root().string();
      std::string ids;
      for (std::size_t i = 1; i < args.size(); ++i) ids += (ids.empty() ? "" : " ") + args[i];
      // Refuses extra words after install-script, so the joined ids matter to the user script
      // alone; that one falls back to the built-in extension identifier when none is named.
      if (args[0] == "install-script") expectCount(args, 1, 1);
      if (ids.empty()) ids = std::string(MainApplicationContract::browserExtensionIdentifier);
      const auto script =
          args[0] == "install-script"
              ? HelperInstallScript::make(MainApplicationContract::installedPath, rootText)
              : UserInstallScript::make(MainApplicationContract::installedPath, rootText, ids);
      if (!script)
        throw UsageError{args[0] == "install-script"
                             ? "the root must be a plain absolute path (letters, digits, /._-)"
                             : "the root must be a plain absolute path, and each extension id "
                               "32 letters a-p"};
      out << *script;
      return exitSuccess;
    }
    // Parsed before the connection object is made, so a mistyped command ends in the usage text
    // without a call.
    const Request request = parse(args);
    const platform::XpcConnection connection(root);
    platform::XpcCallResult result;
    try {
      result = connection.call(request.selector, request.arguments, timeout);
    } catch (const platform::WireError& error) {
      // Text that is not UTF-8, a file too large for one frame, or more sites (or a longer
      // one) than any call can use.
      err << "zorvctl: cannot send this request: " << error.what() << '\n';
      return exitNoAnswerOrUsage;
    }
    // A reply's printer decides the exit status; the other outcomes explain themselves on the
    // error stream and share the status returned after the switch.
    switch (result.status) {
      case XpcCallStatus::replied:
        return request.print(result.reply, out, err);
      case XpcCallStatus::noConnection:
        err << "zorvctl: no connection to the daemon at " << connection.path().string() << '\n';
        break;
      case XpcCallStatus::closedWithoutReply:
        // Our own requests are well formed, so this is almost always the client check.
        err << "zorvctl: the daemon closed the connection without a reply\n"
            << refusedClientHint << '\n';
        break;
      case XpcCallStatus::timedOut:
        err << "zorvctl: no reply from the daemon in time\n";
        break;
      case XpcCallStatus::invalidReply:
        err << "zorvctl: the daemon's reply could not be read\n";
        break;
    }
    return exitNoAnswerOrUsage;
  } catch (const UsageError& error) {
    err << "zorvctl: " << error.message << '\n' << usageText;
    return exitNoAnswerOrUsage;
  }
}

}  // namespace zorv::zorvctl
