/*
 * Turns a table of registers into a JSON document and back, and picks which registers of a
 * document that was read may be written to a module. On the way out, fromRegisters fills a
 * SettingsFile and toJson prints it. On the way back, fromJson has Shape scan the raw text first,
 * then parses it and checks it field by field, stopping at the first refusal. restoreRuns then
 * filters, sorts and groups the entries. The only state kept between calls is toJson's per-thread
 * store of register objects.
 */
#include "settings_file.h"

#include "grid_cells.h"
#include "text_registers.h"
#include "unicode.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <set>

namespace korvel::settings {
namespace {

using nlohmann::json;

std::string lineOf(std::string_view document, std::size_t byte) {
    byte = std::min(byte, document.size());
    const auto lines = std::count(document.begin(), document.begin() + byte, '\n');
    return "line " + std::to_string(lines + 1);
}

// nlohmann's message after its "[json.exception....] " tag.
std::string withoutTag(const char* what) {
    std::string message(what);
    // Cuts after the first "] ", two characters long, hence the + 2. A message without it is
    // returned whole.
    const auto end = message.find("] ");
    return end == std::string::npos ? message : message.substr(end + 2);
}

// Nothing for strings, booleans and fractions, and also for 1.0, which the parser stores as a
// float. The unsigned test has to come first, because is_number_integer is true for unsigned
// values too. Those are capped at 2^62 so that the cast to a signed type cannot turn a huge number
// negative; the capped value still fails the address, value and version checks.
std::optional<std::int64_t> wholeNumber(const json& value) {
    if (value.is_number_unsigned())
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(value.get<std::uint64_t>(), 1ull << 62));
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

Failure refused(std::string why, FailKind kind = FailKind::Malformed) {
    return {kind, std::move(why)};
}

// A missing key and a value of another type both give an empty string, so fields read this way can
// never make a file be refused.
std::string optionalString(const json& root, const char* key) {
    const auto it = root.find(key);
    return it != root.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A reading of the document before the parser builds it in memory, where each value costs far
// more than its bytes: 16 MiB of "[[[[..." or of "[],[],..." took 0.6-0.8 GB. It refuses depth
// and counts that no settings file has, and keys given twice: the parser keeps the last of two
// equal keys, and a file that says a thing twice may mean either. (The parser's own callback,
// the obvious place for the keys, rescans the whole enclosing array after every object it ends,
// which made a file of 80,000 objects take seconds.)
class Shape : public nlohmann::json_sax<json> {
public:
    // Empty as long as nothing is refused. The callbacks return whether it is still empty, and a
    // false return makes the library stop reading at once.
    std::string refusal;
    FailKind kind = FailKind::Malformed;

    bool start_object(std::size_t) override {
        if (!opened())
            return false;
        // keys_ grows to the deepest nesting of objects met and its sets are used again, so its
        // size is not the number of open objects; objects_ is. In {"a":{"x":1},"b":{"x":2}} both
        // inner objects use keys_[1], and without the clear the second "x" would count as a
        // repeat.
        if (objects_ == keys_.size())
            keys_.emplace_back();
        else
            keys_[objects_].clear();
        ++objects_;
        return true;
    }
    bool key(string_t& key) override {
        // A key belongs to the innermost open object, the set at objects_ - 1. Arrays in between
        // take no set, so they do not shift the index.
        if (objects_ > 0 && !keys_[objects_ - 1].insert(key).second)
            refusal = "the key \"" + key + "\" appears twice in one object";
        return refusal.empty();
    }
    bool end_object() override {
        --objects_;
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override { return opened(); }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool null() override { return counted(); }
    bool boolean(bool) override { return counted(); }
    bool number_integer(number_integer_t) override { return counted(); }
    bool number_unsigned(number_unsigned_t) override { return counted(); }
    bool number_float(number_float_t, const string_t&) override { return counted(); }
    bool string(string_t&) override { return counted(); }
    bool binary(binary_t&) override { return counted(); }
    // Stops the scan but leaves refusal empty: a syntax error is not reported from here but by the
    // full parse in fromJson, which can name the line.
    bool parse_error(std::size_t, const std::string&, const json::exception&) override {
        return false;
    }

private:
    // Counts scalars, and objects and arrays through opened, but not keys. Value number 32768
    // still passes; the next one is refused as TooMany.
    bool counted() {
        if (++values_ > kMaxValues) {
            kind = FailKind::TooMany;
            refusal = "more than " + std::to_string(kMaxValues) +
                      " values: no settings file holds so many";
        }
        return refusal.empty();
    }
    // Level 16 passes and level 17 is refused. The return value comes from counted, which sees the
    // refusal set just above it. Each successful opening is balanced by the decrement in
    // end_object or end_array.
    bool opened() {
        if (++depth_ > kMaxDepth)
            refusal =
                "nested deeper than " + std::to_string(kMaxDepth) + " levels: no settings file is";
        return counted();
    }

    std::vector<std::set<std::string>> keys_; // the keys of each object still open, outermost first
    // Open objects only, while depth_ counts open arrays as well.
    std::size_t objects_ = 0;
    std::size_t depth_ = 0;
    std::size_t values_ = 0;
};

// Nothing when the document keeps to a settings file's shape, or fails to parse.
std::optional<Failure> shapeRefusal(std::string_view document) {
    Shape shape;
    // The result is not used, since it is false for a refusal and for a syntax error alike; the
    // refusal text tells the two apart.
    json::sax_parse(document, &shape);
    if (shape.refusal.empty())
        return std::nullopt;
    return Failure{shape.kind, shape.refusal};
}

} // namespace

SettingsFile fromRegisters(const RegisterTable& regs, int count, std::string host, int port,
                           std::string saved) {
    SettingsFile file;
    file.saved = std::move(saved);
    file.host = std::move(host);
    file.port = port;
    // The version and the text are taken from the table itself, whatever count is, so a file of
    // few registers still carries both.
    file.moduleVersion = toUtf8(formatVersion(regs[kVersionRegister]));
    file.text = toUtf8(textFromRegisters(regs));
    // The clamp makes a negative count give an empty list and keeps a large one from reading past
    // the table.
    for (int reg = 0; reg < std::clamp(count, 0, kRegisterCount); ++reg)
        file.registers.push_back({reg, regs[reg]});
    return file;
}

std::string toJson(const SettingsFile& file) {
    using Json = nlohmann::ordered_json;
    // A fleet's backup writes thousands of documents whose register objects are the same but for
    // a few values, and making 255 objects afresh for each costs more than its exchanges: each
    // thread keeps the last document's objects and sets only the members that differ.
    thread_local Json kept;
    // A new Json is null, and so is one whose content was moved out by a call that then threw.
    // Either way it must become an array before get_ref may be used on it.
    if (!kept.is_array())
        kept = Json::array();
    auto& registers = kept.get_ref<Json::array_t&>();
    // Shrinking drops the surplus objects; growing adds nulls, which fail the is_object test below
    // and are built in full.
    registers.resize(file.registers.size());
    for (std::size_t k = 0; k < file.registers.size(); ++k) {
        const Entry& entry = file.registers[k];
        Json& object = registers[k];
        // An object is reused only if the same address stood at the same position last time. Its
        // label is looked up from the address alone, so only the value can differ.
        if (object.is_object() && object["address"] == entry.address) {
            object["value"] = entry.value;
            continue;
        }
        object = Json::object();
        object["address"] = entry.address;
        object["label"] = registerLabel(entry.address);
        object["value"] = entry.value;
    }
    Json document;
    document["format"] = kFormatName;
    document["formatVersion"] = kFormatVersion;
    document["saved"] = file.saved;
    document["host"] = file.host;
    document["port"] = file.port;
    document["moduleVersion"] = file.moduleVersion;
    document["text"] = file.text;
    // The list is moved into the document and, after printing, back into kept, so the register
    // objects are never copied.
    document["registers"] = std::move(kept);
    // With the replace handler, bytes that are not valid UTF-8, for instance in the host, are
    // printed as U+FFFD; the default handler would throw.
    std::string text = document.dump(2, ' ', false, json::error_handler_t::replace) + '\n';
    kept = std::move(document["registers"]);
    return text;
}

Expected<SettingsFile> fromJson(std::string_view document) {
    // Before anything is built from it.
    if (auto refusal = shapeRefusal(document))
        return std::move(*refusal);
    json root;
    try {
        root = json::parse(document);
    } catch (const json::parse_error& error) {
        // error.byte counts from 1, so one less is the offset of the byte where the parser
        // stopped. The test for 0 keeps the unsigned subtraction from wrapping round.
        return refused(lineOf(document, error.byte > 0 ? error.byte - 1 : 0) +
                       ": not valid JSON: " + withoutTag(error.what()));
    } catch (const json::exception& error) {
        // A number too large for any type, found by fuzzing; the parser gives no position.
        return refused("not valid JSON: " + withoutTag(error.what()));
    }
    if (!root.is_object())
        return refused("not a settings file: the document is not a JSON object");
    // The name is checked before the version, so that some other JSON file is reported as not
    // being a settings file and not as an unsupported version.
    const auto format = root.find("format");
    if (format == root.end() || !format->is_string())
        return refused("not a settings file: no \"format\" name");
    if (format->get<std::string>() != kFormatName)
        return refused("not a settings file: format \"" + format->get<std::string>() +
                       "\", expected \"" + kFormatName + "\"");
    const auto version = root.find("formatVersion");
    // The end iterator must not be dereferenced, and this line runs before the check for a missing
    // version, so it tests for that itself.
    const auto versionNumber = version == root.end() ? std::nullopt : wholeNumber(*version);
    if (version == root.end())
        return refused("no \"formatVersion\"");
    if (!versionNumber)
        return refused("\"formatVersion\" " + version->dump() +
                       " is not a whole number (this korvelctl reads version " +
                       std::to_string(kFormatVersion) + ")");
    if (*versionNumber != kFormatVersion)
        return refused("format version " + version->dump() +
                       " is not supported (this korvelctl reads version " +
                       std::to_string(kFormatVersion) + ")");
    const auto registers = root.find("registers");
    if (registers == root.end() || !registers->is_array())
        return refused("no \"registers\" list");

    SettingsFile file;
    file.saved = optionalString(root, "saved");
    file.host = optionalString(root, "host");
    file.moduleVersion = optionalString(root, "moduleVersion");
    file.text = optionalString(root, "text");
    // A port that is missing or not a whole number leaves 0 and does not refuse the file.
    if (const auto port = root.find("port"); port != root.end())
        file.port = static_cast<int>(wholeNumber(*port).value_or(0));

    // Indexed by address. The range check on each entry has to stay ahead of its use, as it is
    // what keeps the index inside the array.
    std::array<bool, kRegisterCount> seen{};
    for (std::size_t i = 0; i < registers->size(); ++i) {
        const json& entry = (*registers)[i];
        const std::string where = "register entry " + std::to_string(i + 1);
        if (!entry.is_object())
            return refused(where + " is not an object");
        const auto address = entry.find("address");
        const auto value = entry.find("value");
        if (address == entry.end() || value == entry.end())
            return refused(where + " lacks its \"address\" or \"value\"");
        const auto reg = wholeNumber(*address);
        // The two faults get different kinds: 256 and -1 are whole numbers and give OutOfRange,
        // while "12" in quotes or 12.5 is Malformed.
        if (!reg || *reg < 0 || *reg >= kRegisterCount)
            return refused(where + ": address " + address->dump() +
                               (reg ? " is outside 0..255" : " is not a whole number 0..255"),
                           reg ? FailKind::OutOfRange : FailKind::Malformed);
        const auto number = wholeNumber(*value);
        if (!number || *number < 0 || *number > 0xFFFF)
            return refused(
                where + " (address " + std::to_string(*reg) + "): value " + value->dump() +
                    (number ? " is outside 0..65535" : " is not a whole number 0..65535"),
                number ? FailKind::OutOfRange : FailKind::Malformed);
        if (seen[*reg])
            return refused(where + ": address " + std::to_string(*reg) + " appears twice");
        seen[*reg] = true;
        // Entries keep the order of the document, and gaps between addresses are accepted;
        // restoreRuns does the sorting.
        file.registers.push_back({static_cast<int>(*reg), static_cast<std::uint16_t>(*number)});
    }
    return file;
}

// A kind that is not listed falls to the default and is not restored, so a new RegisterKind stays
// unwritten until it is added here.
bool isRestored(int reg, bool includeNetwork) {
    switch (registerInfo(reg).kind) {
    case RegisterKind::ColourRange:
    case RegisterKind::Setting:
    case RegisterKind::TextLength:
    case RegisterKind::Text: return true;
    case RegisterKind::Network: return includeNetwork;
    default: return false;
    }
}

// Addresses 12, 10, 11 and 20, all restorable, give a run at 10 with three values and a run at 20
// with one. Filtering comes before grouping, so a register that is not restored splits the run
// around it.
std::vector<Run> restoreRuns(const SettingsFile& file, bool includeNetwork) {
    std::vector<Entry> entries;
    std::copy_if(file.registers.begin(), file.registers.end(), std::back_inserter(entries),
                 [&](const Entry& e) { return isRestored(e.address, includeNetwork); });
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.address < b.address; });
    std::vector<Run> runs;
    for (const Entry& entry : entries) {
        // A run's next address is its start plus its length: after 10, 11 and 12 that is 13, so 20
        // opens a new run. Only the last run is looked at, which is enough because the entries are
        // sorted.
        if (runs.empty() ||
            runs.back().start + static_cast<int>(runs.back().values.size()) != entry.address)
            runs.push_back({entry.address, {}});
        runs.back().values.push_back(entry.value);
    }
    return runs;
}

} // namespace korvel::settings
