/*
 * Tells a phone's separators from its digits and drops them from a phone longer than its field;
 * both jobs rest on one separator test.
 */
#include "phone.h"

#include <algorithm>

bool isPhoneSeparator(char c) noexcept
{
    return c == ' ' || c == '-' || c == '.' || c == '/' || c == '(' || c == ')' || c == '\xA0';
}

bool isWrittenAsPhone(std::string_view text) noexcept
{
    // An empty text passes, since all_of holds over nothing.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '+' || isPhoneSeparator(c); });
}

std::string squeezedPhone(std::string phone, std::size_t capacity)
{
    if (phone.size() > capacity)
        std::erase_if(phone, isPhoneSeparator);
    return phone;
}
