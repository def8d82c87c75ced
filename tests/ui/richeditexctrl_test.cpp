/*
 * Checks how the rich text control turns markup into formatted runs, appends text without
 * disturbing the selection, and reports presses on links. The markup tests reduce the control's
 * document to a list of text and kind pairs with runsOf, and compare it with the expected list.
 * The press tests share a fixture that shows a control, registers a callback and collects the
 * links it delivers. Link notification is left off by the fixture, so each test that expects a
 * link has to turn it on itself.
 */
#include "ui/richeditexctrl.h"

#include "res/strings.h"

#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Other stands for a mixture that should not occur, such as an anchor without underline, so
// half-applied formatting fails a comparison instead of passing as a link.
enum class Kind { Plain, Link, Bold, Other };

struct Piece {
    std::string text;
    Kind kind;
    bool operator==(const Piece&) const = default;
};

// Lets a failed comparison print the runs in readable form rather than as raw bytes.
std::ostream& operator<<(std::ostream& out, const Piece& piece)
{
    // Indexed by the value of Kind, so the order has to follow the enumeration.
    static const char* names[] = {"plain", "link", "bold", "other"};
    return out << names[int(piece.kind)] << " \"" << piece.text << "\"";
}

// What a fragment looks like: a link is bold (over the plain default), underlined, in the
// link colour and refers to its own text.
Kind kindOf(const CRichEditExCtrl& edit, const QTextFragment& fragment)
{
    const QTextCharFormat f = fragment.charFormat();
    const bool bold = f.fontWeight() >= QFont::Bold;
    // Weight alone decides between plain and bold, and only for text with neither anchor nor
    // underline. With either of those, the text has to meet the full description of a link.
    if (!f.isAnchor() && !f.fontUnderline())
        return bold ? Kind::Bold : Kind::Plain;
    if (f.isAnchor() && bold && f.fontUnderline() && f.anchorHref() == fragment.text()
        && f.foreground().color() == edit.palette().color(QPalette::Link))
        return Kind::Link;
    return Kind::Other;
}

// The control's runs in order; a paragraph break is a "\n" of plain text.
std::vector<Piece> runsOf(const CRichEditExCtrl& edit)
{
    std::vector<Piece> runs;
    // Neighbouring pieces of one kind are joined, because the document may split equal-looking
    // text into several fragments. The expected lists therefore never hold two entries of the same
    // kind in a row: the text around an empty bold run comes back as one plain piece.
    auto add = [&runs](const std::string& text, Kind kind) {
        if (!runs.empty() && runs.back().kind == kind)
            runs.back().text += text;
        else
            runs.push_back({text, kind});
    };
    const QTextDocument* doc = edit.document();
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        // The break is added before each block but the first, so a text of three paragraphs gets
        // two breaks and none at its end.
        if (block != doc->begin())
            add("\n", Kind::Plain);
        for (auto it = block.begin(); !it.atEnd(); ++it)
            add(it.fragment().text().toStdString(), kindOf(edit, it.fragment()));
    }
    return runs;
}

TEST(MarkupText, BecomesRunsInOrder)
{
    using K = Kind;
    // The malformed cases share one rule: a tag that is unclosed, has no colon or has an unknown
    // name stays in the text exactly as written, and parsing goes on after it. Thus "${x} a:b
    // ${bold:c}" keeps its first part as plain text and still makes "c" bold.
    const struct {
        const char* name;
        std::string markup;
        std::vector<Piece> runs;
    } cases[] = {
        {"plain text", "Uspješno ste obnovili digitalnu potvrdu.", {{"Uspješno ste obnovili digitalnu potvrdu.", K::Plain}}},
        {"empty text", "", {}},
        {"link and bold between plain words",
         "Pogledajte ${link:https://ca.traven.example/faq} ili ${bold:odmah} nazovite.",
         {{"Pogledajte ", K::Plain}, {"https://ca.traven.example/faq", K::Link}, {" ili ", K::Plain},
          {"odmah", K::Bold}, {" nazovite.", K::Plain}}},
        {"runs side by side", "${bold:a}${link:b}${bold:c}", {{"a", K::Bold}, {"b", K::Link}, {"c", K::Bold}}},
        {"empty bold run", "prije${bold:}poslije", {{"prijeposlije", K::Plain}}},
        {"empty link run", "a ${link:} b", {{"a  b", K::Plain}}},
        {"link text with colons", "${link:https://ca.traven.example:8443/a:b}",
         {{"https://ca.traven.example:8443/a:b", K::Link}}},
        {"no closing brace", "Vidi ${link:https://ca.traven.example", {{"Vidi ${link:https://ca.traven.example", K::Plain}}},
        {"no colon", "Vidi ${bold} i ostalo", {{"Vidi ${bold} i ostalo", K::Plain}}},
        {"colon only before the tag", "Napomena: ${bold nešto}", {{"Napomena: ${bold nešto}", K::Plain}}},
        {"unclosed after a complete tag", "${bold:Sada} pa ${link:kraj",
         {{"Sada", K::Bold}, {" pa ${link:kraj", K::Plain}}},
        {"unknown tag shown as written", "a ${italic:b} c", {{"a ${italic:b} c", K::Plain}}},
        {"tag names are case-sensitive", "${Bold:x}${LINK:y}", {{"${Bold:x}${LINK:y}", K::Plain}}},
        {"unknown tag closed before any colon", "${x} a:b ${bold:c}", {{"${x} a:b ", K::Plain}, {"c", K::Bold}}},
        {"a dollar before a tag", "$${bold:x}", {{"$", K::Plain}, {"x", K::Bold}}},
        {"line breaks", "a\r\n${bold:b}\r\nc", {{"a\n", K::Plain}, {"b", K::Bold}, {"\nc", K::Plain}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new control for each case, since SetMarkupText adds to what is there and would carry
        // one case's runs into the next.
        CRichEditExCtrl edit;
        edit.SetMarkupText(c.markup);
        EXPECT_EQ(runsOf(edit), c.runs);
    }
}

TEST(MarkupText, TheSuccessTextIsThreePlainLines)
{
    CRichEditExCtrl edit;
    edit.SetMarkupText(loadString(StringId::RenewalEnd));
    // The resource text must contain no tags and exactly two breaks; any formatted word would
    // split this single run.
    EXPECT_EQ(runsOf(edit), (std::vector<Piece>{{"Uspješno ste obnovili digitalnu potvrdu.\n"
                                                "Obnovljena digitalna potvrda je zapisana na pametnoj\n"
                                                "kartici/USB ključu TRIVANA.",
                                                Kind::Plain}}));
}

TEST(MarkupText, IsAppendedToWhatIsThere)
{
    CRichEditExCtrl edit;
    edit.SetMarkupText("Prvo, ");
    edit.SetMarkupText("${bold:drugo}");
    EXPECT_EQ(runsOf(edit), (std::vector<Piece>{{"Prvo, ", Kind::Plain}, {"drugo", Kind::Bold}}));
}

TEST(MarkupText, ALinkInvertsTheBoldOfTheDefault)
{
    CRichEditExCtrl edit;
    // The default font has to be bold before the text is set, because the link's weight is derived
    // from the default at that moment.
    QFont bold = edit.font();
    bold.setBold(true);
    edit.setFont(bold);
    edit.SetMarkupText("${link:x}");
    // The document holds nothing but the link, so its first fragment in its first block is the run
    // to examine.
    const QTextFragment link = edit.document()->begin().begin().fragment();
    EXPECT_TRUE(link.charFormat().isAnchor());
    EXPECT_LT(link.charFormat().fontWeight(), QFont::Bold);
}

TEST(AppendText, KeepsTheUsersSelection)
{
    // The text is nine characters long, so position 9 is its end. That is the hard case: a cursor
    // standing where text is inserted normally moves along with it, yet here it has to stay at 9.
    const struct {
        const char* name;
        int anchor;
        int position;
    } cases[] = {
        {"inside the text", 2, 6},
        {"backwards", 6, 2},
        {"up to the end", 0, 9},
        {"caret at the end", 9, 9},
        {"caret at the start", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRichEditExCtrl edit;
        edit.SetMarkupText("Prvi red.");
        QTextCursor selection(edit.document());
        // The first call moves both ends of the selection, the second just the caret. With anchor
        // 6 and position 2 this gives a selection made backwards, whose direction must survive
        // too.
        selection.setPosition(c.anchor);
        selection.setPosition(c.position, QTextCursor::KeepAnchor);
        edit.setTextCursor(selection);
        const QString selected = edit.textCursor().selectedText();

        // Starts from the control's default format and changes the weight alone, so the appended
        // text differs in nothing else.
        QTextCharFormat bold = edit.GetDefaultCharFormat();
        bold.setFontWeight(QFont::Bold);
        edit.AppendText("\r\nDrugi red.", bold);

        EXPECT_EQ(edit.textCursor().anchor(), c.anchor);
        EXPECT_EQ(edit.textCursor().position(), c.position);
        EXPECT_EQ(edit.textCursor().selectedText(), selected);
        // The break belongs to the plain run even though it was appended with the bold format,
        // since runsOf counts paragraph breaks as plain.
        EXPECT_EQ(runsOf(edit), (std::vector<Piece>{{"Prvi red.\n", Kind::Plain}, {"Drugi red.", Kind::Bold}}));
    }
}

// A shown control with a link run among plain words, and the links it reported.
class LinkPress : public ::testing::Test {
protected:
    // Contains several colons, a question mark and an equals sign, so only the first colon after
    // the tag name may be taken as a separator.
    static constexpr const char* kLink = "https://ca.traven.example/ba/faqs/a:b?x=1";

    void SetUp() override
    {
        // Tall enough for the line of text and an empty area under it, which one of the tests
        // clicks.
        edit_.resize(520, 120);
        edit_.SetMarkupText(std::string("Više o tome na ${link:") + kLink + "} ili pozovite podršku.");
        // The fixture itself is the context pointer; record casts it back to reach links_.
        edit_.SetLinkCallback(&LinkPress::record, this);
        edit_.show();
        // Positions and mouse events need a window that is laid out and on screen, so the tests do
        // not start before that.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit_));
    }

    static void record(const std::string& link, void* context)
    {
        static_cast<LinkPress*>(context)->links_.push_back(link);
    }

    // A point on the character at `position`, in the viewport.
    QPoint pointAt(int position) const
    {
        // The caret rectangle lies at the left edge of the character, so three pixels are added to
        // land on the character and not on the boundary with the one before.
        QTextCursor cursor(edit_.document());
        cursor.setPosition(position);
        const QRect caret = edit_.cursorRect(cursor);
        return QPoint(caret.left() + 3, caret.center().y());
    }

    // With the text set above this is 15, the length of the words before the link. It would be -1
    // if the address were missing, which the first test rules out before clicking.
    int linkStart() const { return edit_.toPlainText().indexOf(QString::fromLatin1(kLink)); }

    CRichEditExCtrl edit_;
    std::vector<std::string> links_;
};

TEST_F(LinkPress, DeliversTheRunsTextOncePerPress)
{
    edit_.EnableLinkNotify();
    ASSERT_GT(linkStart(), 0);
    // Taken before the click, as the press must leave the caret where it was.
    const int caret = edit_.textCursor().position();

    QTest::mouseClick(edit_.viewport(), Qt::LeftButton, {}, pointAt(linkStart() + 5));
    EXPECT_EQ(links_, std::vector<std::string>{kLink});
    // The press was the control's: no caret move, no selection.
    EXPECT_EQ(edit_.textCursor().position(), caret);
    EXPECT_FALSE(edit_.textCursor().hasSelection());

    // Its last character too; then a bare press, without its release.
    QTest::mouseClick(edit_.viewport(), Qt::LeftButton, {}, pointAt(linkStart() + int(std::strlen(kLink)) - 1));
    // The third delivery is checked before the release, which shows that the press alone triggers
    // it.
    QTest::mousePress(edit_.viewport(), Qt::LeftButton, {}, pointAt(linkStart()));
    EXPECT_EQ(links_, (std::vector<std::string>{kLink, kLink, kLink}));
    // Releases the button so that the press does not stay pending when the control is destroyed.
    QTest::mouseRelease(edit_.viewport(), Qt::LeftButton, {}, pointAt(linkStart()));
}

TEST_F(LinkPress, OtherPressesDeliverNothing)
{
    edit_.EnableLinkNotify();
    QTest::mouseClick(edit_.viewport(), Qt::RightButton, {}, pointAt(linkStart() + 5));
    QTest::mouseClick(edit_.viewport(), Qt::MiddleButton, {}, pointAt(linkStart() + 5));
    QTest::mouseClick(edit_.viewport(), Qt::LeftButton, {}, pointAt(2));
    // Two characters before the link is the last letter of the plain word next to it, which shows
    // that the link's area does not reach over its start.
    QTest::mouseClick(edit_.viewport(), Qt::LeftButton, {}, pointAt(linkStart() - 2));
    // Below the text, where no character is.
    QTest::mouseClick(edit_.viewport(), Qt::LeftButton, {}, QPoint(10, edit_.viewport()->height() - 5));
    EXPECT_TRUE(links_.empty());
}

TEST_F(LinkPress, NothingIsDeliveredUntilLinkNotificationIsOn)
{
    // The callback is already registered by SetUp, so only the missing EnableLinkNotify call keeps
    // the list empty.
    QTest::mouseClick(edit_.viewport(), Qt::LeftButton, {}, pointAt(linkStart() + 5));
    EXPECT_TRUE(links_.empty());
}

} // namespace
