/*
 * Renders a run's reports as JSON lines: one compact object and a newline for a module's result,
 * or for a changed register in a watch. makeJsonFormatter hands out the formatter; report() then
 * picks a branch by the type of the report's content, gathers its lines in a local string and
 * passes them to Output in one write. Register lists go through registerList(), which compares the
 * rows with those of the module before and patches the kept list, so reports have to come one at a
 * time. A backup without a file name is the exception: its document passes through unchanged.
 */
#include "formatter.h"

#include <nlohmann/json.hpp>

#include <type_traits>

namespace korvel::cli {
namespace {

using namespace client;

// Depends on T, so the static_assert that uses it fires only when a content type reaches the last
// branch; a plain false could stop the build for every type.
template <typename> inline constexpr bool kAlwaysFalse = false;

class JsonFormatter : public Formatter {
public:
    explicit JsonFormatter(Output& out) : out_(out) {}

    void report(const Report& report) override {
        using Json = nlohmann::ordered_json;
        auto base = [&] {
            // ordered_json writes keys in the order they are set here, so host, port and ok lead
            // the line, and error and reason follow for a failure.
            Json line;
            line["host"] = report.target.host;
            line["port"] = report.target.port;
            line["ok"] = report.ok();
            if (!report.ok()) {
                line["error"] = info(report.kind).name;
                line["reason"] = report.reason;
            }
            return line;
        };
        auto differences = [](const std::vector<Difference>& list, Sides sides) {
            Json array = Json::array();
            for (const Difference& d : list) {
                const Row e = rowOf(d.address, d.expected), a = rowOf(d.address, d.actual);
                // Inner lists of a string and a value make the library build an object. With the
                // diff sides the keys are address, label, file, module, fileRaw and moduleRaw.
                array.push_back({{"address", d.address},
                                 {"label", e.label},
                                 {sides.expected, e.value},
                                 {sides.actual, a.value},
                                 {std::string(sides.expected) + "Raw", d.expected},
                                 {std::string(sides.actual) + "Raw", d.actual}});
            }
            return array;
        };
        std::string text;
        auto emit = [&](const Json& line) {
            // Indent -1 keeps the object on one line, and the replace handler puts U+FFFD for
            // bytes that are no valid UTF-8, where the default handler would throw and lose the
            // report.
            std::string dumped = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            dumped += '\n';
            if (text.empty())
                text = std::move(dumped);
            else
                text += dumped;
        };
        // The register list goes into the line for its dump and comes back out, kept for the
        // next module.
        auto withRegisters = [&](Json line, const std::vector<Row>& rows) {
            // Moving spares a copy of the whole list. Until the last line of this lambda puts it
            // back, list_ is null; were it left so, registerList() would build everything again.
            line["registers"] = std::move(registerList(rows));
            emit(line);
            list_ = std::move(line["registers"]);
        };
        std::visit(
            [&](const auto& content) {
                using T = std::decay_t<decltype(content)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    emit(base());
                } else if constexpr (std::is_same_v<T, ReadValues>) {
                    withRegisters(base(),
                                  rows_.rows(content.registers.start, content.registers.values));
                } else if constexpr (std::is_same_v<T, Written> || std::is_same_v<T, Restored>) {
                    withRegisters(base(), rowsOfFrames(content.frames));
                } else if constexpr (std::is_same_v<T, Backup>) {
                    // An empty name means the document itself is the output, so no JSON object
                    // goes around it.
                    if (content.file.empty()) {
                        text += content.document;
                    } else {
                        Json line = base();
                        if (report.ok())
                            line["file"] = content.file;
                        emit(line);
                    }
                } else if constexpr (std::is_same_v<T, Unverified>) {
                    Json line = base();
                    line["differences"] = differences(content.differences, kRestoreSides);
                    emit(line);
                } else if constexpr (std::is_same_v<T, Differences>) {
                    Json line = base();
                    line["differences"] = differences(content.differences, kDiffSides);
                    emit(line);
                } else if constexpr (std::is_same_v<T, Found>) {
                    Json line = base();
                    line["version"] = content.version;
                    line["text"] = content.text;
                    emit(line);
                } else if constexpr (std::is_same_v<T, DryRun>) {
                    Json line = base();
                    line["dryRun"] = true;
                    Json frames = Json::array();
                    for (const Frame& frame : content.frames)
                        frames.push_back(hexField(frame));
                    line["frames"] = std::move(frames);
                    emit(line);
                } else if constexpr (std::is_same_v<T, Polled>) {
                    const std::string time = watchTime(content.when);
                    const std::vector<Row> rows =
                        rowsOf(content.registers.start, content.registers.values);
                    for (const std::size_t k : content.changed) {
                        Json line;
                        line["time"] = time;
                        line["host"] = report.target.host;
                        line["port"] = report.target.port;
                        line["address"] = rows[k].address;
                        line["label"] = rows[k].label;
                        line["value"] = rows[k].value;
                        line["raw"] = rows[k].raw;
                        // A poll without earlier values gives null, so the key stands in the line
                        // of each changed register.
                        line["previous"] =
                            content.previous.empty() ? Json(nullptr) : Json(content.previous[k]);
                        emit(line);
                    }
                } else if constexpr (std::is_same_v<T, Outage>) {
                    Json line;
                    line["time"] = watchTime(content.when);
                    line["host"] = report.target.host;
                    line["port"] = report.target.port;
                    line["ok"] = false;
                    line["error"] = info(report.kind).name;
                    line["reason"] = report.reason;
                    emit(line);
                } else if constexpr (std::is_same_v<T, Back>) {
                    Json line;
                    line["time"] = watchTime(content.when);
                    line["host"] = report.target.host;
                    line["port"] = report.target.port;
                    line["event"] = "back";
                    emit(line);
                } else {
                    static_assert(kAlwaysFalse<T>, "a content JSON does not show");
                }
            },
            report.content);
        out_.write(text);
    }

private:
    using Json = nlohmann::ordered_json;

    // The rows as JSON objects, kept from one module to the next with only the rows whose value
    // changed made again: a fleet's modules mostly hold the same settings, and building every
    // row afresh for thousands of modules costs more than their exchanges.
    Json& registerList(const std::vector<Row>& rows) {
        // list_ starts as null and kept_ mirrors it index by index. Another number of rows drops
        // both, and the loop then fills them from empty.
        if (!list_.is_array() || kept_.size() != rows.size()) {
            list_ = Json::array();
            kept_.clear();
        }
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const Row& row = rows[k];
            if (k == kept_.size()) {
                list_.push_back(rowObject(row));
                kept_.push_back(row);
                continue;
            }
            Row& was = kept_[k];
            // Another address or label means another register at this place, so its object is
            // replaced; otherwise the two keys that depend on the value are enough. With 5 and 7
            // kept and 5 and 8 coming in, only value and raw of index 1 are written.
            if (was.address != row.address || was.label != row.label) {
                list_[k] = rowObject(row);
            } else if (was.raw != row.raw || was.value != row.value) {
                list_[k]["value"] = row.value;
                list_[k]["raw"] = row.raw;
            } else {
                continue;
            }
            // kept_ has to follow list_, or the next module would be compared with values the list
            // no longer holds.
            was = row;
        }
        return list_;
    }

    static Json rowObject(const Row& row) {
        return {
            {"address", row.address}, {"label", row.label}, {"value", row.value}, {"raw", row.raw}};
    }

    Json list_;
    std::vector<Row> kept_;
    RowCache rows_;
    Output& out_;
};

} // namespace

std::unique_ptr<Formatter> makeJsonFormatter(Output& out) {
    return std::make_unique<JsonFormatter>(out);
}

} // namespace korvel::cli
