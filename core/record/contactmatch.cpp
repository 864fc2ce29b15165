/*
 * Decides whether two contacts match despite differences in typing. Names are converted to UTF-8,
 * folded and compared field by field; phones are reduced to digits plus a mark for the
 * international form. A contact matches when both comparisons agree.
 */
#include "contactmatch.h"

#include "textfold.h"
#include "windows1250.h"

#include <string>

namespace {

std::string folded(std::string_view windows1250)
{
    return foldedForMatching(windows1250ToUtf8(windows1250));
}

// A phone's digits, and whether it is written in the international form.
struct Dialled {
    std::string digits;
    bool international = false;
};

Dialled dialled(std::string_view phone)
{
    Dialled number;
    const std::size_t first = phone.find_first_not_of(" \t");
    number.international = first != std::string_view::npos && phone[first] == '+';
    for (const char c : phone)
        if (c >= '0' && c <= '9')
            number.digits += c;
    // "00420 601 123 456" and "+420 601 123 456" both end as 420601123456, marked international.
    if (!number.international && number.digits.starts_with("00")) {
        number.international = true;
        number.digits.erase(0, 2);
    }
    return number;
}

} // namespace

bool sameNameHoweverTyped(const TKontakt& a, const TKontakt& b)
{
    const std::string aFirst = folded(a.jmeno.text()), aLast = folded(a.prijmeni.text());
    // Two nameless contacts do not match here; sameContactHoweverTyped handles them.
    return !(aFirst.empty() && aLast.empty()) && aFirst == folded(b.jmeno.text()) && aLast == folded(b.prijmeni.text());
}

bool samePhone(std::string_view a, std::string_view b)
{
    if (a.empty() || b.empty())
        return a.empty() && b.empty();
    Dialled x = dialled(a), y = dialled(b);
    if (x.digits.empty() || y.digits.empty())
        return a == b;  // no number in it: the texts alike
    // A national number may begin with the trunk 0 or not.
    for (Dialled* number : {&x, &y})
        if (!number->international && number->digits.starts_with('0'))
            number->digits.erase(0, 1);
    if (x.international == y.international)
        return x.digits == y.digits;
    const Dialled& national = x.international ? y : x;
    const Dialled& international = x.international ? x : y;
    // The length left over for a country code: 420601123456 against 601123456 gives 3. The min
    // stops the unsigned subtraction wrapping when the national number is longer; the 0 it yields
    // then fails the test below. One national number can match under two different codes, so
    // matching is not transitive.
    const std::size_t code = international.digits.size() - std::min(international.digits.size(), national.digits.size());
    return national.digits.size() >= 6 && code >= 1 && code <= 3 && international.digits.ends_with(national.digits);
}

bool sameContactHoweverTyped(const TKontakt& a, const TKontakt& b)
{
    // With all four names empty the phones alone decide, so two wholly empty contacts match.
    const bool noName = a.jmeno.text().empty() && a.prijmeni.text().empty() && b.jmeno.text().empty() &&
                        b.prijmeni.text().empty();
    return (noName || sameNameHoweverTyped(a, b)) && samePhone(a.telefon.text(), b.telefon.text());
}
