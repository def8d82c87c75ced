// The RTF reader behind the manual: any bytes into a text document, which is then laid out
// as the manual's control shows it.
#include "fuzzapp.h"
#include "platform/rtf/rtfreader.h"

#include <QTextDocument>

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ensureFuzzApplication();
    QTextDocument document;
    platform::readRtf(std::string_view(reinterpret_cast<const char*>(data), size), document);
    document.setTextWidth(400);
    document.size();
    document.toPlainText();
    return 0;
}
