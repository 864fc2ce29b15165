/*
 * Undoes, in the stored sync state, the update whose result is the folder's version of a card,
 * found by content hash. Without a state file that can be read and parsed, nothing is changed.
 */
#include "cardconflict.h"

#include "contactuid.h"
#include "messagetext.h"

CardConflict resolveCardConflict(const SyncFolder& folder, std::string_view folderVersion)
{
    CardConflict result;
    const SyncFolder::FileRead read = folder.read(syncStateFileName);
    if (read.found == SyncFolder::FileRead::Found::NotRegularFile)
        result.notes.push_back(say("%1: not a regular file; skipped", "%1: není obyčejný soubor; přeskočen",
                                   {shownName(folder.where(syncStateFileName))}));
    if (read.found != SyncFolder::FileRead::Found::File)
        return result;
    std::optional<SyncState> state = parseSyncState(read.bytes);
    if (!state)
        return result;
    const std::string hash = contentHash(folderVersion);
    for (SyncStateEntry& entry : state->entries) {
        if (entry.out || entry.hash != hash || !entry.before)
            continue;
        entry.texts = entry.before->texts;
        entry.contact = contactKey(recordFromTexts(entry.before->texts));
        entry.hash = entry.before->hash;
        // Last, since the texts, key and hash above are taken from it.
        entry.before.reset();
        result.updateTakenBack = true;
    }
    // The file is replaced once, after all entries are done, and left alone where none matched.
    if (result.updateTakenBack) {
        folder.replace(syncStateFileName, formatSyncState(*state));
        folder.syncDirectory();
    }
    return result;
}
