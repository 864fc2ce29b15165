#include "appearance.h"

#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <QTextBlock>
#include <QTextLayout>

#include <algorithm>

QPalette classicPalette()
{
    // Windows' system colours of its standard light scheme, where it has one
    // for the role.
    const QColor buttonFace(0xF0, 0xF0, 0xF0);
    const QColor windowText(Qt::black);
    const QColor window(Qt::white);
    const QColor grayText(0x6D, 0x6D, 0x6D);

    QPalette palette(windowText, buttonFace, /*light*/ QColor(Qt::white), /*dark*/ QColor(0xA0, 0xA0, 0xA0),
                     /*mid*/ QColor(0xB4, 0xB4, 0xB4), /*text*/ windowText, /*brightText*/ QColor(Qt::white),
                     /*base*/ window, /*window*/ buttonFace);
    palette.setColor(QPalette::Midlight, QColor(0xE3, 0xE3, 0xE3));
    palette.setColor(QPalette::Shadow, QColor(0x69, 0x69, 0x69));
    palette.setColor(QPalette::AlternateBase, buttonFace);
    palette.setColor(QPalette::ToolTipBase, QColor(0xFF, 0xFF, 0xE1));
    palette.setColor(QPalette::ToolTipText, windowText);
    palette.setColor(QPalette::PlaceholderText, grayText);
    // A darker blue than Windows' own, so that white text on it keeps 4.5:1.
    palette.setColor(QPalette::Highlight, QColor(0x00, 0x67, 0xC0));
    palette.setColor(QPalette::HighlightedText, QColor(Qt::white));
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, grayText);
    return palette;
}

void BoldLabel::paintEvent(QPaintEvent* event)
{
    QLabel::paintEvent(event);
    if (text().isEmpty())
        return;
    // The text again where QLabel put it, moved right.
    const auto flags = static_cast<int>(QStyle::visualAlignment(layoutDirection(), alignment()).toInt());
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect().translated(boldOverstrike, 0), flags, palette(), isEnabled(), text(),
                          foregroundRole());
}

void BoldMemo::paintEvent(QPaintEvent* event)
{
    QPlainTextEdit::paintEvent(event);

    // The visible blocks' text again, moved right, as QPlainTextEdit lays it
    // out. The selected part is drawn in the selection's text colour, over
    // the selection QPlainTextEdit has drawn already.
    const QTextCursor cursor = textCursor();
    const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Text));
    const QPointF offset = contentOffset();
    for (QTextBlock block = firstVisibleBlock(); block.isValid(); block = block.next()) {
        const QRectF shape = blockBoundingGeometry(block).translated(offset);
        if (shape.top() > event->rect().bottom())
            break;
        if (!block.isVisible())
            continue;
        QList<QTextLayout::FormatRange> selected;
        const int start = std::max(cursor.selectionStart(), block.position()) - block.position();
        const int end = std::min(cursor.selectionEnd(), block.position() + block.length()) - block.position();
        if (cursor.hasSelection() && start < end) {
            QTextLayout::FormatRange range;
            range.start = start;
            range.length = end - start;
            range.format.setForeground(palette().brush(group, QPalette::HighlightedText));
            selected.append(range);
        }
        block.layout()->draw(&painter, shape.topLeft() + QPointF(boldOverstrike, 0), selected, event->rect());
    }
}
