#pragma once

#include <QString>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One control of a dialog template: kind, id, text and its rectangle in dialog units.
struct ControlTemplate {
    // A Picture is decoration that the dialog draws itself (no widget, nothing a screen reader
    // meets); an Icon is a control that the dialog fills at run time.
    enum class Kind { PushButton, DefPushButton, Label, RightLabel, Edit, GroupBox, CheckBox, Picture, Icon, RichEdit };
    enum Style : unsigned {
        Disabled = 1u << 0,
        ReadOnly = 1u << 1,
        Flat = 1u << 2,
        AutoScroll = 1u << 3,
        Password = 1u << 4,
        Digits = 1u << 5,
        MultiLine = 1u << 6,
        VScroll = 1u << 7,
        NoBorder = 1u << 8,
        NoTabStop = 1u << 9,
        Sunken = 1u << 10,
        Centered = 1u << 11,
        AutoVScroll = 1u << 12,
        ImageSize = 1u << 13, // a picture at its own size in pixels, not stretched to the rectangle
    };

    Kind kind = Kind::Label;
    int id = -1; // -1: a control without id (labels, pictures, group boxes)
    std::string text;
    int x = 0, y = 0, width = 0, height = 0;
    unsigned style = 0;

    bool has(Style s) const { return (style & s) != 0; }
    bool takesFocus() const;
};

// A dialog template kept as data in the resources (res/dialogs/<id>.dlg).
struct DialogTemplate {
    int id = 0;
    std::string caption;
    int width = 0, height = 0; // dialog units
    int fontPoints = 8;
    std::string fontName;
    bool appWindow = false;   // own task-bar entry
    bool minimizeBox = false; // a minimise button in the caption
    bool broken = false;      // missing or unreadable in the resources: no dialog is made from it
    std::vector<ControlTemplate> controls;

    const ControlTemplate* control(int controlId) const;
};

// Parses the text form of a template. On failure returns nothing and sets `error`
// to the line number and the reason.
std::optional<DialogTemplate> parseDialogTemplate(const QString& text, std::string* error = nullptr);

// The template with this id from the application's resources. One that is missing or broken
// (a build fault: the tests read every template) is traced and comes back empty and marked
// `broken`, and a dialog made from it is never shown (its DoModal returns -1, as a dialog box
// that cannot be made does).
const DialogTemplate& dialogTemplate(int id);

} // namespace platform
