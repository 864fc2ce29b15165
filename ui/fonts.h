#pragma once

// Makes Tahoma, which the window's texts are measured for, known to Qt where
// the system's font configuration does not list it.
void ensureTahoma();
