#include "diag/report.h"
#include "ui/userreport.h"

#include <QCoreApplication>

namespace {

void installUserReportHandler()
{
    setUserReportHandler(showUserReport);
}

} // namespace

// Installed as the application object is made, here and in every program that stands in for
// this one (the tests, the benchmarks), so that the layers' reports look the same in all.
Q_COREAPP_STARTUP_FUNCTION(installUserReportHandler)
