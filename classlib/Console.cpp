/*
 * Writes ANSI escape sequences for clearing the screen, placing the cursor and setting palette
 * colours through StdOut, but only while IsTerminal holds. IsTerminal takes a value forced by
 * SetTerminal, else asks isatty on descriptor 1 at each call. The colour setters raise a shared
 * flag; Finalize clears it with an atomic exchange and writes the reset sequence only if it was
 * set.
 */
#include "classlib/Console.h"

#include <unistd.h>

#include <atomic>

#include "classlib/StdOut.h"

namespace Console {

namespace {
// Console palette index to the ANSI colour of the same hue (the palette orders blue
// and red the other way round).
constexpr int kAnsiOfPalette[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Tri-state so that SetTerminal(nullopt) can return to the isatty check.
std::atomic<int> g_forced{-1};  // -1 ask the system, 0 no, 1 yes
std::atomic<bool> g_colour_changed{false};

void emit(const std::string& seq) {
  if (IsTerminal()) StdOut::Write(seq);
}
}  // namespace

void Initialize() {}

void Finalize() {
  if (g_colour_changed.exchange(false)) emit(ResetSequence());
}

bool IsTerminal() {
  int forced = g_forced.load();
  if (forced >= 0) return forced == 1;
  return ::isatty(1) == 1;
}

void SetTerminal(std::optional<bool> forced) { g_forced = forced ? (*forced ? 1 : 0) : -1; }

std::string ClrScrSequence() { return "\x1b[2J\x1b[H"; }

// Row comes first in the sequence: GotoXYSequence(5, 3) gives ESC "[3;5H".
std::string GotoXYSequence(uint8_t col, uint8_t row) {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
}

// Colour 12: c is 12, so 90 + kAnsiOfPalette[4] = 91; colour 1 gives 30 + 4 = 34.
std::string TextColorSequence(uint8_t colour) {
  int c = colour & 15;
  int code = (c < 8 ? 30 : 90) + kAnsiOfPalette[c & 7];
  return "\x1b[" + std::to_string(code) + "m";
}

// The same mapping with bases 40 and 100: colour 9 gives 100 + 4 = 104.
std::string TextBackgroundSequence(uint8_t colour) {
  int c = colour & 15;
  int code = (c < 8 ? 40 : 100) + kAnsiOfPalette[c & 7];
  return "\x1b[" + std::to_string(code) + "m";
}

std::string ResetSequence() { return "\x1b[0m"; }

void ClrScr() { emit(ClrScrSequence()); }

void GotoXY(uint8_t col, uint8_t row) { emit(GotoXYSequence(col, row)); }

// Tests IsTerminal itself rather than using emit, so the flag is raised only when a sequence is
// actually written.
void TextColor(uint8_t colour) {
  if (!IsTerminal()) return;
  g_colour_changed = true;
  StdOut::Write(TextColorSequence(colour));
}

void TextBackground(uint8_t colour) {
  if (!IsTerminal()) return;
  g_colour_changed = true;
  StdOut::Write(TextBackgroundSequence(colour));
}

}  // namespace Console
