#pragma once

#include <memory>

class QApplication;

// Starts Qt. Where it cannot (above all: no display to connect to), prints
// one line saying why and exits with status 1, instead of Qt's abort with its
// core dump. Qt's other messages from its start are passed on as usual.
[[nodiscard]] std::unique_ptr<QApplication> startApplication(int& argc, char** argv);
