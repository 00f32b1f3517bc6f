// The frame builders against a parser of their own, written from the frame layouts alone.
#include "protocol.h"

#include <cstdlib>
#include <optional>
#include <vector>

using namespace korvel;

namespace {

// The fields of one frame as read back from its bytes. Only function 16 fills values; for
// functions 3 and 6 it stays empty.
struct Parsed {
    int function;
    int address;
    int second; // count, or the value of a single write
    std::vector<std::uint16_t> values;
};

std::optional<Parsed> parse(const Frame& frame) {
    // Five bytes is the shortest of the three layouts, so this check makes frame[0] to frame[4]
    // readable in each case below. Byte 1 must be zero because the address is taken from byte 2
    // alone.
    if (frame.size() < 5 || frame[1] != 0)
        return std::nullopt;
    Parsed parsed{frame[0], frame[2], 0, {}};
    switch (frame[0]) {
    case 3:
        if (frame.size() != 5 || frame[3] != 0)
            return std::nullopt;
        parsed.second = frame[4];
        return parsed;
    case 6:
        if (frame.size() != 5)
            return std::nullopt;
        // High byte first: bytes 1 and 44 give 1 * 256 + 44 = 300.
        parsed.second = frame[3] * 256 + frame[4];
        return parsed;
    case 16:
        // The size must match the count exactly: 3 values need 5 + 6 = 11 bytes. That also keeps
        // frame[at + 1] in bounds in the loop, whose last pair is then bytes 9 and 10.
        if (frame[3] != 0 || frame.size() != 5 + 2 * std::size_t{frame[4]})
            return std::nullopt;
        parsed.second = frame[4];
        for (std::size_t at = 5; at < frame.size(); at += 2)
            parsed.values.push_back(static_cast<std::uint16_t>(frame[at] * 256 + frame[at + 1]));
        return parsed;
    default: return std::nullopt;
    }
}

void require(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4)
        return 0;
    const int start = data[0];
    const int count = data[1];
    const auto value = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
    // The values of a range write: what follows, two bytes each, at most 255 of them.
    std::vector<std::uint16_t> values;
    for (std::size_t at = 4; at + 1 < size && values.size() < 255; at += 2)
        values.push_back(static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]));

    // Start and count are raw bytes, so a count of 0 or a range past register 255 must still come
    // out as a well-formed frame.
    const auto read = parse(readRegistersFrame(start, count));
    require(read && read->function == 3 && read->address == start && read->second == count);

    const auto one = parse(writeRegisterFrame(start, value));
    require(one && one->function == 6 && one->address == start && one->second == value);

    const Frame many = writeRegistersFrame(start, values);
    // 515 is 5 + 2 * 255, the size at the largest count one byte can hold. With no values the
    // frame is the five leading bytes alone.
    require(many.size() == 5 + 2 * values.size() && many.size() <= 515);
    const auto range = parse(many);
    require(range && range->function == 16 && range->address == start &&
            range->second == static_cast<int>(values.size()) && range->values == values);

    require(hexDump(many).size() == 3 * many.size());
    return 0;
}
