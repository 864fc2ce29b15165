#include "appearance.h"

#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QStyle>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>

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

qreal boldOutlineWidth(const QFont& font)
{
    // About one pixel at the 16-pixel labels, three quarters at the memo's 12.
    return QFontInfo(font).pixelSize() / 16.0;
}

void BoldLabel::paintEvent(QPaintEvent* event)
{
    QLabel::paintEvent(event);
    if (text().isEmpty())
        return;

    // Where QLabel put the text: its alignment within the contents.
    const auto flags = static_cast<int>(QStyle::visualAlignment(layoutDirection(), alignment()).toInt());
    const QRect textRect = style()->itemTextRect(fontMetrics(), contentsRect(), flags, isEnabled(), text());
    QPainterPath glyphs;
    glyphs.addText(QPointF(textRect.left(), textRect.top() + fontMetrics().ascent()), font(), text());

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole());
    painter.strokePath(glyphs, QPen(colour, boldOutlineWidth(font()), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

namespace {

// Formats for drawing only: they survive every edit, an emptied memo too, and
// the text itself stays plain.
class OutlineHighlighter : public QSyntaxHighlighter {
public:
    OutlineHighlighter(QTextDocument* document, const QPen& outline) : QSyntaxHighlighter(document)
    {
        format_.setTextOutline(outline);
    }

protected:
    void highlightBlock(const QString& text) override { setFormat(0, static_cast<int>(text.size()), format_); }

private:
    QTextCharFormat format_;
};

} // namespace

void thickenText(QPlainTextEdit& memo)
{
    const QPen outline(memo.palette().color(QPalette::Text), boldOutlineWidth(memo.font()), Qt::SolidLine,
                       Qt::RoundCap, Qt::RoundJoin);
    // Owned by the document.
    new OutlineHighlighter(memo.document(), outline);
}
