// A 5 x 7 bitmap font of the printable ASCII characters, for the labels of
// the pictures; no font library needed.
#pragma once

const int fontWidth = 5, fontHeight = 7;
const int fontAdvance = fontWidth + 1;  // pixels from one character to the next

// Five columns of the character's glyph, left to right; bit r (from 0) of a
// column is row r from the top. Characters outside ' '..'~' draw as '?'.
const unsigned char* fontGlyph(char c);
