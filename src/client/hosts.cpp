/*
 * Turns a host list or the contents of a host file into a flat list of targets, with ranges and
 * blocks spread out into single addresses. Both entry points make a Collector, which parseEntry
 * and parseFile fill through add(). The first failure is kept in it and false is passed up, so
 * parsing stops there and result() gives either that failure or the whole list. parseEntry and
 * parseFile call each other for @FILE, one level deep, since the lines of a file are parsed with
 * filesAllowed false.
 */
#include "hosts.h"

#include "address.h"
#include "decimal.h"
#include "input_rules.h"
#include "shown.h"

#include <cstdint>
#include <set>

namespace korvel::client {
namespace {

std::string_view trim(std::string_view text) {
    // The carriage return counts as blank, so a file with CRLF line ends gives the same entries as
    // one with LF.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::optional<int> number(std::string_view text, int max) {
    const auto value = decimal(text);
    // The bound is tested before the cast, so a number too large is refused and not narrowed to
    // another one.
    if (!value || *value > max)
        return std::nullopt;
    return static_cast<int>(*value);
}

// Gathers the targets and the first failure of one parse. It holds the rules by reference, so they
// must outlive it.
class Collector {
public:
    explicit Collector(const HostRules& rules) : rules(rules) {}

    bool add(std::string host, int port) {
        Target target{std::move(host), port};
        if (!seen_.insert(target.host + ':' + std::to_string(port)).second) {
            if (!rules.refuseRepeats)
                return true;
            return fail(FailKind::Malformed,
                        "the host list names " + target.host +
                            (port == rules.defaultPort ? "" : ":" + std::to_string(port)) +
                            " twice");
        }
        // Tested after the repeats, so a full list may still name a module it holds; the 65537th
        // distinct one fails.
        if (targets.size() == kMaxTargets)
            return fail(FailKind::TooMany,
                        "more than " + std::to_string(kMaxTargets) + " modules in the host list");
        targets.push_back(std::move(target));
        return true;
    }

    bool fail(FailKind kind, std::string message) {
        if (!failure)
            failure = Failure{kind, std::move(message)};
        return false;
    }

    // Reads the failure without a check, so it may be called only after a step that returned
    // false.
    bool prefix(const std::string& where) {
        failure->text.insert(0, where);
        return false;
    }

    // Moves the failure or the targets out, so this is the last call on a Collector.
    Expected<std::vector<Target>> result() {
        if (failure)
            return std::move(*failure);
        return std::move(targets);
    }

    const HostRules& rules;
    std::vector<Target> targets;
    std::optional<Failure> failure;

private:
    std::set<std::string> seen_;
};

bool addAddresses(Collector& out, std::uint32_t first, std::uint32_t last, int port) {
    for (std::uint64_t address = first; address <= last; ++address)
        if (!out.add(dottedQuad(static_cast<std::uint32_t>(address)), port))
            return false;
    return true;
}

bool parseFile(Collector& out, std::string_view contents, std::string_view name);

// One entry: HOST, A.B.C.D-E.F.G.H or A.B.C.D/N, each with an optional ":PORT", or @FILE.
bool parseEntry(Collector& out, std::string_view entry, bool filesAllowed) {
    // Taken before the port is cut off below, so that messages show the entry whole.
    const std::string shownEntry = quote(entry);
    if (entry.empty())
        return out.fail(FailKind::Empty, "an empty entry in the host list");
    if (entry.front() == '@') {
        // Refusing a file within a file also rules out two files that name each other without end.
        if (!filesAllowed || !out.rules.readFile)
            return out.fail(FailKind::Malformed,
                            (filesAllowed ? "no host file may be named here: "
                                          : "a host file may not name another host file: ") +
                                shownEntry);
        const std::string name(entry.substr(1));
        std::string why;
        const auto contents = out.rules.readFile(name, &why);
        if (!contents)
            return out.fail(FailKind::Unreadable,
                            "cannot read the host file '" + name + "': " + why);
        return parseFile(out, *contents, name);
    }

    // "::1", "[::1]", "[fe80::1]:502": said for what they are, not as a bad port or host.
    if (entry.front() == '[' || entry.find(':') != entry.rfind(':'))
        return out.fail(FailKind::Malformed,
                        "an IPv6 address; the module speaks IPv4 only: " + shownEntry);

    int port = out.rules.defaultPort;
    if (const auto colon = entry.rfind(':'); colon != std::string_view::npos) {
        if (!out.rules.ownPorts)
            return out.fail(FailKind::Malformed, "no port may be given here: " + shownEntry);
        const auto parsed = number(entry.substr(colon + 1), 65535);
        if (!parsed || !isValidPort(*parsed))
            return out.fail(FailKind::OutOfRange, "not a port number 1..65535 in " + shownEntry);
        port = *parsed;
        entry = entry.substr(0, colon);
    }

    if (entry.find('/') != std::string_view::npos) {
        const auto block = parseBlock(entry, false);
        if (!block)
            return out.fail(FailKind::Malformed, "not an IPv4 block A.B.C.D/N: " + shownEntry);
        std::uint32_t first = block->network();
        if (block->hostBitsSet())
            return out.fail(FailKind::Malformed,
                            "the block " + shownEntry + " has host bits set: the /" +
                                std::to_string(block->bits) + " holding " +
                                dottedQuad(block->address) + " is " + dottedQuad(first) + "/" +
                                std::to_string(block->bits));
        std::uint32_t last = first | ~block->mask();
        // The network and broadcast addresses are no module's; /31 and /32 have neither.
        if (block->bits <= 30) {
            ++first;
            --last;
        }
        // Counted without the two addresses taken off above: a /16 leaves 65534 and passes, a /15
        // leaves 131070 and fails.
        if (std::uint64_t{last} - first + 1 > kMaxTargets)
            return out.fail(FailKind::TooMany, "the block " + shownEntry + " holds more than " +
                                                   std::to_string(kMaxTargets) + " modules");
        return addAddresses(out, first, last, port);
    }

    // A dash between two addresses is a range; elsewhere it belongs to a host name.
    if (const auto dash = entry.find('-'); dash != std::string_view::npos) {
        // Split at the first dash. Unless both sides are addresses the entry goes on to readHost()
        // whole, as plc-7 does.
        const auto first = parseDottedQuad(entry.substr(0, dash));
        const auto last = parseDottedQuad(entry.substr(dash + 1));
        if (first && last) {
            if (*last < *first)
                return out.fail(FailKind::Malformed,
                                "the range " + shownEntry + " ends before it starts");
            if (std::uint64_t{*last} - *first + 1 > kMaxTargets)
                return out.fail(FailKind::TooMany, "the range " + shownEntry + " holds more than " +
                                                       std::to_string(kMaxTargets) + " modules");
            return addAddresses(out, *first, *last, port);
        }
    }

    // One spelling for an address, so that 127.0.1.1 and 127.0.1.01 are one module, not two.
    auto host = readHost(entry);
    if (!host)
        return out.fail(host.error().kind, host.error().text);
    return out.add(std::move(*host), port);
}

bool parseFile(Collector& out, std::string_view contents, std::string_view name) {
    // Some editors start a UTF-8 file with a byte-order mark; it is no part of the first entry.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (contents.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        contents.remove_prefix(kByteOrderMark.size());
    int lineNumber = 0;
    while (!contents.empty()) {
        // Blank and comment lines count too, so the number in a failure is the line's place in the
        // file.
        ++lineNumber;
        const auto end = contents.find('\n');
        std::string_view line = contents.substr(0, end);
        contents = end == std::string_view::npos ? std::string_view{} : contents.substr(end + 1);
        line = trim(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        if (!parseEntry(out, line, false))
            return out.prefix(std::string(name) + ":" + std::to_string(lineNumber) + ": ");
    }
    return true;
}

} // namespace

Expected<std::vector<Target>> parseHostList(std::string_view hosts, const HostRules& rules) {
    Collector out(rules);
    if (trim(hosts).empty())
        return fail(FailKind::Empty, "no module given");
    while (true) {
        const auto comma = hosts.find(',');
        if (!parseEntry(out, trim(hosts.substr(0, comma)), true))
            break;
        if (comma == std::string_view::npos)
            break;
        hosts = hosts.substr(comma + 1);
    }
    // Other entries add a target, repeat one or fail, so an empty list here means host files
    // without entries.
    if (!out.failure && out.targets.empty())
        out.fail(FailKind::Empty, "the host list names no module (an empty host file?)");
    return out.result();
}

Expected<std::vector<Target>> parseHostFile(std::string_view contents, std::string_view fileName,
                                            const HostRules& rules) {
    Collector out(rules);
    // The returned bool is not needed, as result() looks at the failure itself. Contents without
    // entries give an empty list here, where parseHostList() fails.
    parseFile(out, contents, fileName);
    return out.result();
}

} // namespace korvel::client
