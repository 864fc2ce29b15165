#include "spinedit.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>

namespace {

constexpr int fallbackValue = 1;

bool isAcceptedCharacter(QChar c)
{
    return c.isDigit() || c == u'+' || c == u'-' || QLocale().decimalPoint() == QString(c);
}

} // namespace

SpinEdit::SpinEdit(QWidget* parent) : QAbstractSpinBox(parent)
{
    setValue(fallbackValue);
}

int SpinEdit::value() const
{
    bool ok = false;
    const int parsed = text().toInt(&ok, 10);
    return ok ? parsed : fallbackValue;
}

void SpinEdit::setValue(qint64 value)
{
    lineEdit()->setText(QString::number(value));
}

void SpinEdit::stepBy(int steps)
{
    setValue(qint64{value()} + steps);
    selectAll();
}

QValidator::State SpinEdit::validate(QString&, int&) const
{
    // Any text stands; value() decides what it means.
    return QValidator::Acceptable;
}

void SpinEdit::fixup(QString&) const
{
}

QAbstractSpinBox::StepEnabled SpinEdit::stepEnabled() const
{
    return StepUpEnabled | StepDownEnabled;
}

void SpinEdit::keyPressEvent(QKeyEvent* event)
{
    const QString text = event->text();
    const bool isEnter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const bool isCharacter = text.size() == 1 && text.at(0).isPrint();
    const bool isShortcut = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (isEnter || (isCharacter && !isShortcut && !isAcceptedCharacter(text.at(0)))) {
        QApplication::beep();
        event->accept();
        return;
    }
    QAbstractSpinBox::keyPressEvent(event);
}
