#include "spinedit.h"

#include <QAccessible>
#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>

#include <algorithm>
#include <limits>

namespace {

constexpr int fallbackValue = 1;

// Only ASCII digits: the value is read as one, and other scripts' digits
// would not read.
bool isAcceptedCharacter(char32_t c)
{
    return (c >= U'0' && c <= U'9') || c == U'+' || c == U'-' ||
           QLocale().decimalPoint() == QString::fromUcs4(&c, 1);
}

// Whole code points, so that a character outside the Basic Multilingual
// Plane is judged as one, not as two halves.
bool isAcceptedText(const QString& text)
{
    const QList<uint> characters = text.toUcs4();
    return std::all_of(characters.begin(), characters.end(),
                       [](uint c) { return isAcceptedCharacter(static_cast<char32_t>(c)); });
}

bool isPrintable(const QString& text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
        return c.isPrint() || c.isSurrogate();
    });
}

} // namespace

SpinEdit::SpinEdit(QWidget* parent) : QAbstractSpinBox(parent)
{
    setValue(fallbackValue);
    connect(lineEdit(), &QLineEdit::textChanged, this, [this] {
        QAccessibleValueChangeEvent changed(this, value());
        QAccessible::updateAccessibility(&changed);
    });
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

int SpinEdit::minimum()
{
    return std::numeric_limits<int>::min();
}

int SpinEdit::maximum()
{
    return std::numeric_limits<int>::max();
}

void SpinEdit::stepBy(int steps)
{
    // Past the ends the text would read as 1, and "Odebrat" would take it.
    setValue(std::clamp(qint64{value()} + steps, qint64{minimum()}, qint64{maximum()}));
    selectAll();
}

QAbstractSpinBox::StepEnabled SpinEdit::stepEnabled() const
{
    const int current = value();
    StepEnabled enabled = StepNone;
    if (current < maximum())
        enabled |= StepUpEnabled;
    if (current > minimum())
        enabled |= StepDownEnabled;
    return enabled;
}

void SpinEdit::keyPressEvent(QKeyEvent* event)
{
    const QString text = event->text();
    const bool isEnter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const bool isShortcut = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (isEnter || (isPrintable(text) && !isShortcut && !isAcceptedText(text))) {
        QApplication::beep();
        event->accept();
        return;
    }
    QAbstractSpinBox::keyPressEvent(event);
}

bool SpinEdit::event(QEvent* event)
{
    if (event->type() != QEvent::InputMethod)
        return QAbstractSpinBox::event(event);
    // A committed text is typed text: refused whole when any of it would be
    // refused as a key. What is still being composed stays.
    const auto* input = static_cast<QInputMethodEvent*>(event);
    if (input->commitString().isEmpty() || isAcceptedText(input->commitString()))
        return QAbstractSpinBox::event(event);
    QApplication::beep();
    QInputMethodEvent withoutCommit(input->preeditString(), input->attributes());
    return QAbstractSpinBox::event(&withoutCommit);
}
