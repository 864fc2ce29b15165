// Stands in for the transaction of the data file until it lands; it loads
// and saves through the operations that exist, each under its own lock.
#include "adresarsoubor.h"

#include "inouterror.h"

ModifyResult AddressBookFile::modify(IfMissing ifMissing, const std::function<bool(TAdresar&)>& edit) const
{
    TAdresar list;
    ModifyResult result{LoadResult::Complete};
    try {
        result.loaded = Nacist(list);
    } catch (const EInOutError& error) {
        if (error.code() != 2 || ifMissing == IfMissing::Fail)
            throw;
        NovyAdresar(list);
    }
    if (edit(list)) {
        Ulozit(list);
        result.saved = true;
    }
    return result;
}
