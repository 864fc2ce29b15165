#pragma once

#include <string>

// A card as a phone writes it: more than a record holds (an e-mail, unless
// `more` says otherwise).
inline std::string phoneCard(const std::string& uid, const std::string& given, const std::string& surname,
                             const std::string& phone, const std::string& more = "EMAIL:someone@localhost\r\n")
{
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nN:" + surname + ';' + given + ";;;\r\nFN:" + given + ' ' +
           surname + "\r\nTEL;TYPE=CELL:" + phone + "\r\n" + more + "END:VCARD\r\n";
}
