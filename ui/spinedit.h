#pragma once

#include <QAbstractSpinBox>

// A whole-number field with arrows. The arrows step through the whole 32-bit
// range and stop at its ends; typed text is never clamped or corrected. Text
// that does not read as a 32-bit number counts as 1.
class SpinEdit : public QAbstractSpinBox {
    Q_OBJECT
    // Read by screen readers through Qt's accessibility of spin boxes.
    Q_PROPERTY(int value READ value WRITE setValue)
    Q_PROPERTY(int minimum READ minimum CONSTANT)
    Q_PROPERTY(int maximum READ maximum CONSTANT)
    Q_PROPERTY(int stepSize READ stepSize CONSTANT)

public:
    explicit SpinEdit(QWidget* parent = nullptr);

    [[nodiscard]] int value() const;
    void setValue(qint64 value);
    [[nodiscard]] static int minimum();
    [[nodiscard]] static int maximum();
    [[nodiscard]] static int stepSize() { return 1; }

    void stepBy(int steps) override;

protected:
    [[nodiscard]] StepEnabled stepEnabled() const override;
    void keyPressEvent(QKeyEvent* event) override;
    // Input methods' text arrives here, and Qt hands it on to the inner
    // line edit without passing keyPressEvent.
    bool event(QEvent* event) override;
};
