#pragma once

#include "ui_Unit1.h"

#include <QWidget>

// The program's one window. Its handlers call the core's one list and data
// file; everything shown is rebuilt from the list.
class TForm1 : public QWidget, private Ui::TForm1 {
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);

private:
    void FormCreate();
    void Button1Click();
    void Button2Click();
    void novyClick();
    void ulozitClick();
    void nacistClick();

    // Runs a handler; a failed file step ends it and shows the error box.
    template <typename Handler>
    void guarded(Handler handler);
    void relist();
};
