#include "zorv/contentfilter/QueueRules.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <iomanip>
#include <sstream>

#include "zorv/blocking/FilterPolicy.hpp"
#include "zorv/contentfilter/FilterDataProvider.hpp"
#include "zorv/contentfilter/FlowTracker.hpp"

namespace zorv {
namespace {

std::string hex(std::uint32_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

std::vector<std::string_view> toolsOf(QueueRules::Families families) {
  std::vector<std::string_view> tools;
  if (families.ipv4) tools.push_back(QueueRules::ipv4Tool);
  if (families.ipv6) tools.push_back(QueueRules::ipv6Tool);
  return tools;
}

bool isOfTool(const std::string& line, std::string_view tool) {
  return line.size() > tool.size() && line.compare(0, tool.size(), tool) == 0 &&
         line[tool.size()] == ' ';
}

std::vector<std::string> linesOf(const std::vector<std::string>& lines, std::string_view tool) {
  std::vector<std::string> kept;
  for (const auto& line : lines)
    if (isOfTool(line, tool)) kept.push_back(line);
  return kept;
}

std::string firstLineOf(const std::string& output) {
  const auto start = output.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return {};
  const auto end = output.find_first_of("\r\n", start);
  return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string describe(const std::string& line, const BoundedCommand::Result& result) {
  std::string text = "`" + line + "` ";
  if (result.timedOut)
    text += "did not finish in time";
  else if (result.status < 0)
    text += "could not be started";
  else
    text += "exited with status " + std::to_string(result.status);
  const std::string said = firstLineOf(result.output);
  return said.empty() ? text : text + ": " + said;
}

// What iptables answers for a rule or chain that is not there (any more).
bool saysAlreadyGone(const BoundedCommand::Result& result) {
  if (result.status <= 0 || result.timedOut) return false;
  for (const char* answer : {"No chain/target/match by that name", "Couldn't load target",
                             "Bad rule", "does a matching rule exist"})
    if (result.output.find(answer) != std::string::npos) return true;
  return false;
}

// Runs one removal line; a thing already gone is removed. Returns the failure, if any.
std::optional<std::string> removeOnce(const QueueRules::Runner& run, const std::string& line,
                                      bool& gone) {
  const auto result = run(QueueRules::words(line));
  gone = result.status != 0;
  if (result.status == 0 || saysAlreadyGone(result)) return std::nullopt;
  return describe(line, result);
}

bool isJumpRemoval(const std::string& line) {
  return line.find(" -D OUTPUT ") != std::string::npos;
}

// The jump lines, each until no such jump is left, then the flush and the chain's
// removal, for one tool.
std::optional<std::string> unloadTool(const QueueRules::Runner& run, std::string_view tool) {
  auto lines = linesOf(QueueRules::earlierJumpRemovals(), tool);
  for (auto& line : linesOf(QueueRules::remove(), tool)) lines.push_back(std::move(line));
  std::optional<std::string> failure;
  for (const auto& line : lines) {
    bool gone = false;
    if (!isJumpRemoval(line)) {
      auto failed = removeOnce(run, line, gone);
      if (!failure) failure = std::move(failed);
      continue;
    }
    for (int removals = 0; !gone && !failure; ++removals) {
      if (removals == QueueRules::maxJumpRemovals) {
        failure = "`" + line + "` still finds a rule after " +
                  std::to_string(QueueRules::maxJumpRemovals) + " removals";
        break;
      }
      failure = removeOnce(run, line, gone);
    }
  }
  return failure;
}

// A rule's words as the tool prints them back: `--syn` spelled out as its flags, and the
// `-m tcp` or `-m udp` it adds before a protocol's options dropped, so either form reads the
// same.
std::vector<std::string> canonical(std::vector<std::string> words) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "-m" && i + 1 < words.size() &&
        (words[i + 1] == "tcp" || words[i + 1] == "udp")) {
      ++i;
    } else if (words[i] == "--syn") {
      out.insert(out.end(), {"--tcp-flags", "FIN,SYN,RST,ACK", "SYN"});
    } else {
      out.push_back(std::move(words[i]));
    }
  }
  return out;
}

// The listing's lines as canonical words, or nothing when it is cut short (a listing
// always ends its last line) or holds a line too many to be ours.
std::optional<std::vector<std::vector<std::string>>> listedRules(std::string_view listing,
                                                                 std::size_t most) {
  if (listing.empty() || listing.back() != '\n') return std::nullopt;
  std::vector<std::vector<std::string>> rules;
  for (std::size_t at = 0; at < listing.size();) {
    const auto end = listing.find('\n', at);
    const auto line = listing.substr(at, end - at);
    at = end + 1;
    if (line.find_first_not_of(' ') == std::string_view::npos) continue;
    if (rules.size() == most) return std::nullopt;
    rules.push_back(canonical(QueueRules::words(line)));
  }
  return rules;
}

bool namesChain(const std::vector<std::string>& rule) {
  return std::find(rule.begin(), rule.end(), QueueRules::chain) != rule.end();
}

bool isLoaded(std::uint16_t queue, const QueueRules::Runner& run, std::string_view tool) {
  const auto commands = QueueRules::listings(tool);
  std::vector<std::string> listed;
  for (const auto& command : commands) {
    const auto result = run(QueueRules::words(command));
    // A listing at the output limit may have lost its last rules, a second jump among them.
    if (result.status != 0 || result.timedOut ||
        result.output.size() >= SystemRuleRunner::outputLimit)
      return false;
    listed.push_back(result.output);
  }
  return QueueRules::areExactlyOurs(queue, tool, listed.at(0), listed.at(1));
}

// OUTPUT may hold any number of other programs' rules; past this many we do not look.
constexpr std::size_t maxListedRules = 4096;

}  // namespace

std::vector<std::string> QueueRules::listings(std::string_view tool) {
  const std::string name(tool);
  return {name + " -w -S " + chain, name + " -w -S OUTPUT"};
}

bool QueueRules::areExactlyOurs(std::uint16_t queue, std::string_view tool,
                                std::string_view chainListing, std::string_view outputListing) {
  std::vector<std::vector<std::string>> chainRules, jumps;
  for (const auto& line : linesOf(install(queue), tool)) {
    auto rule = canonical(words(line));
    // The tool's name and its -w are no part of the rule as listed.
    rule.erase(rule.begin(), rule.begin() + 2);
    if (rule.at(0) == "-I") {
      // Inserted first: listed as the chain's first appended rule.
      rule.erase(rule.begin() + 2);
      rule.at(0) = "-A";
      jumps.push_back(std::move(rule));
    } else {
      chainRules.push_back(std::move(rule));
    }
  }
  const auto listedChain = listedRules(chainListing, chainRules.size());
  if (!listedChain || *listedChain != chainRules) return false;
  const auto listedOutput = listedRules(outputListing, maxListedRules);
  if (!listedOutput) return false;
  // Before the first rule only the chain's policy, and ours the only one naming our chain.
  bool first = true;
  int named = 0;
  for (const auto& rule : *listedOutput) {
    if (rule[0] == "-P") continue;
    if (rule[0] != "-A") return false;
    if (namesChain(rule)) {
      if (!first || rule != jumps.at(0)) return false;
      ++named;
    }
    first = false;
  }
  return named == 1;
}

bool QueueRules::keptAfter(const char* serviceResult) {
  return serviceResult != nullptr && *serviceResult != '\0' &&
         std::string_view(serviceResult) != "success";
}

std::vector<std::string> QueueRules::install(std::uint16_t queue) {
  const std::string state = hex(FlowMarks::stateMask);
  const std::string saved = hex(FlowMarks::saved);
  const std::string peeking = hex(FlowMarks::peeking);
  const std::string judged = hex(FlowMarks::judged);
  const std::string first = hex(FlowMarks::first);
  const auto mark = [&](FlowMark m) { return hex(FlowMarks::value(m)) + "/" + state; };
  const std::string toQueue =
      " -j NFQUEUE --queue-num " + std::to_string(queue) + " --queue-bypass";
  std::vector<std::string> rules;
  for (const std::string_view name : {ipv4Tool, ipv6Tool}) {
    const std::string tool(name);
    const bool ipv6 = name == ipv6Tool;
    const std::string any = tool + " -w -A " + chain;
    const std::string add = any + " -p tcp";
    const std::string inspected =
        add + " -m conntrack --ctdir ORIGINAL -m connmark --mark " + mark(FlowMark::inspect);
    // Under inspection, and none of its packets queued yet.
    const std::string inspectedFirst = add + " -m conntrack --ctdir ORIGINAL -m connmark --mark " +
                                       hex(FlowMarks::value(FlowMark::inspect)) + "/" +
                                       hex(FlowMarks::stateMask | FlowMarks::first);
    rules.push_back(tool + " -w -N " + chain);
    // A packet the filter has just judged carries its connection's verdict: keep it.
    rules.push_back(any + " -m mark ! --mark 0x0/" + state + " -j CONNMARK --save-mark --nfmask " +
                    saved + " --ctmask " + saved);
    // Most packets belong to an allowed TCP connection: they leave first.
    rules.push_back(add + " -m connmark --mark " + mark(FlowMark::allow) + " -j RETURN");
    // A stopped connection is reset on this side; the resets themselves must get through.
    rules.push_back(add + " ! --tcp-flags RST RST -m connmark --mark " + mark(FlowMark::drop) +
                    " -j REJECT --reject-with tcp-reset");
    // A stopped QUIC connection is refused, so the client gives up at once.
    rules.push_back(any + " -p udp -m connmark --mark " + mark(FlowMark::drop) +
                    " -j REJECT --reject-with " +
                    (ipv6 ? "icmp6-port-unreachable" : "icmp-port-unreachable"));
    rules.push_back(any + " -m mark --mark " + judged + "/" + judged + " -j RETURN");
    // Every long-header QUIC packet (first byte 11xxxxxx) to port 443, whatever its
    // connection's verdict: a client may start a second connection on an allowed socket.
    // The expression is written as the tool prints it back.
    rules.push_back(
        any + " -p udp --dport " + std::to_string(FilterDataProvider::quicPort) + " -m u32 --u32 " +
        (ipv6 ? "\"0x30>>0x18&0xc0=0xc0\"" : "\"0x0>>0x16&0x3c@0x8>>0x18&0xc0=0xc0\"") + toQueue);
    // Nothing below looks at a packet the far end's side of its connection sends, a local
    // server's answers among them.
    rules.push_back(any + " -m conntrack --ctdir REPLY -j RETURN");
    // A new connection is marked here, without the filter: to a port whose first bytes can
    // name its host it is put under inspection, to any other allowed. A SYN sent again
    // keeps the mark its connection already has. Written as the tool prints them back.
    const std::string newSyn = std::string(" --tcp-flags FIN,SYN,RST,ACK SYN") +
                               " -m conntrack --ctstate NEW --ctdir ORIGINAL";
    for (const int port : FlowInspection::inspectablePorts)
      rules.push_back(add + " -m tcp --dport " + std::to_string(port) + newSyn + " -m connmark " +
                      "--mark 0x0/" + state + " -j CONNMARK --set-xmark " +
                      mark(FlowMark::inspect));
    rules.push_back(add + " -m tcp" + newSyn + " -m connmark --mark 0x0/" + state +
                    " -j CONNMARK --set-xmark " + mark(FlowMark::allow));
    rules.push_back(add + " -m conntrack --ctstate NEW -m connmark --mark " +
                    mark(FlowMark::allow) + " -j RETURN");
    // A SYN stays in the kernel unless it may carry bytes: TCP Fast Open puts the first
    // ones on the SYN itself, and the kernel's Fast Open SYNs always carry the Fast Open
    // option (34, or 254 in its experimental form); without raw sockets, which an ordinary
    // user lacks, no other SYN carries data.
    rules.push_back(add + " -m tcp ! --tcp-option " + std::to_string(fastOpenOption) + newSyn +
                    " -m tcp ! --tcp-option " + std::to_string(experimentalOption) + " -j RETURN");
    // Nor does a packet without bytes of a connection none of whose bytes went on yet, its
    // handshake's last ACK above all: there is nothing in it to judge, and the first packet
    // with bytes still reaches the filter as the connection's first. The length test is
    // exact: an IPv4 header of 20 bytes and no fragment, or an IPv6 header with TCP next,
    // and a packet as long as its headers. A header of another size is queued as before.
    const std::string unbegun = add + " -m tcp --tcp-flags SYN NONE" +
                                " -m conntrack --ctdir ORIGINAL -m connmark --mark " +
                                hex(FlowMarks::value(FlowMark::inspect)) + "/" +
                                hex(FlowMarks::stateMask | FlowMarks::peeking);
    for (const int words : bytelessHeaderWords) {
      const std::string length = hex(static_cast<std::uint32_t>(4 * words));
      const std::string totalLength = hex(static_cast<std::uint32_t>(20 + 4 * words));
      const std::string offset = hex(static_cast<std::uint32_t>(words));
      rules.push_back(
          unbegun + " -m u32 --u32 " +
          (ipv6 ? "\"0x4>>0x10=" + length + "&&0x4>>0x8&0xff=0x6&&0x34>>0x1c=" + offset + "\""
                : "\"0x0>>0x18=0x45&&0x4&0x3fff=0x0&&0x0&0xffff=" + totalLength +
                      "&&0x20>>0x1c=" + offset + "\"") +
          " -j RETURN");
    }
    // The filter learns from the packet whether the connection's peek has begun, and
    // whether it is the first of its connection to reach the queue: a connection marked
    // here is new to the filter at that packet, as it was at its SYN.
    rules.push_back(inspected + " -j CONNMARK --restore-mark --nfmask " + peeking + " --ctmask " +
                    peeking);
    rules.push_back(inspectedFirst + " -j MARK --set-xmark " + first + "/" + first);
    rules.push_back(inspected + " -j CONNMARK --set-xmark " + first + "/" + first);
    rules.push_back(inspected + toQueue);
    // Last, so that no connection meets a chain that is only half there.
    rules.push_back(tool + " -w -I OUTPUT 1 -j " + chain);
  }
  return rules;
}

std::vector<std::string> QueueRules::remove() {
  std::vector<std::string> rules;
  for (const std::string_view name : {ipv4Tool, ipv6Tool}) {
    const std::string tool(name);
    rules.push_back(tool + " -w -D OUTPUT -j " + chain);
    rules.push_back(tool + " -w -F " + chain);
    rules.push_back(tool + " -w -X " + chain);
  }
  return rules;
}

std::vector<std::string> QueueRules::earlierJumpRemovals() {
  std::vector<std::string> rules;
  for (const std::string_view name : {ipv4Tool, ipv6Tool})
    rules.push_back(std::string(name) + " -w -D OUTPUT -p tcp -j " + chain);
  return rules;
}

std::vector<std::string> QueueRules::words(std::string_view line) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < line.size();) {
    const auto start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const auto end = std::min(line.find(' ', start), line.size());
    std::string_view word = line.substr(start, end - start);
    // A word in double quotes, as a shell would pass it and as the tool prints it.
    if (word.size() >= 2 && word.front() == '"' && word.back() == '"')
      word = word.substr(1, word.size() - 2);
    words.emplace_back(word);
    at = end;
  }
  return words;
}

QueueRules::Outcome QueueRules::load(std::uint16_t queue, const Runner& run, Families families) {
  std::vector<std::string_view> tools;
  for (const auto tool : toolsOf(families))
    if (!isLoaded(queue, run, tool)) tools.push_back(tool);
  for (const auto tool : tools) {
    if (auto left = unloadTool(run, tool))
      return {false, "the rules left by an earlier run could not be taken away: " + *left};
  }
  const auto lines = install(queue);
  for (const auto tool : tools) {
    for (const auto& line : linesOf(lines, tool)) {
      const auto result = run(words(line));
      if (result.status == 0) continue;
      std::string error = describe(line, result);
      if (const auto undone = unload(run, families); !undone.ok)
        error += "; and taking the rules away again failed: " + undone.error;
      return {false, std::move(error)};
    }
  }
  return {};
}

QueueRules::Outcome QueueRules::unload(const Runner& run, Families families) {
  Outcome outcome;
  for (const auto tool : toolsOf(families)) {
    if (auto failure = unloadTool(run, tool); failure && outcome.ok)
      outcome = {false, std::move(*failure)};
  }
  return outcome;
}

BoundedCommand::Result SystemRuleRunner::operator()(const std::vector<std::string>& words) const {
  if (words.empty()) return {-1, "empty rule line", false};
  const auto program = toolPath(words.front());
  if (!program) {
    std::string places;
    for (const auto& directory : directories_) places += (places.empty() ? "" : " or ") + directory;
    return {-1, words.front() + " is not installed in " + places, false};
  }
  return BoundedCommand::run(*program, {words.begin() + 1, words.end()}, timeout,
                             /*includingErrors=*/true, outputLimit);
}

std::optional<std::string> SystemRuleRunner::toolPath(std::string_view tool) const {
  if (tool.empty() || tool.find('/') != std::string_view::npos || tool == "." || tool == "..")
    return std::nullopt;
  for (const auto& directory : directories_) {
    const std::string path = directory + "/" + std::string(tool);
    struct stat info {};
    // The rules are loaded as root: a copy anyone but root could have changed is no copy.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (info.st_uid != 0 || (info.st_mode & 022) != 0 || (info.st_mode & 0100) == 0) continue;
    return path;
  }
  return std::nullopt;
}

}  // namespace zorv
