// The rich edit's markup reader: any text with "${link:...}" and "${bold:...}" runs, twice
// into one control (it appends). One control serves every input, emptied in between: making a
// widget costs more than reading the text.
#include "fuzzapp.h"
#include "ui/richeditexctrl.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ensureFuzzApplication();
    const std::string text(reinterpret_cast<const char*>(data), size);
    static CRichEditExCtrl* control = [] {
        auto* made = new CRichEditExCtrl;
        made->EnableLinkNotify();
        return made;
    }();
    control->clear();
    control->SetMarkupText(text);
    control->SetMarkupText(text);
    control->toPlainText();
    return 0;
}
