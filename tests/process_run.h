// korvelctl run as a process: what it leaves behind, and an environment that names no module.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

namespace test {

struct Run {
    int exitCode = -1; // -1 when the process crashed or did not end in time
    QByteArray out;
    QString err;
};

// korvelctl falls back on KORVEL_HOST when no -H is given; the tests name their modules
// themselves, so a value left in the developer's shell must not reach them.
inline QProcessEnvironment environmentWithoutHost() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("KORVEL_HOST");
    return environment;
}

// Gives a started process its standard input, waits for it to end and collects its output.
inline Run finish(QProcess& process, const QByteArray& input = {}) {
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    const bool ended = process.waitForFinished(60000);
    return {ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), QString::fromUtf8(process.readAllStandardError())};
}

} // namespace test
