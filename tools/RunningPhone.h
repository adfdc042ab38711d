#pragma once
// What the running phone started with. Enabled (thisTweak) and Dial Everywhere (omnigv) are read
// when the hosts start: a change since takes effect only at the next start, so a tool answering
// from the files says when the running phone still works the old way.
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

namespace device {

class DeviceAccess;

struct RunningSettings {
    bool thisTweak = false; // the phone application's hooks are in
    bool omnigv = false;    // the home screen's dial hook is in
};

// From the hosts' installed hooks; none when no phone runs or it does not answer (quietly).
std::optional<RunningSettings> runningSettings(const DeviceAccess &device);

// A sentence per setting the running phone started under otherwise than the files say now,
// with what to do; empty when they agree or no phone runs.
QStringList startedUnderOtherSettings(const std::optional<RunningSettings> &running, bool thisTweak, bool omnigv,
                                      const QString &tool);

// {"thisTweak", "omnigv"} as the running phone started, or null.
QJsonValue toJson(const std::optional<RunningSettings> &running);

} // namespace device
