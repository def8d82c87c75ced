#pragma once

namespace platform {

// The Windows code page of an RTF font's \fcharset, or 0 when the charset names none of its
// own (the document's code page applies then).
int codePageOfCharset(int charset);

// One byte of a single-byte Windows code page as a UTF-16 code unit. Code pages 1250
// (Central European) and 1252 (Western) are known; any other reads as 1252. Bytes the code
// page leaves undefined come out as U+FFFD.
char16_t codePageChar(int codePage, unsigned char byte);

} // namespace platform
