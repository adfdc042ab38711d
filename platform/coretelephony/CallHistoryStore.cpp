/*
 * Keeps a bounded list of calls in an SQLite table through Qt SQL. The constructor prepares the
 * folder, the file and the table, and sets open_ only once every step has succeeded; reading and
 * adding test that flag first, so a store that failed to open reads as empty and refuses
 * additions. The object holds just the connection's name, and its methods look the connection up
 * by it. Row ids give the order: listing and trimming both go by id, not by the call's times.
 */
#include "coretelephony/CallHistoryStore.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>

#include <sys/stat.h>

namespace rv {

namespace {

// Each store has a connection of its own (Qt SQL names them per process).
QString nextConnectionName()
{
    // Atomic, so stores made on different threads still get different names; adding a connection
    // under a name in use would replace the other store's connection.
    static std::atomic<int> next{0};
    return QStringLiteral("rv-call-history-%1").arg(next++);
}

// AUTOINCREMENT never reuses the id of a deleted row, so a higher id is always a later addition.
// An existing table is left as it is: a column added here does not reach files already made.
constexpr auto kSchema = "CREATE TABLE IF NOT EXISTS calls ("
                         " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                         " call_id TEXT NOT NULL,"
                         " address TEXT NOT NULL,"
                         " start_time REAL NOT NULL DEFAULT 0,"
                         " ended_at INTEGER NOT NULL DEFAULT 0,"
                         " incoming INTEGER NOT NULL DEFAULT 0,"
                         " failure TEXT NOT NULL DEFAULT '')";

} // namespace

CallHistoryStore::CallHistoryStore(const QString &file, int limit) : connection_(nextConnectionName()), limit_(limit)
{
    const QString folder = QFileInfo(file).absolutePath();
    if (!QDir().mkpath(folder)) {
        error_ = QStringLiteral("cannot make the folder %1").arg(folder);
        return;
    }
    struct stat st {};
    // lstat looks at a link itself, where stat would follow it. A missing file makes the call fail
    // and so passes: open() creates it.
    if (::lstat(QFile::encodeName(file).constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        error_ = QStringLiteral("%1 is not a regular file; the call history is not kept").arg(file);
        return;
    }
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
        error_ = QStringLiteral("Qt's SQLite driver is not installed (package libqt6sql6-sqlite); the call history is not kept");
        return;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
    db.setDatabaseName(file);
    if (!db.open()) {
        error_ = QStringLiteral("cannot open %1: %2").arg(file, db.lastError().text());
        return;
    }
    QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QSqlQuery query(db);
    // Every commit reaches the disk before it returns; the journal is removed after it.
    if (!query.exec(QStringLiteral("PRAGMA synchronous = FULL")) || !query.exec(QLatin1String(kSchema))) {
        // SQLite does not read the contents when it opens a file, so one that is no database is
        // noticed only at these first statements.
        error_ = QStringLiteral("%1 is not a call history: %2").arg(file, query.lastError().text());
        db.close();
        return;
    }
    open_ = true;
}

CallHistoryStore::~CallHistoryStore()
{
    {
        // The inner scope destroys this handle before removeDatabase(), which needs the connection
        // to be out of use. It is invalid when the constructor returned before adding the
        // connection.
        QSqlDatabase db = QSqlDatabase::database(connection_, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(connection_);
}

std::vector<CallHistoryEntry> CallHistoryStore::entries() const
{
    std::vector<CallHistoryEntry> out;
    if (!open_)
        return out;
    QSqlQuery query(QSqlDatabase::database(connection_, false));
    query.prepare(QStringLiteral("SELECT id, call_id, address, start_time, ended_at, incoming, failure FROM calls "
                                 "ORDER BY id DESC LIMIT ?"));
    query.addBindValue(limit_);
    if (!query.exec())
        return out;
    while (query.next())
        out.push_back({query.value(0).toLongLong(), query.value(1).toString(), query.value(2).toString(),
                       query.value(3).toDouble(), query.value(4).toLongLong(), query.value(5).toBool(),
                       query.value(6).toString()});
    return out;
}

bool CallHistoryStore::add(const CallHistoryEntry &entry)
{
    if (!open_)
        return false;
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (!db.transaction()) {
        error_ = db.lastError().text();
        return false;
    }
    QSqlQuery insert(db);
    // A null QString binds as SQL NULL, which the NOT NULL columns reject, as their defaults apply
    // only to omitted columns; COALESCE stores an empty text instead. The entry's own id is
    // ignored.
    insert.prepare(QStringLiteral("INSERT INTO calls (call_id, address, start_time, ended_at, incoming, failure) "
                                  "VALUES (COALESCE(?, ''), COALESCE(?, ''), ?, ?, ?, COALESCE(?, ''))"));
    for (const QVariant &v : {QVariant(entry.callID), QVariant(entry.address), QVariant(entry.startTime),
                              QVariant(entry.endedAt), QVariant(entry.incoming ? 1 : 0), QVariant(entry.failure)})
        insert.addBindValue(v);
    QSqlQuery trim(db);
    // Runs after the insert and so counts the new row: with a limit of 100 and 100 rows stored,
    // the insert makes 101 and this deletes the one with the lowest id.
    trim.prepare(QStringLiteral("DELETE FROM calls WHERE id NOT IN (SELECT id FROM calls ORDER BY id DESC LIMIT ?)"));
    trim.addBindValue(limit_);
    if (!insert.exec() || !trim.exec()) {
        error_ = (insert.lastError().isValid() ? insert.lastError() : trim.lastError()).text();
        db.rollback();
        return false;
    }
    // A failed commit can leave the transaction open; the rollback ends it so that the next add()
    // can begin its own.
    if (!db.commit()) {
        error_ = db.lastError().text();
        db.rollback();
        return false;
    }
    return true;
}

} // namespace rv
