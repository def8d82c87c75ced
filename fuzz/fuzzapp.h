#pragma once

// The one QApplication of a fuzzer that needs widgets or text documents, on Qt's offscreen
// platform so that it runs without a display. Made at the first call.
void ensureFuzzApplication();
