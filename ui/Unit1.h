#pragma once

#include "bookinuse.h"

#include <QWidget>

#include <memory>

namespace Ui {
class TForm1;
}

// The program's one window. Its handlers call the core's one list and data
// file; everything shown is rebuilt from the list.
class TForm1 : public QWidget {
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The controls, as the form file lays them out.
    std::unique_ptr<Ui::TForm1> ui;

    void FormCreate();
    void Button1Click();
    void Button2Click();
    void novyClick();
    void ulozitClick();
    void nacistClick();

    // From the first load, new address book or save that works until the
    // window closes, its list stands for the file, and a sync keeps away.
    BookInUseLock bookInUse;
    template <typename Operation>
    void withBookOpen(Operation operation);

    // Runs a handler; a failed file step ends it and shows the error box.
    template <typename Handler>
    void guarded(Handler handler);
    void relist();
};
