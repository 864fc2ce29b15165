#pragma once

#include <string>

// A typical run's one record as the data file stores it: Jan Novák, 123 456,
// with "á" as 0xE1 in Windows-1250 and zero bytes past each text.
inline const std::string janNovak = std::string("\x03" "Jan") + std::string(17, '\0') +
                                    std::string("\x05" "Nov\xE1k") + std::string(15, '\0') +
                                    std::string("\x07" "123 456") + std::string(8, '\0');
