#pragma once

#include <QString>
#include <QTest>
#include <QWidget>

// Types as a keyboard would: key events that carry each character's text,
// including those no key of the test's layout has.
inline void type(QWidget* widget, const QString& text)
{
    for (const char32_t c : text.toUcs4()) {
        const QString character = QString::fromUcs4(&c, 1);
        if (c < 0x80)
            QTest::keyClick(widget, static_cast<char>(c));
        else
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, character, Qt::NoModifier);
    }
}
