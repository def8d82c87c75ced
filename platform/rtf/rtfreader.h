#pragma once

#include <string_view>

class QTextDocument;

namespace platform {

// Stands for the rich edit control's RTF import: replaces the content of `document` with the
// RTF document held in exactly the bytes of `rtf` (no terminating zero is looked for, and
// nothing past the last byte is read).
//
// Understood: groups; font and colour tables; \ansicpg, \fcharset and \'hh in code page
// 1250 or 1252; \uN with \ucN fallbacks; paragraphs with alignment, indents, spacing and
// tab stops; bold, italic, underline, strike-through, font, size and colour; tabs, line
// breaks and the named special characters. \* destinations, pictures, objects, headers,
// footers and other non-text destinations are skipped, unknown control words ignored.
//
// Any input ends cleanly: groups left open end with the bytes, a surplus '}' ends the
// document, numbers are clamped, and groups nested deeper than the reader keeps are skipped.
// Returns false, leaving the document empty, when the bytes do not begin with "{\rtf".
bool readRtf(std::string_view rtf, QTextDocument& document);

} // namespace platform
