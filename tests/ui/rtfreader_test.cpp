/*
 * Feeds RTF sources to readRtf and checks the text document it fills: first the bare text, then
 * character and paragraph formats, and last the positions after layout. The sources range from
 * single constructs through cut-off and oversized input to random bytes. A true result means the
 * input was taken as RTF, even when damaged, while false goes with an emptied document.
 */
#include "platform/rtf/rtfreader.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <gtest/gtest.h>

#include <random>
#include <string>

using platform::readRtf;

namespace {

// The document's text with one '\n' between paragraphs; line breaks stay U+2028.
std::string textOf(const QTextDocument& document)
{
    // toPlainText would turn line separators, paragraph separators and no-break spaces into
    // ordinary characters, and the cases could no longer tell a line break from a paragraph.
    QString text = document.toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return text.toStdString();
}

std::string read(std::string_view rtf)
{
    QTextDocument document;
    readRtf(rtf, document);
    return textOf(document);
}

// The character format of the first character of `needle`.
QTextCharFormat formatOf(const QTextDocument& document, const QString& needle)
{
    const QTextCursor found = document.find(needle);
    EXPECT_FALSE(found.isNull()) << needle.toStdString();
    QTextCursor cursor(const_cast<QTextDocument*>(&document));
    // charFormat describes the character before the cursor, so the cursor goes one past the
    // needle's first character.
    cursor.setPosition(found.selectionStart() + 1);
    return cursor.charFormat();
}

// A twip is 1/1440 inch: at 96 dots per inch, 720 twips give 48 pixels. The vertical resolution
// also serves for horizontal distances.
qreal pixels(int twips)
{
    return twips * QGuiApplication::primaryScreen()->logicalDotsPerInchY() / 1440.0;
}

TEST(RtfReader, ReadsTheTextOfEachConstruct)
{
    const struct {
        const char* what;
        std::string rtf;
        std::string text;
    } cases[] = {
        {"plain text", R"({\rtf1 Hello, world})", "Hello, world"},
        {"paragraphs; the closing \\par opens no empty one", R"({\rtf1 one\par two\par})", "one\ntwo"},
        {"an empty paragraph between two", R"({\rtf1 one\par\par two})", "one\n\ntwo"},
        {"line break and tab", R"({\rtf1 a\line b\tab c})", "a\u2028b\tc"},
        {"escaped characters", R"({\rtf1 \\ \{ \}})", "\\ { }"},
        {"line ends in the source are no text", "{\\rtf1 ab\r\ncd\nef}", "abcdef"},
        {"backslash before a line end is a paragraph", "{\\rtf1 ab\\\ncd}", "ab\ncd"},
        {"code page 1250 letters by \\'hh",
         R"({\rtf1\ansi\ansicpg1250 \'e8\'e6\'f0\'9a\'9e \'c8\'c6\'d0\'8a\'8e})", "čćđšž ČĆĐŠŽ"},
        {"code page 1250 letters as raw bytes", "{\\rtf1\\ansi\\ansicpg1250 \xe8\xe6\xf0\x9a\x9e}", "čćđšž"},
        {"\\'hh in the font's charset before the document's code page",
         R"({\rtf1\ansi\ansicpg1252{\fonttbl{\f0\fswiss\fcharset238 Arial;}{\f1\fcharset0 Arial;}}\f0\'e8\f1\'e8})",
         "čè"},
        {"\\ansi alone is code page 1252", R"({\rtf1\ansi \'e8\'80})", "è€"},
        {"\\u with its one-byte fallback", R"({\rtf1\u269?\u263?\u273?})", "čćđ"},
        {"\\u with a \\'hh fallback", R"({\rtf1\ansicpg1250\u353\'9a\u382\'9e})", "šž"},
        {"\\uc2 drops two fallback characters", R"({\rtf1\uc2\u268 CxD})", "ČD"},
        {"\\uc0 drops nothing", R"({\rtf1\uc0\u268 C})", "ČC"},
        {"\\uc ends with its group", R"({\rtf1{\uc2 a}\u352?b})", "aŠb"},
        {"a group ends the fallback early", R"({\rtf1\uc3\u352 ?{}bc})", "Šbc"},
        {"negative \\u for a surrogate pair", R"({\rtf1\u-10179?\u-8704?})", "\U0001F600"},
        {"named special characters",
         R"({\rtf1\~\_\emdash\endash\bullet\lquote\rquote\ldblquote\rdblquote})",
         "\u00a0\u2011\u2014\u2013\u2022\u2018\u2019\u201c\u201d"},
        {"optional hyphen", R"({\rtf1 a\-b})", "a\u00adb"},
        {"nested groups", R"({\rtf1 a{b{c{d}e}f}g})", "abcdefg"},
        {"a \\* destination is skipped with its groups",
         R"({\rtf1 a{\*\generator Writer {x} 1.0;}b{\*\unknown c{\*\d e}}f})", "abf"},
        {"non-text destinations are skipped",
         R"({\rtf1{\fonttbl{\f0 Arial;}}{\colortbl;\red1\green2\blue3;}{\stylesheet{\s0 Normal;}}{\info{\title T}{\author A}}x})",
         "x"},
        {"a picture in hex is skipped", R"({\rtf1 a{\pict\pngblip\picw10 89504e470d0a1a0a}b})", "ab"},
        {"\\bin data is skipped, braces and all", "{\\rtf1 a{\\pict\\bin4 {}}{}b}", "ab"},
        {"a field shows its result", R"({\rtf1{\field{\*\fldinst HYPERLINK "x"}{\fldrslt link}}})", "link"},
        {"hidden text", R"({\rtf1 a{\v hidden}b})", "ab"},
        {"unknown words are ignored with their parameter", R"({\rtf1 a\foo123 b\bar-5\baz c})", "abc"},
        {"table cells as tabs, rows as paragraphs", R"({\rtf1 a\cell b\cell\row c})", "a\tb\t\nc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(c.rtf), c.text) << c.what;
}

TEST(RtfReader, MalformedInputEndsCleanly)
{
    // Groups nested this deep lose their text, yet their braces must still be matched: "x" inside
    // them is left out, while "b" after the closing braces appears.
    const std::string deep(100000, '{');
    const std::string deepClosed(100000, '}');
    const struct {
        const char* what;
        std::string rtf;
        std::string text;
    } cases[] = {
        {"groups left open", R"({\rtf1 abc{\b def{\i ghi)", "abcdefghi"},
        {"a surplus '}' ends the document", R"({\rtf1 a{b}}}c{d})", "ab"},
        {"backslash as the last byte", "{\\rtf1 a\\", "a"},
        {"\\' as the last bytes", "{\\rtf1 a\\'", "a"},
        {"\\'h as the last bytes", "{\\rtf1 a\\'e", "a"},
        {"\\' with no hex digits", R"({\rtf1 a\'zzb})", "azzb"},
        {"a control word cut off", "{\\rtf1 a\\pa", "a"},
        {"\\u without a number", R"({\rtf1 a\u b})", "ab"},
        {"a huge font size", R"({\rtf1\fs99999999999999999999 a})", "a"},
        {"a huge negative indent", R"({\rtf1\li-99999999999999999999 a})", "a"},
        {"a huge \\uc stops at what is there", R"({\rtf1\uc99999999 \u65 bcd})", "A"},
        {"a huge \\bin skips to the end", R"({\rtf1 a\bin99999999999999 bcd})", "a"},
        {"a negative \\bin skips nothing", R"({\rtf1 a\bin-5 b})", "ab"},
        {"a 100000-letter control word", "{\\rtf1 a\\" + std::string(100000, 'b') + " c}", "ac"},
        {"100000 nested groups, closed", "{\\rtf1 a" + deep + "x" + deepClosed + "b}", "ab"},
        {"100000 nested groups, left open", "{\\rtf1 a" + deep + "x", "a"},
        {"a font table that never ends", R"({\rtf1{\fonttbl{\f0 Ari)", ""},
        {"zero bytes and control characters", std::string("{\\rtf1 a") + '\0' + "b\x01\x02" "c}", "abc"},
    };
    for (const auto& c : cases) {
        QTextDocument document;
        EXPECT_TRUE(readRtf(c.rtf, document)) << c.what;
        EXPECT_EQ(textOf(document), c.text) << c.what;
    }
}

TEST(RtfReader, OnlyTheGivenBytesAreRead)
{
    const std::string buffer = R"({\rtf1 first\par last\par NOT THIS})";
    // The view stops before "\par NOT", so it has neither a closing brace nor a terminating zero,
    // and reading too far would bring "NOT THIS" into the text.
    const std::string_view given(buffer.data(), buffer.find("\\par NOT"));
    EXPECT_EQ(read(given), "first\nlast");
}

TEST(RtfReader, WhatIsNotRtfLeavesTheDocumentEmpty)
{
    for (const std::string& input : {std::string(), std::string("plain text"), std::string("{\\rt"),
                                     std::string("\xef\xbb\xbf{\\rtf1 bom}")}) {
        QTextDocument document;
        // Filled first, so that an empty document afterwards proves readRtf clears it even when it
        // refuses the input.
        document.setPlainText(QStringLiteral("old content"));
        EXPECT_FALSE(readRtf(input, document)) << input;
        EXPECT_TRUE(document.isEmpty()) << input;
    }
}

TEST(RtfReader, RandomBytesAndTokensNeverHangOrCrash)
{
    const char* tokens[] = {"{", "}", "\\", "\\'", "\\'e8", "\\u", "\\u-1", "\\uc5 ", "\\bin", "\\bin3 ",
                            "\\par", "\\pard", "\\tx", "\\fonttbl", "\\colortbl", "\\*", "\\f", "\\fs",
                            "\\cf", "\\red", ";", "a", " ", "\xff", "\r\n", "\\li-", "99999999999"};
    // The standard defines the sequence of mt19937, so a fixed seed gives the same inputs in each
    // run and a failure can be repeated. Modulo keeps it so, whereas the library's distributions
    // may differ between implementations.
    std::mt19937 random(20250303);
    for (int round = 0; round < 1000; ++round) {
        std::string rtf = "{\\rtf1";
        const int length = int(random() % 400);
        for (int i = 0; i < length; ++i) {
            // About one piece in four is a raw byte and the rest are tokens; bytes alone would
            // rarely form control words or groups.
            if (random() % 4 == 0)
                rtf += char(random() % 256);
            else
                rtf += tokens[random() % std::size(tokens)];
        }
        QTextDocument document;
        EXPECT_TRUE(readRtf(rtf, document));
    }
}

TEST(RtfReader, CharacterFormatsFollowTheGroupsAndTables)
{
    QTextDocument document;
    // \fs counts half points, so \fs20 is 10 pt and \fs32 is 16 pt. The colour table opens with an
    // empty entry, which is number 0, so \cf1 is red and \cf2 is blue. \deff0 makes font 0 apply
    // to text with no \f before it.
    ASSERT_TRUE(readRtf(R"({\rtf1\ansi\deff0{\fonttbl{\f0\froman Times New Roman;}{\f1\fswiss\fcharset238 Arial;}})"
                        R"({\colortbl;\red255\green0\blue0;\red0\green0\blue255;})"
                        R"(\fs20 plain {\b bold}{\i italic}{\ul under\ulnone over}{\strike struck})"
                        R"({\f1\fs32 big}{\cf1 red}{\cf2 blue}{\cf9 unknown}\cf0 auto{\super up}\b0 end})",
                        document));
    const QTextCharFormat plain = formatOf(document, "plain");
    EXPECT_EQ(plain.fontFamilies().toStringList(), QStringList{"Times New Roman"});
    EXPECT_EQ(plain.fontStyleHint(), QFont::Serif);
    EXPECT_EQ(plain.fontPointSize(), 10.0);
    EXPECT_EQ(plain.fontWeight(), QFont::Normal);
    // The property must be absent rather than black, so that the text follows the palette's text
    // colour.
    EXPECT_FALSE(plain.hasProperty(QTextFormat::ForegroundBrush));

    EXPECT_EQ(formatOf(document, "bold").fontWeight(), QFont::Bold);
    const QTextCharFormat italic = formatOf(document, "italic");
    EXPECT_TRUE(italic.fontItalic());
    EXPECT_EQ(italic.fontWeight(), QFont::Normal) << "bold ended with its group";
    EXPECT_TRUE(formatOf(document, "under").fontUnderline());
    EXPECT_FALSE(formatOf(document, "over").fontUnderline());
    EXPECT_TRUE(formatOf(document, "struck").fontStrikeOut());

    const QTextCharFormat big = formatOf(document, "big");
    EXPECT_EQ(big.fontFamilies().toStringList(), QStringList{"Arial"});
    EXPECT_EQ(big.fontStyleHint(), QFont::SansSerif);
    EXPECT_EQ(big.fontPointSize(), 16.0);

    EXPECT_EQ(formatOf(document, "red").foreground().color(), QColor(255, 0, 0));
    EXPECT_EQ(formatOf(document, "blue").foreground().color(), QColor(0, 0, 255));
    // Number 9 lies past the end of the table and sets no colour, the same outcome as \cf0.
    EXPECT_FALSE(formatOf(document, "unknown").hasProperty(QTextFormat::ForegroundBrush));
    EXPECT_FALSE(formatOf(document, "auto").hasProperty(QTextFormat::ForegroundBrush));
    EXPECT_EQ(formatOf(document, "up").verticalAlignment(), QTextCharFormat::AlignSuperScript);
    EXPECT_EQ(formatOf(document, "end").fontPointSize(), 10.0);
}

TEST(RtfReader, FontTableWithoutInnerGroupsAndEncodedNames)
{
    QTextDocument document;
    // Semicolons alone divide the entries here, with \f0 and \f1 starting them. The \'8a in the
    // second name has to be decoded to "Š" like any text byte.
    ASSERT_TRUE(readRtf(R"({\rtf1\ansicpg1250{\fonttbl\f0\fnil Helvetica;\f1\fcharset238 Tahoma \'8aK;}\f1 x\f0 y})",
                        document));
    EXPECT_EQ(formatOf(document, "x").fontFamilies().toStringList(), QStringList{"Tahoma ŠK"});
    EXPECT_EQ(formatOf(document, "y").fontFamilies().toStringList(), QStringList{"Helvetica"});
}

TEST(RtfReader, ParagraphFormatsBelongToTheParagraphTheyEnd)
{
    QTextDocument document;
    // A paragraph takes the properties in force at its \par, and \pard resets them. Each line of
    // the source gives one paragraph, except the one with the group, which gives two: nine in all.
    ASSERT_TRUE(readRtf(R"({\rtf1\pard\qc centred\par)"
                        R"(\pard\qr\li720\ri360\fi-360\sb240\sa120 right\par)"
                        R"(\pard\qj\sl360\slmult1 justified\par)"
                        R"(\pard\sl-300\slmult0 exactly\par)"
                        R"(\pard\tx1440\tqr\tx2880 a\tab b\tab c\par)"
                        R"(\pard\fi-284\li567 1.\tab hanging\par )"
                        R"(a{\qc b\par}c\par )"
                        R"(\pard\qr last})",
                        document));
    ASSERT_EQ(document.blockCount(), 9) << textOf(document);

    auto block = [&](int i) { return document.findBlockByNumber(i).blockFormat(); };
    EXPECT_EQ(block(0).alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);

    const QTextBlockFormat right = block(1);
    EXPECT_EQ(right.alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
    EXPECT_DOUBLE_EQ(right.leftMargin(), pixels(720));
    EXPECT_DOUBLE_EQ(right.rightMargin(), pixels(360));
    EXPECT_DOUBLE_EQ(right.textIndent(), -pixels(360));
    EXPECT_DOUBLE_EQ(right.topMargin(), pixels(240));
    EXPECT_DOUBLE_EQ(right.bottomMargin(), pixels(120));

    EXPECT_EQ(block(2).alignment() & Qt::AlignHorizontal_Mask, Qt::AlignJustify);
    EXPECT_EQ(block(2).lineHeightType(), QTextBlockFormat::ProportionalHeight);
    // With \slmult1 the spacing counts in 240ths of a line: 360 / 240 = 1.5, or 150 percent.
    EXPECT_DOUBLE_EQ(block(2).lineHeight(), 150.0);
    EXPECT_EQ(block(3).lineHeightType(), QTextBlockFormat::FixedHeight);
    // The minus sign in \sl-300 asks for an exact height of 300 twips, which is 20 pixels at 96
    // dots per inch.
    EXPECT_DOUBLE_EQ(block(3).lineHeight(), pixels(300));

    // \tqr affects just the \tx that follows it, so the stop at 1440 stays a left one.
    const QList<QTextOption::Tab> tabs = block(4).tabPositions();
    ASSERT_EQ(tabs.size(), 2);
    EXPECT_DOUBLE_EQ(tabs[0].position, pixels(1440));
    EXPECT_EQ(tabs[0].type, QTextOption::LeftTab);
    EXPECT_DOUBLE_EQ(tabs[1].position, pixels(2880));
    EXPECT_EQ(tabs[1].type, QTextOption::RightTab);

    // A hanging first line reaches the left indent at its tab.
    const QList<QTextOption::Tab> hanging = block(5).tabPositions();
    ASSERT_EQ(hanging.size(), 1);
    // Tab positions count from where the first line starts. With \li567 and \fi-284 that is 283,
    // and 283 + 284 = 567, the left indent.
    EXPECT_DOUBLE_EQ(hanging[0].position, pixels(284));

    // The paragraph ended inside the group takes the group's alignment; the next one does not.
    EXPECT_EQ(document.findBlockByNumber(6).text(), "ab");
    // The "a" stands before the group, yet it is centred as well, because the \par that ends its
    // paragraph lies inside the group.
    EXPECT_EQ(block(6).alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    EXPECT_EQ(block(7).alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
    EXPECT_EQ(document.findBlockByNumber(8).text(), "last");
    // No \par follows "last"; the end of the document closes the paragraph with \qr still in
    // force.
    EXPECT_EQ(block(8).alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
}

TEST(RtfReader, TabsLandOnTheirStopsAndHangingLinesLineUp)
{
    QTextDocument document;
    std::string words;
    // Forty words at a width of 300 pixels make the second paragraph wrap, which gives the further
    // line that the first one is compared with.
    for (int i = 0; i < 40; ++i)
        words += " word";
    ASSERT_TRUE(readRtf(R"({\rtf1\pard\tx1440 a\tab b\par\pard\fi-360\li720 1.\tab)" + words + "}", document));
    document.setTextWidth(300);
    document.size(); // lays the document out

    // The line holds "a", a tab and "b", so index 2 is where "b" starts: 96 pixels from the line's
    // start at 96 dots per inch. One pixel of tolerance allows for rounding in the layout.
    const QTextLine tabbed = document.firstBlock().layout()->lineAt(0);
    EXPECT_NEAR(tabbed.cursorToX(2) - tabbed.cursorToX(0), pixels(1440), 1.0);

    // The text after "1." and its tab starts where the paragraph's further lines start.
    const QTextLayout* list = document.lastBlock().layout();
    ASSERT_GT(list->lineCount(), 1);
    const QTextLine second = list->lineAt(1);
    // Index 3 is the first character after "1." and the tab. It must meet the left indent of 720
    // twips, where the wrapped lines begin.
    EXPECT_NEAR(list->lineAt(0).cursorToX(3), second.cursorToX(second.textStart()), 1.0);
    // The number itself hangs to the left of the other lines, at 720 - 360 = 360 twips.
    EXPECT_LT(list->lineAt(0).cursorToX(0), second.cursorToX(second.textStart()));
}

} // namespace
