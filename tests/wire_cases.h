// The bytes the module receives for each operation, length prefix included: the window and
// korvelctl must put the same on the wire.
#pragma once

#include <QByteArray>

namespace wire {

inline const QByteArray kReadAll = "00 00 00 05 03 00 00 00 FF";
inline const QByteArray kReadRange10x6 = "00 00 00 05 03 00 0A 00 06";
// Registers 0..5 holding 1, 2, 3, 4, 5 and 0x1234.
inline const QByteArray kWriteRange0x6 =
    "00 00 00 11 10 00 00 00 06 00 01 00 02 00 03 00 04 00 05 12 34";
// Register 38 holding 0x0102.
inline const QByteArray kWriteOne38 = "00 00 00 05 06 00 26 01 02";
inline const QByteArray kTextAB = "00 00 00 0B 10 00 36 00 03 00 02 00 41 00 42";
inline const QByteArray kTextLWithStroke = "00 00 00 09 10 00 36 00 02 00 01 01 42"; // "ł"
inline const QByteArray kRestart = "00 00 00 05 06 00 26 00 A5";

} // namespace wire
