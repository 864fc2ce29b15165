#include "Unit1.h"

#include "adresar.h"
#include "adresarsoubor.h"
#include "messagebox.h"
#include "windows1250.h"

namespace {

std::string toRecordText(const QLineEdit* edit)
{
    // Composed form, so that a pasted "a" + combining acute becomes one "á".
    return utf8ToWindows1250(edit->text().normalized(QString::NormalizationForm_C).toStdString());
}

// Every failure message ends with a full stop.
QString withFullStop(QString message)
{
    if (!message.isEmpty() && message.back() > u'.')
        message += u'.';
    return message;
}

constexpr int listItemHeight = 13;

} // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent)
{
    setupUi(this);
    move(0, 0);
    // One line of text must fit the memo's 25 pixels.
    Memo1->document()->setDocumentMargin(2);

    const auto connectHandler = [this](QPushButton* button, void (TForm1::*handler)()) {
        connect(button, &QPushButton::clicked, this, [this, handler] { guarded([&] { (this->*handler)(); }); });
    };
    connectHandler(Button1, &TForm1::Button1Click);
    connectHandler(Button2, &TForm1::Button2Click);
    connectHandler(novy, &TForm1::novyClick);
    connectHandler(ulozit, &TForm1::ulozitClick);
    connectHandler(nacist, &TForm1::nacistClick);

    guarded([this] { FormCreate(); });
}

template <typename Handler>
void TForm1::guarded(Handler handler)
{
    // Nothing may propagate into Qt's event loop.
    try {
        handler();
    } catch (const std::exception& error) {
        MessageBox::error(withFullStop(QString::fromUtf8(error.what())));
    }
}

void TForm1::relist()
{
    ListBox1->clear();
    for (const std::string& line : adresar.Vypis()) {
        auto* item = new QListWidgetItem(QString::fromStdString(windows1250ToUtf8(line)), ListBox1);
        item->setSizeHint(QSize(0, listItemHeight));
    }
}

void TForm1::FormCreate()
{
    datovySoubor.bind(dataFileName);
}

void TForm1::Button1Click()
{
    if (!adresar.Pridat(toRecordText(Edit1), toRecordText(Edit2), toRecordText(Edit3))) {
        MessageBox::notice(QStringLiteral("Adresář je plný"));
        return;
    }
    relist();
}

void TForm1::Button2Click()
{
    switch (adresar.Odebrat(SpinEdit1->value())) {
    case RemovalResult::SeznamPrazdny:
        MessageBox::notice(QStringLiteral("Seznam je prázdný"));
        break;
    case RemovalResult::MimoVysec:
        MessageBox::notice(QStringLiteral("Mimo výseč"));
        break;
    case RemovalResult::Odebrano:
        relist();
        break;
    }
}

void TForm1::novyClick()
{
    ListBox1->clear();
    datovySoubor.NovyAdresar(adresar);
}

void TForm1::ulozitClick()
{
    datovySoubor.Ulozit(adresar);
}

void TForm1::nacistClick()
{
    const LoadResult result = datovySoubor.Nacist(adresar);
    relist();
    if (result == LoadResult::OnlyFirstTen)
        MessageBox::notice(QStringLiteral("Načteno jen prvních 10 kontaktů"));
}
