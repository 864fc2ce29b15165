// One save or one load of ten contacts, for strace -c to count; "none" does
// everything but the operation, so that the difference is the operation's own.
#include "addressbookfile.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s save|load|none DATAFILE\n", argv[0]);
        return 2;
    }
    const std::string operation = argv[1];
    const AddressBookFile file(argv[2]);
    TAdresar list;
    for (int i = 1; i <= TAdresar::capacity; ++i)
        (void)list.Pridat("Jan", "Nov\xE1k", std::to_string(i));
    if (operation == "save")
        file.Ulozit(list);
    else if (operation == "load")
        (void)file.Nacist(list);
    return 0;
}
