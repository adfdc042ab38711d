#include "SettingsWriter.h"

#include "NotificationRedirect.h"
#include "foundation/FileAccess.h"
#include "foundation/PropertyList.h"
#include "notify/DarwinCenter.h"


namespace settings {

namespace {

// A switch as the phone reads it: absent means its default.
bool switchValue(const QVariantMap &settings, const char *key, bool absent)
{
    const QVariant v = settings.value(QLatin1String(key));
    return v.isValid() ? rv::plist::toBool(v) : absent;
}

} // namespace

QStringList notificationsFor(const QVariantMap &before, const QVariantMap &after)
{
    QStringList names{QLatin1String(notifications::kSettings)};
    if (switchValue(before, "omnigv", true) != switchValue(after, "omnigv", true))
        names << QLatin1String(notifications::kOmniChange);
    if (switchValue(before, "authcheck", false) != switchValue(after, "authcheck", false))
        names << QLatin1String(notifications::kAuthCheck);
    return names;
}

SettingsWriter::SettingsWriter(QString path, rv::NotificationCenter *center, int lockTimeoutMs)
    : path_(std::move(path)), center_(center), lockTimeoutMs_(lockTimeoutMs)
{
}

std::optional<QVariantMap> SettingsWriter::read(QString *error) const
{
    const rv::plist::FileRead read = rv::plist::readFileWithReason(path_, QMetaType::QVariantMap);
    if (read.problem == rv::plist::ReadProblem::Missing)
        return QVariantMap();
    if (!read.value) {
        if (error)
            *error = QStringLiteral("%1 is unreadable: %2").arg(path_, rv::plist::describe(read));
        return std::nullopt;
    }
    return read.value->toMap();
}

WriteOutcome SettingsWriter::apply(const QList<Change> &changes)
{
    WriteOutcome outcome;
    {
        // Held from the read to the write: two changes at once both land.
        rv::files::FileLock lock(path_);
        if (!lock.lock(lockTimeoutMs_, &outcome.error))
            return outcome;
        std::optional<QVariantMap> stored = read(&outcome.error);
        if (!stored) {
            // Replacing it by the little we would add would lose what it holds.
            outcome.status = WriteOutcome::Status::Unreadable;
            return outcome;
        }
        outcome.before = *stored;
        outcome.after = std::move(*stored);
        for (const Change &c : changes) {
            if (c.value)
                outcome.after.insert(c.key, *c.value);
            else
                outcome.after.remove(c.key);
        }
        if (!rv::plist::writeFile(path_, outcome.after, &outcome.error))
            return outcome;
    }
    outcome.status = WriteOutcome::Status::Written;
    outcome.error.clear();
    outcome.notifications = notificationsFor(outcome.before, outcome.after);
    if (center_)
        for (const QString &name : outcome.notifications)
            center_->post(name);
    return outcome;
}

} // namespace settings
