/*
 * Turns a host list or the contents of a host file into distinct targets, or into an error with no
 * targets at all. Entries are read in order, blocks and ranges are expanded into single addresses,
 * and each target goes to a Collector, which drops duplicates, holds the limit and keeps the first
 * error. The parsers return false as soon as something fails, so reading ends at the first bad
 * entry.
 */
#include "host_list.h"

#include "address.h"
#include "save_file.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>

namespace korvel::cli {
namespace {

std::string_view trim(std::string_view text) {
    // The carriage return is trimmed too, so files with Windows line endings read the same.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::optional<unsigned> number(std::string_view text, unsigned max) {
    unsigned value = 0;
    // Five digits are enough for 65535 and cannot overflow the value.
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "80x" stops early and is refused, and from_chars accepts no
    // sign here.
    if (error != std::errc() || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

class Collector {
public:
    explicit Collector(HostList& list) : list_(list) {}

    bool add(std::string host, int port) {
        Target target{std::move(host), port};
        // Host and port together make the key, so one host on two ports is two modules. A repeated
        // entry is no error and does not count towards the limit.
        if (!seen_.insert(target.host + ':' + std::to_string(port)).second)
            return true;
        if (list_.targets.size() == kMaxTargets)
            return fail("more than " + std::to_string(kMaxTargets) + " modules in the host list");
        list_.targets.push_back(std::move(target));
        return true;
    }

    bool fail(std::string message) {
        // The first error stays; later ones do not replace it.
        if (list_.error.empty())
            list_.error = std::move(message);
        return false;
    }

    // Puts the place in front of an error already recorded, and returns false so that the caller
    // can pass the failure on.
    bool prefix(const std::string& where) {
        list_.error.insert(0, where);
        return false;
    }

private:
    HostList& list_;
    std::set<std::string> seen_;
};

bool addAddresses(Collector& out, std::uint32_t first, std::uint32_t last, int port) {
    // Counted in 64 bits: a 32-bit address would wrap to 0 after the highest one and the loop
    // would never end.
    for (std::uint64_t address = first; address <= last; ++address)
        if (!out.add(dottedQuad(static_cast<std::uint32_t>(address)), port))
            return false;
    return true;
}

bool parseFile(Collector& out, std::string_view contents, int defaultPort, std::string_view name);

// One entry: HOST, A.B.C.D-E.F.G.H or A.B.C.D/N, each with an optional ":PORT", or @FILE.
bool parseEntry(Collector& out, std::string_view entry, int defaultPort, bool filesAllowed) {
    // Appended rather than "'" + std::string(entry): mingw's GCC 12 warns falsely on the latter.
    std::string quoted = "'";
    // Taken before the port is cut off, so that messages show the entry as it was written.
    quoted.append(entry).append("'");
    if (entry.empty())
        return out.fail("an empty entry in the host list");
    if (entry.front() == '@') {
        // This also bounds the recursion: a file that names itself is refused rather than read
        // again.
        if (!filesAllowed)
            return out.fail("a host file may not name another host file: " + quoted);
        const std::string name(entry.substr(1));
        std::string why;
        const auto contents = readWhole(name, &why);
        if (!contents)
            return out.fail("cannot read the host file '" + name + "': " + why);
        return parseFile(out, *contents, defaultPort, name);
    }

    int port = defaultPort;
    // The port comes off first, so that A.B.C.D/30:502 leaves a plain block for the checks below
    // and applies 502 to each of its addresses.
    if (const auto colon = entry.rfind(':'); colon != std::string_view::npos) {
        const auto parsed = number(entry.substr(colon + 1), 65535);
        if (!parsed || *parsed == 0)
            return out.fail("not a port number 1..65535 in " + quoted);
        port = static_cast<int>(*parsed);
        entry = entry.substr(0, colon);
    }

    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
        const auto base = parseDottedQuad(entry.substr(0, slash));
        const auto bits = number(entry.substr(slash + 1), 32);
        if (!base || !bits)
            return out.fail("not an IPv4 block A.B.C.D/N: " + quoted);
        // Shifting a 32-bit value by 32 is undefined in C++, so /0 gets its mask separately. For
        // /30 the shift is 2, which leaves the lowest two bits for the hosts.
        const std::uint32_t mask = *bits == 0 ? 0 : ~std::uint32_t{0} << (32 - *bits);
        std::uint32_t first = *base & mask;
        // 127.0.6.0/22 is most likely a typing error: the block holding it starts elsewhere, and
        // taken whole it would reach hundreds of addresses nobody wrote.
        if (first != *base)
            return out.fail("the block " + quoted + " has host bits set: the /" +
                            std::to_string(*bits) + " holding " + dottedQuad(*base) + " is " +
                            dottedQuad(first) + "/" + std::to_string(*bits));
        std::uint32_t last = first | ~mask;
        // The network and broadcast addresses are no module's; /31 and /32 have neither.
        if (*bits <= 30) {
            // A /30 spans four addresses and gives two. Larger blocks lose the same two, so first
            // cannot pass last.
            ++first;
            --last;
        }
        if (std::uint64_t{last} - first + 1 > kMaxTargets)
            return out.fail("the block " + quoted + " holds more than " +
                            std::to_string(kMaxTargets) + " modules");
        return addAddresses(out, first, last, port);
    }

    // A dash between two addresses is a range; elsewhere it belongs to a host name.
    if (const auto dash = entry.find('-'); dash != std::string_view::npos) {
        const auto first = parseDottedQuad(entry.substr(0, dash));
        const auto last = parseDottedQuad(entry.substr(dash + 1));
        // Unless both sides are addresses, the entry goes on to the host name checks, as "web-1"
        // does.
        if (first && last) {
            if (*last < *first)
                return out.fail("the range " + quoted + " ends before it starts");
            // Checked before anything is added, and in 64 bits, because the full range has one
            // address more than 32 bits can count.
            if (std::uint64_t{*last} - *first + 1 > kMaxTargets)
                return out.fail("the range " + quoted + " holds more than " +
                                std::to_string(kMaxTargets) + " modules");
            return addAddresses(out, *first, *last, port);
        }
    }

    // One spelling for an address, so that 127.0.1.1 and 127.0.1.01 are one module, not two.
    if (const auto address = parseDottedQuad(entry))
        return out.add(dottedQuad(*address), port);
    // Left to the system, "127.1" or "0x7f.0.0.1" would reach an address nobody wrote.
    if (looksLikeAddress(entry))
        return out.fail("not an IPv4 address of four decimal numbers 0..255: " + quoted);
    for (const char c : entry)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
            return out.fail("not a host name or IPv4 address: " + quoted);
    return out.add(std::string(entry), port);
}

bool parseFile(Collector& out, std::string_view contents, int defaultPort, std::string_view name) {
    int lineNumber = 0;
    while (!contents.empty()) {
        // Empty and comment lines are counted as well, so the number in a message matches what an
        // editor shows.
        ++lineNumber;
        const auto end = contents.find('\n');
        std::string_view line = contents.substr(0, end);
        contents = end == std::string_view::npos ? std::string_view{} : contents.substr(end + 1);
        // Everything from a "#" on is a comment, also after an entry; without one, find gives npos
        // and the line stays whole.
        line = trim(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        if (!parseEntry(out, line, defaultPort, false))
            return out.prefix(std::string(name) + ":" + std::to_string(lineNumber) + ": ");
    }
    return true;
}

} // namespace

HostList parseHostList(std::string_view hosts, int defaultPort) {
    HostList list;
    Collector out(list);
    if (trim(hosts).empty()) {
        out.fail("no module given: name one with -H/--host or KORVEL_HOST");
        return list;
    }
    while (true) {
        const auto comma = hosts.find(',');
        // The last entry has no comma after it and is taken whole. A trailing comma leaves an
        // empty entry, which is refused.
        if (!parseEntry(out, trim(hosts.substr(0, comma)), defaultPort, true))
            break;
        if (comma == std::string_view::npos)
            break;
        hosts = hosts.substr(comma + 1);
    }
    // Entries other than files either add a target or fail, so only host files with nothing but
    // blanks and comments lead here.
    if (list.ok() && list.targets.empty())
        out.fail("the host list names no module (an empty host file?)");
    // What was gathered before the error is dropped, so that no caller works on part of a list.
    if (!list.ok())
        list.targets.clear();
    return list;
}

HostList parseHostFile(std::string_view contents, int defaultPort, std::string_view fileName) {
    HostList list;
    Collector out(list);
    // The returned bool is not needed, as a failure is recorded in the list. Contents without
    // entries give an empty list and no error here, unlike in parseHostList.
    parseFile(out, contents, defaultPort, fileName);
    if (!list.ok())
        list.targets.clear();
    return list;
}

} // namespace korvel::cli
