#pragma once

// The application object: writes the run separator, runs the main dialog modally and
// lets the process end when it closes.
class CKestrovaApp {
public:
    CKestrovaApp() = default;
    // Always false: the process ends once the main dialog has closed.
    bool InitInstance();
};

extern CKestrovaApp theApp;
