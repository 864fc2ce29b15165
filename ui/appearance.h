#pragma once

#include <QLabel>
#include <QPalette>

class QPlainTextEdit;

// The window's colours: the classic light scheme of the original, whatever
// the desktop's theme, so that every text keeps its contrast.
[[nodiscard]] QPalette classicPalette();

// Tahoma Bold's strokes are barely heavier than its regular ones at these
// sizes. Bold texts get a hairline outline in their own colour, which thickens
// every stroke without moving a glyph: the advance widths stay Tahoma Bold's.
[[nodiscard]] qreal boldOutlineWidth(const QFont& font);

// A label whose bold text is drawn with that outline.
class BoldLabel : public QLabel {
    Q_OBJECT

public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Draws the memo's text, present and typed, with that outline.
void thickenText(QPlainTextEdit& memo);
