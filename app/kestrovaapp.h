#pragma once

// The application object: writes the run separator, runs the main dialog modally and
// lets the process end when it closes.
class CKestrovaApp {
public:
    CKestrovaApp() = default;
    // Always false: the process ends once the main dialog has closed.
    bool InitInstance();
    // What the process ends with: the main dialog's exit code.
    int exitCode() const { return exitCode_; }

private:
    int exitCode_ = 0;
};

extern CKestrovaApp theApp;
