// Drawing on an RGB picture: pixels, filled rectangles, lines and text in the
// built-in 5 x 7 font, everything clipped to the picture (or a clip box).
#pragma once
#include <string>
#include <vector>

struct Rgb {
    unsigned char r, g, b;
};

// width x height pixels of 8-bit RGB, row by row from the top left.
struct Canvas {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    // Pixels outside this box are never touched (the whole canvas by default).
    int clipX0 = 0, clipY0 = 0, clipX1 = 0, clipY1 = 0;

    Canvas() = default;
    Canvas(int w, int h, Rgb background);
    unsigned char* at(int x, int y) { return &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3]; }
    const unsigned char* at(int x, int y) const { return &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3]; }
    void clip(int x, int y, int w, int h);
    void unclip() { clip(0, 0, width, height); }
};

void setPixel(Canvas& canvas, int x, int y, Rgb colour);
void fillRect(Canvas& canvas, int x, int y, int w, int h, Rgb colour);
// A line of width 1 from (x0, y0) to (x1, y1), both ends included.
void drawLine(Canvas& canvas, int x0, int y0, int x1, int y1, Rgb colour);
// Text with its top left at (x, y), every font pixel a square of scale
// pixels; returns the width drawn (textWidth).
int drawText(Canvas& canvas, int x, int y, const std::string& text, Rgb colour, int scale = 1);
// Width in pixels of text drawn at scale: characters advance by 6 x scale,
// without the trailing space column.
int textWidth(const std::string& text, int scale = 1);
inline int textHeight(int scale = 1) { return 7 * scale; }
