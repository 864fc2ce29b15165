#pragma once

#include "inouterror.h"

#include <string>

// The file layer's message for a code, in the message language.
[[nodiscard]] std::string fileMessage(int code);

// A file layer's error in the message language, with what it means for the
// user where the code alone would not say; the window keeps the file layer's
// own English texts.
[[nodiscard]] std::string fileError(const EInOutError& e);
