#pragma once

#include <QAbstractSpinBox>

// A whole-number field with arrows that has no bounds: the arrows step past
// any value, and typed text is never clamped or corrected. Text that does not
// read as a 32-bit number counts as 1.
class SpinEdit : public QAbstractSpinBox {
    Q_OBJECT

public:
    explicit SpinEdit(QWidget* parent = nullptr);

    [[nodiscard]] int value() const;
    void setValue(qint64 value);

    void stepBy(int steps) override;
    [[nodiscard]] QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;

protected:
    [[nodiscard]] StepEnabled stepEnabled() const override;
    void keyPressEvent(QKeyEvent* event) override;
};
