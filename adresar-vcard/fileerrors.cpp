/*
 * Puts the errors of the file layer into words in the message language. A numeric code becomes a
 * short sentence, and an exception gets more where the code says too little: a lock that was not
 * released, or a save that stopped partway. For the latter the text is built from the byte counts
 * the exception carries, so that the user learns what the file now holds.
 */
#include "fileerrors.h"

#include "addressbookfile.h"
#include "messagetext.h"

#include <string>

std::string fileMessage(int code)
{
    // The Czech text is built on every call, even when `say` then picks the English one. A code
    // without its own case still shows its number, so 99 gives "I/O chyba 99".
    const auto czech = [](int code) -> std::string {
        switch (code) {
        case 2: return "Soubor nenalezen";
        case 3: return "Neplatný název souboru";
        case 4: return "Příliš mnoho otevřených souborů";
        case EInOutError::accessDenied: return "Přístup k souboru odepřen";
        case EInOutError::readBeyondEnd: return "Čtení za koncem souboru";
        case EInOutError::diskFull: return "Disk je plný";
        default: return "I/O chyba " + std::to_string(code);
        }
    };
    return say(EInOutError::messageFor(code), czech(code));
}

namespace {

// What a save that failed halfway left in the file.
std::string incompleteSave(const ESaveIncomplete& e)
{
    // Whole records only, as the division drops a remainder. The count is used just for the old
    // tail case: with 58-byte records, 174 new bytes are 3 contacts, and the old file's go on from
    // contact 4.
    const std::size_t contacts = e.newBytes() / recordSize;
    switch (e.holds()) {
    case ESaveIncomplete::Holds::NewList:
        return say("the file holds the new list, but it may not be on the disk yet",
                   "soubor obsahuje nový seznam, ale ten ještě nemusí být na disku");
    case ESaveIncomplete::Holds::NewListThenOldTail:
        return say("the file holds the %1 new contacts followed by the old file's from contact %2 on",
                   "soubor obsahuje nové kontakty (%1) a za nimi kontakty starého souboru od %2. dál",
                   {std::to_string(contacts), std::to_string(contacts + 1)});
    case ESaveIncomplete::Holds::NewBytesThenOld:
        // With 580 old bytes and 100 new ones, the last 480 old bytes remain. An old file no
        // longer than the new part has nothing left behind it, and the test also keeps the
        // difference from going below zero.
        return e.oldBytes() > e.newBytes()
                   ? say("the file holds the first %1 bytes of the new list followed by the old file's last %2 bytes",
                         "soubor obsahuje prvních %1 bajtů nového seznamu a za nimi posledních %2 bajtů starého "
                         "souboru",
                         {std::to_string(e.newBytes()), std::to_string(e.oldBytes() - e.newBytes())})
                   : say("the file holds the first %1 bytes of the new list and nothing more",
                         "soubor obsahuje prvních %1 bajtů nového seznamu a nic dalšího",
                         {std::to_string(e.newBytes())});
    }
    return {};
}

}  // namespace

// A file layer's error in the message language, with what it means for the
// user where the code alone would not say.
std::string fileError(const EInOutError& e)
{
    if (e.code() == EInOutError::lockViolation)
        return say("another program holds the file locked and did not let go of it in 5 seconds (I/O error 33)",
                   "soubor drží zamčený jiný program a do 5 sekund ho neuvolnil (I/O chyba 33)");
    // The cast finds the derived type only while the exception is passed by reference, so callers
    // must catch it that way; a copy made as EInOutError would lose the byte counts.
    if (const auto* incomplete = dynamic_cast<const ESaveIncomplete*>(&e))
        return fileMessage(e.code()) + say("; the save may be incomplete: ", "; uložení nemusí být úplné: ") +
               incompleteSave(*incomplete);
    return fileMessage(e.code());
}
