#pragma once

#include "adresar.h"
#include "followedaddressbook.h"

#include <QFileSystemWatcher>
#include <QTimer>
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
// From the first load, new address book or save that works, the window
// follows the file: another program's change shows in the list and the
// listing, with the window's unsaved changes applied again on top of it, and
// a save merges the same way, so that nothing another program wrote is lost
// (FollowedAddressBook holds those rules; the window watches the file and
// shows what they give).
//
// Nothing the file holds goes unasked: where a new address book or a save
// would remove contacts of the file, or the followed file is gone, the
// window asks first, and asks again where the file changed before the
// answer.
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

signals:
    // After each look at a file that another program may have changed,
    // whatever was found there.
    void fileChecked();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The controls, as the form file lays them out.
    std::unique_ptr<Ui::TForm1> ui;
    TAdresar adresar;
    FollowedAddressBook datovySoubor;

    void Button1Click();
    void Button2Click();
    void novyClick();
    void ulozitClick();
    void nacistClick();

    QFileSystemWatcher fileWatcher;
    // Gathers a burst of changes into one look, and looks again while
    // another program holds the file's lock.
    QTimer followTimer;
    void watchFile();
    void followFile();

    // Runs a handler; a failed file step ends it and shows the error box.
    enum class Failure { Shown, Silent };
    template <typename Handler>
    void guarded(Handler handler, Failure failure = Failure::Shown);
    void relist();
};
