// fbsplash's picture reader and drawing, on any memory laid out as a framebuffer (the fuzz
// target draws into a plain buffer).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct fbsplash_screen {
    uint8_t *origin;           // first visible pixel
    unsigned width, height;    // visible pixels that lie inside the mapping
    unsigned line_length;      // bytes from one row to the next
    unsigned bytes_per_pixel;  // 1 to 4
};

// Draws the top-left part of a binary PPM ("P6") that fits the screen; a bad or short
// picture is fatal "bad PPM file '%s'" with the name.
void fbsplash_draw_ppm(const fbsplash_screen *screen, FILE *in, const char *name);
// The progress bar at left, top, width, height in the colour r, g, b (0..255), clipped to the
// screen.
void fbsplash_draw_bar(const fbsplash_screen *screen, const int32_t geometry[4], const int32_t rgb[3],
                       unsigned percent);
