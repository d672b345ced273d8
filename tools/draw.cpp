// Pixel, rectangle, line and text drawing for the pictures.
#include "draw.h"

#include <algorithm>
#include <cstdlib>

#include "font.h"

// Paints into a canvas's byte buffer through one gate: rectangles, lines and text all end in
// setPixel, which drops whatever lies outside the canvas's clip box. The constructor fills the
// background directly, then opens the box to the full picture. A later clip replaces the box
// instead of narrowing the one before.
Canvas::Canvas(int w, int h, Rgb background) : width(w), height(h), rgb(size_t(w) * size_t(h) * 3)
{
    for (size_t p = 0; p < rgb.size(); p += 3) {
        rgb[p] = background.r;
        rgb[p + 1] = background.g;
        rgb[p + 2] = background.b;
    }
    unclip();
}

void Canvas::clip(int x, int y, int w, int h)
{
    // Cutting the box to the picture keeps setPixel's writes inside rgb; a box wholly outside
    // leaves an empty range, so nothing is drawn.
    clipX0 = std::max(0, x);
    clipY0 = std::max(0, y);
    clipX1 = std::min(width, x + w);
    clipY1 = std::min(height, y + h);
}

void setPixel(Canvas& canvas, int x, int y, Rgb colour)
{
    if (x < canvas.clipX0 || x >= canvas.clipX1 || y < canvas.clipY0 || y >= canvas.clipY1)
        return;
    unsigned char* p = canvas.at(x, y);
    p[0] = colour.r;
    p[1] = colour.g;
    p[2] = colour.b;
}

void fillRect(Canvas& canvas, int x, int y, int w, int h, Rgb colour)
{
    const int x0 = std::max(x, canvas.clipX0), x1 = std::min(x + w, canvas.clipX1);
    const int y0 = std::max(y, canvas.clipY0), y1 = std::min(y + h, canvas.clipY1);
    for (int yy = y0; yy < y1; yy++)
        for (int xx = x0; xx < x1; xx++)
            setPixel(canvas, xx, yy, colour);
}

void drawLine(Canvas& canvas, int x0, int y0, int x1, int y1, Rgb colour)
{
    // Bresenham: whole steps along the longer axis.
    const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    // From (0,0) to (3,1) error starts at 2 and the pixels are (0,0), (1,0), (2,1), (3,1).
    int error = dx + dy;
    for (;;) {
        setPixel(canvas, x0, y0, colour);
        if (x0 == x1 && y0 == y1)
            return;
        // Taken before either step, so both tests see the same error and one pass can move
        // diagonally.
        const int twice = 2 * error;
        if (twice >= dy) {
            error += dy;
            x0 += sx;
        }
        if (twice <= dx) {
            error += dx;
            y0 += sy;
        }
    }
}

int textWidth(const std::string& text, int scale)
{
    // Three characters at scale 2 give (3 * 6 - 1) * 2 = 34 pixels.
    return text.empty() ? 0 : (int(text.size()) * fontAdvance - 1) * scale;
}

int drawText(Canvas& canvas, int x, int y, const std::string& text, Rgb colour, int scale)
{
    for (size_t c = 0; c < text.size(); c++) {
        const unsigned char* glyph = fontGlyph(text[c]);
        const int left = x + int(c) * fontAdvance * scale;
        for (int col = 0; col < fontWidth; col++)
            for (int row = 0; row < fontHeight; row++)
                if (glyph[col] >> row & 1)
                    fillRect(canvas, left + col * scale, y + row * scale, scale, scale, colour);
    }
    return textWidth(text, scale);
}
