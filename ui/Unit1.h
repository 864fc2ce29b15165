#pragma once

#include "adresar.h"
#include "adresarsoubor.h"
#include "bookinuse.h"

#include <QWidget>

#include <memory>

namespace Ui {
class TForm1;
}

// The program's one window. It owns the address book: the list and the data
// file "adresy.dat", bound when the window is created; nothing is loaded then.
// The handlers that change the list rebuild the listing from it, except
// novyClick, which empties the listing before it creates the file, so that a
// failed creation leaves the listing blank while the list keeps its contacts.
//
// The form keeps the original's control names: Button1 is "Přidat",
// Button2 "Odebrat", ulozit "Uložit", nacist "Načíst", novy "Nový adresář";
// Edit1 to Edit3 are first name, surname and phone, SpinEdit1 the position
// to remove and ListBox1 the listing.
class TForm1 : public QWidget {
    Q_OBJECT

public:
    // `calls` lets tests make the data file's system calls fail.
    explicit TForm1(QWidget* parent = nullptr, SystemCalls calls = SystemCalls::real());
    ~TForm1() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The controls, as the form file lays them out.
    std::unique_ptr<Ui::TForm1> ui;
    TAdresar adresar;
    AddressBookFile datovySoubor;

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
