#pragma once
// gv-service's own log (rv::log::installProgramLog gives each line its time stamp and level).
#include <QLoggingCategory>

namespace rv::gvs {
Q_DECLARE_LOGGING_CATEGORY(lcService)
} // namespace rv::gvs
