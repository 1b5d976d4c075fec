// Dialog units: positions and sizes of the dialog templates are given in
// units of the dialog font, a quarter of its average character width across
// and an eighth of its character height down.
#pragma once

#include <QFont>
#include <QRect>
#include <QWidget>

namespace quillet::corvane {

// The dialog font: the application's sans serif at 8 points, close to the
// designed "MS Shell Dlg" 8.
QFont dialogFont();

class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);
    int x(int units) const;  // horizontal units to pixels
    int y(int units) const;  // vertical units to pixels
    QRect rect(int left, int top, int width, int height) const;
    // Places a child at a template position; it keeps that place on resizing.
    void place(QWidget* widget, int left, int top, int width, int height) const;
    int baseX() const { return baseX_; }
    int baseY() const { return baseY_; }

private:
    int baseX_;  // average character width in pixels
    int baseY_;  // character height in pixels
};

}  // namespace quillet::corvane
