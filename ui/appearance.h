#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QPalette>

// The window's colours: the classic light scheme of the original, whatever
// the desktop's theme, so that every text keeps its contrast.
[[nodiscard]] QPalette classicPalette();

// Tahoma Bold's strokes are barely heavier than its regular ones at these
// sizes. Bold texts are drawn a second time this many pixels to the right, as
// Windows draws a bold its font lacks: every vertical stroke gains a pixel,
// and the advance widths stay Tahoma Bold's. The second drawing comes from the
// glyph cache; stroking the glyphs' outlines took a tenth of the start-up.
constexpr int boldOverstrike = 1;

// A label whose bold text is drawn with that overstrike.
class BoldLabel : public QLabel {
    Q_OBJECT

public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A memo whose text, present and typed, is drawn with that overstrike.
class BoldMemo : public QPlainTextEdit {
    Q_OBJECT

public:
    using QPlainTextEdit::QPlainTextEdit;

protected:
    void paintEvent(QPaintEvent* event) override;
};
