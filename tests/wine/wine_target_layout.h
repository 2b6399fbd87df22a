/* Where the Windows test program keeps its buffers and what it puts there.
   Shared by the program (C, built with MinGW) and the tests that read it. */
#ifndef KOVA_TESTS_WINE_WINE_TARGET_LAYOUT_H
#define KOVA_TESTS_WINE_WINE_TARGET_LAYOUT_H

/* Below 4 GiB, where KOVA's view reaches in a 64-bit process; one
   allocation granule, committed read-write. */
#define KOVA_WINE_BUFFER_ADDRESS 0x20000000u
#define KOVA_WINE_BUFFER_SIZE 0x10000u

/* At the start of the buffer; the rest stays zero. */
#define KOVA_WINE_MARKER "KOVA WINE TARGET"

/* How many bytes from the start of a buffer a report shows, in hex. */
#define KOVA_WINE_REPORT_SIZE 32

/* An initialized global of the program, in its image's .data, where the
   image lies: above 4 GiB. Two rows of the dump, starting a row. */
#define KOVA_WINE_IMAGE_MARKER "KOVA WINE IMAGE DATA ABOVE 4 GiB"
#define KOVA_WINE_IMAGE_ALIGNMENT 16

/* The line that asks for a report of the global rather than the buffer. */
#define KOVA_WINE_REPORT_IMAGE "image"

/* The line that has one function of the program add 1 to a 4-byte global
   of its image; the answer: that global's address in hex, a blank, and its
   value in decimal. */
#define KOVA_WINE_TOUCH "touch"

#endif
