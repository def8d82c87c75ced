/*
 * Turns the line-based text of a dialog template into a DialogTemplate and keeps one parsed result
 * per id until the process ends. Each line is split into words and its first word picks what the
 * rest means; the first line that does not fit ends the parse with its number and a reason. The
 * lookup by id reads the matching resource, parses it and turns any failure into an empty template
 * marked broken, so callers get a reference either way. The cache is a plain shared map, so
 * lookups must not overlap between threads.
 */
#include "platform/dialogs/dialogtemplate.h"

#include "diag/trace.h"
#include "res/resources.h"

#include <QFile>
#include <QStringList>

#include <map>
#include <memory>

namespace platform {

namespace {

using Kind = ControlTemplate::Kind;

const std::map<QString, Kind>& kindNames()
{
    static const std::map<QString, Kind> names{
        {"pushbutton", Kind::PushButton}, {"defpushbutton", Kind::DefPushButton},
        {"label", Kind::Label},           {"rlabel", Kind::RightLabel},
        {"edit", Kind::Edit},             {"groupbox", Kind::GroupBox},
        {"checkbox", Kind::CheckBox},     {"picture", Kind::Picture},
        {"icon", Kind::Icon},             {"richedit", Kind::RichEdit},
    };
    return names;
}

const std::map<QString, ControlTemplate::Style>& styleNames()
{
    using S = ControlTemplate;
    static const std::map<QString, ControlTemplate::Style> names{
        {"disabled", S::Disabled},   {"readonly", S::ReadOnly},   {"flat", S::Flat},
        {"autoscroll", S::AutoScroll}, {"password", S::Password}, {"digits", S::Digits},
        {"multiline", S::MultiLine}, {"vscroll", S::VScroll},     {"noborder", S::NoBorder},
        {"notabstop", S::NoTabStop}, {"sunken", S::Sunken},       {"center", S::Centered},
        {"autovscroll", S::AutoVScroll}, {"imagesize", S::ImageSize},
    };
    return names;
}

// Splits a line into words; "..." is one word with \" and \\ escapes, and \n for a line feed.
bool tokenize(const QString& line, QStringList& words)
{
    int i = 0;
    const int n = line.size();
    while (i < n) {
        if (line[i].isSpace()) {
            ++i;
            continue;
        }
        // A # starts a comment only where a new word could begin: in a#b, or inside quotes, it is
        // an ordinary character.
        if (line[i] == '#')
            break;
        QString word;
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                const QChar c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash makes the next character literal, except that \n gives a line feed.
                // One that ends the line has nothing to escape and is kept, but the string is then
                // unterminated and the line fails.
                if (c == '\\' && i < n) {
                    const QChar e = line[i++];
                    word += e == 'n' ? QChar('\n') : e;
                } else {
                    word += c;
                }
            }
            if (!closed)
                return false;
            // Added even when empty, so "" still counts as a word and the numbers after it keep
            // their positions.
            words << word;
            continue;
        }
        while (i < n && !line[i].isSpace())
            word += line[i++];
        words << word;
    }
    return true;
}

// Writes to value even on failure (Qt then gives 0), so callers must test the result before using
// the number.
bool toInt(const QString& word, int& value)
{
    bool ok = false;
    value = word.toInt(&ok);
    return ok;
}

} // namespace

bool ControlTemplate::takesFocus() const
{
    switch (kind) {
    case Kind::PushButton:
    case Kind::DefPushButton:
    case Kind::Edit:
    case Kind::CheckBox:
    case Kind::RichEdit:
        return !has(NoTabStop);
    default:
        return false;
    }
}

const ControlTemplate* DialogTemplate::control(int controlId) const
{
    // Controls without an id share -1, so asking for -1 finds nothing rather than the first of
    // them. The pointer goes into the vector and is lost when controls grows.
    for (const auto& c : controls)
        if (c.id == controlId && controlId != -1)
            return &c;
    return nullptr;
}

std::optional<DialogTemplate> parseDialogTemplate(const QString& text, std::string* error)
{
    DialogTemplate dlg;
    bool haveHeader = false;
    // A carriage return left at the end of a line is white space to tokenize, so text with CRLF
    // line ends parses the same.
    const QStringList lines = text.split('\n');
    auto fail = [&](int lineNo, const char* why) -> std::optional<DialogTemplate> {
        if (error)
            *error = "line " + std::to_string(lineNo) + ": " + why;
        return std::nullopt;
    };

    for (int lineNo = 1; lineNo <= lines.size(); ++lineNo) {
        QStringList w;
        if (!tokenize(lines[lineNo - 1], w))
            return fail(lineNo, "unterminated string");
        if (w.isEmpty())
            continue;
        const QString key = w[0];
        if (key == "dialog") {
            // The word count is tested first because the calls after it index up to w[3], and w[4]
            // is read below. The numbers go straight into dlg, which is discarded when the parse
            // fails.
            if (w.size() != 5 || !toInt(w[1], dlg.id) || !toInt(w[2], dlg.width) || !toInt(w[3], dlg.height))
                return fail(lineNo, "expected: dialog <id> <width> <height> \"<caption>\"");
            dlg.caption = w[4].toStdString();
            haveHeader = true;
        } else if (key == "font") {
            if (w.size() != 3 || !toInt(w[1], dlg.fontPoints) || dlg.fontPoints <= 0)
                return fail(lineNo, "expected: font <points> \"<name>\"");
            dlg.fontName = w[2].toStdString();
        } else if (key == "style") {
            for (int i = 1; i < w.size(); ++i) {
                if (w[i] == "appwindow")
                    dlg.appWindow = true;
                else if (w[i] == "minimizebox")
                    dlg.minimizeBox = true;
                else
                    return fail(lineNo, "unknown dialog style");
            }
        } else {
            auto kind = kindNames().find(key);
            if (kind == kindNames().end())
                return fail(lineNo, "unknown control kind");
            // Lets a control stand only below the dialog line; font and style lines may come
            // before it.
            if (!haveHeader)
                return fail(lineNo, "control before the dialog line");
            ControlTemplate c;
            c.kind = kind->second;
            // Seven words are the least a control needs; whatever follows them is read as styles.
            if (w.size() < 7 || !toInt(w[1], c.id) || !toInt(w[3], c.x) || !toInt(w[4], c.y)
                || !toInt(w[5], c.width) || !toInt(w[6], c.height))
                return fail(lineNo, "expected: <kind> <id> \"<text>\" <x> <y> <width> <height> [styles]");
            c.text = w[2].toStdString();
            // Styles add up as bits: "disabled flat" gives 1 | 4 = 5. One unknown word rejects the
            // whole template.
            for (int i = 7; i < w.size(); ++i) {
                auto style = styleNames().find(w[i]);
                if (style == styleNames().end())
                    return fail(lineNo, "unknown control style");
                c.style |= style->second;
            }
            // Must run before the push_back, or the control would find itself. Only -1 may repeat.
            if (c.id != -1 && dlg.control(c.id))
                return fail(lineNo, "duplicate control id");
            dlg.controls.push_back(std::move(c));
        }
    }
    if (!haveHeader)
        return fail(lines.size(), "no dialog line");
    return dlg;
}

const DialogTemplate& dialogTemplate(int id)
{
    static std::map<int, std::unique_ptr<DialogTemplate>> cache;
    // Creates an empty slot on first use. A filled slot is not replaced or erased, so the returned
    // reference stays good for later calls.
    auto& slot = cache[id];
    if (!slot) {
        initResources();
        QFile file(QStringLiteral(":/dialogs/%1.dlg").arg(id));
        // Stays the reason when the file cannot be opened; a failed parse overwrites it.
        std::string error = "missing";
        std::optional<DialogTemplate> parsed;
        if (file.open(QIODevice::ReadOnly)) {
            parsed = parseDialogTemplate(QString::fromUtf8(file.readAll()), &error);
            // The file name and the id inside must agree: 12.dlg that starts with "dialog 13" is
            // refused with "holds dialog 13".
            if (parsed && parsed->id != id) {
                error = "holds dialog " + std::to_string(parsed->id);
                parsed.reset();
            }
        }
        if (!parsed) {
            traceLog("Dialog template %d: %s", id, error.c_str());
            parsed.emplace();
            parsed->id = id;
            parsed->broken = true;
        }
        slot = std::make_unique<DialogTemplate>(std::move(*parsed));
    }
    return *slot;
}

} // namespace platform
