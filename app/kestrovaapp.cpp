#include "app/kestrovaapp.h"

#include "app/kestrovadlg.h"
#include "diag/trace.h"
#include "res/resources.h"

CKestrovaApp theApp;

bool CKestrovaApp::InitInstance()
{
    traceLog("---------- Application entry ---------");
    initResources();

    CKestrovaDlg dlg;
    dlg.DoModal();
    return false;
}
