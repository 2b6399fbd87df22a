/* A Windows console program for the Wine tests. It commits a buffer at a
   fixed low address, writes a marker there and prints "ready", its Windows
   id, the address of a global of its own image that holds another marker
   and the address the image was loaded at. Each line it then reads makes it
   print the first bytes of the buffer (or of the global, for the line
   "image") as hex, as the program itself sees them; it ends when its input
   does. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "wine_target_layout.h"

/* In .data: initialized and written to by nothing here, and read through a
   volatile lvalue, so each report reads the memory as it is then. */
_Alignas(KOVA_WINE_IMAGE_ALIGNMENT) volatile unsigned char image_marker[KOVA_WINE_REPORT_SIZE] =
    KOVA_WINE_IMAGE_MARKER;

_Static_assert(sizeof KOVA_WINE_IMAGE_MARKER - 1 == KOVA_WINE_REPORT_SIZE,
               "the image marker fills the report");

/* Written by touch() alone, for the finds of what writes it. */
static volatile LONG touched = 0;

__attribute__((noinline)) static void touch(void) {
    touched = touched + 1;
}

static void report(const volatile unsigned char* bytes) {
    for (int i = 0; i < KOVA_WINE_REPORT_SIZE; ++i) {
        printf("%02X", bytes[i]);
    }
    printf("\n");
    fflush(stdout);
}

int main(void) {
    unsigned char* buffer =
        VirtualAlloc((void*)(ULONG_PTR)KOVA_WINE_BUFFER_ADDRESS, KOVA_WINE_BUFFER_SIZE,
                     MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (buffer != (unsigned char*)(ULONG_PTR)KOVA_WINE_BUFFER_ADDRESS) {
        printf("VirtualAlloc failed: %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    memcpy(buffer, KOVA_WINE_MARKER, sizeof KOVA_WINE_MARKER - 1);
    /* The Windows id, which is not the Linux one; the addresses in hex. */
    printf("ready %lu %llX %llX\n", (unsigned long)GetCurrentProcessId(),
           (unsigned long long)(ULONG_PTR)image_marker,
           (unsigned long long)(ULONG_PTR)GetModuleHandleW(NULL));
    fflush(stdout);

    char line[256];
    while (fgets(line, sizeof line, stdin) != NULL) {
        if (strncmp(line, KOVA_WINE_TOUCH, sizeof KOVA_WINE_TOUCH - 1) == 0) {
            touch();
            printf("%llX %ld\n", (unsigned long long)(ULONG_PTR)&touched, (long)touched);
            fflush(stdout);
            continue;
        }
        const int wantsImage =
            strncmp(line, KOVA_WINE_REPORT_IMAGE, sizeof KOVA_WINE_REPORT_IMAGE - 1) == 0;
        report(wantsImage ? image_marker : buffer);
    }
    return 0;
}
