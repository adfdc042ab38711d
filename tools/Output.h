#pragma once
// How the tool prints: aligned tables, "nothing here" lines for empty lists, and one JSON
// document per run for --json.
#include <QIODevice>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <QTextStream>

#include <vector>

namespace output {

// Rows under a header (no header when it is empty), each column as wide as its widest cell.
void table(QTextStream &out, const QStringList &header, const std::vector<QStringList> &rows);

// Label-value lines ("label:   value"), the values in one column.
void fields(QTextStream &out, const std::vector<std::pair<QString, QString>> &rows, const QString &indent = {});

// The one JSON document of a run.
void json(QTextStream &out, const QJsonValue &value);

// The tool's stdout or stderr: text passes as UTF-8 with every control character but the line
// break and the tab, and every bidirectional formatting character, written as an escape
// ("\x1b", "\u202e"), so a value from the settings, the phone's screen or the service can
// neither drive the terminal (a title, a cleared screen, a carriage return over a line) nor
// turn the text around.
class TerminalDevice final : public QIODevice {
public:
    explicit TerminalDevice(int fd);
    ~TerminalDevice() override;
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override;

private:
    void writeAll(const QByteArray &bytes);
    int fd_;
    QByteArray pending_; // the start of a character split between two writes
};

} // namespace output
