/*
 * Swaps in a console sink that fills lines_, later restoring the old.
 */
#include "ConsoleCapture.h"

ConsoleCapture::ConsoleCapture()
    : previous_(platform::setConsoleSink([this](const QString& line) { lines_.append(line); })) {}

ConsoleCapture::~ConsoleCapture() { platform::setConsoleSink(std::move(previous_)); }
