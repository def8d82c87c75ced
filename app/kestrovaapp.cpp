#include "app/kestrovaapp.h"

#include "app/fatal.h"
#include "app/kestrovadlg.h"
#include "config/configuration.h"
#include "diag/trace.h"
#include "res/resources.h"

CKestrovaApp theApp;

bool CKestrovaApp::InitInstance()
{
    traceApplicationEntry();
    initResources();
    // A password an earlier version kept in the clear goes into the secret store now, not at
    // the next save of the settings.
    movePlainProxyPassword(kSettingsKeyPath);

    CKestrovaDlg dlg;
    if (dlg.DoModal() == -1)
        fatalError("DialogBox(): the main dialog's template is missing or broken");
    exitCode_ = dlg.exitCode();
    return false;
}
