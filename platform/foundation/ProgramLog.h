#pragma once
// The log of each program of the emulated phone (hosts, modem, gv-service, the ringvane tool):
// its QLoggingCategory messages, one line each, with time stamp, level and category:
//   2026-05-04T09:12:33.517+02:00 info ringvane.modem: radio: oFono connected
// `ringvane device start` sends each program's stderr into var/log/ringvane/NAME.log, keeping the
// previous run's as NAME.log.1. QT_LOGGING_RULES chooses what shows (debug is off by default),
// QT_MESSAGE_PATTERN replaces the line's form. The tweak's own log file is another thing
// (common/Logger) and keeps its fixed form.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

class QMessageLogContext;

namespace rv::log {

// Routes every Qt message of this process through the line form below, to stderr.
void installProgramLog();
// From now on the lines are appended to `file` instead of stderr (the ringvane tool keeps its
// record of a device's start and stop beside the programs' logs that way). False, and stderr
// stays, when the file cannot be opened.
bool redirectProgramLog(const QString &file);

// The lines for one message: every line of a message that spans several gets the time stamp,
// level and category, so each line of the file reads on its own.
QByteArray formatLines(QtMsgType type, const char *category, const QString &message, const QDateTime &when);

// Before a program writes a new run's log at `path`: the previous run's becomes `path`.1
// (replacing an older one). False when there was one and it could not be kept.
bool keepPreviousLog(const QString &path);

} // namespace rv::log
