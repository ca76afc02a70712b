// The console layer: clear screen, cursor positioning and the 16-colour text palette,
// written as ANSI escape sequences through the shared standard-output writer.
//
// Sequences are written only while standard output is a terminal; piped or redirected
// output (files, tests, the server's log) never sees them. The terminal is left in its
// normal line mode so that typed input keeps its echo and line editing. Finalize
// restores the default colours when any colour was changed.
//
// Colour numbers follow the usual console palette: 0 black, 1 blue, 2 green, 3 cyan,
// 4 red, 5 magenta, 6 brown, 7 light grey, 8 dark grey, 9 light blue, 10 light green,
// 11 light cyan, 12 light red, 13 light magenta, 14 yellow, 15 white; higher values
// take their low four bits.
//
// The calls may come from any thread; they go through StdOut, one write each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Console {

void Initialize();  // idempotent; decides whether standard output is a terminal
void Finalize();    // restores the colours if they were changed

// True while sequences are written: standard output is a terminal, unless a test
// forced the answer with SetTerminal.
bool IsTerminal();
// Forces IsTerminal (a value) or goes back to asking the operating system (nullopt).
void SetTerminal(std::optional<bool> forced);

void ClrScr();
// Moves the cursor to a column and a row, both counted from 1 at the top left.
void GotoXY(uint8_t col, uint8_t row);
void TextColor(uint8_t colour);
void TextBackground(uint8_t colour);

// The sequences themselves, for tests and for callers that batch output.
std::string ClrScrSequence();
std::string GotoXYSequence(uint8_t col, uint8_t row);
std::string TextColorSequence(uint8_t colour);
std::string TextBackgroundSequence(uint8_t colour);
std::string ResetSequence();

}  // namespace Console
