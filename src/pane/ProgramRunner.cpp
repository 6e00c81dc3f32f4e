/*
 * Runs one tool through QProcess and blocks the calling thread until it ends or its time is up.
 */
#include "pane/ProgramRunner.h"

#include <QProcess>
#include <QStringList>

ProgramResult runProgram(const std::vector<std::string>& argv) {
    ProgramResult result;
    if (argv.empty()) return result;
    QStringList arguments;
    for (size_t i = 1; i < argv.size(); ++i) arguments << QString::fromStdString(argv[i]);
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QString::fromStdString(argv[0]), arguments);
    if (!process.waitForStarted()) return result;
    if (!process.waitForFinished(30000)) {
        process.kill();
        // kill() does not wait, so this lets the process end before its QProcess is destroyed.
        process.waitForFinished();
        result.output = "timed out";
        return result;
    }
    result.output = process.readAll().toStdString();
    // A tool that crashed keeps kNotStarted but still returns its output.
    if (process.exitStatus() == QProcess::NormalExit) result.exitStatus = process.exitCode();
    return result;
}
