/*
 * Turns RTF text into the formatted content of a QTextDocument in a single pass over the bytes.
 * Reader::run splits the input into braces, control words, control symbols and text bytes; braces
 * save and restore a GroupState, control words change it, and text goes wherever the current
 * destination leads. Characters gather in a pending run until their formatting changes or the
 * paragraph ends, and only then reach the document. Fonts and colours live outside the groups, so
 * their tables have to be read before the text that refers to them. Unknown words are ignored, and
 * truncated input yields what was read so far.
 */
#include "platform/rtf/rtfreader.h"

#include "platform/rtf/codepage.h"

#include <QColor>
#include <QGuiApplication>
#include <QList>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

// Groups deeper than this are read for their braces only; RTF writers nest a few levels.
constexpr std::size_t kMaxDepth = 256;
// Word keeps at most 64 tab stops per paragraph.
constexpr int kMaxTabStops = 64;
// Longest control word the RTF syntax allows; longer ones cannot be known words.
constexpr std::size_t kMaxWordLength = 32;
// Twips limits: 22 inches, the largest page Word lays out.
constexpr int kMaxTwips = 31680;

// Where the content of the current group goes. It is part of GroupState, so the closing brace of a
// font table or a skipped group brings the outer destination back by itself.
enum class Destination { Text, Skip, FontTable, ColorTable };

// The formatting of a run of text. The initial values are also what \plain returns to; 24
// half-points are 12 points. The comparison lets appendChar tell whether a character continues the
// pending run.
struct CharacterState {
    int font = -1; // -1: the document's default font
    int halfPoints = 24;
    int color = 0; // index into the colour table; 0 is the automatic colour
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;
    bool hidden = false;
    QTextCharFormat::VerticalAlignment vertical = QTextCharFormat::AlignNormal;

    bool operator==(const CharacterState&) const = default;
};

struct TabStop {
    int twips = 0;
    QTextOption::TabType type = QTextOption::LeftTab;
};

// The formatting of a paragraph, which \pard resets and \par does not, so it carries over to the
// next paragraph. The sign of lineSpacing matters: without lineMultiple, a positive value is a
// minimum height and a negative one a fixed height. nextTabType holds for one \tx only.
struct ParagraphState {
    Qt::Alignment alignment = Qt::AlignLeft;
    int leftIndent = 0; // twips, like the rest
    int rightIndent = 0;
    int firstIndent = 0;
    int spaceBefore = 0;
    int spaceAfter = 0;
    int lineSpacing = 0; // 0: single
    bool lineMultiple = false;
    QTextOption::TabType nextTabType = QTextOption::LeftTab;
    std::vector<TabStop> tabs;
};

// Everything an opening brace saves and the matching closing brace restores. Whatever must outlast
// a group, such as the fonts, the colours and the document's code page, is kept in Reader instead.
struct GroupState {
    Destination destination = Destination::Text;
    CharacterState character;
    ParagraphState paragraph;
    int unicodeSkip = 1; // \ucN: bytes of fallback after each \uN
};

struct Font {
    QString name;
    int codePage = 0; // 0: the document's
    QFont::StyleHint hint = QFont::AnyStyle;
};

enum class Word {
    // document
    Ansi, Mac, Pc, Pca, AnsiCodePage, DefaultFont, UnicodeSkip, Unicode, Binary,
    // destinations
    FontTable, ColorTable, SkipDestination,
    // font table
    FontCharset, FontCodePage, FamilyNil, FamilyRoman, FamilySwiss, FamilyModern, FamilyScript,
    FamilyDecor, FamilyTech,
    // colour table
    Red, Green, Blue,
    // characters
    Plain, Bold, Italic, Underline, UnderlineNone, Strike, Hidden, FontNumber, FontSize, Color,
    Super, Sub, NoSuperSub,
    // paragraphs
    ParagraphDefaults, Paragraph, Line, Tab, Cell, Row, AlignLeft, AlignRight, AlignCenter,
    AlignJustify, LeftIndent, RightIndent, FirstIndent, SpaceBefore, SpaceAfter, LineSpacing,
    LineMultiple, TabPosition, TabRight, TabCenter, TabDecimal,
    // special characters
    EmDash, EnDash, Bullet, LeftQuote, RightQuote, LeftDoubleQuote, RightDoubleQuote, EmSpace,
    EnSpace, QuarterEmSpace, ZeroWidthJoiner, ZeroWidthNonJoiner, LeftToRightMark, RightToLeftMark,
};

// Maps control words to what the reader does with them; several spellings may share one meaning.
// The table is built on the first call, and its keys are views of string literals, so they stay
// valid. emplace keeps an entry that is already there, so the list of skipped destinations cannot
// override a known word.
const std::unordered_map<std::string_view, Word>& words()
{
    static const std::unordered_map<std::string_view, Word> table = [] {
        std::unordered_map<std::string_view, Word> t{
            {"ansi", Word::Ansi}, {"mac", Word::Mac}, {"pc", Word::Pc}, {"pca", Word::Pca},
            {"ansicpg", Word::AnsiCodePage}, {"deff", Word::DefaultFont}, {"uc", Word::UnicodeSkip},
            {"u", Word::Unicode}, {"bin", Word::Binary},
            {"fonttbl", Word::FontTable}, {"colortbl", Word::ColorTable},
            {"fcharset", Word::FontCharset}, {"cpg", Word::FontCodePage}, {"fnil", Word::FamilyNil},
            {"froman", Word::FamilyRoman}, {"fswiss", Word::FamilySwiss}, {"fmodern", Word::FamilyModern},
            {"fscript", Word::FamilyScript}, {"fdecor", Word::FamilyDecor}, {"ftech", Word::FamilyTech},
            {"red", Word::Red}, {"green", Word::Green}, {"blue", Word::Blue},
            {"plain", Word::Plain}, {"b", Word::Bold}, {"i", Word::Italic}, {"ul", Word::Underline},
            {"uld", Word::Underline}, {"uldb", Word::Underline}, {"ulw", Word::Underline},
            {"ulth", Word::Underline}, {"uldash", Word::Underline}, {"ulwave", Word::Underline},
            {"ulnone", Word::UnderlineNone}, {"strike", Word::Strike}, {"striked", Word::Strike},
            {"v", Word::Hidden}, {"f", Word::FontNumber}, {"fs", Word::FontSize}, {"cf", Word::Color},
            {"super", Word::Super}, {"sub", Word::Sub}, {"nosupersub", Word::NoSuperSub},
            {"pard", Word::ParagraphDefaults}, {"par", Word::Paragraph}, {"sect", Word::Paragraph},
            {"page", Word::Paragraph}, {"line", Word::Line}, {"tab", Word::Tab}, {"cell", Word::Cell},
            {"nestcell", Word::Cell}, {"row", Word::Row}, {"nestrow", Word::Row},
            {"ql", Word::AlignLeft}, {"qr", Word::AlignRight}, {"qc", Word::AlignCenter},
            {"qj", Word::AlignJustify}, {"li", Word::LeftIndent}, {"lin", Word::LeftIndent},
            {"ri", Word::RightIndent}, {"rin", Word::RightIndent}, {"fi", Word::FirstIndent},
            {"sb", Word::SpaceBefore}, {"sa", Word::SpaceAfter}, {"sl", Word::LineSpacing},
            {"slmult", Word::LineMultiple}, {"tx", Word::TabPosition}, {"tqr", Word::TabRight},
            {"tqc", Word::TabCenter}, {"tqdec", Word::TabDecimal},
            {"emdash", Word::EmDash}, {"endash", Word::EnDash}, {"bullet", Word::Bullet},
            {"lquote", Word::LeftQuote}, {"rquote", Word::RightQuote},
            {"ldblquote", Word::LeftDoubleQuote}, {"rdblquote", Word::RightDoubleQuote},
            {"emspace", Word::EmSpace}, {"enspace", Word::EnSpace}, {"qmspace", Word::QuarterEmSpace},
            {"zwj", Word::ZeroWidthJoiner}, {"zwnj", Word::ZeroWidthNonJoiner},
            {"ltrmark", Word::LeftToRightMark}, {"rtlmark", Word::RightToLeftMark},
        };
        // Destinations whose content is not text, also when a writer leaves out the \*.
        for (std::string_view skipped :
             {"stylesheet", "info", "pict", "object", "header", "headerl", "headerr", "headerf", "footer",
              "footerl", "footerr", "footerf", "footnote", "annotation", "atnid", "atnauthor", "fldinst",
              "pn", "listtable", "listoverridetable", "revtbl", "rsidtbl", "filetbl", "pgdsctbl", "xe",
              "tc", "txe", "rxe", "template", "ftnsep", "ftnsepc", "ftncn", "aftnsep", "aftnsepc",
              "aftncn", "nonshppict", "bkmkstart", "bkmkend", "themedata", "colorschememapping",
              "latentstyles", "datastore", "xmlnstbl", "generator", "title", "subject", "author",
              "operator", "keywords", "comment", "doccomm", "company", "category", "manager",
              "creatim", "revtim", "printim", "buptim"})
            t.emplace(skipped, Word::SkipDestination);
        return t;
    }();
    return table;
}

// Both cases count as letters, so a word is read to its end, but the table holds lower-case names
// only and a word such as \PAR is ignored.
bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Besides keeping the layout sensible, the limits keep the sums in blockFormat far from integer
// overflow. A `low` of 0 serves values that may not be negative, such as spacing and tab
// positions.
int clampTwips(int twips, int low = -kMaxTwips)
{
    return std::clamp(twips, low, kMaxTwips);
}

// The state of one pass over the input; run() is meant to be called once. The reader keeps
// pointers into the RTF text and a cursor on the document, so both have to outlive it.
class Reader {
public:
    Reader(std::string_view rtf, QTextDocument& document)
        : p_(rtf.data()), end_(rtf.data() + rtf.size()), cursor_(&document)
    {
        // Without a GUI application there is no screen to ask, and 96 dots per inch are assumed.
        const QScreen* screen = qGuiApp ? QGuiApplication::primaryScreen() : nullptr;
        dpi_ = screen ? screen->logicalDotsPerInchY() : 96.0;
    }

    void run();

private:
    bool atEnd() const { return p_ >= end_; }
    // Callers still have to move past the syntax of what they skip; this only says that it has no
    // effect.
    bool skipping() const { return overflow_ > 0 || state_.destination == Destination::Skip; }

    void openGroup();
    bool closeGroup(); // false when the document ends
    void controlWord();
    void controlSymbol(char c);
    void applyWord(Word word, bool hasParameter, int parameter);
    void hexByte();
    void textByte(unsigned char byte);
    void appendByte(unsigned char byte);
    void appendChar(char16_t c);
    void skipBinary(int count);
    bool consumeFallback();

    void flush();
    void endParagraph();
    void finish();
    void commitFont();
    void commitColor();

    int codePage() const;
    QTextCharFormat charFormat(const CharacterState& c) const;
    QTextBlockFormat blockFormat(const ParagraphState& p) const;
    // An inch has 1440 twips, so at 96 dots per inch 720 twips become 48 pixels.
    qreal pixels(int twips) const { return twips * dpi_ / 1440.0; }

    const char* p_;
    const char* end_;
    QTextCursor cursor_;
    qreal dpi_ = 96.0;

    GroupState state_;
    // The states to return to, one for each open group up to kMaxDepth. The current state is in
    // state_ and not on the stack.
    std::vector<GroupState> stack_;
    std::size_t overflow_ = 0; // open groups beyond kMaxDepth
    int fallbackLeft_ = 0;     // fallback bytes still to drop after \uN

    int documentCodePage_ = 1252;
    int defaultFont_ = 0;
    std::map<int, Font> fonts_;
    int fontNumber_ = -1; // the font table entry being read
    Font font_;
    // An entry's position is its \cf number, and an empty entry means the automatic colour.
    std::vector<std::optional<QColor>> colors_;
    int red_ = 0, green_ = 0, blue_ = 0;
    bool colorGiven_ = false;

    // Text not yet in the document, all of it formatted as pendingState_.
    QString pending_;
    CharacterState pendingState_;
    // Set by endParagraph and cleared by the next character that is kept, so finish() can tell
    // whether the last block was opened by a closing \par alone.
    bool endedWithParagraph_ = false;
};

void Reader::run()
{
    // The first byte opens the root group.
    ++p_;
    openGroup();
    while (!atEnd()) {
        const char c = *p_++;
        if (c == '{') {
            fallbackLeft_ = 0;
            openGroup();
        } else if (c == '}') {
            fallbackLeft_ = 0;
            if (!closeGroup())
                break;
        } else if (c == '\\') {
            if (atEnd())
                break;
            if (isLetter(*p_))
                controlWord();
            else
                controlSymbol(*p_++);
        } else {
            textByte(static_cast<unsigned char>(c));
        }
    }
    finish();
}

void Reader::openGroup()
{
    // Groups past the limit are only counted. Their closing braces then lower the count first,
    // which keeps the stack in step with the braces of the outer groups.
    if (stack_.size() >= kMaxDepth) {
        ++overflow_;
        return;
    }
    stack_.push_back(state_);
}

bool Reader::closeGroup()
{
    if (overflow_ > 0) {
        --overflow_;
        return true;
    }
    // An entry may end with its group instead of a semicolon. If the semicolon did come,
    // fontNumber_ is -1 by now and this stores nothing.
    if (state_.destination == Destination::FontTable)
        commitFont();
    // The root group ends the document; its state stays for the paragraph it leaves open.
    if (stack_.size() <= 1)
        return false;
    state_ = stack_.back();
    stack_.pop_back();
    return true;
}

void Reader::controlWord()
{
    const char* start = p_;
    while (!atEnd() && isLetter(*p_))
        ++p_;
    const std::size_t length = std::size_t(p_ - start);

    bool hasParameter = false;
    long long value = 0;
    bool negative = false;
    // A hyphen belongs to the number only if a digit follows; otherwise it is text after the word.
    if (!atEnd() && *p_ == '-' && p_ + 1 < end_ && isDigit(p_[1])) {
        negative = true;
        ++p_;
    }
    while (!atEnd() && isDigit(*p_)) {
        hasParameter = true;
        // Once the value exceeds INT_MAX, further digits are read but not added, so the long long
        // cannot overflow. A number such as 99999999999 ends up clamped to INT_MAX.
        if (value <= INT_MAX)
            value = value * 10 + (*p_ - '0');
        ++p_;
    }
    // One space ends the word and belongs to it; a second space is text.
    if (!atEnd() && *p_ == ' ')
        ++p_;
    // The lower bound is one above INT_MIN, so the parameter can be negated without overflow.
    const int parameter = int(std::clamp(negative ? -value : value, (long long)INT_MIN + 1, (long long)INT_MAX));

    const std::string_view name(start, length);
    // \bin's data must be stepped over whatever the destination, or its bytes would be read as RTF.
    if (name == "bin") {
        skipBinary(hasParameter ? parameter : 0);
        return;
    }
    // A whole control word counts as one fallback character, whatever its length, and has no
    // effect then.
    if (consumeFallback() || overflow_ > 0)
        return;
    if (length > kMaxWordLength)
        return;
    const auto it = words().find(name);
    if (it == words().end())
        return;
    applyWord(it->second, hasParameter, parameter);
}

void Reader::controlSymbol(char c)
{
    // This comes before the test for skipping, because the hex digits have to be consumed even
    // where the escape itself is dropped.
    if (c == '\'') {
        hexByte();
        return;
    }
    if (c == '*') {
        // An ignorable destination: its content is for readers that know it.
        if (overflow_ == 0)
            state_.destination = Destination::Skip;
        return;
    }
    if (consumeFallback() || skipping())
        return;
    switch (c) {
    case '\\':
    case '{':
    case '}':
        textByte(static_cast<unsigned char>(c));
        break;
    case '~':
        appendChar(0x00a0);
        break;
    case '-':
        appendChar(0x00ad);
        break;
    case '_':
        appendChar(0x2011);
        break;
    // A backslash before a line break means \par. With CR LF the CR ends the paragraph, and
    // textByte drops the LF that follows.
    case '\n':
    case '\r':
        if (state_.destination == Destination::Text)
            endParagraph();
        break;
    default:
        break;
    }
}

void Reader::hexByte()
{
    // Up to two hex digits; an escape with fewer is dropped with the digit it has.
    int value = 0;
    int digits = 0;
    while (digits < 2 && !atEnd() && hexValue(*p_) >= 0) {
        value = value * 16 + hexValue(*p_++);
        ++digits;
    }
    // \'e9 gives 14 * 16 + 9 = 233. The complete escape counts as one fallback character.
    if (digits < 2 || consumeFallback() || skipping())
        return;
    appendByte(static_cast<unsigned char>(value));
}

void Reader::textByte(unsigned char byte)
{
    if (skipping())
        return;
    // Line breaks in the source are not text, and they are dropped before the fallback is counted,
    // so they do not use it up.
    if (byte == '\r' || byte == '\n')
        return;
    if (consumeFallback())
        return;
    if (byte == '\t') {
        appendChar(u'\t');
        return;
    }
    appendByte(byte);
}

// A byte of text in the code page of the current font.
void Reader::appendByte(unsigned char byte)
{
    switch (state_.destination) {
    case Destination::Text:
        appendChar(codePageChar(codePage(), byte));
        break;
    case Destination::FontTable:
        // The name is decoded with the entry's own code page if \fcharset or \cpg has set one
        // before the name, and with the document's otherwise.
        if (byte == ';')
            commitFont();
        else
            font_.name += QChar(codePageChar(font_.codePage ? font_.codePage : documentCodePage_, byte));
        break;
    case Destination::ColorTable:
        // Colours are given by control words, so the semicolon is the one text byte that matters
        // here.
        if (byte == ';')
            commitColor();
        break;
    case Destination::Skip:
        break;
    }
}

void Reader::appendChar(char16_t c)
{
    if (state_.destination == Destination::FontTable) {
        font_.name += QChar(c);
        return;
    }
    if (state_.destination != Destination::Text || state_.character.hidden)
        return;
    // Control characters and the code points QTextDocument keeps for its own structure
    // (paragraph separator, frame marks, object replacement) do not come in as text.
    if (c < 0x20 && c != u'\t')
        return;
    if (c == 0x2029 || c == 0xfdd0 || c == 0xfdd1 || c == 0xfffc)
        c = 0xfffd;
    // A run has a single format, so a character formatted differently first sends the old run to
    // the document. In "ab\b c" the c causes "ab" to be inserted before it starts a bold run.
    if (!pending_.isEmpty() && !(pendingState_ == state_.character))
        flush();
    if (pending_.isEmpty())
        pendingState_ = state_.character;
    pending_ += QChar(c);
    endedWithParagraph_ = false;
}

void Reader::skipBinary(int count)
{
    // A count larger than the rest of the input stops at its end, and a negative one skips
    // nothing.
    const std::ptrdiff_t left = end_ - p_;
    p_ += std::clamp<std::ptrdiff_t>(count, 0, left);
}

// After \uN the next \ucN characters are the fallback for readers without Unicode.
bool Reader::consumeFallback()
{
    if (fallbackLeft_ <= 0)
        return false;
    --fallbackLeft_;
    return true;
}

void Reader::applyWord(Word word, bool hasParameter, int parameter)
{
    CharacterState& ch = state_.character;
    ParagraphState& para = state_.paragraph;
    // Switches are on without a number or with one other than 0: \b and \b1 turn bold on, \b0
    // turns it off.
    const bool on = !hasParameter || parameter != 0;

    // Words that matter in the tables or everywhere.
    switch (word) {
    case Word::Ansi:
        documentCodePage_ = 1252;
        return;
    case Word::Mac:
        documentCodePage_ = 10000;
        return;
    case Word::Pc:
        documentCodePage_ = 437;
        return;
    case Word::Pca:
        documentCodePage_ = 850;
        return;
    case Word::AnsiCodePage:
        if (hasParameter && parameter > 0)
            documentCodePage_ = parameter;
        return;
    case Word::DefaultFont:
        defaultFont_ = parameter;
        return;
    // The cap keeps a very large count from swallowing long stretches of text.
    case Word::UnicodeSkip:
        state_.unicodeSkip = std::clamp(parameter, 0, 16);
        return;
    case Word::SkipDestination:
        state_.destination = Destination::Skip;
        return;
    // Fonts read earlier are kept, and a new entry replaces one of the same number. A fontNumber_
    // of -1 means that no entry has begun.
    case Word::FontTable:
        state_.destination = Destination::FontTable;
        fontNumber_ = -1;
        font_ = Font();
        return;
    case Word::ColorTable:
        state_.destination = Destination::ColorTable;
        colors_.clear();
        red_ = green_ = blue_ = 0;
        colorGiven_ = false;
        return;
    default:
        break;
    }

    // Formatting inside a skipped group can be ignored, since the closing brace would undo it
    // anyway.
    if (state_.destination == Destination::Skip)
        return;

    if (state_.destination == Destination::FontTable) {
        switch (word) {
        case Word::FontNumber:
            // Tables without inner groups start the next font with its \f.
            if (fontNumber_ >= 0 && !font_.name.trimmed().isEmpty())
                commitFont();
            fontNumber_ = parameter;
            font_ = Font();
            break;
        // A charset without a code page of its own gives 0, which leaves the choice to the
        // document. \cpg writes the same field, so the later of the two wins.
        case Word::FontCharset:
            font_.codePage = codePageOfCharset(parameter);
            break;
        case Word::FontCodePage:
            if (parameter > 0)
                font_.codePage = parameter;
            break;
        case Word::FamilyRoman:
            font_.hint = QFont::Serif;
            break;
        case Word::FamilySwiss:
            font_.hint = QFont::SansSerif;
            break;
        case Word::FamilyModern:
            font_.hint = QFont::TypeWriter;
            break;
        case Word::FamilyScript:
            font_.hint = QFont::Cursive;
            break;
        case Word::FamilyDecor:
            font_.hint = QFont::Decorative;
            break;
        case Word::FamilyNil:
        case Word::FamilyTech:
            font_.hint = QFont::AnyStyle;
            break;
        case Word::Unicode:
            if (hasParameter) {
                appendChar(char16_t(parameter & 0xffff));
                fallbackLeft_ = state_.unicodeSkip;
            }
            break;
        default:
            break;
        }
        return;
    }

    if (state_.destination == Destination::ColorTable) {
        // QColor takes components from 0 to 255 only.
        const int component = std::clamp(parameter, 0, 255);
        switch (word) {
        case Word::Red:
            red_ = component;
            colorGiven_ = true;
            break;
        case Word::Green:
            green_ = component;
            colorGiven_ = true;
            break;
        case Word::Blue:
            blue_ = component;
            colorGiven_ = true;
            break;
        default:
            break;
        }
        return;
    }

    switch (word) {
    case Word::Unicode:
        // Negative values stand for code units above 0x7fff.
        if (hasParameter) {
            appendChar(char16_t(parameter & 0xffff));
            fallbackLeft_ = state_.unicodeSkip;
        }
        break;
    case Word::Plain:
        ch = CharacterState();
        break;
    case Word::Bold:
        ch.bold = on;
        break;
    case Word::Italic:
        ch.italic = on;
        break;
    case Word::Underline:
        ch.underline = on;
        break;
    case Word::UnderlineNone:
        ch.underline = false;
        break;
    case Word::Strike:
        ch.strike = on;
        break;
    case Word::Hidden:
        ch.hidden = on;
        break;
    case Word::FontNumber:
        ch.font = parameter;
        break;
    case Word::FontSize:
        ch.halfPoints = hasParameter && parameter > 0 ? std::min(parameter, 3276) : 24;
        break;
    case Word::Color:
        ch.color = std::max(parameter, 0);
        break;
    case Word::Super:
        ch.vertical = QTextCharFormat::AlignSuperScript;
        break;
    case Word::Sub:
        ch.vertical = QTextCharFormat::AlignSubScript;
        break;
    case Word::NoSuperSub:
        ch.vertical = QTextCharFormat::AlignNormal;
        break;
    case Word::ParagraphDefaults:
        para = ParagraphState();
        break;
    // Sections and pages end a paragraph as \par does. A table row becomes one paragraph as well,
    // with its cells separated by tabs.
    case Word::Paragraph:
    case Word::Row:
        endParagraph();
        break;
    // U+2028 breaks the line inside the same text block, so the paragraph formatting goes on.
    case Word::Line:
        appendChar(0x2028);
        break;
    case Word::Tab:
    case Word::Cell:
        appendChar(u'\t');
        break;
    case Word::AlignLeft:
        para.alignment = Qt::AlignLeft;
        break;
    case Word::AlignRight:
        para.alignment = Qt::AlignRight;
        break;
    case Word::AlignCenter:
        para.alignment = Qt::AlignHCenter;
        break;
    case Word::AlignJustify:
        para.alignment = Qt::AlignJustify;
        break;
    case Word::LeftIndent:
        para.leftIndent = clampTwips(parameter);
        break;
    case Word::RightIndent:
        para.rightIndent = clampTwips(parameter);
        break;
    case Word::FirstIndent:
        para.firstIndent = clampTwips(parameter);
        break;
    case Word::SpaceBefore:
        para.spaceBefore = clampTwips(parameter, 0);
        break;
    case Word::SpaceAfter:
        para.spaceAfter = clampTwips(parameter, 0);
        break;
    case Word::LineSpacing:
        para.lineSpacing = clampTwips(parameter);
        break;
    case Word::LineMultiple:
        para.lineMultiple = on;
        break;
    case Word::TabRight:
        para.nextTabType = QTextOption::RightTab;
        break;
    case Word::TabCenter:
        para.nextTabType = QTextOption::CenterTab;
        break;
    case Word::TabDecimal:
        para.nextTabType = QTextOption::DelimiterTab;
        break;
    case Word::TabPosition:
        if (int(para.tabs.size()) < kMaxTabStops)
            para.tabs.push_back({clampTwips(parameter, 0), para.nextTabType});
        // The type applies to the next \tx alone: after "\tqr\tx1440\tx2880" the stop at one inch
        // is right-aligned and the one at two inches is left-aligned. It is reset even when the
        // stop was over the limit.
        para.nextTabType = QTextOption::LeftTab;
        break;
    case Word::EmDash:
        appendChar(0x2014);
        break;
    case Word::EnDash:
        appendChar(0x2013);
        break;
    case Word::Bullet:
        appendChar(0x2022);
        break;
    case Word::LeftQuote:
        appendChar(0x2018);
        break;
    case Word::RightQuote:
        appendChar(0x2019);
        break;
    case Word::LeftDoubleQuote:
        appendChar(0x201c);
        break;
    case Word::RightDoubleQuote:
        appendChar(0x201d);
        break;
    case Word::EmSpace:
        appendChar(0x2003);
        break;
    case Word::EnSpace:
        appendChar(0x2002);
        break;
    case Word::QuarterEmSpace:
        appendChar(0x2005);
        break;
    case Word::ZeroWidthJoiner:
        appendChar(0x200d);
        break;
    case Word::ZeroWidthNonJoiner:
        appendChar(0x200c);
        break;
    case Word::LeftToRightMark:
        appendChar(0x200e);
        break;
    case Word::RightToLeftMark:
        appendChar(0x200f);
        break;
    default:
        break;
    }
}

void Reader::commitFont()
{
    // Without a number there is nothing to store, which makes a second commit for the same entry
    // harmless.
    if (fontNumber_ >= 0) {
        font_.name = font_.name.trimmed();
        fonts_[fontNumber_] = font_;
    }
    fontNumber_ = -1;
    font_ = Font();
}

void Reader::commitColor()
{
    // The flag tells an explicit black from an empty entry, as both have components of 0. In
    // ";\red255\green0\blue0;" entry 0 is automatic and \cf1 is red.
    if (colorGiven_)
        colors_.emplace_back(QColor(red_, green_, blue_));
    else
        colors_.emplace_back(std::nullopt); // the automatic colour
    red_ = green_ = blue_ = 0;
    colorGiven_ = false;
}

int Reader::codePage() const
{
    // The lookup happens for each byte as it is decoded. A font that is not in the table, or has
    // no code page, falls back to the document's.
    const int number = state_.character.font < 0 ? defaultFont_ : state_.character.font;
    const auto font = fonts_.find(number);
    if (font != fonts_.end() && font->second.codePage != 0)
        return font->second.codePage;
    return documentCodePage_;
}

QTextCharFormat Reader::charFormat(const CharacterState& c) const
{
    QTextCharFormat format;
    const auto font = fonts_.find(c.font < 0 ? defaultFont_ : c.font);
    // An unknown or nameless font leaves the family unset, so the document's default applies.
    if (font != fonts_.end() && !font->second.name.isEmpty()) {
        format.setFontFamilies(QStringList{font->second.name});
        format.setFontStyleHint(font->second.hint);
    }
    format.setFontPointSize(c.halfPoints / 2.0);
    format.setFontWeight(c.bold ? QFont::Bold : QFont::Normal);
    format.setFontItalic(c.italic);
    format.setFontUnderline(c.underline);
    format.setFontStrikeOut(c.strike);
    format.setVerticalAlignment(c.vertical);
    // Index 0, an index past the table and an empty entry all leave the foreground unset.
    if (c.color > 0 && std::size_t(c.color) < colors_.size() && colors_[c.color])
        format.setForeground(*colors_[c.color]);
    return format;
}

QTextBlockFormat Reader::blockFormat(const ParagraphState& p) const
{
    QTextBlockFormat format;
    format.setAlignment(p.alignment);
    format.setLeftMargin(pixels(std::max(p.leftIndent, 0)));
    format.setRightMargin(pixels(std::max(p.rightIndent, 0)));
    format.setTextIndent(pixels(p.firstIndent));
    format.setTopMargin(pixels(p.spaceBefore));
    format.setBottomMargin(pixels(p.spaceAfter));
    if (p.lineSpacing != 0) {
        // As a multiple, 240 means single spacing, so 360 gives 150 percent. Otherwise the value
        // is a height: at 96 dots per inch, 300 means at least 20 pixels and -300 exactly 20.
        if (p.lineMultiple)
            format.setLineHeight(std::abs(p.lineSpacing) * 100.0 / 240.0, QTextBlockFormat::ProportionalHeight);
        else if (p.lineSpacing > 0)
            format.setLineHeight(pixels(p.lineSpacing), QTextBlockFormat::MinimumHeight);
        else
            format.setLineHeight(pixels(-p.lineSpacing), QTextBlockFormat::FixedHeight);
    }

    std::vector<TabStop> tabs = p.tabs;
    // A hanging first line jumps to the left indent at its first tab, as word processors do.
    if (p.firstIndent < 0 && p.leftIndent > 0)
        tabs.push_back({p.leftIndent, QTextOption::LeftTab});
    // Sorting puts equal positions next to each other, which the test for duplicates below relies
    // on, and places the stop added for the hanging indent.
    std::sort(tabs.begin(), tabs.end(), [](const TabStop& a, const TabStop& b) { return a.twips < b.twips; });
    if (!tabs.empty()) {
        QList<QTextOption::Tab> positions;
        for (const TabStop& tab : tabs) {
            // Tab stops count from the page margin, Qt's from where the line starts; tabs
            // are nearly always on a paragraph's first line, so count from there.
            const qreal position = pixels(tab.twips - std::max(p.leftIndent, 0) - p.firstIndent);
            // Stops at or before the start of the line cannot be reached. With a left indent of
            // 720 and a first indent of -360, the stop at 720 lies at 720 - 720 + 360 = 360 twips
            // and is kept, while one at 360 comes to 0 and is dropped.
            if (position <= 0 || (!positions.isEmpty() && positions.back().position == position))
                continue;
            positions.append(QTextOption::Tab(position, tab.type,
                                              tab.type == QTextOption::DelimiterTab ? QChar('.') : QChar()));
        }
        format.setTabPositions(positions);
    }
    return format;
}

void Reader::flush()
{
    if (pending_.isEmpty())
        return;
    // The run's own state is used, because state_ may already hold the formatting of the character
    // that comes next.
    cursor_.insertText(pending_, charFormat(pendingState_));
    pending_.clear();
}

void Reader::endParagraph()
{
    // The text has to be in the block before a new one is opened, or it would land in the next
    // paragraph. The formatting in force at the \par applies to the whole paragraph, not what held
    // at its start.
    flush();
    cursor_.setBlockFormat(blockFormat(state_.paragraph));
    cursor_.setBlockCharFormat(charFormat(state_.character));
    cursor_.insertBlock();
    endedWithParagraph_ = true;
}

void Reader::finish()
{
    flush();
    // A length of 1 is an empty block, as Qt counts the paragraph separator. The flag is needed
    // too, because a document without any text or \par also consists of one empty block, which has
    // to stay.
    if (endedWithParagraph_ && cursor_.block().length() == 1) {
        // The closing \par of a document ends its last paragraph; it does not open another.
        cursor_.deletePreviousChar();
    } else {
        // The last paragraph had no \par, so it gets its format here, from the state the root
        // group left behind.
        cursor_.setBlockFormat(blockFormat(state_.paragraph));
        cursor_.setBlockCharFormat(charFormat(state_.character));
    }
}

} // namespace

bool readRtf(std::string_view rtf, QTextDocument& document)
{
    // The document is emptied before the header is checked, so it is empty after a failure as
    // well. The check also guarantees the opening brace that run() steps over; the version word
    // after it is simply an unknown word.
    document.clear();
    if (!rtf.starts_with("{\\rtf"))
        return false;
    Reader reader(rtf, document);
    reader.run();
    return true;
}

} // namespace platform
